// Per-call indexes of lists of the caller's graph, and the state that says
// whether they can be trusted; relation_merge_py.cpp explains what keeps them
// truthful.
#pragma once

#include "graph/first_positions.h"
#include "graph/pyfields.h"

#include <cstddef>
#include <unordered_map>

namespace kv::graph {

struct ListIndexes {
    // Lists shorter than this are always scanned.
    static constexpr Py_ssize_t kIndexFrom = 32;
    // A list is indexed once its scans in the call have visited this many
    // times as many items as it holds.
    static constexpr std::size_t kScansPerItem = 4;

    struct List {
        FirstPositions first;
        Py_ssize_t covered = 0;  // items [0, covered) are indexed
        // Items visited by scans of the list before it is indexed: indexing
        // an item costs several visits, so a list is indexed only once its
        // scans have cost a few times its length.
        std::size_t scanned = 0;
        bool indexed = false;
    };

    // Whether the indexes are in use: no Python code can have run since the
    // first of them was built.
    bool active = false;
    // Items visited by unchecked scans since the last walk over the graph's
    // keys (see try_enter).
    std::size_t scanned = 0;
    std::size_t backoff = 1;
    // The lists searched in the call (those indexed live in the graph), and
    // whether any of them is indexed.
    std::unordered_map<PyObject*, List> lists;
    bool any_indexed = false;

    // Python code may run next: forgets every index. The counts of lists not
    // indexed only guide when to index, and are kept.
    void drop() noexcept {
        active = false;
        if (!any_indexed) return;
        any_indexed = false;
        lists.clear();
    }

    // Starts indexing `list`, of `n` items.
    void start_index(List& list, std::size_t n) {
        list.first.reserve(n + 16);
        list.indexed = true;
        any_indexed = true;
    }

    // Starts using indexes when the graph's keys are all exact str. When
    // telling that takes a walk over the whole graph, a walk is made only
    // once scans have visited a sixteenth as many items since the last one
    // (each visit costs far more than a key check), and twice as many more
    // after each walk that found other keys.
    void try_enter(PyObject* graph) noexcept {
        if (!str_keys_only_is_cheap()) {
            const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(graph));
            if (scanned * 16 < n * backoff) return;
            scanned = 0;
        }
        if (str_keys_only(graph))
            active = true;
        else if (backoff < (std::size_t{1} << 20))
            backoff *= 2;
    }
};

// Whether `results`, whose item `i` the call took as `elem` with its first
// two items `items`, still holds them: then releasing the call's references
// to them frees nothing.
inline bool held_by_results(PyObject* results, Py_ssize_t i, PyObject* elem,
                            const Ref (&items)[2]) noexcept {
    if (i >= PyList_GET_SIZE(results) || PyList_GET_ITEM(results, i) != elem) return false;
    if (PyTuple_Check(elem)) return true;
    return PyList_GET_SIZE(elem) >= 2 && PyList_GET_ITEM(elem, 0) == items[0].get() &&
           PyList_GET_ITEM(elem, 1) == items[1].get();
}

}  // namespace kv::graph
