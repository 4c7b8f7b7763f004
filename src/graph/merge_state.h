// Per-call state of the two graph merges: indexes of the caller's lists that
// replace linear scans, and the bookkeeping that keeps them truthful.
//
// An index says what a list held when it was built and what this call has
// appended since. Python code (a key's __eq__ or __hash__, __index__,
// __float__, a finaliser run by freeing an object) may change any list or
// record, so every index is dropped as soon as Python code may have run:
// each step that can run it reports so through python_may_have_run(), and
// steps that provably cannot (dict walks, reads of exact str keys in dicts
// whose keys are all exact str, list reads and appends, conversions of
// floats and ints) leave the indexes standing.
#pragma once

#include "graph/position_index.h"
#include "graph/pyfields.h"
#include "module/ref.h"
#include "text/bytes_hash.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kv::graph {

// Whether freeing `o` runs C code only (no finaliser, no weak references).
inline bool frees_quietly(PyObject* o) noexcept {
    return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o);
}

// Whether every key of `dict` is an exact str. Looking up or storing an exact
// str key in such a dict compares characters only and runs no Python code.
inline bool exact_str_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// Content equality of two exact str objects.
inline bool same_exact_str(PyObject* a, PyObject* b) noexcept {
    return a == b || str_content_equals(a, b);
}

// The values of the exact str keys `names` in `dict`, read by one walk over
// its entries (borrowed; null when absent). Possible only when every key of
// the dict is an exact str, and then exactly what lookups would give; false
// (values unspecified) otherwise. Runs no Python code.
template <std::size_t N>
bool read_exact_fields(PyObject* dict, PyObject* const (&names)[N], PyObject* (&values)[N]) {
    for (auto& v : values) v = nullptr;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        for (std::size_t i = 0; i < N; ++i) {
            if (key == names[i]) {
                values[i] = value;
                goto next;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (str_content_equals(key, names[i])) {
                values[i] = value;
                break;
            }
        }
    next:;
    }
    return true;
}

// Content hash of a str object: its canonical characters and their width.
inline uint64_t str_content_hash(PyObject* s) noexcept {
    const auto kind = static_cast<std::size_t>(PyUnicode_KIND(s));
    const std::string_view bytes(static_cast<const char*>(PyUnicode_DATA(s)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) * kind);
    return text::hash_bytes(bytes) ^ kind;
}

class MergeState;

// A strong reference that is released through MergeState::release, so that
// freeing the object (which may run Python code) is accounted for.
class Held {
  public:
    Held() noexcept = default;
    // Takes over a new reference (may be null).
    Held(MergeState& state, PyObject* owned) noexcept : state_(&state), p_(owned) {}
    static Held borrow(MergeState& state, PyObject* o) noexcept {
        return Held(state, Py_XNewRef(o));
    }
    Held(Held&& other) noexcept
        : state_(other.state_), p_(std::exchange(other.p_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = other.state_;
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(); }

    inline void reset() noexcept;
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    MergeState* state_ = nullptr;
    PyObject* p_ = nullptr;
};

class MergeState {
  public:
    // A list's registration: how often it was searched, the index owner
    // number (0 until it is indexed) and how many of its leading items the
    // index covers.
    struct ListEntry {
        Ref list;
        uint32_t searches = 0;
        uint32_t owner = 0;
        Py_ssize_t covered = 0;
    };

    // Whether a search of the registered list should use (and build) its
    // index: from its second search on for lists of ids (a first scan of one
    // is cheaper than indexing it, and most are searched once per call), from
    // the first for lists of records (reading a record costs more than
    // indexing it).
    bool indexed(ListEntry& e, uint32_t from_search) noexcept {
        if (e.owner != 0) return true;
        if (e.searches++ < from_search) return false;
        e.owner = new_owner();
        e.covered = 0;
        return true;
    }

    // Lists shorter than this are scanned, longer ones indexed (see indexed).
    static constexpr Py_ssize_t kIndexFrom = 8;
    static constexpr Py_ssize_t kMaxIndexed = PositionIndex::kNone - 1;

    MergeState() = default;
    MergeState(const MergeState&) = delete;
    MergeState& operator=(const MergeState&) = delete;
    ~MergeState() { python_may_have_run(); }

    // Changes whenever Python code may have run.
    uint64_t epoch() const noexcept { return epoch_; }

    // Python code may have run: drop every index and every conclusion drawn
    // about the caller's objects.
    void python_may_have_run() noexcept {
        ++epoch_;
        graph_exact_ = false;
        if (edge_lists_.empty() && id_lists_.empty()) return;
        index_.clear();
        // Releasing the lists may free them, and freeing may run Python code:
        // take them out first so that nothing can be found in the meantime.
        auto edges = std::move(edge_lists_);
        auto ids = std::move(id_lists_);
        edge_lists_.clear();
        id_lists_.clear();
    }

    // Releases a strong reference; dropping the last one to an object whose
    // freeing may run Python code counts as Python code.
    void release(PyObject* o) noexcept {
        if (Py_REFCNT(o) > 1 || frees_quietly(o)) {
            Py_DECREF(o);
            return;
        }
        Py_DECREF(o);
        python_may_have_run();
    }

