"""Code retrieval: query-token extraction, the symbol index (build and search),
the index-free symbol channel and the lexical boost, against the pure-Python
routines (Python's `re` for the token extraction, as the host package runs it)."""

from __future__ import annotations

import gc
import os
import random
import statistics
import time

import common
import kelvo_native as kn
from models import code as model

N_QUERIES = 10_000
N_CHUNKS = int(os.environ.get("CODE_CHUNKS", 200_000))
N_RESULTS = 500

WORDS = ("get set parse config load save user name http connection request response handler "
         "json dump read write file path cache index search query token build node graph tree "
         "list dict value key item error log client server socket stream buffer encode decode "
         "thread pool executor shutdown timeout retry session cookie header body parser lexer "
         "schema model field record table column row batch queue worker task event loop signal "
         "process manager factory adapter proxy router middleware plugin registry").split()
MODULES = ("json os path http client server utils config core io net db api auth cache "
           "parser engine runtime storage").split()
EXTS = ["py", "rs", "ts", "go", "java", "cpp", "js", "toml", "yaml", "md"]


def median_cpu_time(fn, repeats: int = 5) -> float:
    """Median process CPU time of one call of fn over `repeats` runs. The machine
    is shared, so wall time mostly measures the other tenants; CPU time of this
    single-threaded process measures the work done."""
    times = []
    for _ in range(repeats):
        gc.collect()
        t0 = time.process_time()
        fn()
        times.append(time.process_time() - t0)
    return statistics.median(times)


def paired_cpu_times(ours, peer, repeats: int = 5) -> tuple[float, float]:
    """Median process CPU times of `ours` and `peer`, measured in alternation so
    that both sides see the same load on the shared machine; a drift during
    the run then moves both figures rather than the ratio."""
    t_ours, t_peer = [], []
    for _ in range(repeats):
        for fn, times in ((ours, t_ours), (peer, t_peer)):
            gc.collect()
            t0 = time.process_time()
            fn()
            times.append(time.process_time() - t0)
    return statistics.median(t_ours), statistics.median(t_peer)


def ident(rnd: random.Random, style: str) -> str:
    parts = rnd.sample(WORDS, rnd.randint(1, 3))
    if style == "snake":
        return "_".join(parts)
    if style == "camel":
        return parts[0] + "".join(p.capitalize() for p in parts[1:])
    if style == "pascal":
        return "".join(p.upper() if len(p) <= 3 and rnd.random() < 0.3 else p.capitalize()
                       for p in parts)
    return parts[0]


def make_queries(n: int, seed: int = 3) -> list[str]:
    rnd = random.Random(seed)
    templates = [
        lambda: f"{rnd.choice(MODULES)}.{ident(rnd, 'snake')}",
        lambda: ident(rnd, "snake"),
        lambda: f"{ident(rnd, 'pascal')} {rnd.choice(WORDS)}",
        lambda: f"where is {ident(rnd, 'camel')} defined",
        lambda: f"how does {ident(rnd, 'pascal')}.{ident(rnd, 'camel')} handle {rnd.choice(WORDS)}",
        lambda: f"bug in src/{rnd.choice(MODULES)}/{ident(rnd, 'snake')}.{rnd.choice(EXTS)}:"
                f"{rnd.randint(1, 900)}",
        lambda: f"{ident(rnd, 'pascal')} raises {ident(rnd, 'pascal')}Error when "
                f"{rnd.choice(WORDS)} is empty",
        lambda: f"{rnd.choice(MODULES)}.{rnd.choice(MODULES)}.{ident(rnd, 'snake')}()",
    ]
    return [rnd.choice(templates)() for _ in range(n)]


# Words of other scripts and accented identifiers, mixed into the same queries.
NON_ASCII = ["größe", "Ωmega", "naïveFunc", "数据", "ошибка", "ΣΟΦΙΑ", "café.py", "İndex", "ünïcode",
             "módulo.config", "データ.json", "résumé"]


def make_non_ascii_queries(n: int, seed: int = 4) -> list[str]:
    """The code queries with one or two words of NON_ASCII put in: every query
    takes the non-ASCII route."""
    rnd = random.Random(seed)
    out = []
    for q in make_queries(n):
        words = q.split(" ")
        for _ in range(rnd.randint(1, 2)):
            words.insert(rnd.randint(0, len(words)), rnd.choice(NON_ASCII))
        out.append(" ".join(words))
    return out


def make_chunks(n: int, seed: int = 5) -> list[dict]:
    rnd = random.Random(seed)
    chunks = []
    for i in range(n):
        module = rnd.choice(MODULES)
        kind = rnd.random()
        if kind < 0.6:
            sym, stype = ident(rnd, "snake"), rnd.choice(["function", "method"])
            owner = ident(rnd, "pascal") if stype == "method" else None
        else:
            sym, stype, owner = ident(rnd, "pascal"), "class", None
        qual = ".".join(p for p in (module, owner, sym) if p)
        start = rnd.randint(1, 2000)
        chunks.append({
            "id": f"c{i}",
            "text": f"def {sym}(self):\n    return {rnd.choice(WORDS)}_{rnd.choice(WORDS)}()",
            "metadata": {"symbol_name": sym, "qualified_name": qual, "symbol_type": stype,
                         "file_path": f"src/{module}/{rnd.choice(WORDS)}.py",
                         "start_line": start, "end_line": start + rnd.randint(3, 120),
                         "language": rnd.choice(["python", "python", "rust"]),
                         "source_class": "code"},
        })
    return chunks


