"""Reading text never leaves anything on the caller's str objects: no cached
UTF-8 copy (which would grow the caller's strings for as long as they live),
whatever the function and wherever the text sits in its arguments."""

import sys

import pytest

import kelvo_native as kn


class Texts:
    """Fresh non-ASCII str objects (never interned, no UTF-8 form cached yet),
    remembered with their size so the test can check them afterwards."""

    def __init__(self):
        self.made = []

    def __call__(self, word="name", kind=2):
        tail = {1: "é", 2: "☃", 4: "𝔘"}[kind]
        s = "".join([word, "_ünï", tail])
        self.made.append((s, sys.getsizeof(s)))
        return s

    def grown(self):
        return [s for s, size in self.made if sys.getsizeof(s) != size]


def code_chunk(t):
    return {"id": t("id"), "text": t("def parse_config(): pass"),
            "metadata": {"symbol_name": t("parse"), "qualified_name": t("mod.parse", 4),
                         "symbol_type": t("function"), "file_path": t("src/parse.py", 1),
                         "language": t("python"), "source_class": "code"}}


def hits(t):
    return [{"id": t("a"), "text": t("alpha beta"), "score": 0.5, "vector_score": 0.4},
            {"id": t("b", 4), "text": t("beta gamma", 1), "score": 0.3, "vector_score": 0.9}]


