// merge_relations_into_graph: folds per-chunk relation triples into the
// caller's relation graph, in place.
#include "graph/merge_state.h"
#include "graph/normalise.h"
#include "graph/pyfields.h"
#include "module/frame.h"
#include "module/pyvalues.h"
#include "text/bytes.h"
#include "text/bytes_hash.h"

#include <cstdint>
#include <string>

namespace {

using namespace kv;
using namespace kv::graph;

constexpr uint64_t kDefaultStrength = 5;

struct RelationKeys {
    Ref subject = interned("subject");
    Ref source = interned("source");
    Ref relation = interned("relation");
    Ref object = interned("object");
    Ref target = interned("target");
    Ref description = interned("description");
    Ref strength = interned("strength");
    Ref chunk_id = interned("chunk_id");
    Ref weight = interned("weight");
    Ref support_count = interned("support_count");
    Ref text_unit_ids = interned("text_unit_ids");
    PyObject* const triple_fields[7] = {subject.get(), source.get(), relation.get(),
                                        object.get(),  target.get(), description.get(),
                                        strength.get()};
    PyObject* const edge_fields[2] = {target.get(), relation.get()};
    PyObject* const repeat_fields[3] = {weight.get(), support_count.get(), text_unit_ids.get()};
    std::string subject_buf, object_buf;  // lower-casing scratch
};

// One triple's fields, each text with the object it was read from (null when
// it reads as "").
struct Triple {
    Held subject_obj, relation_obj, object_obj, description_obj;
    std::string_view subject, relation, object, description;
    uint64_t strength = kDefaultStrength;
};

// The text of `value` when it is a usable str (kept in `obj`), else "".
void take_str(Held value, Held& obj, std::string_view& text) {
    if (usable_str(value.get(), text))
        obj = std::move(value);
    else
        text = {};
}

// The value read like a count: a non-negative int below 2**64, or an object
// whose __index__ gives one (which may run Python code). Nothing for anything
// else.
bool read_count(MergeState& state, PyObject* value, uint64_t& out) {
    if (!value) return false;
    const bool quiet = PyLong_Check(value);
    const bool ok = frame::count_from_py(value, out);
    if (!ok) PyErr_Clear();
    if (!quiet) state.python_may_have_run();
    return ok;
}

// The value read like a float (1.0 when it does not convert). Floats and ints
// convert without running Python code; anything else may run some.
double read_weight(MergeState& state, PyObject* value) {
    double weight = 1.0;
    if (!value) return weight;
    const bool quiet = PyFloat_Check(value) || PyLong_CheckExact(value);
    if (!float_from_py(value, weight)) {
        PyErr_Clear();
        weight = 1.0;
    }
    if (!quiet) state.python_may_have_run();
    return weight;
}

void read_dict_triple(MergeState& state, RelationKeys& keys, PyObject* d, Triple& t) {
    DictFields f(state, d, keys.triple_fields);
    Held subject = f.get(0);
    if (!subject) subject = f.get(1);
    take_str(std::move(subject), t.subject_obj, t.subject);
    take_str(f.get(2), t.relation_obj, t.relation);
    Held object = f.get(3);
    if (!object) object = f.get(4);
    take_str(std::move(object), t.object_obj, t.object);
    take_str(f.get(5), t.description_obj, t.description);
    Held strength = f.get(6);
    if (!read_count(state, strength.get(), t.strength)) t.strength = kDefaultStrength;
}

bool read_tuple_triple(MergeState& state, PyObject* tup, Triple& t) {
    if (PyTuple_GET_SIZE(tup) < 3) return false;
    Held subject = Held::borrow(state, PyTuple_GET_ITEM(tup, 0));
    if (!usable_str(subject.get(), t.subject)) return false;
    t.subject_obj = std::move(subject);
    take_str(Held::borrow(state, PyTuple_GET_ITEM(tup, 1)), t.relation_obj, t.relation);
    take_str(Held::borrow(state, PyTuple_GET_ITEM(tup, 2)), t.object_obj, t.object);
    return true;
}

// support_count + 1 as a Python int (also past 2**64 - 1).
Ref incremented(uint64_t v) {
    if (v != UINT64_MAX) return make_uint(v + 1);
    Ref big = make_uint(v);
    Ref one = make_int(1);
    return check(PyNumber_Add(big.get(), one.get()));
}

void strengthen(MergeState& state, RelationKeys& keys, PyObject* record, uint64_t strength,
                PyObject* doc_id) {
    DictFields f(state, record, keys.repeat_fields);
    {
        Held old = f.get(0);  // held across the store, which drops the record's reference
        const double weight = read_weight(state, old.get());
        f.store(0, make_float(weight + static_cast<double>(strength)).get());
    }
    {
        Held old = f.get(1);
        uint64_t count = 0;
        Ref next = read_count(state, old.get(), count) ? incremented(count) : make_int(2);
        f.store(1, next.get());
    }
    Held units = f.get(2);
    if (!units) {
        Ref fresh = list_of_one(doc_id);
        f.store(2, fresh.get());
    } else if (PyList_Check(units.get())) {
        state.append_once(units.get(), doc_id);
    }
}

// The record's "target" and "relation" as text ("" for anything but a usable
// str), read without running Python code; false when that is not possible
// (the record has keys other than exact str).
bool read_edge_quietly(RelationKeys& keys, PyObject* record, std::string_view& target,
                       std::string_view& relation) {
    PyObject* values[2];
    if (!read_exact_fields(record, keys.edge_fields, values)) return false;
    if (!usable_str(values[0], target)) target = {};
    if (!usable_str(values[1], relation)) relation = {};
    return true;
}

uint64_t edge_hash(std::string_view target, std::string_view relation) {
    return text::mix64(text::hash_bytes(target) * 0x9E3779B97F4A7C15ull ^
                       text::hash_bytes(relation));
}

// The first dict item of `edges` from position `from` on whose "target" and
// "relation" read as `tgt` and `rel`, found by walking the list. The list may
// change under the walk (records with keys other than exact str are looked
// up, which may run Python code), so its size is read again at every step.
Held walk_edges(MergeState& state, RelationKeys& keys, PyObject* edges, Py_ssize_t from,
                std::string_view tgt, std::string_view rel) {
    std::size_t walked = 0;
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(edges); ++i) {
        prefetch_records(edges, i);
        ++walked;
        // Borrowed while nothing can run Python code; held before anything can.
        PyObject* item = PyList_GET_ITEM(edges, i);
        if (!PyDict_Check(item)) continue;
        std::string_view target, relation;
        if (read_edge_quietly(keys, item, target, relation)) {
            if (!text::bytes_equal(target, tgt) || !text::bytes_equal(relation, rel)) continue;
            state.note_unindexed(walked);
            return Held::borrow(state, item);
        }
        Held record = Held::borrow(state, item);
        Held stored(state, lookup_quietly(record.get(), keys.target.get()).release());
        state.python_may_have_run();
        if (!field_reads_as_text(stored.get(), tgt)) continue;
        stored = Held(state, lookup_quietly(record.get(), keys.relation.get()).release());
        state.python_may_have_run();
        if (!field_reads_as_text(stored.get(), rel)) continue;
        state.note_unindexed(walked);
        return record;
    }
    state.note_unindexed(walked);
    return {};
}

