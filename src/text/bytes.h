// Byte-range primitives that are defined for empty ranges.
//
// An empty std::string_view may carry a null data() pointer, and the C
// library's memcmp/memcpy/memmove are undefined for a null pointer even when
// the length is 0. Every comparison or copy of a view's bytes goes through
// these helpers instead of calling the C library directly.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kv::text {

// memcmp over n bytes; 0 when n is 0, whatever the pointers.
inline int bytes_compare(const void* a, const void* b, std::size_t n) noexcept {
    return n == 0 ? 0 : std::memcmp(a, b, n);
}

// True when the n bytes at a and b are equal (n may be 0 with null pointers).
inline bool bytes_equal(const void* a, const void* b, std::size_t n) noexcept {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

// True when both views hold the same bytes.
inline bool bytes_equal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && bytes_equal(a.data(), b.data(), a.size());
}

// memcpy of n bytes; does nothing when n is 0.
inline void bytes_copy(void* dst, const void* src, std::size_t n) noexcept {
    if (n != 0) std::memcpy(dst, src, n);
}

// memmove of n bytes; does nothing when n is 0.
inline void bytes_move(void* dst, const void* src, std::size_t n) noexcept {
    if (n != 0) std::memmove(dst, src, n);
}

}  // namespace kv::text