CALLS = {
    "preprocess_documents": lambda t: kn.preprocess_documents(
        [{"id": t(), "text": t("a  b\tc")}, {"text": t("one two", 4)}], 1),
    "build_bm25_index": lambda t: kn.build_bm25_index([{"text": t("alpha beta")},
                                                       {"text": t("gamma", 1)}]),
    "search_bm25": lambda t: kn.search_bm25(kn.build_bm25_index([{"text": "a"}]), t("a b"), 3),
    "symbol_channel_search": lambda t: kn.symbol_channel_search(
        [[code_chunk(t)]], [t("parse"), t("mod", 4)], 5, {"language": t("python")}),
    "build_symbol_index": lambda t: kn.build_symbol_index([[code_chunk(t)]]),
    "search_symbol_index": lambda t: kn.search_symbol_index(
        kn.build_symbol_index([[code_chunk(Texts())]]), [t("parse"), t("x", 4)], 5),
    "compute_doc_hash": lambda t: kn.compute_doc_hash(t("doc")),
    "extract_code_query_tokens": lambda t: kn.extract_code_query_tokens(t("HTTPConn.request x")),
    "code_lexical_scores": lambda t: kn.code_lexical_scores(
        [code_chunk(t), {"text": t("parse it"), "metadata": {"source_class": t("prose")}}],
        [t("parse"), t("config", 4)]),
    "encode_corpus_msgpack": lambda t: kn.encode_corpus_msgpack(
        [t("text one"), t("text two", 4)], [{"id": t("d"), "t": 0, "metadata": {t("k"): t("v")}}]),
    "compute_sha256": lambda t: kn.compute_sha256(t("  doc  ")),
    "probe_hash_store": lambda t: kn.probe_hash_store(t("/nonexistent/store"), t("00")),
    "load_hash_store_binary": lambda t: pytest.raises(OSError, kn.load_hash_store_binary,
                                                      t("/nonexistent/store")),
    "encode_sentence_index": lambda t: kn.encode_sentence_index(
        {t("c:0"): {"text": t("One."), "chunk_id": t("c")}}, {t("c"): [t("c:0")]}),
    "encode_sentence_meta": lambda t: kn.encode_sentence_meta([t("a"), t("b", 4)],
                                                              [{t("k"): t("v")}]),
    "segment_text": lambda t: kn.segment_text(t("First one. Second ünï one! Third?"), 5),
    "score_fusion_weighted": lambda t: kn.score_fusion_weighted(hits(t), hits(t)),
    "score_fusion_rrf": lambda t: kn.score_fusion_rrf(hits(t), hits(t)),
    "dedupe_best_by_id": lambda t: kn.dedupe_best_by_id(hits(t)),
    "filter_results_by_threshold": lambda t: kn.filter_results_by_threshold(
        hits(t), 0.1, t("vector_score") and "vector_score"),
    "mmr_rerank": lambda t: kn.mmr_rerank(hits(t)),
    "build_code_doc_bridge_edges": lambda t: kn.build_code_doc_bridge_edges(
        {t("parse"): t("node")}, [{"id": t("c1"), "text": t("we call parse_ünï☃ here")}],
        [(t("node"), t("c0"), t("MENTIONED_IN"))]),
    "encode_entity_graph": lambda t: kn.encode_entity_graph(
        {t("amy"): {"name": t("Amy"), "chunk_ids": [t("c1")]}}),
    "encode_relation_graph": lambda t: kn.encode_relation_graph(
        {t("amy"): [{"target": t("bob"), "relation": t("knows")}]}),
    "encode_entity_embeddings": lambda t: kn.encode_entity_embeddings({t("amy"): [0.5, 1.0]}),
    "build_dedup_corpus_payload": lambda t: kn.build_dedup_corpus_payload(
        [{"id": t("a"), "text": t("same")}, {"id": t("b", 4), "text": t("other", 1)}]),
    "build_graph_edges": lambda t: kn.build_graph_edges(
        {t("amy"): {"name": t("Amy"), "type": t("PERSON")}},
        {t("amy"): [{"target": t("bob"), "relation": t("knows"), "weight": 1.0}]}),
    "run_louvain": lambda t: kn.run_louvain([t("a"), t("b", 4)], [(t("a"), t("b", 4), 1.0)]),
    "merge_entities_into_graph": lambda t: kn.merge_entities_into_graph(
        {t("amy"): {"name": t("Amy"), "type": t("UNKNOWN"), "chunk_ids": [t("c0")]}},
        [(t("c1"), [{"name": t("Amy"), "type": t("PERSON"), "description": t("d")}])]),
    "merge_relations_into_graph": lambda t: kn.merge_relations_into_graph(
        {t("amy"): [{"target": t("bob"), "relation": t("knows"), "chunk_ids": [t("c0")]}]},
        [(t("c1"), [(t("Amy"), t("knows"), t("Bob")), {"subject": t("amy"),
                                                       "relation": t("knows"),
                                                       "object": t("bob")}])]),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_text_readers_leave_caller_strings_unchanged(name):
    t = Texts()
    CALLS[name](t)
    assert t.made, "the call read no text"
    assert t.grown() == []


def test_save_hash_store_leaves_path_unchanged(tmp_path):
    t = Texts()
    path = t(str(tmp_path / "store"))
    kn.save_hash_store_binary(path, ["0" * 32, "f" * 32])
    assert kn.load_hash_store_binary(path) == ["0" * 32, "f" * 32]
    assert kn.probe_hash_store(path, "f" * 32) is True
    assert t.grown() == []


# A str holding a lone surrogate has no UTF-8 form. Inside a list argument it
# is a field of the wrong shape, read like any other non-text value.
def test_lone_surrogate_text_field_is_not_text():
    docs = [{"id": "a", "text": "x \ud800 y"}, {"id": "b", "text": "x  y"}]
    out = kn.preprocess_documents(docs, 1)
    assert out == [{"id": "a", "text": "x \ud800 y"}, {"id": "b", "text": "x y"}]
    index = kn.build_bm25_index(docs)
    # The first document is empty, so only the second one matches.
    assert [p for p, _ in kn.search_bm25(index, "x", 5)] == [1]


def test_lone_surrogate_text_argument_raises_encode_error():
    with pytest.raises(UnicodeEncodeError):
        kn.search_bm25(kn.build_bm25_index([]), "a\udc80", 1)
    with pytest.raises(UnicodeEncodeError):
        kn.extract_code_query_tokens(["x"][0] + "\ud800")
