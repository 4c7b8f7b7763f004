// merge_relations_into_graph: folds per-chunk relation triples into the
// caller's relation graph, in place.
#include "graph/first_positions.h"
#include "graph/list_indexes_py.h"
#include "graph/normalise.h"
#include "graph/pyfields.h"
#include "module/frame.h"
#include "module/pyvalues.h"
#include "text/bytes.h"
#include "text/bytes_hash.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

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
    // A record with the keys of a new one in their order (values None):
    // copying it makes a table of the right size and kind at once.
    Ref record_template = make_template();
    std::string subject_buf, object_buf;  // lower-casing scratch

    Ref make_template() const {
        Ref d = new_dict();
        for (const Ref* k : {&target, &relation, &chunk_id, &description, &strength, &weight,
                             &support_count, &text_unit_ids})
            set_item(d.get(), k->get(), Py_None);
        return d;
    }
};

// The per-call indexes of edge lists and what keeps them truthful.
//
// The index of an edge list holds, for each (target, relation) among the
// items it covers (a prefix of the list that grows as searches walk on), the
// position of the first record reading as that pair. It says what the list
// held when it was read, so it can only be trusted while no Python code has
// run since: a key's __eq__ or __hash__, an __index__ or __float__, or a
// finaliser run by freeing an object may change any list or record. The
// indexes are therefore in use ("active") only while every step of the call
// is known to run none:
//   - the graph's keys are all exact str (str_keys_only), so looking up and
//     storing the exact str source keys compares characters only;
//   - so are the keys of every triple dict and record read, so its lookups
//     and stores of this file's interned keys run no Python code either;
//     scans of lists too short or too cold to index check this per record;
//   - conversions are of exact ints and floats only, and a value replaced by
//     a store is freed without a finaliser (frees_quietly).
// Any other step drops every index first (drop). Dropped indexes are taken up
// again only between triples, and only while the references the call holds
// then (the element of `results` being merged, its doc id and triple list)
// are also held by `results`: once Python code ran they might be the last
// ones, and releasing them could run more. The cyclic collector and signal
// handlers run only at the interpreter's periodic checks and in
// PyErr_CheckSignals (an allocation past the collector's threshold only
// schedules a collection), none of which a step reaches while the indexes
// are active; so no allocation here can run a finaliser.
using EdgeIndexes = ListIndexes;

// One triple's fields, each text with the object it was read from (null when
// it reads as "").
struct Triple {
    Ref subject_obj, relation_obj, object_obj, description_obj;
    std::string_view subject, relation, object, description;
    uint64_t strength = kDefaultStrength;
};

// Reads `key` as a str; `present` tells whether the key was there at all.
void read_str(PyObject* dict, PyObject* key, Ref& obj, std::string_view& text, bool* present) {
    Ref value = lookup_quietly(dict, key);
    if (present) *present = static_cast<bool>(value);
    if (usable_str(value.get(), text))
        obj = std::move(value);
    else
        text = {};
}

