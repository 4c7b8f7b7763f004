// Reading a Python str as UTF-8 without caching anything on it.
#include "module/str_utf8.h"

#include "text/bytes.h"
#include "text/utf8_encode.h"

#include <new>

namespace kv {

namespace {
// The current call's arena scope; initial-exec keeps the per-call cost to a
// plain thread-pointer access (the variable is one pointer of static TLS).
__attribute__((tls_model("initial-exec"))) thread_local Utf8ArenaScope* current_scope = nullptr;
}  // namespace

char* Utf8Arena::allocate(std::size_t n) {
    if (n > left_) {
        while (block_size_ < n) block_size_ *= 2;
        blocks_.emplace_back(new char[block_size_]);  // filled by the caller
        next_ = blocks_.back().get();
        left_ = block_size_;
        if (block_size_ < (std::size_t{1} << 24)) block_size_ *= 2;
    }
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
}

// Scopes nest strictly, as calls do.
Utf8ArenaScope::Utf8ArenaScope() noexcept : previous_(current_scope) {
    current_scope = this;
}

Utf8ArenaScope::~Utf8ArenaScope() {
    current_scope = previous_;
}

Utf8Arena& call_arena() {
    Utf8ArenaScope* scope = current_scope;
    if (!scope) {
        // Outside any call (module initialisation): a thread-wide arena.
        static thread_local Utf8Arena outside;
        return outside;
    }
    if (!scope->own_) scope->own_ = std::make_unique<Utf8Arena>();
    return *scope->own_;
}

std::size_t str_utf8_size(PyObject* s) noexcept {
    const void* data = PyUnicode_DATA(s);
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            if (PyUnicode_IS_ASCII(s)) return n;
            return text::utf8_size(static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND:
            return text::utf8_size(static_cast<const Py_UCS2*>(data), n);
        default:
            return text::utf8_size(static_cast<const Py_UCS4*>(data), n);
    }
}

char* str_utf8_write(PyObject* s, char* dst) noexcept {
    const void* data = PyUnicode_DATA(s);
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            if (PyUnicode_IS_ASCII(s)) {
                text::bytes_copy(dst, data, n);
                return dst + n;
            }
            return text::utf8_write(static_cast<const Py_UCS1*>(data), n, dst);
        case PyUnicode_2BYTE_KIND:
            return text::utf8_write(static_cast<const Py_UCS2*>(data), n, dst);
        default:
            return text::utf8_write(static_cast<const Py_UCS4*>(data), n, dst);
    }
}

namespace {

// The shared shape of the readers: an ASCII str is viewed in place (after
// `ascii()` is told), anything else is measured and written into the room
// `room(size)` gives.
template <class Ascii, class Room>
bool read_utf8(PyObject* s, std::string_view& out, Ascii&& ascii, Room&& room) {
    if (PyUnicode_IS_ASCII(s)) {
        ascii();
        out = {static_cast<const char*>(PyUnicode_DATA(s)),
               static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
        return true;
    }
    const std::size_t size = str_utf8_size(s);
    if (size == text::kNoUtf8) return false;
    char* dst = room(size);
    str_utf8_write(s, dst);
    out = {dst, size};
    return true;
}

}  // namespace

bool str_utf8(PyObject* s, std::string& buf, std::string_view& out) {
    return read_utf8(
        s, out, [] {},
        [&](std::size_t size) {
            buf.resize(size);
            return buf.data();
        });
}

bool str_utf8_held(PyObject* s, Ref& holder, std::string_view& out) {
    return read_utf8(
        s, out, [&] { holder = Ref::borrow(s); },
        [&](std::size_t size) {
            holder = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
            return PyBytes_AS_STRING(holder.get());
        });
}

bool str_utf8_in_call(PyObject* s, std::string_view& out) {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    const void* data = PyUnicode_DATA(s);
    if (PyUnicode_IS_ASCII(s)) {
        out = {static_cast<const char*>(data), n};
        return true;
    }
    // One pass into room for the largest form; the unused tail goes back.
    const int kind = PyUnicode_KIND(s);
    const std::size_t per_unit = text::utf8_max_per_unit(static_cast<std::size_t>(kind));
    if (n > PY_SSIZE_T_MAX / per_unit) throw std::bad_alloc();
    Utf8Arena& arena = call_arena();
    char* dst = arena.allocate(n * per_unit);
    char* end = kind == PyUnicode_1BYTE_KIND
                    ? text::utf8_write_checked(static_cast<const Py_UCS1*>(data), n, dst)
                : kind == PyUnicode_2BYTE_KIND
                    ? text::utf8_write_checked(static_cast<const Py_UCS2*>(data), n, dst)
                    : text::utf8_write_checked(static_cast<const Py_UCS4*>(data), n, dst);
    arena.shrink_last(end ? end : dst);
    if (!end) return false;
    out = {dst, static_cast<std::size_t>(end - dst)};
    return true;
}

void raise_utf8_encode_error(PyObject* s) {
    // The strict encoder raises the same UnicodeEncodeError as str.encode();
    // it builds a bytes object and caches nothing on the str.
    Ref encoded = Ref::steal(PyUnicode_AsEncodedString(s, "utf-8", "strict"));
    if (encoded)
        PyErr_SetString(PyExc_UnicodeEncodeError, "'utf-8' codec can't encode the text");
}

}  // namespace kv
