// merge_entities_into_graph: folds per-chunk entity extraction results into the
// caller's entity graph, in place.
#include "graph/merge_state.h"
#include "graph/normalise.h"
#include "graph/pyfields.h"
#include "module/frame.h"
#include "module/pyvalues.h"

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
    PyObject* const item_fields[3] = {name.get(), description.get(), type.get()};
    PyObject* const record_fields[3] = {type.get(), chunk_ids.get(), frequency.get()};
    std::string buf;  // lower-casing scratch
};

// A str field of an extracted entity as a plain str object, or null when it is
// absent, its lookup raised, or it is not a usable str.
Ref str_field(Held value) {
    std::string_view s;
    if (!usable_str(value.get(), s)) return {};
    if (PyUnicode_CheckExact(value.get())) return Ref::borrow(value.get());
    return make_str(s);
}

bool is_empty_or_unknown(std::string_view s) {
    return s.empty() || s == "UNKNOWN";
}

// A new record {description, type, chunk_ids, frequency, degree}.
Ref new_record(EntityKeys& keys, DictFields<3>& item, PyObject* doc_id) {
    Ref description = str_field(item.get(1));
    Ref type = str_field(item.get(2));
    Ref record = new_dict(5);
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
void update_record(MergeState& state, EntityKeys& keys, PyObject* record, DictFields<3>& item,
                   PyObject* doc_id) {
    DictFields r(state, record, keys.record_fields);
    {
        Held current = r.get(0);  // held across the store, which drops the record's reference
        std::string_view current_type;
        const bool replaceable =
            !usable_str(current.get(), current_type) || is_empty_or_unknown(current_type);
        if (replaceable) {
            Ref type = str_field(item.get(2));
            std::string_view t;
            if (type && usable_str(type.get(), t) && !is_empty_or_unknown(t))
                r.store(0, type.get());
        }
    }

    Held chunks = r.get(1);
    if (!chunks) {
        Ref fresh = list_of_one(doc_id);
        r.store(1, fresh.get());
        // Storing may have run Python code (a colliding key's __eq__): read it again.
        chunks = r.get(1);
    } else if (PyList_Check(chunks.get())) {
        // Runs no Python code, so "chunk_ids" still holds this list.
        state.append_once(chunks.get(), doc_id);
    }

    Py_ssize_t frequency = 1;
    if (chunks && PyList_Check(chunks.get())) frequency = PyList_GET_SIZE(chunks.get());
    // The old value is held across the store when the store itself runs no Python code.
    Held old = r.exact() ? r.get(2) : Held();
    r.store(2, make_int(frequency).get());
}

// The per-chunk step: merges every extracted entity of one chunk.
void merge_chunk_entities(MergeState& state, EntityKeys& keys, PyObject* graph, PyObject* doc_id,
                          PyObject* entities, unsigned long long& inserted) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entities); ++i) {
        prefetch_records(entities, i);
        Held entity(state, PyList_GetItemRef(entities, i));
        if (!entity) throw PyErrorSet{};
        if (!PyDict_Check(entity.get())) continue;

        DictFields item(state, entity.get(), keys.item_fields);
        Held name = item.get(0);  // null when absent or when the lookup raised
        std::string_view name_text;
        if (!usable_str(name.get(), name_text)) continue;  // reads as "", which is skipped
        const std::string_view key_text = normalise_key(name_text, keys.buf);
        if (key_text.empty()) continue;
        Ref key = reuse_or_make_str(name.get(), name_text, key_text);

        bool quiet = state.graph_exact(graph);
        Held existing(state, lookup_quietly(graph, key.get()).release());
        if (!quiet) state.python_may_have_run();
        if (!existing) {
            Ref record = new_record(keys, item, doc_id);
            quiet = state.graph_exact(graph);
            set_item(graph, key.get(), record.get());
            if (!quiet) state.python_may_have_run();
            ++inserted;
        } else if (PyDict_Check(existing.get())) {
            update_record(state, keys, existing.get(), item, doc_id);
        }
    }
}

PyObject* merge_entities_into_graph(DictArg entity_graph, ListArg results) {
    EntityKeys keys;
    MergeState state;
    unsigned long long inserted = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.obj); ++i) {
        Held elem(state, PyList_GetItemRef(results.obj, i));
        if (!elem) throw PyErrorSet{};
        Ref items[2];
        if (sequence_items(elem.get(), items, 2) < 2) continue;
        Held doc_obj(state, items[0].release());
        Held entities(state, items[1].release());
        if (!PyList_Check(entities.get())) continue;
        std::string_view doc_text;
        Ref doc_id;
        if (!usable_str(doc_obj.get(), doc_text))
            doc_id = keys.empty;
        else if (PyUnicode_CheckExact(doc_obj.get()))
            doc_id = Ref::borrow(doc_obj.get());
        else
            doc_id = make_str(doc_text);
        merge_chunk_entities(state, keys, entity_graph.obj, doc_id.get(), entities.get(),
                             inserted);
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
