// merge_entities_into_graph: folds per-chunk entity extraction results into the
// caller's entity graph, in place.
#include "graph/list_indexes_py.h"
#include "graph/normalise.h"
#include "graph/pyfields.h"
#include "module/frame.h"
#include "module/pyvalues.h"
#include "text/bytes_hash.h"

#include <string>

namespace {

using namespace kv;
using namespace kv::graph;

// Key objects used for every record, created once per call.
struct EntityKeys {
    Ref name = interned("name");
    Ref description = interned("description");
    Ref type = interned("type");
    Ref chunk_ids = interned("chunk_ids");
    Ref frequency = interned("frequency");
    Ref degree = interned("degree");
    Ref unknown = interned("UNKNOWN");
    Ref empty = check(PyUnicode_New(0, 0));
    std::string buf;  // lower-casing scratch
};

// A str field of an extracted entity as a plain str object, or null when it is
// absent, its lookup raised, or it is not a usable str.
Ref str_field(PyObject* item, PyObject* key) {
    Ref value = lookup_quietly(item, key);
    std::string_view s;
    if (!usable_str(value.get(), s)) return {};
    if (PyUnicode_CheckExact(value.get())) return value;
    return make_str(s);
}

bool is_empty_or_unknown(std::string_view s) {
    return s.empty() || s == "UNKNOWN";
}

// The per-call indexes of chunk-id lists (see ListIndexes).
//
// The index of a list of chunk ids holds the first position of each str
// among the items it covers, so that a doc id is looked up instead of
// scanned for. It says what the list held when it was read, so it is used
// only while no Python code can have run since: the graph's keys, and those
// of each entity dict and record read, are all exact str (str_keys_only), so
// their lookups and stores of this file's interned keys run no Python code;
// a value replaced by a store is freed without a finaliser (frees_quietly).
// Any other step drops every index first. Dropped indexes are taken up again
// only between entities, and only while the element of `results` being
// merged (and its doc id and entity list) is still held by `results`. The
// cyclic collector does not run within the call while no Python code does
// (see the relation merge).

// Hash of the content of a str: its canonical characters and their width,
// equal for equal strs.
uint64_t str_content_hash(PyObject* s) noexcept {
    const auto kind = static_cast<std::size_t>(PyUnicode_KIND(s));
    const std::string_view bytes(static_cast<const char*>(PyUnicode_DATA(s)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) * kind);
    return text::hash_bytes(bytes) ^ kind;
}

// A list of chunk ids is indexed once its scans within the call have visited
// this many times as many ids as it holds. Scanning an id costs little more
// than reading it, which indexing does too, so it pays only for lists that
// are searched many times in a call.
constexpr std::size_t kScansPerChunkId = 4;

// append_once() through the list's index (see kScansPerChunkId). Runs no
// Python code.
void add_chunk(ListIndexes& ix, PyObject* list, PyObject* doc) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (!ix.active || n < ListIndexes::kIndexFrom ||
        n >= static_cast<Py_ssize_t>(FirstPositions::kNone) - 1)
        return append_once(list, doc);
    ListIndexes::List& index = ix.lists[list];
    if (!index.indexed) {
        if (index.scanned < kScansPerChunkId * static_cast<std::size_t>(n)) {
            index.scanned += static_cast<std::size_t>(n);
            return append_once(list, doc);
        }
        ix.start_index(index, static_cast<std::size_t>(n));
    }
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    const uint64_t h = str_content_hash(doc);
    auto holds = [&](PyObject* s) {
        return [&items, s](uint32_t p) { return str_content_equals(items[p], s); };
    };
    if (index.first.find(h, holds(doc)) != FirstPositions::kNone) return;
    for (Py_ssize_t i = index.covered; i < n; ++i) {
        PyObject* item = items[i];
        if (PyUnicode_Check(item)) {
            const uint64_t hi = str_content_hash(item);
            if (index.first.find(hi, holds(item)) == FirstPositions::kNone)
                index.first.insert(hi, static_cast<uint32_t>(i));
            if (hi == h && str_content_equals(item, doc)) {
                index.covered = i + 1;
                return;
            }
        }
        index.covered = i + 1;
    }
    list_append(list, doc);
    index.first.insert(h, static_cast<uint32_t>(n));
    index.covered = n + 1;
}

// A new record {description, type, chunk_ids, frequency, degree}.
Ref new_record(EntityKeys& keys, PyObject* item, PyObject* doc_id) {
    Ref description = str_field(item, keys.description.get());
    Ref type = str_field(item, keys.type.get());
    Ref record = new_dict();
    set_item(record.get(), keys.description.get(),
             description ? description.get() : keys.empty.get());
    set_item(record.get(), keys.type.get(), type ? type.get() : keys.unknown.get());
    Ref chunks = list_of_one(doc_id);
    set_item(record.get(), keys.chunk_ids.get(), chunks.get());
    set_item(record.get(), keys.frequency.get(), make_int(1).get());
    set_item(record.get(), keys.degree.get(), make_int(0).get());
    return record;
}

