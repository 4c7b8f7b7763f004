"""Leak check: every exported function and both classes, called a few thousand
times on a valid call and on its main failing calls, must not grow the number
of allocated memory blocks nor the reference counts of its inputs (and of
their elements, keys and values)."""

import gc
import pathlib
import shutil
import sys
import tempfile

import pytest

import kelvo_native as kn
from valid_calls import (code_corpus, corpus, digests, entity_graph, relation_graph,
                         results, s)

WARM_UP = 100
CALLS = 2000
# Blocks that may come and go between two measurements for reasons of the
# interpreter's own (free lists, caches sized by use); a leak of one block per
# call shows as thousands.
BLOCK_SLACK = 64


class Bad:
    """An argument of no accepted kind whose hooks fail."""

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ValueError("no float")


BAD_BYTES = [b"", b"\xc1", b"\x93\x02\x91", b"\xdc\xff\xff", b"[{\"id\": 1,", b"\x81\xa1a\xc1"]


def store_files(tmp):
    """Paths: a valid store, a truncated one, one of wrong magic, a missing one."""
    good = str(tmp / "good.bin")
    kn.save_hash_store_binary(good, digests())
    trunc = str(tmp / "trunc.bin")
    with open(trunc, "wb") as f:
        f.write(b"KVH1\x09\x00\x00\x00" + bytes(40))
    magic = str(tmp / "magic.bin")
    with open(magic, "wb") as f:
        f.write(b"KVH2\x00\x00\x00\x00")
    return good, trunc, magic, str(tmp / "missing.bin")


