// build_dedup_corpus_payload, encode_corpus_msgpack, decode_corpus_msgpack,
// decode_corpus_json: the de-duplicated corpus payload and its stored forms.
#include "lexical/text_pool.h"
#include "module/dict_fields.h"
#include "module/dict_keys.h"
#include "module/frame.h"
#include "module/json_value.h"
#include "module/list_items.h"
#include "module/pyvalues.h"
#include "module/str_utf8.h"
#include "module/value_bridge.h"

#include <vector>

namespace {

using namespace kv;

// The format version written first in the MessagePack payload.
constexpr uint64_t kCorpusVersion = 2;

Ref intern(const char* s) {
    return check(PyUnicode_InternFromString(s));
}

Ref empty_str() {
    return check(PyUnicode_New(0, 0));
}

// A value under `key` (null when absent); a failing lookup raises.
Ref lookup(PyObject* dict, PyObject* key) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict, key, &value) < 0) throw PyErrorSet{};
    return Ref::steal(value);
}

// True when the str holds a lone surrogate (it then has no UTF-8 form).
inline bool has_surrogate(PyObject* s) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void* data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return false;
        case PyUnicode_2BYTE_KIND: {
            const Py_UCS2* p = static_cast<const Py_UCS2*>(data);
            bool found = false;
            for (Py_ssize_t i = 0; i < n; ++i) found |= (p[i] & 0xF800) == 0xD800;
            return found;
        }
        default: {
            const Py_UCS4* p = static_cast<const Py_UCS4*>(data);
            for (Py_ssize_t i = 0; i < n; ++i)
                if ((p[i] & 0xFFFFF800u) == 0xD800) return true;
            return false;
        }
    }
}

// The str field under `key` as an exact str: the stored object itself when
// it is an exact str, else a new str with a subclass's text; null when the
// field is absent, not a str or its lookup fails. Lone surrogates are left
// to the caller to check (`checked` tells whether that was done).
Ref exact_str_field(PyObject* dict, PyObject* key, bool& checked) {
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(dict, key, &raw) < 0) PyErr_Clear();
    Ref value = Ref::steal(raw);
    checked = false;
    if (!value || !PyUnicode_Check(value.get())) return Ref{};
    if (PyUnicode_CheckExact(value.get())) return value;
    // A subclass: its text, copied without running any of its methods.
    checked = true;
    if (has_surrogate(value.get())) return Ref{};
    return check(PyUnicode_FromKindAndData(PyUnicode_KIND(value.get()), PyUnicode_DATA(value.get()),
                                           PyUnicode_GET_LENGTH(value.get())));
}

// The pool's view of an exact str (whose hash runs no Python code).
lexical::TextKey text_key_of(PyObject* s) {
    const Py_hash_t hash = PyObject_Hash(s);
    if (hash == -1) throw PyErrorSet{};
    return {s, static_cast<uint64_t>(hash), PyUnicode_DATA(s),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)),
            static_cast<uint8_t>(PyUnicode_KIND(s))};
}

// Cache hints for walking a list of dicts: the dicts a few steps ahead are
// fetched in stages that each read only what an earlier stage fetched (the
// dict object, then its key table, then the objects it holds, then the key
// tables of the dicts among those). Only addresses are read, in code that
// runs nothing of Python's, so nothing here can be stale or change a result.
inline void prefetch_table(PyObject* d) {
    prefetch_key_table(d);
}

inline bool small_dict(PyObject* d) {
    return PyDict_CheckExact(d) && PyDict_GET_SIZE(d) <= 8;
}

