"""Differential fuzz targets: each takes the fuzzer's bytes, calls the module
and the pure-Python model of tests/models on the same input, and raises
AssertionError when they disagree (a different value, a different exception
type, or one None and the other not). Crashes and sanitizer reports end the
process by themselves.

Every target is `check_<name>(data: bytes)`; TARGETS lists them."""

from __future__ import annotations

import hashlib
import math
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import kelvo_native as kn  # noqa: E402

try:
    import atheris
except ImportError:  # replaying files without atheris
    atheris = None

# The models each target compares with; prepare() imports them.
bm25_model = code_model = codecs = store_model = text_model = None
NEEDS = {"decode_": ("codecs",), "hash_store": ("store",), "segment_text": ("store",),
         "extract_code_query_tokens": ("code",), "bm25": ("bm25",), "digests": ("text",)}


def prepare(target=None):
    """Imports the models of `target` (all when None), instrumented for
    coverage feedback when atheris is there."""
    import contextlib
    import importlib
    # Nesting of up to 1024 levels (the module's limit) within the models' reach.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 12000))
    names = set()
    for prefix, mods in NEEDS.items():
        if target is None or target.startswith(prefix):
            names.update(mods)
    ctx = atheris.instrument_imports() if atheris is not None else contextlib.nullcontext()
    with ctx:
        loaded = {n: importlib.import_module(f"models.{n}") for n in sorted(names)}
    g = globals()
    for n, mod in loaded.items():
        g[{"bm25": "bm25_model", "code": "code_model", "codecs": "codecs",
           "store": "store_model", "text": "text_model"}[n]] = mod


# ---- comparing results ---------------------------------------------------------