// Where a search for (tgt, rel) in an edge list ended.
struct EdgeSearch {
    Held record;                              // the first matching record, if any
    MergeState::ListEntry* entry = nullptr;   // the list's index, when it covers the list
    uint64_t epoch = 0;                       // entry is valid while this is the epoch
    uint64_t hash = 0;
};

// The first matching record of `edges` (see walk_edges), through the list's
// index when the list is long and searched again. The index holds the first
// position of every (target, relation) pair among the items it covers; it is
// only trusted while no Python code has run since it was built, and it covers
// a prefix of the list that grows as searches walk on.
EdgeSearch find_edge(MergeState& state, RelationKeys& keys, PyObject* graph, PyObject* edges,
                     std::string_view tgt, std::string_view rel) {
    EdgeSearch out;
    const Py_ssize_t n = PyList_GET_SIZE(edges);
    if (n < MergeState::kIndexFrom || n >= MergeState::kMaxIndexed || !state.graph_exact(graph)) {
        out.record = walk_edges(state, keys, edges, 0, tgt, rel);
        return out;
    }
    MergeState::ListEntry& e = state.edge_list(edges);
    if (!state.indexed(e, 0)) {
        out.record = walk_edges(state, keys, edges, 0, tgt, rel);
        return out;
    }
    PositionIndex& index = state.index();
    PyObject** items = reinterpret_cast<PyListObject*>(edges)->ob_item;
    // Reads an indexed record again: no Python code has run since it was
    // indexed, so it is still a dict whose keys are all exact str.
    auto record_is = [&](uint32_t p, std::string_view t, std::string_view r) {
        std::string_view target, relation;
        if (!read_edge_quietly(keys, items[p], target, relation))
            fault("merge_relations_into_graph: an indexed record changed");
        return text::bytes_equal(target, t) && text::bytes_equal(relation, r);
    };
    out.hash = edge_hash(tgt, rel);
    const uint32_t found =
        index.find(e.owner, out.hash, [&](uint32_t p) { return record_is(p, tgt, rel); });
    if (found != PositionIndex::kNone) {
        out.record = Held::borrow(state, items[found]);
        return out;
    }
    for (Py_ssize_t i = e.covered; i < n; ++i) {
        prefetch_records(edges, i);
        PyObject* item = items[i];
        if (PyDict_Check(item)) {
            std::string_view target, relation;
            if (!read_edge_quietly(keys, item, target, relation)) {
                // Looking this record up may run Python code, which ends the index.
                out.record = walk_edges(state, keys, edges, i, tgt, rel);
                return out;
            }
            const uint64_t h = edge_hash(target, relation);
            auto same = [&](uint32_t p) { return record_is(p, target, relation); };
            if (index.find(e.owner, h, same) == PositionIndex::kNone)
                index.insert(e.owner, h, static_cast<uint32_t>(i));
            if (h == out.hash && text::bytes_equal(target, tgt) &&
                text::bytes_equal(relation, rel)) {
                e.covered = i + 1;
                out.record = Held::borrow(state, item);
                return out;
            }
        }
        e.covered = i + 1;
    }
    out.entry = &e;
    out.epoch = state.epoch();
    return out;
}

