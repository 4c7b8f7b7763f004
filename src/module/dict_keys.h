// Whether a dict holds exact str keys only. Looking up or storing an exact str
// key in such a dict compares characters (or identities) only: no __eq__ or
// __hash__ of the caller's runs, so a walk that holds borrowed pointers or
// per-call indexes may go on trusting them.
#pragma once

#include "module/frame.h"

#include <cstddef>

namespace kv {

// Whether every key of `dict` is an exact str, by walking its keys.
inline bool exact_str_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

namespace detail {

// Where the key table of a dict (PyDictObject::ma_keys) records the kind of
// its keys: one byte after its reference count and two size bytes. The kind
// is 0 for a table that may hold keys of any type, and another value for the
// tables that hold exact str keys only. The layout is the interpreter's own,
// so it is checked once against dicts of both kinds before it is relied on.
constexpr std::size_t kKeyKindOffset = sizeof(Py_ssize_t) + 2;

inline unsigned char key_kind(PyObject* dict) noexcept {
    const auto* table =
        reinterpret_cast<const unsigned char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return table[kKeyKindOffset];
}

inline bool key_kind_readable() noexcept {
    PyObject* one = PyLong_FromLong(1);
    PyObject* str_keys = PyDict_New();
    PyObject* any_keys = PyDict_New();
    bool ok = one && str_keys && any_keys && PyDict_SetItemString(str_keys, "kind", Py_None) == 0 &&
              PyDict_SetItem(any_keys, one, Py_None) == 0;
    ok = ok && key_kind(str_keys) != 0 && key_kind(any_keys) == 0;
    // A str key table that takes an int key changes kind.
    ok = ok && PyDict_SetItem(str_keys, one, Py_None) == 0 && key_kind(str_keys) == 0;
    if (!ok) PyErr_Clear();
    Py_XDECREF(any_keys);
    Py_XDECREF(str_keys);
    Py_XDECREF(one);
    return ok;
}

}  // namespace detail

// Cache hints for the first `lines` 64-byte lines of a dict's key table: its
// header, slot indices and first entries. Only the table's address is read.
inline void prefetch_key_table(PyObject* dict, int lines = 3) noexcept {
    const char* keys =
        reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    for (int i = 0; i < lines; ++i) __builtin_prefetch(keys + 64 * i);
}

// Whether the kind of a dict's key table can be read (checked on first use).
inline bool str_keys_only_is_cheap() noexcept {
    static const bool readable = detail::key_kind_readable();
    return readable;
}

// Whether every key of `dict` is certainly an exact str. Reads the kind of
// the dict's key table when its layout is the one expected, else walks the
// keys. False may also mean a table of any-type keys that happens to hold
// only exact str keys.
inline bool str_keys_only(PyObject* dict) noexcept {
    if (!str_keys_only_is_cheap()) return exact_str_keys(dict);
    return detail::key_kind(dict) != 0;
}

// The same answer where it costs one byte read, and false where it would
// take a walk of the keys.
inline bool str_keys_known(PyObject* dict) noexcept {
    return str_keys_only_is_cheap() && detail::key_kind(dict) != 0;
}

}  // namespace kv
