"""Native accelerator for hybrid document and code retrieval.

BM25 and code-symbol indexes, score fusion and reranking, knowledge-graph
merges, MessagePack persistence, a binary hash store and text utilities.
"""

from collections.abc import Sequence
from typing import Any, Literal, TypeAlias, TypedDict, TypeVar, final

__version__: str

__all__ = [
    "Bm25Index",
    "SymbolIndex",
    "preprocess_documents",
    "build_bm25_index",
    "search_bm25",
    "symbol_channel_search",
    "build_symbol_index",
    "search_symbol_index",
    "compute_doc_hash",
    "extract_code_query_tokens",
    "code_lexical_scores",
    "decode_corpus_json",
    "encode_corpus_msgpack",
    "decode_corpus_msgpack",
    "compute_sha256",
    "save_hash_store_binary",
    "load_hash_store_binary",
    "probe_hash_store",
    "encode_sentence_index",
    "decode_sentence_index",
    "encode_sentence_meta",
    "decode_sentence_meta",
    "segment_text",
    "cosine_similarity",
    "score_fusion_weighted",
    "score_fusion_rrf",
    "dedupe_best_by_id",
    "filter_results_by_threshold",
    "mmr_rerank",
    "build_code_doc_bridge_edges",
    "encode_entity_graph",
    "decode_entity_graph",
    "encode_relation_graph",
    "decode_relation_graph",
    "encode_entity_embeddings",
    "decode_entity_embeddings",
    "build_dedup_corpus_payload",
    "build_graph_edges",
    "run_louvain",
    "merge_entities_into_graph",
    "merge_relations_into_graph",
    "resolve_entity_alias_groups",
]

# ---------------------------------------------------------------------------
# Shapes of the dicts and tuples the functions take and give. These names exist
# for type checkers only (import them under `if TYPE_CHECKING:`).

class Chunk(TypedDict):
    """A corpus chunk as the corpus decoders give it back."""

    id: str
    text: str
    metadata: Any

class DedupDoc(TypedDict):
    """One chunk of a de-duplicated corpus payload; "t" indexes the text pool."""

    id: str
    t: int
    metadata: Any

class SymbolHit(TypedDict):
    """A hit of `symbol_channel_search`: the chunk's position, 1.0 or 0.6, the deciding name field."""

    index: int
    score: float
    channel: Literal["symbol_name", "qualified_name"]

class BridgeEdge(TypedDict):
    """A code-to-prose edge of `build_code_doc_bridge_edges`."""

    source: str
    target: str
    edge_type: Literal["MENTIONED_IN"]
    chunk_id: str

class EntityRecord(TypedDict):
    """The value of an entity graph entry, keyed by the normalised entity name."""

    description: str
    type: str
    chunk_ids: list[str]
    frequency: int
    degree: int

class RelationRecord(TypedDict):
    """One edge of a relation graph, in the list of its normalised source name."""

    target: str
    relation: str
    chunk_id: str
    description: str
    strength: int
    weight: float
    support_count: int
    text_unit_ids: list[str]

# A chunk list may hold `Chunk`s (as the decoders give them) or plain dicts with
# "id", "text" and "metadata"; a constrained variable keeps list literals inferable.
_ChunkT = TypeVar("_ChunkT", Chunk, dict[str, Any])
_DocT = TypeVar("_DocT", DedupDoc, dict[str, Any])
#: A retrieval result dict: "id", "text", "score", "vector_score", "fused_only", "metadata".
ResultDict: TypeAlias = dict[str, Any]
_Result = TypeVar("_Result", bound=dict[str, Any])
#: An entity graph: normalised name -> record (records may carry further host keys).
EntityGraph: TypeAlias = dict[str, EntityRecord]
#: A relation graph: normalised source name -> its edge records, in insertion order.
RelationGraph: TypeAlias = dict[str, list[RelationRecord]]
#: A relation triple: a dict with "subject"/"source", "relation", "object"/"target",
#: optional "description" and "strength", or a (subject, relation, object) tuple.
Triple: TypeAlias = dict[str, Any] | tuple[str, str, str]
_TriplesT = TypeVar(
    "_TriplesT", list[dict[str, Any]], list[tuple[str, str, str]], list[Triple]
)
#: A search hit of `search_symbol_index`: (position, 1.0 or 0.6, name field).
SymbolIndexHit: TypeAlias = tuple[int, float, Literal["symbol_name", "qualified_name"]]

