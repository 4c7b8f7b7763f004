// Reads of a dict's key table that need no call into the interpreter, for
// the walks that look chunks up ahead. They follow the table layout of
// CPython 3.13 (64-bit, with the GIL); elsewhere they answer "unknown" and
// callers use the C API instead.
#pragma once

#include "module/dict_keys.h"
#include "module/frame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && \
    SIZEOF_VOID_P == 8
#define KV_DICT_TABLE_READS 1
#else
#define KV_DICT_TABLE_READS 0
#endif

namespace kv::code {

#if KV_DICT_TABLE_READS
namespace dict_table {
// The key table header: reference count, log2 of the slot count, log2 of
// the index bytes, kind, version, usable and used entry counts, then the
// slot indices and after them the entries.
constexpr std::size_t kLog2Size = 8, kLog2IndexBytes = 9, kKind = 10, kUsedEntries = 24,
                      kIndices = 32;
constexpr unsigned char kStrKeys = 1;  // table kinds: 0 any keys, 1 str keys, 2 shared keys
constexpr std::size_t kStrEntry = 16;  // an entry of a str-keyed table: key, value
constexpr int kPerturbShift = 5;
constexpr Py_ssize_t kEmpty = -1;

inline const char* keys_of(PyObject* dict) {
    return reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

template <class T>
T read_at(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The entry index in slot i of a table of 2^log2 slots (negative: empty or
// deleted); slot indices are 1, 2, 4 or 8 bytes wide by table size.
inline Py_ssize_t slot_index(const char* indices, unsigned log2, std::size_t i) {
    if (log2 < 8) return read_at<int8_t>(indices + i);
    if (log2 < 16) return read_at<int16_t>(indices + 2 * i);
    if (log2 < 32) return read_at<int32_t>(indices + 4 * i);
    return static_cast<Py_ssize_t>(read_at<int64_t>(indices + 8 * i));
}
}  // namespace dict_table
#endif

// Whether looking up an exact str key in `dict` can run no Python code: its
// key table holds str keys only, which a lookup compares by identity or as
// strs, never through __eq__. False where the table kind cannot be read.
inline bool str_keyed(PyObject* dict) {
    return str_keys_known(dict);
}

enum class Probe { Found, Absent, Unknown };

// dict[key] for an exact str key with hash `hash`, sought in the dict's own
// table by identity. Found (value set, borrowed) when the key object itself
// is there; Absent when the interpreter's probe sequence ends at an empty
// slot first; Unknown when it cannot tell: another table kind, or a slot
// whose str key has the same hash (perhaps an equal str that is another
// object).
//
// `guess` is the entry where the key was found last, or -1. Dicts built the
// same way hold their keys in the same entries, so the entry is tried before
// the probe: a used entry holding the key object is that key's only entry
// (deleted entries hold no key; entries past the used ones are zeroed).
inline Probe probe_str_key(PyObject* dict, PyObject* key, Py_hash_t hash, PyObject*& value,
                           Py_ssize_t& guess) {
#if KV_DICT_TABLE_READS
    using namespace dict_table;
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values) return Probe::Unknown;
    const char* keys = keys_of(dict);
    if (static_cast<unsigned char>(keys[kKind]) != kStrKeys) return Probe::Unknown;
    const char* indices = keys + kIndices;
    const char* entries =
        indices + (std::size_t{1} << static_cast<unsigned char>(keys[kLog2IndexBytes]));
    if (guess >= 0 && guess < read_at<Py_ssize_t>(keys + kUsedEntries)) {
        const char* entry = entries + static_cast<std::size_t>(guess) * kStrEntry;
        if (read_at<PyObject*>(entry) == key) {
            value = read_at<PyObject*>(entry + sizeof(PyObject*));
            return Probe::Found;
        }
    }
    const unsigned log2 = static_cast<unsigned char>(keys[kLog2Size]);
    const std::size_t mask = (std::size_t{1} << log2) - 1;
    std::size_t perturb = static_cast<std::size_t>(hash);
    std::size_t i = perturb & mask;
    for (std::size_t probes = 0; probes <= mask; ++probes) {
        const Py_ssize_t ix = slot_index(indices, log2, i);
        if (ix >= 0) {
            const char* entry = entries + static_cast<std::size_t>(ix) * kStrEntry;
            PyObject* k = read_at<PyObject*>(entry);
            if (k == key) {
                value = read_at<PyObject*>(entry + sizeof(PyObject*));
                guess = ix;
                return Probe::Found;
            }
            if (!k || reinterpret_cast<PyASCIIObject*>(k)->hash == hash) return Probe::Unknown;
        } else if (ix == kEmpty) {
            return Probe::Absent;
        }
        perturb >>= kPerturbShift;
        i = mask & (i * 5 + perturb + 1);
    }
#else
    (void)dict, (void)key, (void)hash, (void)value, (void)guess;
#endif
    return Probe::Unknown;
}

}  // namespace kv::code