// The value read like a count: a non-negative int below 2**64, or an object
// whose __index__ gives one. Nothing for anything else.
bool read_count(PyObject* value, uint64_t& out) {
    if (!value) return false;
    if (!frame::count_from_py(value, out)) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Reads a dict triple. Lookups in a dict with keys other than exact str may
// run Python code, and so may converting a strength that is not an int: the
// indexes are dropped first.
void read_dict_triple(RelationKeys& keys, EdgeIndexes& ix, PyObject* d, Triple& t) {
    if (!str_keys_only(d)) ix.drop();
    bool present = false;
    read_str(d, keys.subject.get(), t.subject_obj, t.subject, &present);
    if (!present) read_str(d, keys.source.get(), t.subject_obj, t.subject, nullptr);
    read_str(d, keys.relation.get(), t.relation_obj, t.relation, nullptr);
    read_str(d, keys.object.get(), t.object_obj, t.object, &present);
    if (!present) read_str(d, keys.target.get(), t.object_obj, t.object, nullptr);
    read_str(d, keys.description.get(), t.description_obj, t.description, nullptr);
    Ref strength = lookup_quietly(d, keys.strength.get());
    if (strength && !PyLong_CheckExact(strength.get())) ix.drop();
    if (!read_count(strength.get(), t.strength)) t.strength = kDefaultStrength;
}

bool read_tuple_triple(PyObject* tup, Triple& t) {
    if (PyTuple_GET_SIZE(tup) < 3) return false;
    Ref items[3];
    for (int i = 0; i < 3; ++i) items[i] = Ref::borrow(PyTuple_GET_ITEM(tup, i));
    if (!usable_str(items[0].get(), t.subject)) return false;
    t.subject_obj = items[0];
    if (usable_str(items[1].get(), t.relation)) t.relation_obj = items[1];
    if (usable_str(items[2].get(), t.object)) t.object_obj = items[2];
    return true;
}

// support_count + 1 as a Python int (also past 2**64 - 1).
Ref incremented(uint64_t v) {
    if (v != UINT64_MAX) return make_uint(v + 1);
    Ref big = make_uint(v);
    Ref one = make_int(1);
    return check(PyNumber_Add(big.get(), one.get()));
}

// A repeat of the edge `record`. Lookups and stores in a record whose keys
// are all exact str run no Python code; in any other record they may, and so
// may conversions of anything but exact ints and floats: the indexes are
// dropped first.
void strengthen(RelationKeys& keys, EdgeIndexes& ix, PyObject* record, uint64_t strength,
                PyObject* doc_id) {
    if (!str_keys_only(record)) ix.drop();
    {
        Ref old = lookup_quietly(record, keys.weight.get());
        double weight = 1.0;
        if (old) {
            if (!PyFloat_CheckExact(old.get()) && !PyLong_CheckExact(old.get())) ix.drop();
            if (!float_from_py(old.get(), weight)) {
                PyErr_Clear();
                weight = 1.0;
            }
        }
        Ref next = make_float(weight + static_cast<double>(strength));
        set_item(record, keys.weight.get(), next.get());
        // `old` is released here: an exact int or float when the indexes
        // are active, whose freeing runs no Python code.
    }
    {
        Ref old = lookup_quietly(record, keys.support_count.get());
        if (old && !PyLong_CheckExact(old.get())) ix.drop();
        uint64_t count = 0;
        Ref next = read_count(old.get(), count) ? incremented(count) : make_int(2);
        set_item(record, keys.support_count.get(), next.get());
    }
    Ref units = lookup_quietly(record, keys.text_unit_ids.get());
    if (!units) {
        Ref fresh = list_of_one(doc_id);
        set_item(record, keys.text_unit_ids.get(), fresh.get());
    } else if (PyList_Check(units.get())) {
        append_once(units.get(), doc_id);  // runs no Python code
    }
}

// Whether the field `key` of `record` reads as `text` (a value that is not a
// usable str reads as ""). The lookup may run Python code; its value is
// compared before anything else can.
bool field_is(PyObject* record, PyObject* key, std::string_view text) {
    PyObject* value = PyDict_GetItemWithError(record, key);  // borrowed
    if (!value && PyErr_Occurred()) PyErr_Clear();
    return field_reads_as_text(value, text);
}

// The first dict item of `edges`, from position `from` on, whose "target"
// and "relation" read as `tgt` and `rel`, found by a scan as the Python
// routine makes it. Lookups in the records may run Python code, which may
// change the list: its size is read again at every step, and each record is
// held while it is read.
Ref scan_edges(EdgeIndexes& ix, RelationKeys& keys, PyObject* edges, Py_ssize_t from,
               std::string_view tgt, std::string_view rel) {
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(edges); ++i) {
        prefetch_records(edges, i);
        PyObject* item = PyList_GET_ITEM(edges, i);
        if (!PyDict_Check(item)) continue;
        ++ix.scanned;
        Ref record = Ref::borrow(item);
        if (!field_is(record.get(), keys.target.get(), tgt)) continue;
        if (!field_is(record.get(), keys.relation.get(), rel)) continue;
        return record;
    }
    return {};
}

uint64_t edge_hash(std::string_view target, std::string_view relation) {
    return text::mix64(text::hash_bytes(target) * 0x9E3779B97F4A7C15ull ^
                       text::hash_bytes(relation));
}

// A record's "target" and "relation" as text ("" for anything but a usable
// str) when its keys are all exact str, so that the lookups run no Python
// code; false otherwise.
bool edge_fields(RelationKeys& keys, PyObject* record, std::string_view& target,
                 std::string_view& relation) {
    if (!str_keys_only(record)) return false;
    // Borrowed values, read while nothing can run.
    if (!usable_str(PyDict_GetItemWithError(record, keys.target.get()), target)) target = {};
    if (!usable_str(PyDict_GetItemWithError(record, keys.relation.get()), relation)) relation = {};
    return true;
}

