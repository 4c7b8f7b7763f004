// UTF-8 encoding of fixed-width code-unit arrays (the three storage widths of
// a Python str), without any Python dependency.
//
// Callers measure first (which also finds lone surrogates, which have no
// UTF-8 form) and then write into a buffer of exactly that size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::text {

// Returned by utf8_size when the units hold a surrogate code point.
inline constexpr std::size_t kNoUtf8 = static_cast<std::size_t>(-1);

// Bytes of the UTF-8 form of n units, or kNoUtf8 for a lone surrogate.
template <class Unit>
std::size_t utf8_size(const Unit* p, std::size_t n) noexcept {
    std::size_t extra = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t c = p[i];
        if (c < 0x80) continue;
        if (c < 0x800) {
            extra += 1;
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return kNoUtf8;
            extra += 2;
        } else {
            extra += 3;
        }
    }
    return n + extra;
}

// Writes the UTF-8 form of n units (known to hold no surrogate) at dst and
// returns the end of what was written.
template <class Unit>
char* utf8_write(const Unit* p, std::size_t n, char* dst) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t c = p[i];
        if (c < 0x80) {
            *dst++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *dst++ = static_cast<char>(0xC0 | (c >> 6));
            *dst++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *dst++ = static_cast<char>(0xE0 | (c >> 12));
            *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *dst++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *dst++ = static_cast<char>(0xF0 | (c >> 18));
            *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *dst++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return dst;
}

}  // namespace kv::text