# ---------------------------------------------------------------------------

@final
class Bm25Index:
    """A BM25 index over a chunk list, made by `build_bm25_index` (no constructor)."""

@final
class SymbolIndex:
    """An index of code-symbol names, made by `build_symbol_index` (no constructor)."""

# lexical retrieval

def preprocess_documents(documents: list[_ChunkT], _batch_size: int) -> list[_ChunkT]:
    """Copy each chunk dict with its str "text" white-space normalised (`_batch_size` is ignored)."""

def build_bm25_index(corpus: list[_ChunkT]) -> Bm25Index:
    """Build a BM25 index (k1=1.5, b=0.75) over the "text" of each chunk."""

def search_bm25(index: Bm25Index, query: str, top_k: int) -> list[tuple[int, float]]:
    """Return at most `top_k` (position, score) pairs for `query`, best first."""

# code retrieval

def symbol_channel_search(
    corpora: list[list[_ChunkT]],
    query_tokens: list[str],
    top_k: int,
    filters: dict[str, Any] | None = None,
) -> list[SymbolHit]:
    """Match query tokens against chunk symbol names without an index, honouring `filters`."""

def build_symbol_index(corpora: list[list[_ChunkT]]) -> SymbolIndex:
    """Index the "symbol_name" and "qualified_name" metadata of every chunk of the corpora."""

def search_symbol_index(
    index: SymbolIndex, query_tokens: list[str], top_k: int
) -> list[SymbolIndexHit]:
    """Return at most `top_k` (position, 1.0 whole-name or 0.6 substring, field) hits."""

def compute_doc_hash(text: str) -> str:
    """Return the MD5 hex digest of `text` — matches Python `hashlib.md5(text.encode()).hexdigest()`."""

def extract_code_query_tokens(query: str) -> list[str]:
    """Extract identifier-like tokens from a code query.

    Mirrors `code_retrieval._extract_code_query_tokens`:
    - Basename stems (strips known extensions)
    - Qualified names: `foo.bar` → {"foo", "bar", "foo.bar"}
    - All identifiers ≥4 chars; CamelCase and snake_case split; min part len 3

    Returns a list of lowercase tokens; the Python side wraps it in `frozenset`.
    """

def code_lexical_scores(
    results: list[ResultDict], query_tokens: list[str]
) -> tuple[list[float], float]:
    """Compute per-result lexical boost scores for code retrieval.

    Mirrors the scoring kernel inside `_apply_code_lexical_boost` (excludes diagnostics/trace
    fill-in and the per-file diversity cap — those stay in Python).

    Returns `(lex_scores, max_lex)` where `lex_scores[i]` corresponds to `results[i]`.
    `max_lex` is 0.0 when no result matched any token.
    """

# corpus payloads

def decode_corpus_json(data: bytes) -> list[Chunk] | None:
    """Decode a BM25 corpus JSON payload (raw bytes) into a flat list of
    {"id", "text", "metadata"} Python dicts.

    Accepts both:
      - dedup_v1 format: {"format": "dedup_v1", "texts": [...], "docs": [...]}
      - legacy format: list of {"id", "text", "metadata"} dicts

    Returns `None` on unrecognised/malformed input so Python can fall back.
    """

def encode_corpus_msgpack(
    texts: list[str], docs: list[_DocT]
) -> bytes:
    """Encode BM25 corpus to MessagePack bytes.

    Layout: fixarray[3] → [version: u8=2, texts: array<str>, docs: array<fixarray[3]=[id,t,metadata]>]

    `texts` — deduplicated text pool (list of str)
    `docs`  — list of {"id": str, "t": int, "metadata": dict}
    """

def decode_corpus_msgpack(data: bytes) -> list[Chunk] | None:
    """Decode MessagePack corpus bytes back to a flat list of {"id","text","metadata"} dicts.
    Returns `None` on malformed input (Python falls back to JSON path).
    """

def compute_sha256(text: str) -> str:
    """Return the SHA-256 hex digest of `text` (UTF-8 encoded, leading/trailing
    whitespace stripped).

    Mirrors: `hashlib.sha256(text.strip().encode("utf-8")).hexdigest()`
    """

# hash store

def save_hash_store_binary(path: str, hashes: Sequence[str]) -> None:
    """Write MD5 hex hashes to a binary file.

    Binary layout:
      bytes 0–3   magic  b"KVH1"
      bytes 4–7   count  uint32 little-endian
      bytes 8+    N×16   raw MD5 bytes, sorted lexicographically
    """