inline void prefetch_dicts(PyObject* list, Py_ssize_t i, bool nested) {
    constexpr Py_ssize_t kObject = 12, kTable = 8, kValues = 4, kInner = 2;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (i + kObject < n) __builtin_prefetch(PyList_GET_ITEM(list, i + kObject));
    if (i + kTable < n) {
        PyObject* d = PyList_GET_ITEM(list, i + kTable);
        if (PyDict_CheckExact(d)) prefetch_table(d);
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    if (i + kValues < n) {
        PyObject* d = PyList_GET_ITEM(list, i + kValues);
        if (small_dict(d))
            while (PyDict_Next(d, &pos, &key, &value)) __builtin_prefetch(value);
    }
    if (nested && i + kInner < n) {
        PyObject* d = PyList_GET_ITEM(list, i + kInner);
        if (small_dict(d)) {
            pos = 0;
            while (PyDict_Next(d, &pos, &key, &value))
                if (PyDict_CheckExact(value)) prefetch_table(value);
        }
    }
}

// The keys of a decoded chunk dict, made once per call.
struct ChunkKeys {
    Ref id = intern("id");
    Ref text = intern("text");
    Ref metadata = intern("metadata");

    Ref chunk(PyObject* id_value, PyObject* text_value, PyObject* metadata_value) const {
        Ref d = check(PyDict_New());
        set_item(d.get(), id.get(), id_value);
        set_item(d.get(), text.get(), text_value);
        set_item(d.get(), metadata.get(), metadata_value);
        return d;
    }
};

// ---- build_dedup_corpus_payload ---------------------------------------------

PyObject* build_dedup_corpus_payload(ListArg corpus) {
    Ref id_key = intern("id");
    Ref text_key = intern("text");
    Ref metadata_key = intern("metadata");
    Ref t_key = intern("t");
    Ref empty = empty_str();
    Ref texts = check(PyList_New(0));
    const Py_ssize_t announced = PyList_GET_SIZE(corpus.obj);
    Ref docs = check(PyList_New(announced));
    lexical::TextPool pool;
    pool.reserve(static_cast<std::size_t>(announced));
    // Pooled texts are kept alive by `texts`: the pool's keys point into them.
    auto add_text = [&](PyObject* text, const lexical::TextKey& key) {
        check_status(PyList_Append(texts.get(), text));
        return pool.add(key);
    };
    // The new doc dicts only refer to objects that already exist: nothing
    // built here can form a cycle, so collections meanwhile are wasted work.
    GcPause pause;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(corpus.obj); ++i) {
        prefetch_dicts(corpus.obj, i, false);
        // Two steps ahead, the pool slot of the next texts (an exact str's
        // hash runs no Python code).
        if (i + 2 < PyList_GET_SIZE(corpus.obj)) {
            PyObject* next = PyList_GET_ITEM(corpus.obj, i + 2);
            if (small_dict(next)) {
                Py_ssize_t pos = 0;
                PyObject *k, *v;
                while (PyDict_Next(next, &pos, &k, &v)) {
                    if (k != text_key.get() || !PyUnicode_CheckExact(v)) continue;
                    const Py_hash_t h = PyObject_Hash(v);
                    if (h != -1) pool.prefetch(static_cast<uint64_t>(h));
                    break;
                }
            }
        }
        Ref chunk = dict_element(corpus.obj, i);
        bool checked = false;
        Ref text = exact_str_field(chunk.get(), text_key.get(), checked);
        if (!text) text = empty;
        // Found by identity, hash and code units: a text equal to a pooled
        // one holds no lone surrogate either, so only new texts are checked.
        lexical::TextKey key = text_key_of(text.get());
        std::size_t position = pool.find(key);
        if (position == lexical::TextPool::kAbsent) {
            if (!checked && has_surrogate(text.get())) {
                text = empty;
                key = text_key_of(text.get());
                position = pool.find(key);
            }
            if (position == lexical::TextPool::kAbsent) position = add_text(text.get(), key);
        }

        Ref id = exact_str_field(chunk.get(), id_key.get(), checked);
        if (!id || (!checked && has_surrogate(id.get()))) id = empty;

        PyObject* raw = nullptr;
        int found = PyDict_GetItemRef(chunk.get(), metadata_key.get(), &raw);
        Ref metadata = Ref::steal(raw);
        if (found < 0) PyErr_Clear();
        if (found <= 0) metadata = check(PyDict_New());

        Ref doc = check(PyDict_New());
        set_item(doc.get(), id_key.get(), id.get());
        Ref t = make_uint(position);
        set_item(doc.get(), t_key.get(), t.get());
        set_item(doc.get(), metadata_key.get(), metadata.get());
        // The corpus may have grown under a callback: append beyond the
        // announced length.
        if (count < announced)
            PyList_SET_ITEM(docs.get(), count, doc.release());
        else
            check_status(PyList_Append(docs.get(), doc.get()));
        ++count;
    }
    // ... or shrunk: drop the unused tail.
    if (count < announced) check_status(PyList_SetSlice(docs.get(), count, announced, nullptr));
    return PyTuple_Pack(2, texts.get(), docs.get());
}