// Repeat of a known entity: type fill-in, chunk list, frequency.
void update_record(EntityKeys& keys, ListIndexes& ix, PyObject* record, PyObject* item,
                   PyObject* doc_id) {
    if (!str_keys_only(record)) ix.drop();
    Ref current = lookup_quietly(record, keys.type.get());
    std::string_view current_type;
    const bool replaceable =
        !usable_str(current.get(), current_type) || is_empty_or_unknown(current_type);
    if (replaceable) {
        Ref type = str_field(item, keys.type.get());
        std::string_view t;
        if (type && usable_str(type.get(), t) && !is_empty_or_unknown(t)) {
            // `current` is held across the store and freed after it.
            if (current && !frees_quietly(current.get())) ix.drop();
            set_item(record, keys.type.get(), type.get());
        }
    }

    Ref chunks = lookup_quietly(record, keys.chunk_ids.get());
    if (!chunks) {
        Ref fresh = list_of_one(doc_id);
        set_item(record, keys.chunk_ids.get(), fresh.get());
        // Storing may have run Python code (a colliding key's __eq__): read it again.
        chunks = lookup_quietly(record, keys.chunk_ids.get());
    } else if (PyList_Check(chunks.get())) {
        // The scan and append run no Python code, so "chunk_ids" still holds this list.
        add_chunk(ix, chunks.get(), doc_id);
    }

    Py_ssize_t frequency = 1;
    if (chunks && PyList_Check(chunks.get())) frequency = PyList_GET_SIZE(chunks.get());
    if (!ix.any_indexed) {
        // Freeing the value replaced may run Python code, which matters only
        // to indexes: with none built, the check waits for the next entity.
        set_item(record, keys.frequency.get(), make_int(frequency).get());
        ix.active = false;
        return;
    }
    // The value replaced is held across the store and freed after it.
    Ref old = lookup_quietly(record, keys.frequency.get());
    if (old && !frees_quietly(old.get())) ix.drop();
    set_item(record, keys.frequency.get(), make_int(frequency).get());
}

// The per-chunk step: merges every extracted entity of one chunk.
// `may_index` tells, before each entity, whether the indexes may be taken up.
template <class MayIndex>
void merge_chunk_entities(EntityKeys& keys, ListIndexes& ix, PyObject* graph, PyObject* doc_id,
                          PyObject* entities, unsigned long long& inserted, MayIndex&& may_index) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entities); ++i) {
        if (!ix.active && may_index()) ix.try_enter(graph);
        prefetch_records(entities, i);
        Ref item = Ref::steal(PyList_GetItemRef(entities, i));
        if (!item) throw PyErrorSet{};
        if (!PyDict_Check(item.get())) continue;
        if (!str_keys_only(item.get())) ix.drop();

        PyObject* raw = nullptr;
        const int found = PyDict_GetItemRef(item.get(), keys.name.get(), &raw);
        Ref name = Ref::steal(raw);
        if (found < 0) {
            PyErr_Clear();
            continue;
        }
        if (found == 0) continue;
        std::string_view name_text;
        if (!usable_str(name.get(), name_text)) continue;  // reads as "", which is skipped
        const std::string_view key_text = normalise_key(name_text, keys.buf);
        if (key_text.empty()) continue;
        Ref key = reuse_or_make_str(name.get(), name_text, key_text);

        Ref existing = lookup_quietly(graph, key.get());
        if (!existing) {
            Ref record = new_record(keys, item.get(), doc_id);
            set_item(graph, key.get(), record.get());
            ++inserted;
        } else if (PyDict_Check(existing.get())) {
            update_record(keys, ix, existing.get(), item.get(), doc_id);
        }
    }
}

PyObject* merge_entities_into_graph(DictArg entity_graph, ListArg results) {
    EntityKeys keys;
    ListIndexes ix;
    unsigned long long inserted = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.obj); ++i) {
        Ref elem = Ref::steal(PyList_GetItemRef(results.obj, i));
        if (!elem) throw PyErrorSet{};
        Ref items[2];
        if (sequence_items(elem.get(), items, 2) < 2) continue;
        if (!PyList_Check(items[1].get())) continue;
        std::string_view doc_text;
        Ref doc_id;
        if (!usable_str(items[0].get(), doc_text))
            doc_id = keys.empty;
        else if (PyUnicode_CheckExact(items[0].get()))
            doc_id = items[0];
        else
            doc_id = make_str(doc_text);
        merge_chunk_entities(keys, ix, entity_graph.obj, doc_id.get(), items[1].get(), inserted,
                             [&] { return held_by_results(results.obj, i, elem.get(), items); });
    }
    return make_uint(inserted).release();
}

}  // namespace

KV_FUNCTION(merge_entities_into_graph, "merge_entities_into_graph(entity_graph, results)",
            "Merge a batch of per-chunk entity extraction results into the existing entity "
            "graph.\n"
            "\n"
            "entity_graph: dict[str, dict] \u2014 the existing entity graph (mutated in-place)\n"
            "results: list of (doc_id: str, entities: list[dict]) \u2014 same as what "
            "executor.map returns\n"
            "\n"
            "For each entity dict (must have \"name\" key):\n"
            "  - Normalised key = name.lower().strip()\n"
            "  - If new: insert {description, type, chunk_ids=[doc_id], frequency=1, degree=0}\n"
            "  - If exists: append doc_id to chunk_ids (if not already present), update type if "
            "UNKNOWN\n"
            "\n"
            "Returns count of new entity keys inserted.");