def load_hash_store_binary(path: str) -> list[str]:
    """Load binary hash store; returns list of hex strings (for Python set compat)."""

def probe_hash_store(path: str, hash_hex: str) -> bool | None:
    """Probe binary hash store for membership without loading all hashes into Python.

    Opens the file via mmap and binary-searches for `hash_hex`.
    Returns `True` if found, `False` if not found, `None` if file is missing
    or unreadable (Python falls back).
    """

# sentence-window index

def encode_sentence_index(
    records: dict[str, dict[str, Any]], chunk_to_sentences: dict[str, list[str]]
) -> bytes:
    """Encode SentenceWindowIndex data to msgpack bytes.

    `records`             — dict[str, dict]   (sentence_id → record dict)
    `chunk_to_sentences`  — dict[str, list[str]]
    """

def decode_sentence_index(
    data: bytes,
) -> tuple[dict[str, dict[str, Any]], dict[str, list[str]]] | None:
    """Decode msgpack bytes → `(records: PyDict, chunk_to_sentences: PyDict)`.
    Returns `None` on error.
    """

def encode_sentence_meta(ids: list[str], meta: list[dict[str, Any]]) -> bytes:
    """Encode SentenceVectorStore meta to msgpack bytes.

    `ids`  — list[str]
    `meta` — list[dict]
    """

def decode_sentence_meta(data: bytes) -> tuple[list[str], list[dict[str, Any]]] | None:
    """Decode msgpack bytes → `(ids: list[str], meta: list[dict])`.
    Returns `None` on error.
    """

def segment_text(text: str, min_chars: int) -> list[str]:
    """Split text into sentences, merging fragments shorter than `min_chars` into
    the preceding sentence.

    Mirrors `sentence_window.segment_text()` exactly.
    The Python version uses `re.split(r"(?<=[.!?])\\s+", text)`.
    The regex engine here has no look-behind, so the split is done by hand:
    scan for [.!?] followed by whitespace and split at the whitespace boundary.
    """

def cosine_similarity(a: Sequence[float], b: Sequence[float]) -> float:
    """Compute cosine similarity between two float vectors.
    Returns 0.0 for zero-norm vectors (avoids div-by-zero).
    """

# fusion and reranking

def score_fusion_weighted(
    vector_results: list[ResultDict], bm25_results: list[ResultDict], weight: float = 0.7
) -> list[ResultDict]:
    """Merge vector + BM25 results using weighted normalized score fusion.
    weight: 1.0 = pure semantic, 0.0 = pure lexical.
    Returns a combined list sorted by fused score descending.
    """

def score_fusion_rrf(
    vector_results: list[ResultDict], bm25_results: list[ResultDict], k: int = 60
) -> list[ResultDict]:
    """Merge vector + BM25 results using Reciprocal Rank Fusion.
    k: RRF smoothing constant (default 60).
    Preserves original vector score in "vector_score" field.
    """

def dedupe_best_by_id(results: list[ResultDict]) -> list[ResultDict]:
    """Keep a copy of the best-scored result per non-empty "id", in first-seen order."""

def filter_results_by_threshold(
    results: list[ResultDict], threshold: float, score_field: str = "vector_score"
) -> list[ResultDict]:
    """Keep copies of the results scoring at least `threshold`, and every "fused_only" one."""

def mmr_rerank(
    results: list[_Result], lambda_mult: float = 0.5, dup_threshold: float = 0.85
) -> list[_Result]:
    """Rerank results using Maximal Marginal Relevance (Jaccard text similarity).

    Iteratively selects the next document maximising:
      lambda_mult * relevance_score - (1-lambda_mult) * max_jaccard_to_selected

    Documents with Jaccard >= dup_threshold to any already-selected document
    are dropped as near-duplicates.

    Returns a reordered + deduplicated list of the original dicts.
    """

# knowledge graph

def build_code_doc_bridge_edges(
    sym_lookup: dict[str, str],
    prose_chunks: list[_ChunkT],
    existing_edge_tuples: list[tuple[str, str, str]],
) -> list[BridgeEdge]:
    """Scan prose chunks for occurrences of code symbol names and emit new MENTIONED_IN edges.

    Arguments:
      sym_lookup: dict[str, str]  — symbol_name → node_id (names >= 4 chars)
      prose_chunks: list[dict]    — each dict has "id" and "text" keys
      existing_edge_tuples: list[tuple[str, str, str]]  — (source, target, edge_type)

    Returns list[dict] of new edge dicts (not already in existing_edge_tuples).
    """