// Merges one triple; returns whether a new record was appended.
bool merge_triple(MergeState& state, RelationKeys& keys, PyObject* graph, PyObject* doc_id,
                  Triple& t) {
    if (t.subject.empty()) return false;
    const std::string_view src = normalise_key(t.subject, keys.subject_buf);
    if (src.empty()) return false;
    const std::string_view tgt = normalise_key(t.object, keys.object_buf);
    const std::string_view rel = text::trim_white_space(t.relation);

    Ref src_key = reuse_or_make_str(t.subject_obj.get(), t.subject, src);

    bool quiet = state.graph_exact(graph);
    Held edges(state, lookup_quietly(graph, src_key.get()).release());
    if (!quiet) state.python_may_have_run();
    Held replaced;  // held until the store no longer needs it
    if (!edges || !PyList_Check(edges.get())) {
        replaced = std::move(edges);
        edges = Held(state, check(PyList_New(0)).release());
        quiet = state.graph_exact(graph);
        set_item(graph, src_key.get(), edges.get());
        if (!quiet) state.python_may_have_run();
    }

    EdgeSearch search = find_edge(state, keys, graph, edges.get(), tgt, rel);
    if (search.record) {
        strengthen(state, keys, search.record.get(), t.strength, doc_id);
        return false;
    }

    Ref tgt_key = reuse_or_make_str(t.object_obj.get(), t.object, tgt);
    Ref rel_str = reuse_or_make_str(t.relation_obj.get(), t.relation, rel);
    const std::string_view desc = text::trim_white_space(t.description);
    Ref desc_str = reuse_or_make_str(t.description_obj.get(), t.description, desc);
    Ref record = new_dict(8);
    set_item(record.get(), keys.target.get(), tgt_key.get());
    set_item(record.get(), keys.relation.get(), rel_str.get());
    set_item(record.get(), keys.chunk_id.get(), doc_id);
    set_item(record.get(), keys.description.get(), desc_str.get());
    set_item(record.get(), keys.strength.get(), make_uint(t.strength).get());
    set_item(record.get(), keys.weight.get(), make_float(static_cast<double>(t.strength)).get());
    set_item(record.get(), keys.support_count.get(), make_int(1).get());
    Ref units = list_of_one(doc_id);
    set_item(record.get(), keys.text_unit_ids.get(), units.get());
    // Building the record ran no Python code: the search's index still holds,
    // and covers the list up to the new record.
    const Py_ssize_t at = PyList_GET_SIZE(edges.get());
    list_append(edges.get(), record.get());
    if (search.entry && search.epoch == state.epoch() && search.entry->covered == at) {
        state.index().insert(search.entry->owner, search.hash, static_cast<uint32_t>(at));
        search.entry->covered = at + 1;
    }
    return true;
}

