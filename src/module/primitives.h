// Stateless primitives: cosine similarity and digests.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kv::primitives {

// Cosine of the first min(len a, len b) elements; 0.0 for empty or near-zero norms.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

inline constexpr std::size_t kMd5Size = 16;
inline constexpr std::size_t kSha256Size = 32;

// Raw digests of the bytes of `data` into out[0 .. kMd5Size) / out[0 .. kSha256Size).
void md5(std::string_view data, unsigned char* out);
void sha256(std::string_view data, unsigned char* out);

// Lower-case hex of bytes[0 .. n) into out[0 .. 2n), most significant nibble first.
void to_hex(const unsigned char* bytes, std::size_t n, char* out);

}  // namespace kv::primitives