def same(a, b) -> bool:
    """Equal values of the same types all the way down, dict key order
    included (1 is not 1.0, True is not 1, floats compare bit for bit but for
    NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) ==
                                                      math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(ka, kb) and same(a[ka], b[kb])
                                        for ka, kb in zip(a, b))
    return a == b


def outcome(fn, *args):
    """("value", v) or ("raise", exception type)."""
    try:
        return "value", fn(*args)
    except RecursionError:
        return "raise", RecursionError
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return "raise", type(e)


def agree(ours, theirs, what):
    # The model's reader recurses once per nesting level in Python: where it
    # still runs out of stack, it cannot judge the input.
    if theirs == ("raise", RecursionError) and ours[0] != "raise":
        return
    if ours[0] == "raise" or theirs[0] == "raise":
        ok = ours == theirs
    else:
        ok = same(ours[1], theirs[1])
    if not ok:
        raise AssertionError(f"{what}: module {ours!r:.500} model {theirs!r:.500}")


# ---- the seven decoders ------------------------------------------------------------

def check_decode_corpus_json(data: bytes):
    ours = outcome(kn.decode_corpus_json, data)
    theirs = outcome(codecs.decode_corpus_json, data)
    agree(ours, theirs, "decode_corpus_json")


def _corpus_msgpack(data: bytes):
    """codecs.decode_corpus_msgpack on the raw value tree: the shape is checked
    first and only the records' metadata is converted to Python objects (so an
    unhashable map key elsewhere gives None, not TypeError)."""
    r = codecs._TreeReader(data)
    try:
        root = r.value()
    except codecs.Unreadable:
        return None

    def array(v, n=None):
        return isinstance(v, list) and id(v) not in r.raw_maps and (n is None or len(v) == n)

    if not array(root, 3):
        return None
    version, texts, docs = root
    if type(version) is not int or version != 2 or not array(texts) or not array(docs):
        return None
    pool = [x if isinstance(x, str) else "" for x in texts]
    out = []
    for rec in docs:
        if not array(rec, 3):
            return None
        doc_id, t, meta = rec
        if not isinstance(doc_id, str) or type(t) is not int:
            return None
        t = max(t, 0)
        out.append({"id": doc_id, "text": pool[t] if t < len(pool) else "",
                    "metadata": codecs._to_dicts(meta, r.raw_maps)})
    return out


def check_decode_corpus_msgpack(data: bytes):
    agree(outcome(kn.decode_corpus_msgpack, data), outcome(_corpus_msgpack, data),
          "decode_corpus_msgpack")


def check_decode_entity_graph(data: bytes):
    agree(outcome(kn.decode_entity_graph, data), outcome(codecs.decode_map_document, data),
          "decode_entity_graph")


def check_decode_relation_graph(data: bytes):
    agree(outcome(kn.decode_relation_graph, data), outcome(codecs.decode_map_document, data),
          "decode_relation_graph")


def check_decode_entity_embeddings(data: bytes):
    agree(outcome(kn.decode_entity_embeddings, data), outcome(codecs.decode_map_document, data),
          "decode_entity_embeddings")


def _sentence_document(data: bytes, kind):
    """The sentence decoders: one value read; a 3-element array whose elements
    1 and 2 are converted in that order (conversion errors propagate) and must
    both be of `kind`. Element 0 is never converted."""
    r = codecs._TreeReader(data)
    try:
        tree = r.value()
    except codecs.Unreadable:
        return None
    if not isinstance(tree, list) or id(tree) in r.raw_maps or len(tree) != 3:
        return None
    first = codecs._to_dicts(tree[1], r.raw_maps)
    second = codecs._to_dicts(tree[2], r.raw_maps)
    if isinstance(first, kind) and isinstance(second, kind):
        return first, second
    return None


def check_decode_sentence_index(data: bytes):
    agree(outcome(kn.decode_sentence_index, data), outcome(_sentence_document, data, dict),
          "decode_sentence_index")


def check_decode_sentence_meta(data: bytes):
    agree(outcome(kn.decode_sentence_meta, data), outcome(_sentence_document, data, list),
          "decode_sentence_meta")


# ---- the hash store on fuzzed file contents ----------------------------------------

# The store file lives in KV_FUZZ_TMP (made and removed by run.py), else in a
# folder of its own, in memory where the system offers it (saves sync the file).
_STORE = None


def store_path() -> str:
    global _STORE
    if _STORE is None:
        _STORE = os.path.join(os.environ.get("KV_FUZZ_TMP") or tempfile.mkdtemp(
            prefix="kv-fuzz-store-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None),
            "store.bin")
    return _STORE


def _probe_hex(data: bytes) -> list[str]:
    """Probes: digests the file holds (by the header's count), neighbours and
    malformed strings."""
    out = ["0" * 32, "f" * 32, "+0" * 16, "xyz", " " + "ab" * 16 + "\u3000"]
    n = int.from_bytes(data[4:8], "little") if len(data) >= 8 else 0
    for i in range(min(n, 8)):
        d = data[8 + 16 * i:24 + 16 * i]
        if len(d) == 16:
            out.append(d.hex())
            out.append(d.hex().upper())
            last = (int.from_bytes(d, "big") + 1) % (1 << 128)
            out.append(f"{last:032x}")
    return out


def check_hash_store(data: bytes):
    _STORE = store_path()
    with open(_STORE, "wb") as f:
        f.write(data)

    def model_load(raw):
        return store_model.load_store(raw)

    agree(outcome(kn.load_hash_store_binary, _STORE), outcome(model_load, data),
          "load_hash_store_binary")
    for h in _probe_hex(data):
        agree(outcome(kn.probe_hash_store, _STORE, h),
              outcome(store_model.probe_store, data, h), f"probe_hash_store {h!r}")
    # A save of what was loaded gives the sorted image back (not every time:
    # a save syncs the file to disk).
    loaded = outcome(kn.load_hash_store_binary, _STORE)
    if loaded[0] == "value" and len(data) % 8 == 0:
        kn.save_hash_store_binary(_STORE, loaded[1])
        with open(_STORE, "rb") as f:
            assert f.read() == store_model.store_image(loaded[1]), "save after load"


# ---- text functions on arbitrary strings -----------------------------------------

# Characters the text functions treat specially: every White_Space code point,
# U+001C..U+001F (Python's \s but not White_Space), sentence ends, identifier
# characters, case mappings that change length, marks, joiners, astral
# characters and lone surrogates.
ALPHABET = (
    list("abcXYZ019_.!?-/: ()") +
    [chr(c) for c in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001,
                      0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000)] +
    ["\x1c", "\x1d", "\x1e", "\x1f", "\u0130", "\u03a3", "\u03c2", "\u00df", "\ufb03",
     "\u0301", "\u200d", "\u200b", "\u00e9", "\u0660", "\u2167", "\U0001f600",
     "\U0001d400", "\U00010400", "\ud800", "\udfff", "\x00", "\u212a"] +
    ["py", "json", "parse", "Json", "HTTPServer", "get_value", "os.path", "Foo.bar"]
)


def fuzzed_text(data: bytes) -> str:
    """Either the provider's own Unicode (surrogates included) or words of the
    alphabet above, chosen by the first byte."""
    if not data:
        return ""
    if data[0] & 1 and atheris is not None:
        return atheris.FuzzedDataProvider(data[1:]).ConsumeUnicode(len(data))
    return "".join(ALPHABET[b % len(ALPHABET)] for b in data[1:])


def has_surrogate(s: str) -> bool:
    return any(0xD800 <= ord(c) <= 0xDFFF for c in s)


def check_segment_text(data: bytes):
    min_chars = data[0] % 40 if data else 0
    text = fuzzed_text(data[1:])
    ours = outcome(kn.segment_text, text, min_chars)
    if has_surrogate(text):
        assert ours == ("raise", UnicodeEncodeError), ours
        return
    agree(ours, outcome(store_model.segment_text, text, min_chars), "segment_text")


def check_extract_code_query_tokens(data: bytes):
    text = fuzzed_text(data)
    ours = outcome(kn.extract_code_query_tokens, text)
    if has_surrogate(text):
        assert ours == ("raise", UnicodeEncodeError), ours
        return
    if code_model.extract_code_query_tokens is None:  # the regex package is missing
        return
    theirs = outcome(code_model.extract_code_query_tokens, text)
    # The token order is unspecified: compare as sets, and no repeats.
    assert ours[0] == "value" and theirs[0] == "value", (ours, theirs)
    assert len(ours[1]) == len(set(ours[1])), ours
    assert set(ours[1]) == theirs[1], (ours, theirs)


def check_digests(data: bytes):
    """MD5 of the text as given; SHA-256 of the text trimmed of White_Space."""
    text = fuzzed_text(data)
    agree(outcome(kn.compute_doc_hash, text),
          outcome(lambda t: hashlib.md5(t.encode("utf-8")).hexdigest(), text), "compute_doc_hash")
    agree(outcome(kn.compute_sha256, text),
          outcome(lambda t: hashlib.sha256(text_model.trim_ws(t).encode("utf-8")).hexdigest(),
                  text), "compute_sha256")


def check_bm25(data: bytes):
    """Documents cut from the text at each "?"; the query is the first piece."""
    text = fuzzed_text(data)
    parts = text.split("?")
    query, docs = parts[0], parts[1:]
    corpus = [{"id": str(i), "text": t, "n": i} for i, t in enumerate(docs)]
    corpus.append({"id": "x", "text": 5})      # not text: an empty document
    # Some documents hold lone surrogates: they read as non-text values.
    agree(outcome(kn.preprocess_documents, corpus, 2),
          outcome(bm25_model.preprocess_documents, corpus), "preprocess_documents")
    index = kn.build_bm25_index(corpus)
    model = bm25_model.Bm25Model(corpus)
    top_k = len(data) % 7
    ours = outcome(kn.search_bm25, index, query, top_k)
    if has_surrogate(query):
        assert ours == ("raise", UnicodeEncodeError), ours
        return
    agree(ours, outcome(model.search, query, top_k), "search_bm25")


TARGETS = {
    name[len("check_"):]: fn for name, fn in sorted(globals().items())
    if name.startswith("check_") and callable(fn)
}
