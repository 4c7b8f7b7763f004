// Reading a Python str as UTF-8 without leaving anything on it.
//
// PyUnicode_AsUTF8AndSize caches a UTF-8 copy inside the str object, which
// then stays attached to the caller's string for as long as it lives. These
// readers never do: an ASCII str is viewed in place (its bytes are its
// UTF-8), any other str is encoded into storage the reader's caller owns.
#pragma once

#include "module/ref.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Storage for the UTF-8 copies of non-ASCII strings read during one call of
// an exported function. Blocks never move, so views into them stay valid
// until the arena is destroyed; the call frame destroys it when the call
// returns, so nothing outlives the call.
class Utf8Arena {
  public:
    // Room for n bytes, valid for the arena's life.
    char* allocate(std::size_t n);
    // Gives back the tail of the latest allocation, from `end` on.
    void shrink_last(char* end) noexcept {
        left_ += static_cast<std::size_t>(next_ - end);
        next_ = end;
    }

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t block_size_ = 4096;
};

// The arena of the innermost exported-function call running on this thread.
Utf8Arena& call_arena();

// Makes a fresh arena the current one for its lifetime (the call frame puts
// one around every call; a nested call, from Python code run by a callback,
// gets its own and restores the outer one).
class Utf8ArenaScope {
  public:
    Utf8ArenaScope() noexcept;
    ~Utf8ArenaScope();
    Utf8ArenaScope(const Utf8ArenaScope&) = delete;
    Utf8ArenaScope& operator=(const Utf8ArenaScope&) = delete;

  private:
    Utf8ArenaScope* previous_;
    std::unique_ptr<Utf8Arena> own_;
    friend Utf8Arena& call_arena();
};

// The UTF-8 form of the str `s`, valid until the current call returns: a
// view of the str's own bytes when it is ASCII (valid while `s` lives),
// otherwise a copy in the call's arena. False, with no Python error set, for
// a str holding a lone surrogate.
bool str_utf8_in_call(PyObject* s, std::string_view& out);

// The UTF-8 form of the str `s` (a str or subclass). ASCII: a view of the
// str's own bytes, valid while `s` lives. Otherwise the text is encoded into
// `buf` (replacing its content) and the view is valid until `buf` changes.
// False, with no Python error set, when `s` holds a lone surrogate.
bool str_utf8(PyObject* s, std::string& buf, std::string_view& out);

// As str_utf8, with the storage in `holder`: `s` itself for an ASCII str,
// otherwise a new bytes object holding the encoded text. The view is valid
// while `holder` lives. False, with no error set, for a lone surrogate.
bool str_utf8_held(PyObject* s, Ref& holder, std::string_view& out);

// Byte length of the UTF-8 form of `s`, or text::kNoUtf8 for a lone surrogate.
std::size_t str_utf8_size(PyObject* s) noexcept;
// Writes the UTF-8 form of `s` (whose size str_utf8_size gave) at dst; returns
// the end of what was written.
char* str_utf8_write(PyObject* s, char* dst) noexcept;

// Raises the UnicodeEncodeError that strict UTF-8 encoding of `s` raises.
void raise_utf8_encode_error(PyObject* s);

}  // namespace kv