// ---- encode_corpus_msgpack --------------------------------------------------

// Writes a str's UTF-8 content, or the empty string for anything else
// (including a str holding lone surrogates).
void write_text_or_empty(msgpack::Writer& w, PyObject* obj) {
    std::string_view text;
    std::string buf;
    if (obj && PyUnicode_Check(obj) && str_utf8(obj, buf, text)) return w.str(text);
    w.str({});
}

PyObject* encode_corpus_msgpack(ListArg texts, ListArg docs) {
    Ref id_key = intern("id");
    Ref t_key = intern("t");
    Ref metadata_key = intern("metadata");
    return encode_to_bytes([&](msgpack::Writer& w) {
        w.array_header(3);
        w.uint(kCorpusVersion);
        // Text elements are only type-checked: no Python code runs here.
        // The output is sized once for the texts and a typical record each.
        const Py_ssize_t n_texts = PyList_GET_SIZE(texts.obj);
        std::size_t estimate = 16 + 80 * static_cast<std::size_t>(PyList_GET_SIZE(docs.obj));
        for (Py_ssize_t i = 0; i < n_texts; ++i) {
            PyObject* text = PyList_GET_ITEM(texts.obj, i);
            if (PyUnicode_Check(text))
                estimate += 5 + static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) *
                                    static_cast<std::size_t>(PyUnicode_KIND(text));
        }
        w.reserve(estimate);
        w.array_header(static_cast<std::size_t>(n_texts));
        constexpr Py_ssize_t kAhead = 6;
        for (Py_ssize_t i = 0; i < n_texts; ++i) {
            if (i + kAhead < n_texts) {
                const char* next =
                    reinterpret_cast<const char*>(PyList_GET_ITEM(texts.obj, i + kAhead));
                __builtin_prefetch(next);
                __builtin_prefetch(next + 64);
            }
            write_text_or_empty(w, PyList_GET_ITEM(texts.obj, i));
        }

        const std::size_t announced = static_cast<std::size_t>(PyList_GET_SIZE(docs.obj));
        const std::size_t header_at = w.size();
        w.array_header(announced);
        std::size_t count = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs.obj); ++i, ++count) {
            prefetch_dicts(docs.obj, i, true);
            Ref doc = dict_element(docs.obj, i);
            Ref id = lookup(doc.get(), id_key.get());
            Ref t = lookup(doc.get(), t_key.get());
            uint64_t position = 0;
            if (t && !frame::count_from_py(t.get(), position)) {
                PyErr_Clear();
                position = 0;
            }
            Ref metadata = lookup(doc.get(), metadata_key.get());
            w.array_header(3);
            write_text_or_empty(w, id.get());
            w.uint(position);
            // Root, docs array and record hold the metadata at level 4.
            if (metadata)
                pyobject_to_msgpack(w, metadata.get(), 4);
            else
                w.nil();
        }
        if (count != announced) w.rewrite_array_header(header_at, announced, count);
    });
}

// ---- decode_corpus_msgpack --------------------------------------------------