def cases(tmp):
    """(label, callable, args, iterations): each callable(*args) may return or
    raise an Exception; fresh_* arguments are made anew for every call."""
    c = corpus()
    cc = code_corpus()
    bm25 = kn.build_bm25_index(c)
    sym = kn.build_symbol_index([cc])
    texts, docs = kn.build_dedup_corpus_payload(c)
    packed = kn.encode_corpus_msgpack(texts, docs)
    records = {s("c1:0"): {s("text"): s("One."), s("chunk_id"): s("c1"), s("position"): 0,
                           s("window"): [0, 2]}}
    c2s = {s("c1"): [s("c1:0")]}
    eg, rg = entity_graph(), relation_graph()
    emb = {s("alice"): [0.1, 0.2, 0.3], s("bob"): [0.3, 0.2, 0.1]}
    good, trunc, magic, missing = store_files(tmp)
    hashes = digests()
    ent_results = [(s("d1"), [{s("name"): s(" Alice "), s("type"): s("PERSON")},
                              {s("name"): s("Acme"), s("description"): s("corp")}])]
    rel_results = [(s("d1"), [{s("subject"): s("Alice"), s("relation"): s("works_at"),
                               s("object"): s("Acme")}, (s("a"), s("r"), s("b"))])]
    nodes = [s("a"), s("b"), s("c"), s("d")]
    edges = [(nodes[0], nodes[1], 1.0), (nodes[1], nodes[2], 2.0), (nodes[2], nodes[3], 0.5)]
    vectors = [[1.0, 0.0], [0.99, 0.1], [0.0, 1.0]]
    sym_lookup = {s("parse_json"): s("node1"), s("JsonParser"): s("node2")}
    prose = [{"id": s("p1"), "text": s("we call parse_json here and JsonParser")}]
    existing = [(s("node1"), s("p9"), s("MENTIONED_IN"))]
    json_payload = (b'{"format": "dedup_v1", "texts": ["a b", "c"], "docs": [{"id": "x", "t": 0, '
                    b'"metadata": {"k": [1, 2.5, null, true]}}, {"id": "y", "t": 1}]}')
    legacy = b'[{"id": "a", "text": "t", "metadata": {"n": 18446744073709551615}}]'
    surrogate = s("x") + "\ud800"
    return [
        # the classes: building, searching with and dropping instances; calling them
        ("Bm25Index()", kn.Bm25Index, (), CALLS),
        ("SymbolIndex()", kn.SymbolIndex, (), CALLS),
        ("preprocess_documents", kn.preprocess_documents, (c, 2), CALLS),
        ("preprocess_documents bad", kn.preprocess_documents, ([c[0], 5], 1), CALLS),
        ("preprocess_documents type", kn.preprocess_documents, (c, Bad()), CALLS),
        ("build_bm25_index", kn.build_bm25_index, (c,), CALLS),
        ("build_bm25_index bad", kn.build_bm25_index, ([c[0], s("x")],), CALLS),
        ("build_bm25_index type", kn.build_bm25_index, ((c[0],),), CALLS),
        ("search_bm25", kn.search_bm25, (bm25, s("alpha gamma"), 5), CALLS),
        ("search_bm25 type", kn.search_bm25, (sym, s("alpha"), 5), CALLS),
        ("search_bm25 count", kn.search_bm25, (bm25, s("alpha"), -1), CALLS),
        ("search_bm25 surrogate", kn.search_bm25, (bm25, surrogate, 1), CALLS),
        ("symbol_channel_search", kn.symbol_channel_search,
         ([cc], [s("parse"), s("json")], 5, {s("symbol_type"): s("function")}), CALLS),
        ("symbol_channel_search bad", kn.symbol_channel_search, ([[cc[0], 5]], [s("x")], 5), CALLS),
        ("symbol_channel_search type", kn.symbol_channel_search, ([cc], [s("x")], 5, [1]), CALLS),
        ("build_symbol_index", kn.build_symbol_index, ([cc, cc],), CALLS),
        ("build_symbol_index type", kn.build_symbol_index, (cc[0],), CALLS),
        ("search_symbol_index", kn.search_symbol_index, (sym, [s("parse"), s("jsonparser")], 5),
         CALLS),
        ("search_symbol_index type", kn.search_symbol_index, (bm25, [s("x")], 5), CALLS),
        ("search_symbol_index elem", kn.search_symbol_index, (sym, [s("x"), 5], 5), CALLS),
        ("compute_doc_hash", kn.compute_doc_hash, (s("some text \u00e9\U0001f600"),), CALLS),
        ("compute_doc_hash type", kn.compute_doc_hash, (b"x",), CALLS),
        ("compute_doc_hash surrogate", kn.compute_doc_hash, (surrogate,), CALLS),
        ("extract_code_query_tokens", kn.extract_code_query_tokens,
         (s("how does parseJson call json_loads in Foo.bar?"),), CALLS),
        ("extract_code_query_tokens type", kn.extract_code_query_tokens, (5,), CALLS),
        ("code_lexical_scores", kn.code_lexical_scores, (cc, [s("parse"), s("json")]), CALLS),
        ("code_lexical_scores bad", kn.code_lexical_scores, ([cc[0], 5], [s("parse")]), CALLS),
        ("decode_corpus_json", kn.decode_corpus_json, (json_payload,), CALLS),
        ("decode_corpus_json legacy", kn.decode_corpus_json, (legacy,), CALLS),
        *[(f"decode_corpus_json bad{i}", kn.decode_corpus_json, (b,), CALLS)
          for i, b in enumerate(BAD_BYTES)],
        ("decode_corpus_json type", kn.decode_corpus_json, (s("[]"),), CALLS),
        ("encode_corpus_msgpack", kn.encode_corpus_msgpack, (texts, docs), CALLS),
        ("encode_corpus_msgpack bad", kn.encode_corpus_msgpack, (texts, [docs[0], 5]), CALLS),
        ("decode_corpus_msgpack", kn.decode_corpus_msgpack, (packed,), CALLS),
        *[(f"decode_corpus_msgpack bad{i}", kn.decode_corpus_msgpack, (b,), CALLS)
          for i, b in enumerate(BAD_BYTES + [packed[:-3]])],
        ("compute_sha256", kn.compute_sha256, (s("abc"),), CALLS),
        ("compute_sha256 type", kn.compute_sha256, (None,), CALLS),
        ("save_hash_store_binary", kn.save_hash_store_binary, (good, hashes), 150),
        ("save_hash_store_binary missing dir", kn.save_hash_store_binary,
         (str(tmp / "no" / "x.bin"), hashes), CALLS),
        ("save_hash_store_binary type", kn.save_hash_store_binary, (good, [hashes[0], 5]), CALLS),
        ("load_hash_store_binary", kn.load_hash_store_binary, (good,), CALLS),
        *[(f"load_hash_store_binary bad{i}", kn.load_hash_store_binary, (p,), CALLS)
          for i, p in enumerate([trunc, magic, missing, str(tmp)])],
        ("probe_hash_store", kn.probe_hash_store, (good, hashes[3]), CALLS),
        *[(f"probe_hash_store bad{i}", kn.probe_hash_store, (p, hashes[3]), CALLS)
          for i, p in enumerate([trunc, magic, missing, str(tmp)])],
        ("probe_hash_store invalid", kn.probe_hash_store, (good, s("xyz")), CALLS),
        ("encode_sentence_index", kn.encode_sentence_index, (records, c2s), CALLS),
        ("encode_sentence_index type", kn.encode_sentence_index, (records, [c2s]), CALLS),
        ("decode_sentence_index", kn.decode_sentence_index,
         (kn.encode_sentence_index(records, c2s),), CALLS),
        *[(f"decode_sentence_index bad{i}", kn.decode_sentence_index, (b,), CALLS)
          for i, b in enumerate(BAD_BYTES)],
        ("encode_sentence_meta", kn.encode_sentence_meta,
         ([s("a"), s("b")], [{s("k"): 1}, {s("k"): [s("v"), 2.5]}]), CALLS),
        ("encode_sentence_meta type", kn.encode_sentence_meta, ([s("a")], {}), CALLS),
        ("decode_sentence_meta", kn.decode_sentence_meta,
         (kn.encode_sentence_meta([s("a")], [{s("k"): 1}]),), CALLS),
        *[(f"decode_sentence_meta bad{i}", kn.decode_sentence_meta, (b,), CALLS)
          for i, b in enumerate(BAD_BYTES)],
        ("segment_text", kn.segment_text, (s("One sentence here. Another one! And a third?"), 5),
         CALLS),
        ("segment_text type", kn.segment_text, (s("x"), 2.0), CALLS),
        ("cosine_similarity", kn.cosine_similarity, ([1.0, 2.0, 3.0], (1, 0, 1)), CALLS),
        ("cosine_similarity type", kn.cosine_similarity, ([1.0, Bad()], [1.0, 2.0]), CALLS),
        ("score_fusion_weighted", kn.score_fusion_weighted, (results("v"), results("v")[1:], 0.6),
         CALLS),
        ("score_fusion_weighted bad", kn.score_fusion_weighted, (results(), [5], 0.6), CALLS),
        ("score_fusion_rrf", kn.score_fusion_rrf, (results("v"), results("v")[::-1], 60), CALLS),
        ("score_fusion_rrf type", kn.score_fusion_rrf, (results(), results(), -1), CALLS),
        ("dedupe_best_by_id", kn.dedupe_best_by_id, (results() + results(),), CALLS),
        ("dedupe_best_by_id bad", kn.dedupe_best_by_id, ([results()[0], None],), CALLS),
        ("filter_results_by_threshold", kn.filter_results_by_threshold, (results(), 0.55),
         CALLS),
        ("filter_results_by_threshold type", kn.filter_results_by_threshold,
         (results(), s("0.5")), CALLS),
        ("mmr_rerank", kn.mmr_rerank, (results(), 0.5, 0.85), CALLS),
        ("mmr_rerank bad", kn.mmr_rerank, ([results()[0], 5],), CALLS),
        ("build_code_doc_bridge_edges", kn.build_code_doc_bridge_edges,
         (sym_lookup, prose, existing), CALLS),
        ("build_code_doc_bridge_edges bad", kn.build_code_doc_bridge_edges,
         (sym_lookup, [prose[0], s("chunk")], existing), CALLS),
        ("encode_entity_graph", kn.encode_entity_graph, (eg,), CALLS),
        ("encode_entity_graph type", kn.encode_entity_graph, ([eg],), CALLS),
        ("decode_entity_graph", kn.decode_entity_graph, (kn.encode_entity_graph(eg),), CALLS),
        *[(f"decode_entity_graph bad{i}", kn.decode_entity_graph, (b,), CALLS)
          for i, b in enumerate(BAD_BYTES)],
        ("encode_relation_graph", kn.encode_relation_graph, (rg,), CALLS),
        ("encode_relation_graph type", kn.encode_relation_graph, (5,), CALLS),
        ("decode_relation_graph", kn.decode_relation_graph, (kn.encode_relation_graph(rg),), CALLS),
        *[(f"decode_relation_graph bad{i}", kn.decode_relation_graph, (b,), CALLS)
          for i, b in enumerate(BAD_BYTES)],
        ("encode_entity_embeddings", kn.encode_entity_embeddings, (emb,), CALLS),
        ("encode_entity_embeddings type", kn.encode_entity_embeddings, (None,), CALLS),
        ("decode_entity_embeddings", kn.decode_entity_embeddings,
         (kn.encode_entity_embeddings(emb),), CALLS),
        *[(f"decode_entity_embeddings bad{i}", kn.decode_entity_embeddings, (b,), CALLS)
          for i, b in enumerate(BAD_BYTES)],
        ("build_dedup_corpus_payload", kn.build_dedup_corpus_payload, (c,), CALLS),
        ("build_dedup_corpus_payload bad", kn.build_dedup_corpus_payload, ([c[0], 5],), CALLS),
        ("build_graph_edges", kn.build_graph_edges, (eg, rg), CALLS),
        ("build_graph_edges type", kn.build_graph_edges, (eg, [rg]), CALLS),
        ("run_louvain", kn.run_louvain, (nodes, edges, 1.0), CALLS),
        ("run_louvain type", kn.run_louvain, (nodes, edges, s("x")), CALLS),
        ("merge_entities_into_graph", lambda r: kn.merge_entities_into_graph(entity_graph(), r),
         (ent_results,), CALLS),
        ("merge_entities_into_graph type", kn.merge_entities_into_graph, (eg, (ent_results[0],)),
         CALLS),
        ("merge_relations_into_graph",
         lambda r: kn.merge_relations_into_graph(relation_graph(), r), (rel_results,), CALLS),
        ("merge_relations_into_graph type", kn.merge_relations_into_graph, ([rg], rel_results),
         CALLS),
        ("resolve_entity_alias_groups", kn.resolve_entity_alias_groups, (vectors, 0.9), CALLS),
        ("resolve_entity_alias_groups type", kn.resolve_entity_alias_groups,
         ([[1.0], [s("x")]], 0.9), CALLS),
    ]


