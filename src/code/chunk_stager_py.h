// Lookups of the chunks ahead of a corpus walk, made early so that the
// memory they touch arrives while earlier chunks are scored, and kept for
// the walk to use while no Python code can have changed their answers.
#pragma once

#include "module/frame.h"

#include <array>
#include <cstdint>

namespace kv::code {

// Whether looking up an exact str key in `dict` can run no Python code: its
// key table holds str keys only, which the lookup compares by identity or as
// strs, never through __eq__. It reads the kind byte of CPython 3.13's dict
// key table (after the reference count and the two size bytes; 0 is the
// table of any keys); other versions answer false, and nothing is looked up
// ahead there.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
inline bool str_keyed(PyObject* dict) {
    const unsigned char* keys =
        reinterpret_cast<const unsigned char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys[sizeof(Py_ssize_t) + 2] != 0;
}
#else
inline bool str_keyed(PyObject*) {
    return false;
}
#endif

// Staged lookups for the chunks ahead of the one being processed, in a ring
// indexed by list position. Each step works on several chunks ahead, one
// stage each, nearer stages using what farther ones brought into cache:
//   the chunk dict; its key table; its "metadata" value (a real lookup);
//   that dict's key table; the values under `value_keys` in it.
// A lookup is made ahead only when it can run no Python code (a dict of str
// keys, an exact str key), so looking ahead changes nothing the caller can
// observe. Its answer is borrowed: it stays right only while no Python code
// runs, so the walk calls code_may_run() before anything that may run some,
// and staged() then refuses what was looked up before.
class ChunkStager {
  public:
    static constexpr int kValues = 6;

    struct Slot {
        PyObject* chunk = nullptr;  // the list's item when staged (identity only)
        PyObject* meta = nullptr;   // chunk["metadata"], null when absent
        PyObject* values[kValues] = {};  // meta[value_keys[i]], null when absent
        uint64_t epoch = 0;
        bool meta_known = false;
        bool values_known = false;
    };

    // value_keys: up to kValues keys, null for one not to look up ahead;
    // exact str keys only are looked up.
    ChunkStager(PyObject* metadata_key, const std::array<PyObject*, kValues>& value_keys)
        : metadata_key_(metadata_key), value_keys_(value_keys) {
        for (PyObject*& k : value_keys_)
            if (k && !PyUnicode_CheckExact(k)) k = nullptr;
    }

    // A new list: nothing staged so far applies.
    void start() { ++epoch_; }

    // Python code may run from here on: answers staged so far are dropped.
    void code_may_run() { ++epoch_; }

    // Whether nothing has run since `slot` was staged.
    bool fresh(const Slot& slot) const { return slot.epoch == epoch_; }

    // The stages for the chunks ahead of position j of `list`. Reads only
    // pointers the list holds now and objects reachable from them, before
    // anything can run Python code, so every object touched is alive.
    void ahead(PyObject* list, Py_ssize_t j) {
        const Py_ssize_t n = PyList_GET_SIZE(list);
        if (j + kChunk < n) __builtin_prefetch(PyList_GET_ITEM(list, j + kChunk));
        if (j + kChunkKeys < n) prefetch_keys(PyList_GET_ITEM(list, j + kChunkKeys), 2);
        if (j + kMeta < n) stage_meta(PyList_GET_ITEM(list, j + kMeta), slot(j + kMeta));
        if (j + kMetaKeys < n) {
            const Slot& s = slot(j + kMetaKeys);
            if (s.meta_known && fresh(s) && s.meta) prefetch_keys(s.meta, 3);
        }
        if (j + kValuesAt < n) stage_values(slot(j + kValuesAt));
    }

    // The staged lookups of the chunk at position j of `list` when they
    // still hold: no Python code ran since and the list holds that chunk.
    const Slot* staged(PyObject* list, Py_ssize_t j) const {
        const Slot& s = slot(j);
        if (!s.meta_known || !fresh(s) || s.chunk != PyList_GET_ITEM(list, j)) return nullptr;
        return &s;
    }

  private:
    static constexpr Py_ssize_t kRing = 16;  // > kChunk
    static constexpr Py_ssize_t kChunk = 12, kChunkKeys = 10, kMeta = 8, kMetaKeys = 6,
                                kValuesAt = 3;

    Slot& slot(Py_ssize_t j) { return ring_[static_cast<std::size_t>(j & (kRing - 1))]; }
    const Slot& slot(Py_ssize_t j) const {
        return ring_[static_cast<std::size_t>(j & (kRing - 1))];
    }

    static void prefetch_keys(PyObject* dict, int lines) {
        if (!PyDict_Check(dict)) return;
        const char* keys =
            reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
        for (int i = 0; i < lines; ++i) __builtin_prefetch(keys + 64 * i);
    }

    void stage_meta(PyObject* chunk, Slot& s) {
        s.meta_known = s.values_known = false;
        if (!PyDict_Check(chunk) || !str_keyed(chunk)) return;
        PyObject* meta = PyDict_GetItemWithError(chunk, metadata_key_);
        if (!meta && PyErr_Occurred()) {  // not expected of a str-keyed dict
            PyErr_Clear();
            return;
        }
        // Not read here (its type is not known yet): it is what comes in.
        if (meta) __builtin_prefetch(meta);
        s.chunk = chunk;
        s.meta = meta;
        s.epoch = epoch_;
        s.meta_known = true;
    }

    void stage_values(Slot& s) {
        if (!s.meta_known || !fresh(s) || !s.meta) return;
        PyObject* meta = s.meta;
        if (!PyDict_Check(meta) || !str_keyed(meta)) return;
        for (int i = 0; i < kValues; ++i) {
            s.values[i] = nullptr;
            if (!value_keys_[i]) continue;
            PyObject* v = PyDict_GetItemWithError(meta, value_keys_[i]);
            if (!v && PyErr_Occurred()) {
                PyErr_Clear();
                return;
            }
            if (v) __builtin_prefetch(v);
            s.values[i] = v;
        }
        s.values_known = true;
    }

    PyObject* metadata_key_;
    std::array<PyObject*, kValues> value_keys_;
    std::array<Slot, kRing> ring_{};
    uint64_t epoch_ = 0;
};

}  // namespace kv::code
