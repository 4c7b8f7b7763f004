// UTF-8 encoding of fixed-width code-unit arrays (the three storage widths of
// a Python str), without any Python dependency.
//
// Callers measure first (which also finds lone surrogates, which have no
// UTF-8 form) and then write into a buffer of exactly that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv::text {

// Returned by utf8_size when the units hold a surrogate code point.
inline constexpr std::size_t kNoUtf8 = static_cast<std::size_t>(-1);

namespace detail {

// Units per 64-bit word, and the mask of the bits that are clear in ASCII units.
template <class Unit>
inline constexpr uint64_t kNonAsciiMask =
    sizeof(Unit) == 1 ? 0x8080808080808080ull : 0xFF80FF80FF80FF80ull;

// True when the 8 bytes at p (one word of 1- or 2-byte units) are all ASCII.
template <class Unit>
inline bool ascii_word(const Unit* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return (w & kNonAsciiMask<Unit>) == 0;
}

}  // namespace detail

// Bytes of the UTF-8 form of n units, or kNoUtf8 for a lone surrogate.
template <class Unit>
std::size_t utf8_size(const Unit* p, std::size_t n) noexcept {
    std::size_t extra = 0;
    std::size_t i = 0;
    if constexpr (sizeof(Unit) == 1) {
        // Latin-1: one extra byte per unit at or above 0x80, counted a word at a time.
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            extra += static_cast<std::size_t>(__builtin_popcountll(w & 0x8080808080808080ull));
        }
    } else if constexpr (sizeof(Unit) == 2) {
        // Words of four ASCII units add nothing.
        while (i + 4 <= n && detail::ascii_word(p + i)) i += 4;
    }
    for (; i < n; ++i) {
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
namespace detail {

// Writes one unit (not a surrogate) as UTF-8.
inline char* put_utf8(uint32_t c, char* dst) noexcept {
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
    return dst;
}

}  // namespace detail

template <class Unit>
char* utf8_write(const Unit* p, std::size_t n, char* dst) noexcept {
    std::size_t i = 0;
    if constexpr (sizeof(Unit) <= 2) {
        // A word of units at a time: copied when all ASCII, else unit by unit.
        constexpr std::size_t kPerWord = 8 / sizeof(Unit);
        for (; i + kPerWord <= n; i += kPerWord) {
            if (detail::ascii_word(p + i)) {
                for (std::size_t k = 0; k < kPerWord; ++k) dst[k] = static_cast<char>(p[i + k]);
                dst += kPerWord;
            } else {
                for (std::size_t k = 0; k < kPerWord; ++k) dst = detail::put_utf8(p[i + k], dst);
            }
        }
    }
    for (; i < n; ++i) dst = detail::put_utf8(p[i], dst);
    return dst;
}

// Writes the UTF-8 form of n units at dst in one pass; dst has room for the
// largest form (2 bytes a unit for 1-byte units, 3 for 2-byte, 4 for 4-byte).
// Returns the end of what was written, or null when a unit is a surrogate.
template <class Unit>
char* utf8_write_checked(const Unit* p, std::size_t n, char* dst) noexcept {
    std::size_t i = 0;
    if constexpr (sizeof(Unit) <= 2) {
        constexpr std::size_t kPerWord = 8 / sizeof(Unit);
        for (; i + kPerWord <= n; i += kPerWord) {
            if (detail::ascii_word(p + i)) {
                for (std::size_t k = 0; k < kPerWord; ++k) dst[k] = static_cast<char>(p[i + k]);
                dst += kPerWord;
                continue;
            }
            for (std::size_t k = 0; k < kPerWord; ++k) {
                const uint32_t c = p[i + k];
                if (sizeof(Unit) > 1 && c >= 0xD800 && c <= 0xDFFF) return nullptr;
                dst = detail::put_utf8(c, dst);
            }
        }
    }
    for (; i < n; ++i) {
        const uint32_t c = p[i];
        if (sizeof(Unit) > 1 && c >= 0xD800 && c <= 0xDFFF) return nullptr;
        dst = detail::put_utf8(c, dst);
    }
    return dst;
}

// The room utf8_write_checked needs for n units of this width.
inline constexpr std::size_t utf8_max_per_unit(std::size_t unit_size) {
    return unit_size == 1 ? 2 : unit_size == 2 ? 3 : 4;
}

}  // namespace kv::text