PyObject* decode_corpus_msgpack(Bytes data) {
    return decode_or_none(data.view, [&]() -> PyObject* {
        using msgpack::Kind;
        MsgpackToPy in(data.view);
        msgpack::Token root, version, texts, docs;
        in.next(root);
        if (root.kind != Kind::Array || root.u != 3) Py_RETURN_NONE;
        in.next(version);
        if (version.kind != Kind::UInt || version.u != kCorpusVersion) Py_RETURN_NONE;
        in.next(texts);
        if (texts.kind != Kind::Array) Py_RETURN_NONE;
        // Pool entries stay bytes until a record uses them.
        std::vector<std::string_view> pool;
        pool.reserve(texts.u);
        for (uint64_t i = 0; i < texts.u; ++i) {
            msgpack::Token t;
            in.next(t);
            if (t.kind == Kind::Str) {
                pool.push_back(t.bytes);
            } else {
                in.skip_children(t, 3);
                pool.emplace_back();
            }
        }
        in.next(docs);
        if (docs.kind != Kind::Array) Py_RETURN_NONE;

        ChunkKeys keys;
        Ref empty = empty_str();
        std::vector<Ref> pool_objs(pool.size());
        Ref out = check(PyList_New(static_cast<Py_ssize_t>(docs.u)));
        for (uint64_t i = 0; i < docs.u; ++i) {
            msgpack::Token record, id, t;
            in.next(record);
            if (record.kind != Kind::Array || record.u != 3) Py_RETURN_NONE;
            in.next(id);
            if (id.kind != Kind::Str) Py_RETURN_NONE;
            Ref id_obj = str_or_empty(id.bytes);
            in.next(t);
            uint64_t position;
            if (t.kind == Kind::UInt)
                position = t.u;
            else if (t.kind == Kind::Int)
                position = 0;
            else
                Py_RETURN_NONE;
            Ref text = empty;
            if (position < pool.size()) {
                Ref& cached = pool_objs[position];
                if (!cached) cached = str_or_empty(pool[position]);
                text = cached;
            }
            Ref metadata = in.value(4);
            Ref chunk = keys.chunk(id_obj.get(), text.get(), metadata.get());
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), chunk.release());
        }
        return out.release();
    });
}

// ---- decode_corpus_json -----------------------------------------------------

Ref json_str(std::string_view s) {
    return check(new_str_utf8(s));
}

// The members of one chunk object that the decoder reads (last one wins).
struct ChunkMembers {
    bool has_id = false, has_text = false, has_metadata = false, has_t = false;
    json::Element id, text, metadata, t;

    explicit ChunkMembers(json::Object obj) {
        for (auto field : obj) {
            const std::string_view k = field.key;
            if (k == "id") {
                id = field.value;
                has_id = true;
            } else if (k == "text") {
                text = field.value;
                has_text = true;
            } else if (k == "metadata") {
                metadata = field.value;
                has_metadata = true;
            } else if (k == "t") {
                t = field.value;
                has_t = true;
            }
        }
    }
};

Ref string_member_or(bool present, json::Element value, const Ref& fallback) {
    if (present && value.is_string()) return json_str(value.get_string().value_unsafe());
    return fallback;
}

Ref metadata_of(const ChunkMembers& m, JsonToPy& conv) {
    if (m.has_metadata) return conv.convert(m.metadata);
    return check(PyDict_New());
}

PyObject* decode_legacy(json::Array chunks, JsonToPy& conv) {
    ChunkKeys keys;
    Ref empty = empty_str();
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(json::array_length(chunks))));
    Py_ssize_t i = 0;
    for (json::Element element : chunks) {
        Ref chunk;
        if (element.is_object()) {
            ChunkMembers m(element.get_object().value_unsafe());
            Ref id = string_member_or(m.has_id, m.id, empty);
            Ref text = string_member_or(m.has_text, m.text, empty);
            Ref metadata = metadata_of(m, conv);
            chunk = keys.chunk(id.get(), text.get(), metadata.get());
        } else {
            Ref metadata = check(PyDict_New());
            chunk = keys.chunk(empty.get(), empty.get(), metadata.get());
        }
        PyList_SET_ITEM(out.get(), i++, chunk.release());
    }
    return out.release();
}