def encode_entity_graph(graph: dict[str, Any]) -> bytes:
    """Encode entity graph dict to msgpack bytes."""

def decode_entity_graph(data: bytes) -> EntityGraph | None:
    """Decode msgpack bytes to entity graph dict.
    Returns None on malformed input so Python can fall back to JSON.
    """

def encode_relation_graph(graph: dict[str, Any]) -> bytes:
    """Encode relation graph dict to msgpack bytes."""

def decode_relation_graph(data: bytes) -> RelationGraph | None:
    """Decode msgpack bytes to relation graph dict.
    Returns None on malformed input so Python can fall back to JSON.
    """

def encode_entity_embeddings(embeddings: dict[str, list[float]]) -> bytes:
    """Encode entity embeddings dict (str → list[float]) to msgpack bytes."""

def decode_entity_embeddings(data: bytes) -> dict[str, list[float]] | None:
    """Decode msgpack bytes to entity embeddings dict.
    Returns None on malformed input.
    """

def build_dedup_corpus_payload(
    corpus: list[_ChunkT],
) -> tuple[list[str], list[DedupDoc]]:
    """Build a deduplicated corpus payload from a list of {"id", "text", "metadata"} dicts.

    Returns (texts: list[str], docs: list[dict]) where each doc has:
      "id": str, "t": int (index into texts), "metadata": dict

    This is the native equivalent of BM25Retriever._build_dedup_corpus_payload().
    """

def build_graph_edges(
    entity_graph: dict[str, Any], relation_graph: dict[str, Any]
) -> tuple[list[str], list[tuple[str, str, float]]]:
    """Convert entity_graph and relation_graph Python dicts into flat node/edge lists
    suitable for graph algorithms (e.g., Louvain community detection).

    entity_graph: dict[str, any]  — keys are entity names (nodes)
    relation_graph: dict[str, list[dict]] — keys are source entities; each entry has
      "target" (str) and optionally "weight" (float, default 1.0)

    Returns (nodes: list[str], edges: list[tuple[str, str, float]])
    """

def run_louvain(
    nodes: list[str],
    edges: list[tuple[str, str, float]] | list[tuple[str, str]],
    resolution: float = 1.0,
) -> dict[str, int]:
    """Run Louvain community detection on a weighted undirected graph.

    nodes: list[str]  — node labels
    edges: list[tuple[str, str, float]]  — (source, target, weight)
    resolution: modularity resolution parameter (1.0 = standard Louvain)

    Returns dict[str, int] mapping node label → community ID.
    Isolated nodes each get their own community.
    Returns empty dict for an empty graph.
    """

def merge_entities_into_graph(
    entity_graph: EntityGraph, results: list[tuple[str, list[dict[str, Any]]]]
) -> int:
    """Merge a batch of per-chunk entity extraction results into the existing entity graph.

    entity_graph: dict[str, dict] — the existing entity graph (mutated in-place)
    results: list of (doc_id: str, entities: list[dict]) — same as what executor.map returns

    For each entity dict (must have "name" key):
      - Normalised key = name.lower().strip()
      - If new: insert {description, type, chunk_ids=[doc_id], frequency=1, degree=0}
      - If exists: append doc_id to chunk_ids (if not already present), update type if UNKNOWN

    Returns count of new entity keys inserted.
    """

def merge_relations_into_graph(
    relation_graph: RelationGraph, results: list[tuple[str, _TriplesT]]
) -> int:
    """Merge per-chunk relation extraction results into the existing relation graph.

    relation_graph: dict[str, list[dict]] — the existing relation graph (mutated in-place)
      Structure: {src_lower: [{target, relation, chunk_id, description, weight, support_count, ...}]}
    results: list of (doc_id: str, triples: list[dict|tuple]) — same as rel_results from executor.map
      Each triple is either:
        - dict with {subject/source, relation, object/target, description}
        - tuple (subject, relation, object)

    For each triple:
      - If (src, tgt, relation) already exists: increment weight + support_count
      - Else: append new entry

    Returns count of new relation entries inserted.
    """

def resolve_entity_alias_groups(
    embeddings: list[list[float]], threshold: float
) -> list[list[int]]:
    """Group embedding row indices whose cosine similarity exceeds `threshold`.

    This avoids materializing the full NxN similarity matrix in Python.
    """
