"""BM25 search over the standard-library chunks."""

import math

import kelvo_native as kn

from timing import Versus, routines

TITLE = "Lexical search (BM25)"

QUERIES = [
    "parse command line arguments",
    "json decode error",
    "thread pool executor shutdown",
    "http request headers",
    "temporary directory cleanup",
]


def show_hits(ctx, hits, limit=5):
    for pos, score in hits[:limit]:
        meta = ctx.corpus[pos]["metadata"]
        print(f"   {score:7.3f}  {meta['file_path']}:{meta['start_line']}-{meta['end_line']}")


def same_hits(ours, theirs) -> bool:
    return [p for p, _ in ours] == [p for p, _ in theirs] and all(
        math.isclose(a, b, rel_tol=1e-9) for (_, a), (_, b) in zip(ours, theirs))


def run(ctx) -> None:
    docs = kn.preprocess_documents(ctx.corpus, 256)
    index = kn.build_bm25_index(docs)
    ctx.state["bm25"] = index
    print(f"{len(docs):,} chunks preprocessed and indexed (times at the end of the section)")
    for q in QUERIES:
        hits = kn.search_bm25(index, q, 10)
        print(f"\n  query {q!r}: {len(hits)} hits")
        show_hits(ctx, hits)

    bm25 = routines("bm25")
    versus = Versus()
    versus.add(f"preprocess_documents, {len(ctx.corpus):,} chunks",
               lambda: kn.preprocess_documents(ctx.corpus, 256),
               lambda: bm25.preprocess_documents(ctx.corpus), area="bm25")
    _, model = versus.add(f"build_bm25_index, {len(docs):,} chunks",
                          lambda: kn.build_bm25_index(docs),
                          lambda: bm25.Bm25Model(docs), area="bm25")
    ours, theirs = versus.add(f"search_bm25 top-10, {len(QUERIES)} queries (per query)",
                              lambda: [kn.search_bm25(index, q, 10) for q in QUERIES],
                              model and (lambda: [model.search(q, 10) for q in QUERIES]),
                              area="bm25", per=len(QUERIES))
    if theirs is not None:
        agree = all(same_hits(a, b) for a, b in zip(ours, theirs))
        versus.note(f"the Python routine finds the same top-10 hits with the same scores: {agree}")
    versus.print()