PyObject* decode_dedup_v1(json::Object root, JsonToPy& conv) {
    json::Element format, texts_value, docs_value;
    if (!json::find_member(root, "format", format) || !format.is_string() ||
        format.get_string().value_unsafe() != "dedup_v1")
        Py_RETURN_NONE;
    if (!json::find_member(root, "texts", texts_value) || !texts_value.is_array()) Py_RETURN_NONE;
    if (!json::find_member(root, "docs", docs_value) || !docs_value.is_array()) Py_RETURN_NONE;
    json::Array docs = docs_value.get_array().value_unsafe();
    json::Array texts = texts_value.get_array().value_unsafe();

    // The pool's strings, made in document order (null for non-strings).
    std::vector<Ref> pool;
    pool.reserve(json::array_length(texts));
    for (json::Element text : texts) {
        std::string_view s;
        pool.push_back(text.get_string().get(s) ? Ref{} : json_str(s));
    }

    ChunkKeys keys;
    Ref empty = empty_str();
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(json::array_length(docs))));
    Py_ssize_t i = 0;
    for (json::Element element : docs) {
        if (!element.is_object()) Py_RETURN_NONE;
        ChunkMembers m(element.get_object().value_unsafe());
        // t: a non-negative integer literal (1.0 or 1e0 are doubles and fail).
        if (!m.has_t) Py_RETURN_NONE;
        uint64_t position;
        if (m.t.type() == simdjson::dom::element_type::UINT64)
            position = m.t.get_uint64().value_unsafe();
        else if (m.t.type() == simdjson::dom::element_type::INT64 &&
                 m.t.get_int64().value_unsafe() >= 0)
            position = static_cast<uint64_t>(m.t.get_int64().value_unsafe());
        else
            Py_RETURN_NONE;
        if (position >= pool.size() || !pool[position]) Py_RETURN_NONE;
        const Ref& text = pool[position];
        Ref id = string_member_or(m.has_id, m.id, empty);
        Ref metadata = metadata_of(m, conv);
        Ref chunk = keys.chunk(id.get(), text.get(), metadata.get());
        PyList_SET_ITEM(out.get(), i++, chunk.release());
    }
    return out.release();
}

// The parser's buffers are kept for the next call up to this size: small
// payloads read again and again skip allocating and faulting them in.
constexpr std::size_t kKeptParserBytes = std::size_t{64} << 20;

PyObject* decode_corpus_json(Bytes data) {
    GcPause pause;
    // Every call runs to its end before the next one starts (the interpreter
    // lock is held throughout, and nothing here runs Python code that could
    // call back in), so one document serves them all.
    static json::Document* kept = new json::Document();
    json::Document& doc = *kept;
    struct Trim {
        json::Document& doc;
        ~Trim() { doc.trim(kKeptParserBytes); }
    } trim{doc};
    if (!doc.parse(data.view)) Py_RETURN_NONE;
    JsonToPy conv;
    json::Element root = doc.root();
    if (root.is_array()) return decode_legacy(root.get_array().value_unsafe(), conv);
    if (root.is_object()) return decode_dedup_v1(root.get_object().value_unsafe(), conv);
    Py_RETURN_NONE;
}

}  // namespace

KV_FUNCTION(decode_corpus_json, "decode_corpus_json(data)",
            "Decode a BM25 corpus JSON payload (raw bytes) into a flat list of\n"
            "{\"id\", \"text\", \"metadata\"} Python dicts.\n"
            "\n"
            "Accepts both:\n"
            "  - dedup_v1 format: {\"format\": \"dedup_v1\", \"texts\": [...], \"docs\": [...]}\n"
            "  - legacy format: list of {\"id\", \"text\", \"metadata\"} dicts\n"
            "\n"
            "Returns `None` on unrecognised/malformed input so Python can fall back.");

KV_FUNCTION(encode_corpus_msgpack, "encode_corpus_msgpack(texts, docs)",
            "Encode BM25 corpus to MessagePack bytes.\n"
            "\n"
            "Layout: fixarray[3] \u2192 [version: u8=2, texts: array<str>, "
            "docs: array<fixarray[3]=[id,t,metadata]>]\n"
            "\n"
            "`texts` \u2014 deduplicated text pool (list of str)\n"
            "`docs`  \u2014 list of {\"id\": str, \"t\": int, \"metadata\": dict}");

KV_FUNCTION(decode_corpus_msgpack, "decode_corpus_msgpack(data)",
            "Decode MessagePack corpus bytes back to a flat list of "
            "{\"id\",\"text\",\"metadata\"} dicts.\n"
            "Returns `None` on malformed input (Python falls back to JSON path).");

KV_FUNCTION(build_dedup_corpus_payload, "build_dedup_corpus_payload(corpus)",
            "Build a deduplicated corpus payload from a list of {\"id\", \"text\", "
            "\"metadata\"} dicts.\n"
            "\n"
            "Returns (texts: list[str], docs: list[dict]) where each doc has:\n"
            "  \"id\": str, \"t\": int (index into texts), \"metadata\": dict\n"
            "\n"
            "This is the native equivalent of BM25Retriever._build_dedup_corpus_payload().");
