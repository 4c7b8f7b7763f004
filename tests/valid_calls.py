"""Valid arguments for every exported function, made anew on each call, for
the leak and hostile-callback checks."""

import hashlib

import kelvo_native as kn


def s(text):
    """A str object of its own, not an interned constant shared with the code."""
    return "".join(list(text))


def corpus():
    return [{"id": s("d1"), "text": s("Alpha beta, gamma."), "metadata": {s("k"): [1.5, s("v")]}},
            {"id": s("d2"), "text": s("alpha delta"), "metadata": {}},
            {"id": s("d3"), "text": s("Alpha beta, gamma."), "metadata": {s("n"): 2**70}}]


def code_corpus():
    return [{"id": s("c1"), "text": s("def parse_json(x): pass"),
             "metadata": {s("symbol_name"): s("parse_json"), s("qualified_name"): s("m.parse_json"),
                          s("symbol_type"): s("function"), s("file_path"): s("src/m.py"),
                          s("source_class"): s("code"), s("start_line"): 3, s("end_line"): 9}},
            {"id": s("c2"), "text": s("class JsonParser"),
             "metadata": {s("symbol_name"): s("JsonParser"), s("source_class"): s("code")}}]


def results(prefix="r"):
    return [{"id": s(f"{prefix}{i}"), "text": s(f"text number {i} shared words"),
             "score": 1.0 / (i + 1), "vector_score": 0.5 + i / 10.0,
             "metadata": {s("m"): float(i)}} for i in range(4)]


def entity_graph():
    return {s("alice"): {s("description"): s("a person"), s("type"): s("PERSON"),
                         s("chunk_ids"): [s("d1")], s("frequency"): 1, s("degree"): 0}}


def relation_graph():
    return {s("alice"): [{s("target"): s("acme"), s("relation"): s("WORKS_AT"), s("weight"): 1.5,
                          s("chunk_ids"): [s("d1")], s("support_count"): 1}]}


def digests(n=20):
    return [hashlib.md5(str(i).encode()).hexdigest() for i in range(n)]


def valid_calls(tmp):
    """name -> a function making fresh valid arguments for kn.<name>."""
    store = str(tmp / "valid.bin")
    kn.save_hash_store_binary(store, digests())

    def vectors():
        return [[1.0, 0.0], [0.99, 0.1], [0.0, 1.0]]

    def records():
        return {s("c1:0"): {s("text"): s("One."), s("chunk_id"): s("c1"), s("position"): 0,
                            s("window"): [0, 2]},
                s("c1:1"): {s("text"): s("Two."), s("chunk_id"): s("c1"), s("position"): 1}}

    def nodes_edges():
        nodes = [s("a"), s("b"), s("c"), s("d")]
        return nodes, [(nodes[0], nodes[1], 1.0), (nodes[1], nodes[2], 2.0),
                       [nodes[2], nodes[3], 0.5]]

    return {
        "preprocess_documents": lambda: (corpus(), 2),
        "build_bm25_index": lambda: (corpus(),),
        "search_bm25": lambda: (kn.build_bm25_index(corpus()), s("alpha gamma"), 5),
        "symbol_channel_search": lambda: ([code_corpus()], [s("parse"), s("json")], 5,
                                          {s("symbol_type"): s("function")}),
        "build_symbol_index": lambda: ([code_corpus(), code_corpus()],),
        "search_symbol_index": lambda: (kn.build_symbol_index([code_corpus()]),
                                        [s("parse"), s("jsonparser")], 5),
        "compute_doc_hash": lambda: (s("some text"),),
        "extract_code_query_tokens": lambda: (s("how does parseJson call json_loads?"),),
        "code_lexical_scores": lambda: (code_corpus(), [s("parse"), s("json")]),
        "decode_corpus_json": lambda: (b'[{"id": "a", "text": "t", "metadata": {"k": 1}}]',),
        "encode_corpus_msgpack": lambda: kn.build_dedup_corpus_payload(corpus()),
        "decode_corpus_msgpack": lambda: (
            kn.encode_corpus_msgpack(*kn.build_dedup_corpus_payload(corpus())),),
        "compute_sha256": lambda: (s("abc"),),
        "save_hash_store_binary": lambda: (str(tmp / "saved.bin"), digests(5)),
        "load_hash_store_binary": lambda: (store,),
        "probe_hash_store": lambda: (store, digests(2)[1]),
        "encode_sentence_index": lambda: (records(), {s("c1"): [s("c1:0"), s("c1:1")]}),
        "decode_sentence_index": lambda: (
            kn.encode_sentence_index(records(), {s("c1"): [s("c1:0")]}),),
        "encode_sentence_meta": lambda: ([s("a"), s("b")], [{s("k"): 1}, {s("k"): [s("v"), 2.5]}]),
        "decode_sentence_meta": lambda: (kn.encode_sentence_meta([s("a")], [{s("k"): 1}]),),
        "segment_text": lambda: (s("One sentence here. Another one! And a third?"), 5),
        "cosine_similarity": lambda: ([1.0, 2.0, 3.0], [1, 0.5, 1]),
        "score_fusion_weighted": lambda: (results("v"), results("v")[1:], 0.6),
        "score_fusion_rrf": lambda: (results("v"), results("v")[::-1], 60),
        "dedupe_best_by_id": lambda: (results() + results(),),
        "filter_results_by_threshold": lambda: (results(), 0.55),
        "mmr_rerank": lambda: (results(), 0.5, 0.85),
        "build_code_doc_bridge_edges": lambda: (
            {s("parse_json"): s("node1"), s("JsonParser"): s("node2")},
            [{s("id"): s("p1"), s("text"): s("we call parse_json and JsonParser")},
             {s("id"): s("p2"), s("text"): s("JsonParser again")}],
            [(s("node1"), s("p9"), s("MENTIONED_IN"))]),
        "encode_entity_graph": lambda: (entity_graph(),),
        "decode_entity_graph": lambda: (kn.encode_entity_graph(entity_graph()),),
        "encode_relation_graph": lambda: (relation_graph(),),
        "decode_relation_graph": lambda: (kn.encode_relation_graph(relation_graph()),),
        "encode_entity_embeddings": lambda: ({s("alice"): [0.1, 0.2], s("bob"): [0.3, 0.1]},),
        "decode_entity_embeddings": lambda: (
            kn.encode_entity_embeddings({s("alice"): [0.1, 0.2]}),),
        "build_dedup_corpus_payload": lambda: (corpus(),),
        "build_graph_edges": lambda: (entity_graph(), relation_graph()),
        "run_louvain": lambda: (*nodes_edges(), 1.0),
        "merge_entities_into_graph": lambda: (entity_graph(), [
            (s("d1"), [{s("name"): s(" Alice "), s("type"): s("PERSON")},
                       {s("name"): s("Acme"), s("description"): s("corp")}]),
            (s("d2"), [{s("name"): s("alice")}])]),
        "merge_relations_into_graph": lambda: (relation_graph(), [
            (s("d1"), [{s("subject"): s("Alice"), s("relation"): s("works_at"),
                        s("object"): s("Acme")}, (s("a"), s("r"), s("b"))]),
            (s("d2"), [{s("source"): s("alice"), s("target"): s("acme"),
                        s("relation"): s("WORKS_AT")}])]),
        "resolve_entity_alias_groups": lambda: (vectors(), 0.9),
    }