    // Whether `graph` has only exact str keys, so that looking up and storing
    // the (exact str) graph keys runs no Python code. Checking walks all its
    // keys, so a check is made only once the work done without indexes since
    // the last one (see note_unindexed) has grown to 1/32 of the graph's size: small calls on large graphs stay cheap, and a graph that
    // fails the check is checked again only after twice as much work.
    bool graph_exact(PyObject* graph) noexcept {
        if (graph_exact_) return true;
        const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(graph));
        if (unindexed_ * 32 < n * backoff_) return false;
        unindexed_ = 0;
        graph_exact_ = exact_str_keys(graph);
        if (!graph_exact_) backoff_ *= 2;
        return graph_exact_;
    }

    // Counts work done without an index (items scanned).
    void note_unindexed(std::size_t items) noexcept { unindexed_ += items; }

    // The registration of `list` as a searched list of records, made on
    // first use. Valid until Python code may run.
    ListEntry& edge_list(PyObject* list) { return entry(edge_lists_, list); }

    // A fresh owner number for an index.
    uint32_t new_owner() noexcept { return ++owners_; }

    PositionIndex& index() noexcept { return index_; }

    // Appends the str `doc` to `list` unless a str item already equals it
    // (content equality; items of other types never match). Runs no Python
    // code, so the list cannot change under it; long lists are indexed by
    // content.
    void append_once(PyObject* list, PyObject* doc) {
        const Py_ssize_t n = PyList_GET_SIZE(list);
        PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
        if (n < kIndexFrom || n >= kMaxIndexed) return scan_and_append(list, doc, 0);
        ListEntry& e = entry(id_lists_, list);
        if (!indexed(e, 1)) return scan_and_append(list, doc, 0);
        const uint64_t h = str_content_hash(doc);
        auto holds = [&](uint32_t p) { return str_content_equals(items[p], doc); };
        if (index_.find(e.owner, h, holds) != PositionIndex::kNone) return;
        for (Py_ssize_t i = e.covered; i < n; ++i) {
            PyObject* item = items[i];
            if (PyUnicode_Check(item)) {
                const uint64_t hi = str_content_hash(item);
                auto same = [&](uint32_t p) { return str_content_equals(items[p], item); };
                if (index_.find(e.owner, hi, same) == PositionIndex::kNone)
                    index_.insert(e.owner, hi, static_cast<uint32_t>(i));
                if (hi == h && str_content_equals(item, doc)) {
                    e.covered = i + 1;
                    return;
                }
            }
            e.covered = i + 1;
        }
        list_append(list, doc);
        index_.insert(e.owner, h, static_cast<uint32_t>(n));
        e.covered = n + 1;
    }

  private:
    using Lists = std::unordered_map<PyObject*, ListEntry>;

    static ListEntry& entry(Lists& lists, PyObject* list) {
        auto [it, added] = lists.try_emplace(list);
        if (added) it->second.list = Ref::borrow(list);
        return it->second;
    }

    void scan_and_append(PyObject* list, PyObject* doc, Py_ssize_t from) {
        const Py_ssize_t n = PyList_GET_SIZE(list);
        PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
        // Long lists of ids are mostly cold: fetch the objects ahead.
        constexpr Py_ssize_t kAhead = 8;
        for (Py_ssize_t i = from; i < n && i < from + kAhead; ++i) __builtin_prefetch(items[i]);
        for (Py_ssize_t i = from; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(items[i + kAhead]);
            if (str_content_equals(items[i], doc)) {
                note_unindexed(static_cast<std::size_t>(i - from + 1));
                return;
            }
        }
        note_unindexed(static_cast<std::size_t>(n - from));
        list_append(list, doc);
    }

    uint64_t epoch_ = 0;
    bool graph_exact_ = false;
    std::size_t unindexed_ = 0;
    std::size_t backoff_ = 1;
    uint32_t owners_ = 0;
    PositionIndex index_;
    Lists edge_lists_;
    Lists id_lists_;
};

inline void Held::reset() noexcept {
    if (p_) state_->release(std::exchange(p_, nullptr));
}

// Fields of one dict, read together by one walk while the dict's keys are all
// exact str and no Python code has run since; otherwise each field is looked
// up on its own (which may run Python code, and is reported so).
template <std::size_t N>
class DictFields {
  public:
    DictFields(MergeState& state, PyObject* dict, PyObject* const (&names)[N])
        : state_(state), dict_(dict), names_(names) {}

    // The field's value (null when absent or when its lookup raised).
    Held get(std::size_t i) {
        if (exact()) return Held::borrow(state_, values_[i]);
        Held v(state_, lookup_quietly(dict_, names_[i]).release());
        state_.python_may_have_run();
        return v;
    }

    // Whether storing an exact str key into the dict runs no Python code
    // (beyond freeing the value it replaces, which the caller holds).
    bool exact() {
        if (epoch_ != state_.epoch() || !read_) {
            read_ = true;
            exact_ = read_exact_fields(dict_, names_, values_);
            epoch_ = state_.epoch();
        }
        return exact_;
    }

    // Stores field i (a new value for names[i]); reports Python code when
    // the store may have run some.
    void store(std::size_t i, PyObject* value) {
        const bool quiet = exact();
        set_item(dict_, names_[i], value);
        if (quiet)
            values_[i] = value;  // the dict owns it now; nothing else changed
        else
            state_.python_may_have_run();
    }

  private:
    MergeState& state_;
    PyObject* dict_;
    PyObject* const (&names_)[N];
    PyObject* values_[N] = {};
    uint64_t epoch_ = 0;
    bool read_ = false;
    bool exact_ = false;
};

}  // namespace kv::graph
