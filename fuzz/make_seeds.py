"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
encoder outputs of small valid values, and edge cases (truncations, wrong
kinds, limits). The folder is not committed; run.py calls this first."""

import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import kelvo_native as kn  # noqa: E402
import msgpack  # noqa: E402

from models import store as store_model  # noqa: E402


def corpus():
    return [{"id": "d1", "text": "Alpha beta. Gamma!", "metadata": {"k": [1, 2.5, None, True]}},
            {"id": "d2", "text": "alpha", "metadata": {"n": 2**63 - 1, "m": -2**63, "s": "\u00e9"}},
            {"id": "d3", "text": "Alpha beta. Gamma!", "metadata": {}}]


def json_seeds():
    c = corpus()
    texts, docs = kn.build_dedup_corpus_payload(c)
    yield json.dumps(c).encode()
    yield json.dumps({"format": "dedup_v1", "texts": texts, "docs": docs}).encode()
    yield b'[{"metadata": [18446744073709551616, 0.123456789012345678901]}]'
    yield b'[{"id": "a", "text": "\\ud83d\\ude00 \\u00e9", "metadata": {"b": 1, "a": 2, "b": 3}}]'
    yield b'[{"metadata": [1e308, -0.0, 1E-400, 123456789012345678901234567890]}]'
    yield b'{"format": "dedup_v1", "texts": ["x"], "docs": [{"id": 1, "t": 0}, {"t": 0}]}'
    yield b'[' * 127 + b']' * 127
    yield b'[{"metadata": ' + b'[' * 126 + b']' * 126 + b'}]'
    yield b'\xef\xbb\xbf[]'
    yield b'[{"id": "\\ud800"}]'
    yield b'[1, "x", null, {"text": 5}]  '
    yield b''


def msgpack_corpus_seeds():
    texts, docs = kn.build_dedup_corpus_payload(corpus())
    out = kn.encode_corpus_msgpack(texts, docs)
    yield out
    yield out[:-1]
    yield kn.encode_corpus_msgpack([], [])
    yield kn.encode_corpus_msgpack(["t"] * 17, [{"id": "a", "t": 16, "metadata": {"x": [1] * 20}}])
    yield msgpack.packb([2, ["a", 5], [["x", -1, {}], ["y", 99, None]]])
    yield msgpack.packb([2, ["a"], [["x", 0, {1: 2, (1, 2): 3}]]])
    yield b"\x93\x02\x90\x91\x93\xa1x\x00\xc1"


def map_seeds(kind):
    graph = {"alice": {"description": "a person", "type": "PERSON", "chunk_ids": ["d1", "d2"],
                       "frequency": 2, "degree": 0, "extra": {"w": 0.25, "n": None}}}
    rel = {"alice": [{"target": "acme", "relation": "WORKS_AT", "weight": 1.5,
                      "chunk_ids": ["d1"], "support_count": 1}]}
    emb = {"alice": [0.1, -0.0, 1e300], "bob": []}
    enc = {"entity": kn.encode_entity_graph(graph), "relation": kn.encode_relation_graph(rel),
           "embeddings": kn.encode_entity_embeddings(emb)}[kind]
    yield enc
    yield enc[: len(enc) // 2]
    yield msgpack.packb({"a": [1, 2**64 - 1, -2**63, b"bin", 1.5, True, None]}, use_bin_type=True)
    yield b"\x81\xa1k" * 50 + b"\x80"
    yield b"\x81\x91\x01\x02"         # an array as a key
    yield b"\xdf\xff\xff\xff\xff"       # a map claiming 4G entries
    yield b"\xc7\x01\x05x\x81\xa1a\xd4\x01\x02"   # ext types
    yield b"\x81\xa1a\xca\x7f\xc0\x00\x00"   # float32 NaN


def sentence_seeds():
    records = {"c1:0": {"text": "One.", "chunk_id": "c1", "position": 0, "window": [0, 2]}}
    yield kn.encode_sentence_index(records, {"c1": ["c1:0"]})
    yield kn.encode_sentence_meta(["a", "b"], [{"k": 1}, {}])
    for h in ["93018080", "93019090", "93028080", "93a1788080", "9391c08080", "9401808080",
              "920180", "930180c1", "9381918080808080", "93018081918080"]:
        yield bytes.fromhex(h)


def store_seeds():
    digests = [hashlib.md5(str(i).encode()).hexdigest() for i in range(5)]
    yield store_model.store_image([])
    yield store_model.store_image(digests[:1])
    full = store_model.store_image(digests)
    yield full
    yield full[:-3]
    yield full + b"trailing"
    yield b"KVH1\xff\xff\xff\xff" + bytes(64)
    yield b"KVH2\x00\x00\x00\x00"
    yield b"KVH1\x00\x00\x00"
    yield b"KVH1\x03\x00\x00\x00" + b"".join(sorted(bytes.fromhex(d) for d in digests[:3]))[::-1]


def text_seeds():
    yield b"\x00Hello world. This is it! Or not? a.b  c"
    yield b"\x01" + "ΟΔΟΣ İstanbul straße 😀 \u3000x.\u2028y".encode()
    yield b"\x00" + bytes(range(256))
    yield b"\x05" + "How does parseJson call os.path.join in main.py?".encode()
    yield b"\x02" + "\ud800 lone".encode("utf-8", "surrogatepass")


SEEDS = {
    "decode_corpus_json": json_seeds,
    "decode_corpus_msgpack": msgpack_corpus_seeds,
    "decode_entity_graph": lambda: map_seeds("entity"),
    "decode_relation_graph": lambda: map_seeds("relation"),
    "decode_entity_embeddings": lambda: map_seeds("embeddings"),
    "decode_sentence_index": sentence_seeds,
    "decode_sentence_meta": sentence_seeds,
    "hash_store": store_seeds,
    "segment_text": text_seeds,
    "extract_code_query_tokens": text_seeds,
    "digests": text_seeds,
    "bm25": text_seeds,
}


def main(root=os.path.join(HERE, "corpus")):
    for name, make in SEEDS.items():
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        for i, data in enumerate(make()):
            with open(os.path.join(folder, f"seed-{i:02d}"), "wb") as f:
                f.write(data)
    return root


if __name__ == "__main__":
    print(main())
