"""A small host written against the typed API: `mypy --strict` and `pyright` check it.

Run it with the package installed: python examples/typed_host.py
The shapes (Chunk, EntityGraph, ...) exist for type checkers only, so they are
imported under TYPE_CHECKING and annotations stay strings at run time.
"""

from __future__ import annotations

import os
import tempfile
from typing import TYPE_CHECKING, Any

import kelvo_native as kn

if TYPE_CHECKING:
    from kelvo_native import Chunk, EntityGraph, RelationGraph, SymbolHit


def lexical(corpus: list[Chunk]) -> list[tuple[int, float]]:
    docs = kn.preprocess_documents(corpus, 64)
    index: kn.Bm25Index = kn.build_bm25_index(docs)
    return kn.search_bm25(index, "json decoder error", 3)


def round_trip(corpus: list[Chunk]) -> list[Chunk]:
    texts, docs = kn.build_dedup_corpus_payload(corpus)
    payload: bytes = kn.encode_corpus_msgpack(texts, docs)
    back = kn.decode_corpus_msgpack(payload)
    assert back is not None
    return back


def code(corpus: list[dict[str, Any]]) -> list[SymbolHit]:
    tokens = kn.extract_code_query_tokens("JsonDecoder.decode error")
    index = kn.build_symbol_index([corpus])
    for position, score, field in kn.search_symbol_index(index, tokens, 5):
        print(f"  symbol index: position {position} score {score:.1f} via {field}")
    return kn.symbol_channel_search([corpus], tokens, 5, filters={"symbol_type": "class"})


def fusion(vector: list[dict[str, Any]], bm25: list[dict[str, Any]]) -> list[str]:
    fused = kn.score_fusion_rrf(vector, bm25, k=60)
    ranked = kn.mmr_rerank(fused, lambda_mult=0.5)
    kept = kn.filter_results_by_threshold(ranked, 0.0, score_field="score")
    return [str(r["id"]) for r in kn.dedupe_best_by_id(kept)]


def graph() -> dict[str, int]:
    entities: EntityGraph = {}
    relations: RelationGraph = {}
    kn.merge_entities_into_graph(entities, [("c1", [{"name": "Decoder", "type": "CLASS"}])])
    kn.merge_relations_into_graph(relations, [("c1", [("decoder", "uses", "scanner")])])
    assert entities["decoder"]["chunk_ids"] == ["c1"]
    assert relations["decoder"][0]["support_count"] == 1
    stored = kn.decode_entity_graph(kn.encode_entity_graph(entities))
    assert stored is not None and stored["decoder"]["frequency"] == 1
    nodes, edges = kn.build_graph_edges(entities, relations)
    return kn.run_louvain(nodes, edges)


def hashes(texts: list[str]) -> bool | None:
    digests = [kn.compute_doc_hash(t) for t in texts]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "seen.kvh")
        kn.save_hash_store_binary(path, digests)
        return kn.probe_hash_store(path, digests[0])


def main() -> None:
    corpus: list[Chunk] = [
        {"id": "a", "text": "The JSON  decoder raises an error.", "metadata": {}},
        {"id": "b", "text": "Sockets and\tselectors.", "metadata": None},
    ]
    code_corpus: list[dict[str, Any]] = [
        {"id": "k", "text": "class JSONDecoder: ...",
         "metadata": {"symbol_name": "JSONDecoder", "qualified_name": "json.JSONDecoder",
                      "symbol_type": "class"}},
    ]
    print(f"kelvo_native {kn.__version__}")
    print("bm25:", lexical(corpus))
    print("round trip:", [c["id"] for c in round_trip(corpus)])
    print("symbol channel:", [(h["index"], h["channel"]) for h in code(code_corpus)])
    print("fusion:", fusion([{"id": "a", "text": "x y", "score": 0.9}],
                            [{"id": "b", "text": "y z", "score": 3.0}]))
    print("communities:", graph())
    print("hash store probe:", hashes(["one", "two"]))
    print("sentences:", kn.segment_text("One. Two! Three?", 0))
    print("cosine:", kn.cosine_similarity([1.0, 2.0], (2, 4)))


if __name__ == "__main__":
    main()