def main() -> None:
    table = common.Table("Code retrieval (process CPU time, medians)")
    queries = make_queries(N_QUERIES)

    def ours_tokens():
        for q in queries:
            kn.extract_code_query_tokens(q)

    def peer_tokens():
        for q in queries:
            model.extract_code_query_tokens_re(q)

    table.add(f"extract_code_query_tokens, {N_QUERIES:,} queries", median_cpu_time(ours_tokens),
              "Python re routine", median_cpu_time(peer_tokens))

    mixed = make_non_ascii_queries(N_QUERIES)
    table.add(f"extract_code_query_tokens, {N_QUERIES:,} non-ASCII queries",
              median_cpu_time(lambda: [kn.extract_code_query_tokens(q) for q in mixed]),
              "Python re routine",
              median_cpu_time(lambda: [model.extract_code_query_tokens_re(q) for q in mixed]))

    chunks = make_chunks(N_CHUNKS)
    corpora = [chunks[: N_CHUNKS // 2], chunks[N_CHUNKS // 2:]]
    t_ours = median_cpu_time(lambda: kn.build_symbol_index(corpora), repeats=3)
    t_peer = median_cpu_time(lambda: model.build_symbol_index(corpora), repeats=3)
    table.add(f"build_symbol_index, {N_CHUNKS:,} chunks", t_ours, "Python build", t_peer)

    index = kn.build_symbol_index(corpora)
    pindex = model.build_symbol_index(corpora)
    # Token sets of 3-6 tokens from the code queries, in two groups: those
    # whose whole-name hits already fill top_k, and those that need the
    # substring pass over every indexed symbol.
    top_k = 10
    rnd = random.Random(9)
    filled, scanned = [], []
    while len(filled) < 20 or len(scanned) < 20:
        toks = sorted(model.extract_code_query_tokens_re(rnd.choice(queries)))
        if not 3 <= len(toks) <= 6:
            continue
        whole = {p for t in toks for p, _ in pindex.names.get(t, ())}
        group = filled if len(whole) >= top_k else scanned
        if len(group) < 20:
            group.append(toks)

    for label, sets in (("whole names fill top_k", filled), ("substring pass", scanned)):
        def ours_search(sets=sets):
            for toks in sets:
                kn.search_symbol_index(index, toks, top_k)

        def peer_search(sets=sets):
            for toks in sets:
                model.search_symbol_index(pindex, toks, top_k)

        table.add(f"search_symbol_index, 3-6 tokens, {label} (per query)",
                  median_cpu_time(ours_search, repeats=3) / len(sets), "Python scan",
                  median_cpu_time(peer_search, repeats=3) / len(sets))

    token_sets = filled[:3] + scanned[:2]
    channel_sets = token_sets
    for label, filters in (("no filter", None), ("filter language=python",
                                                 {"language": "python"})):
        def ours_channel(filters=filters):
            for toks in channel_sets:
                kn.symbol_channel_search(corpora, toks, 10, filters)

        def peer_channel(filters=filters):
            for toks in channel_sets:
                model.symbol_channel_search(corpora, toks, 10, filters)

        t_ours, t_peer = paired_cpu_times(ours_channel, peer_channel)
        table.add(f"symbol_channel_search, {N_CHUNKS:,} chunks, {label} (per query)",
                  t_ours / len(channel_sets), "Python scan", t_peer / len(channel_sets))

    # Token sets whose whole-name hits do not fill top_k: every chunk's names
    # are scored to the end of the corpora.
    python_only = {"language": "python"}
    t_ours, t_peer = paired_cpu_times(
        lambda: [kn.symbol_channel_search(corpora, t, 10, python_only) for t in scanned[:5]],
        lambda: [model.symbol_channel_search(corpora, t, 10, python_only) for t in scanned[:5]])
    table.add(f"symbol_channel_search, {N_CHUNKS:,} chunks, filter language=python, "
              "substring pass (per query)", t_ours / 5, "Python scan", t_peer / 5)

    # The same scan over a corpus small enough to stay in cache: the gap to
    # the rows above is the cost of fetching cold Python objects from memory,
    # which both sides pay alike.
    small = [chunks[:2_000]]
    toks = channel_sets[0]
    t_ours, t_peer = paired_cpu_times(
        lambda: [kn.symbol_channel_search(small, toks, 10) for _ in range(20)],
        lambda: [model.symbol_channel_search(small, toks, 10) for _ in range(20)])
    table.add("symbol_channel_search, 2,000 chunks (cache-resident), no filter (per query)",
              t_ours / 20, "Python scan", t_peer / 20)

    results = chunks[:N_RESULTS]
    lex_sets = [sorted(model.extract_code_query_tokens_re(q)) for q in queries[:20]]

    def ours_lex():
        for toks in lex_sets:
            kn.code_lexical_scores(results, toks)

    def peer_lex():
        for toks in lex_sets:
            model.code_lexical_scores(results, toks)

    t_ours, t_peer = paired_cpu_times(ours_lex, peer_lex, repeats=7)
    table.add(f"code_lexical_scores, {N_RESULTS} results (per query)",
              t_ours / len(lex_sets), "Python routine", t_peer / len(lex_sets))
    table.print()


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"\n({time.perf_counter() - t0:.1f} s)")