PyObject* merge_relations_into_graph(DictArg relation_graph, ListArg results) {
    RelationKeys keys;
    MergeState state;
    unsigned long long appended = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.obj); ++i) {
        Held elem(state, PyList_GetItemRef(results.obj, i));
        if (!elem) throw PyErrorSet{};
        Ref items[2];
        if (sequence_items(elem.get(), items, 2) < 2) continue;
        Held doc_obj(state, items[0].release());
        Held triples(state, items[1].release());
        if (!PyList_Check(triples.get())) continue;
        std::string_view doc_text;
        if (!usable_str(doc_obj.get(), doc_text)) continue;
        Ref doc_id = PyUnicode_CheckExact(doc_obj.get()) ? Ref::borrow(doc_obj.get())
                                                         : make_str(doc_text);

        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(triples.get()); ++j) {
            prefetch_records(triples.get(), j);
            Held triple(state, PyList_GetItemRef(triples.get(), j));
            if (!triple) throw PyErrorSet{};
            Triple t;
            bool ok = false;
            if (PyDict_Check(triple.get())) {
                read_dict_triple(state, keys, triple.get(), t);
                ok = true;
            } else if (PyTuple_Check(triple.get())) {
                ok = read_tuple_triple(state, triple.get(), t);
            }
            if (ok && merge_triple(state, keys, relation_graph.obj, doc_id.get(), t)) ++appended;
        }
    }
    return make_uint(appended).release();
}

}  // namespace

KV_FUNCTION(merge_relations_into_graph, "merge_relations_into_graph(relation_graph, results)",
            "Merge per-chunk relation extraction results into the existing relation graph.\n"
            "\n"
            "relation_graph: dict[str, list[dict]] \u2014 the existing relation graph (mutated "
            "in-place)\n"
            "  Structure: {src_lower: [{target, relation, chunk_id, description, weight, "
            "support_count, ...}]}\n"
            "results: list of (doc_id: str, triples: list[dict|tuple]) \u2014 same as "
            "rel_results from executor.map\n"
            "  Each triple is either:\n"
            "    - dict with {subject/source, relation, object/target, description}\n"
            "    - tuple (subject, relation, object)\n"
            "\n"
            "For each triple:\n"
            "  - If (src, tgt, relation) already exists: increment weight + support_count\n"
            "  - Else: append new entry\n"
            "\n"
            "Returns count of new relation entries inserted.");
