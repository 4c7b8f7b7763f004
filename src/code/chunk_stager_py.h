// Lookups of the chunks ahead of a corpus walk, made early so that the
// memory they touch arrives while earlier chunks are scored, and kept for
// the walk to use while no Python code can have changed their answers.
#pragma once

#include "code/dict_table_py.h"
#include "module/frame.h"

#include <array>
#include <cstdint>

namespace kv::code {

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
        PyObject* chunk = nullptr;       // the list's item when staged (identity only)
        PyObject* meta = nullptr;        // chunk["metadata"], null when absent
        PyObject* values[kValues] = {};  // meta[value_keys[i]], null when absent
        uint64_t epoch = 0;
        bool meta_known = false;
        bool values_known = false;
    };

    // metadata_key: an interned str. value_keys: up to kValues keys, null for
    // one not to look up ahead; only exact str keys are. The caller keeps
    // every key alive for the stager's life.
    ChunkStager(PyObject* metadata_key, const std::array<PyObject*, kValues>& value_keys)
        : metadata_key_{metadata_key, PyObject_Hash(metadata_key), -1} {
        for (int i = 0; i < kValues; ++i) {
            PyObject* k = value_keys[static_cast<std::size_t>(i)];
            if (!k || !PyUnicode_CheckExact(k)) continue;
            const Py_hash_t h = PyObject_Hash(k);  // a str's own hash: runs no code
            if (h == -1) throw PyErrorSet{};
            keys_[static_cast<std::size_t>(n_keys_++)] = {k, h, i};
        }
        if (metadata_key_.hash == -1) throw PyErrorSet{};
    }

    // The value of `slot` is no longer looked up ahead: it is null in the
    // slots staged from now on.
    void drop_value(int slot) {
        int kept = 0;
        for (int i = 0; i < n_keys_; ++i)
            if (keys_[static_cast<std::size_t>(i)].slot != slot)
                keys_[static_cast<std::size_t>(kept++)] = keys_[static_cast<std::size_t>(i)];
        n_keys_ = kept;
    }

    // A new list: nothing staged so far applies.
    void start() { ++epoch_; }

    // Python code may run from here on: answers staged so far are dropped.
    void code_may_run() {
        ++epoch_;
        code_ran_ = true;
    }

    // Whether code_may_run() was called at all.
    bool code_ran() const { return code_ran_; }

    // Whether no Python code can have run since `slot` was staged.
    bool fresh(const Slot& slot) const { return slot.epoch == epoch_; }

    // The stages for the chunks ahead of position j of `list`. Reads only
    // pointers the list holds now and objects reachable from them, before
    // anything can run Python code, so every object touched is alive.
    void ahead(PyObject* list, Py_ssize_t j) {
        const Py_ssize_t n = PyList_GET_SIZE(list);
        if (j + kChunk < n) __builtin_prefetch(PyList_GET_ITEM(list, j + kChunk));
        if (j + kChunkKeys < n) prefetch_keys(PyList_GET_ITEM(list, j + kChunkKeys), 3);
        if (j + kMeta < n) stage_meta(PyList_GET_ITEM(list, j + kMeta), slot(j + kMeta));
        if (j + kMetaKeys < n) {
            const Slot& s = slot(j + kMetaKeys);
            if (s.meta_known && fresh(s) && s.meta) prefetch_keys(s.meta, 4);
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
    struct Key {
        PyObject* key;
        Py_hash_t hash;
        int slot;               // index into Slot::values
        Py_ssize_t guess = -1;  // the table entry where it was found last
    };

    // Steps ahead of each stage: about a memory latency apart at the pace
    // of a walk over cold chunks (measured over 200,000 chunks).
    static constexpr Py_ssize_t kChunk = 48, kChunkKeys = 40, kMeta = 30, kMetaKeys = 20,
                                kValuesAt = 10;
    static constexpr Py_ssize_t kRing = 32;  // > kMeta: slots from kMeta ahead back to 0

    Slot& slot(Py_ssize_t j) { return ring_[static_cast<std::size_t>(j & (kRing - 1))]; }
    const Slot& slot(Py_ssize_t j) const {
        return ring_[static_cast<std::size_t>(j & (kRing - 1))];
    }

    // The first lines of a dict's key table: its header, slot indices and
    // first entries (a chunk's few keys fit in three lines wherever the
    // table starts, the usual metadata keys in four).
    static void prefetch_keys(PyObject* dict, int lines) {
        if (PyDict_Check(dict)) prefetch_key_table(dict, lines);
    }

    // dict[key] when it can be had without running Python code: through the
    // table itself, else through the C API for a dict of str keys. False
    // when neither way is safe.
    static bool find(PyObject* dict, Key& key, PyObject*& value) {
        switch (probe_str_key(dict, key.key, key.hash, value, key.guess)) {
            case Probe::Found:
                return true;
            case Probe::Absent:
                value = nullptr;
                return true;
            case Probe::Unknown:
                break;
        }
        if (!str_keyed(dict)) return false;
        value = PyDict_GetItemWithError(dict, key.key);
        if (!value && PyErr_Occurred()) {  // not expected of a str-keyed dict
            PyErr_Clear();
            return false;
        }
        return true;
    }

    void stage_meta(PyObject* chunk, Slot& s) {
        s.meta_known = s.values_known = false;
        if (!PyDict_Check(chunk)) return;
        PyObject* meta = nullptr;
        if (!find(chunk, metadata_key_, meta)) return;
        // Not read here (its type is not known yet): it is what comes in.
        if (meta) __builtin_prefetch(meta);
        s.chunk = chunk;
        s.meta = meta;
        s.epoch = epoch_;
        s.meta_known = true;
    }

    void stage_values(Slot& s) {
        // Known values mean lookups there run no code, even with no keys left.
        if (!s.meta_known || !fresh(s) || !s.meta || !PyDict_Check(s.meta) || !str_keyed(s.meta))
            return;
        for (PyObject*& v : s.values) v = nullptr;
        for (int i = 0; i < n_keys_; ++i) {
            Key& key = keys_[static_cast<std::size_t>(i)];
            PyObject* v = nullptr;
            if (!find(s.meta, key, v)) return;
            // A name's text follows its header and often reaches the next line.
            if (v) {
                __builtin_prefetch(v);
                __builtin_prefetch(reinterpret_cast<const char*>(v) + 64);
            }
            s.values[key.slot] = v;
        }
        s.values_known = true;
    }

    Key metadata_key_;
    std::array<Key, kValues> keys_{};
    int n_keys_ = 0;
    std::array<Slot, kRing> ring_{};
    uint64_t epoch_ = 0;
    bool code_ran_ = false;
};

}  // namespace kv::code