def reachable(args, limit=2000):
    """The argument objects and everything inside their lists, tuples and dicts
    (keys and values), without repeats."""
    seen, out, todo = set(), [], list(args)
    while todo and len(out) < limit:
        o = todo.pop()
        if id(o) in seen:
            continue
        seen.add(id(o))
        out.append(o)
        if isinstance(o, (list, tuple)):
            todo.extend(o)
        elif isinstance(o, dict):
            todo.extend(o.keys())
            todo.extend(o.values())
    return out


def run(fn, args, n):
    for _ in range(n):
        try:
            fn(*args)
        except Exception:
            pass


_TMP = tempfile.mkdtemp(prefix="kv-leaks-")
CASES = cases(pathlib.Path(_TMP))


@pytest.fixture(scope="module", autouse=True)
def _remove_store_files():
    yield
    shutil.rmtree(_TMP, ignore_errors=True)


def test_cases_cover_every_export():
    """Each of the forty functions and both classes has a valid call here, and
    each function a failing one as well."""
    names = [label.split()[0].removesuffix("()") for label, *_ in CASES]
    assert set(names) == set(kn.__all__)
    for name in kn.__all__:
        if not isinstance(getattr(kn, name), type):
            assert names.count(name) >= 2 and name in [label for label, *_ in CASES], name


@pytest.mark.parametrize("label, fn, args, n", CASES, ids=[c[0] for c in CASES])
def test_no_leak(label, fn, args, n):
    objs = reachable(args)
    run(fn, args, WARM_UP)
    gc.collect()
    refs = [sys.getrefcount(o) for o in objs]
    blocks = sys.getallocatedblocks()
    run(fn, args, n)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    assert grown < BLOCK_SLACK, f"{label}: {grown} blocks more after {n} calls"
    after = [sys.getrefcount(o) for o in objs]
    changed = [(type(o).__name__, repr(o)[:60], a, b)
               for o, a, b in zip(objs, refs, after) if a != b]
    assert not changed, f"{label}: reference counts changed {changed}"