// Where a search for an edge ended: the first matching record, or the index
// of the searched list when it covers the whole list (a new record appended
// next is then indexed too).
struct EdgeSearch {
    Ref record;
    EdgeIndexes::List* index = nullptr;
    uint64_t hash = 0;
};

// The first matching record of `edges` (see scan_edges), through the list's
// index while the indexes are active.
EdgeSearch find_edge(EdgeIndexes& ix, RelationKeys& keys, PyObject* edges, std::string_view tgt,
                     std::string_view rel) {
    EdgeSearch out;
    if (PyList_GET_SIZE(edges) >= static_cast<Py_ssize_t>(FirstPositions::kNone)) ix.drop();
    if (!ix.active) {
        out.record = scan_edges(ix, keys, edges, 0, tgt, rel);
        return out;
    }
    PyObject** items = reinterpret_cast<PyListObject*>(edges)->ob_item;
    const Py_ssize_t n = PyList_GET_SIZE(edges);
    // A scan that stays free of Python code: records whose keys are all exact
    // str are read with borrowed values, compared at once. Short lists are
    // always scanned; a longer one once its scans in this call have cost a
    // few times its length (indexing a record costs several visits).
    EdgeIndexes::List* listed = nullptr;
    if (n >= EdgeIndexes::kIndexFrom) {
        listed = &ix.lists[edges];
        if (!listed->indexed &&
            listed->scanned >= EdgeIndexes::kScansPerItem * static_cast<std::size_t>(n)) {
            ix.start_index(*listed, static_cast<std::size_t>(n));
        }
    }
    if (!listed || !listed->indexed) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            prefetch_records<8, 16>(edges, i);
            PyObject* item = items[i];
            if (!PyDict_Check(item)) continue;
            if (listed) ++listed->scanned;
            if (!str_keys_only(item)) {
                ix.drop();  // `listed` is gone
                out.record = scan_edges(ix, keys, edges, i, tgt, rel);
                return out;
            }
            if (!field_reads_as_text(PyDict_GetItemWithError(item, keys.target.get()), tgt))
                continue;
            if (!field_reads_as_text(PyDict_GetItemWithError(item, keys.relation.get()), rel))
                continue;
            out.record = Ref::borrow(item);
            return out;
        }
        return out;
    }
    EdgeIndexes::List& index = *listed;
    // Reads an indexed record again: no Python code ran since it was read,
    // so it is still a dict whose keys are all exact str.
    auto record_is = [&](uint32_t p, std::string_view t, std::string_view r) {
        std::string_view target, relation;
        if (!edge_fields(keys, items[p], target, relation))
            fault("merge_relations_into_graph: an indexed record changed");
        return text::bytes_equal(target, t) && text::bytes_equal(relation, r);
    };
    out.hash = edge_hash(tgt, rel);
    const uint32_t found =
        index.first.find(out.hash, [&](uint32_t p) { return record_is(p, tgt, rel); });
    if (found != FirstPositions::kNone) {
        out.record = Ref::borrow(items[found]);
        return out;
    }
    for (Py_ssize_t i = index.covered; i < n; ++i) {
        prefetch_records<8, 16>(edges, i);
        PyObject* item = items[i];
        if (PyDict_Check(item)) {
            std::string_view target, relation;
            if (!edge_fields(keys, item, target, relation)) {
                // Reading this record may run Python code: the scan goes on
                // from here without indexes (none of the items before matches).
                ix.drop();
                out.record = scan_edges(ix, keys, edges, i, tgt, rel);
                return out;
            }
            const uint64_t h = edge_hash(target, relation);
            auto same = [&](uint32_t p) { return record_is(p, target, relation); };
            if (index.first.find(h, same) == FirstPositions::kNone)
                index.first.insert(h, static_cast<uint32_t>(i));
            if (h == out.hash && text::bytes_equal(target, tgt) &&
                text::bytes_equal(relation, rel)) {
                index.covered = i + 1;
                out.record = Ref::borrow(item);
                return out;
            }
        }
        index.covered = i + 1;
    }
    out.index = &index;
    return out;
}

// Merges one triple; returns whether a new record was appended.
bool merge_triple(RelationKeys& keys, EdgeIndexes& ix, PyObject* graph, PyObject* doc_id,
                  Triple& t) {
    if (t.subject.empty()) return false;
    const std::string_view src = normalise_key(t.subject, keys.subject_buf);
    if (src.empty()) return false;
    const std::string_view tgt = normalise_key(t.object, keys.object_buf);
    const std::string_view rel = text::trim_white_space(t.relation);

    Ref src_key = reuse_or_make_str(t.subject_obj.get(), t.subject, src);

    // With the indexes active the graph's keys are all exact str: the lookup
    // and the store run no Python code.
    Ref edges = lookup_quietly(graph, src_key.get());
    if (!edges || !PyList_Check(edges.get())) {
        // The store frees the value it replaces, unless it is held elsewhere.
        if (edges && !frees_quietly(edges.get())) ix.drop();
        // The graph may itself be a record of an indexed list, whose "target"
        // or "relation" this store would change.
        if (src == "target" || src == "relation") ix.drop();
        edges = check(PyList_New(0));
        set_item(graph, src_key.get(), edges.get());
    }

    EdgeSearch search = find_edge(ix, keys, edges.get(), tgt, rel);
    if (search.record) {
        strengthen(keys, ix, search.record.get(), t.strength, doc_id);
        return false;
    }

    Ref tgt_key = reuse_or_make_str(t.object_obj.get(), t.object, tgt);
    Ref rel_str = reuse_or_make_str(t.relation_obj.get(), t.relation, rel);
    const std::string_view desc = text::trim_white_space(t.description);
    Ref desc_str = reuse_or_make_str(t.description_obj.get(), t.description, desc);
    Ref record = check(PyDict_Copy(keys.record_template.get()));
    set_item(record.get(), keys.target.get(), tgt_key.get());
    set_item(record.get(), keys.relation.get(), rel_str.get());
    set_item(record.get(), keys.chunk_id.get(), doc_id);
    set_item(record.get(), keys.description.get(), desc_str.get());
    set_item(record.get(), keys.strength.get(), make_uint(t.strength).get());
    set_item(record.get(), keys.weight.get(), make_float(static_cast<double>(t.strength)).get());
    set_item(record.get(), keys.support_count.get(), make_int(1).get());
    Ref units = list_of_one(doc_id);
    set_item(record.get(), keys.text_unit_ids.get(), units.get());
    // Nothing ran since the search: its index still holds and, when it
    // covered the whole list, covers the new record too.
    const Py_ssize_t at = PyList_GET_SIZE(edges.get());
    list_append(edges.get(), record.get());
    if (ix.active && search.index && search.index->covered == at && str_keys_only(record.get())) {
        search.index->first.insert(search.hash, static_cast<uint32_t>(at));
        search.index->covered = at + 1;
    }
    return true;
}

PyObject* merge_relations_into_graph(DictArg relation_graph, ListArg results) {
    RelationKeys keys;
    EdgeIndexes ix;
    unsigned long long appended = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.obj); ++i) {
        Ref elem = Ref::steal(PyList_GetItemRef(results.obj, i));
        if (!elem) throw PyErrorSet{};
        Ref items[2];
        if (sequence_items(elem.get(), items, 2) < 2) continue;
        if (!PyList_Check(items[1].get())) continue;
        std::string_view doc_text;
        if (!usable_str(items[0].get(), doc_text)) continue;
        Ref doc_id = PyUnicode_CheckExact(items[0].get()) ? items[0] : make_str(doc_text);
        PyObject* triples = items[1].get();
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(triples); ++j) {
            if (!ix.active && held_by_results(results.obj, i, elem.get(), items))
                ix.try_enter(relation_graph.obj);
            prefetch_records(triples, j);
            Ref triple = Ref::steal(PyList_GetItemRef(triples, j));
            if (!triple) throw PyErrorSet{};
            Triple t;
            bool ok = false;
            if (PyDict_Check(triple.get())) {
                read_dict_triple(keys, ix, triple.get(), t);
                ok = true;
            } else if (PyTuple_Check(triple.get())) {
                ok = read_tuple_triple(triple.get(), t);
            }
            if (ok && merge_triple(keys, ix, relation_graph.obj, doc_id.get(), t)) ++appended;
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
