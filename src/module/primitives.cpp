#include "module/primitives.h"

// MD5 and SHA-256 go through libcrypto's one-algorithm interface
// (MD5_Init/Update/Final, SHA256_Init/Update/Final). Linked statically, it
// brings in only the two digest cores (with their CPU-dispatched assembly);
// the EVP interface would pull in the whole provider machinery. OpenSSL 3
// marks these functions deprecated: the warning is silenced here, and only
// here, on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cmath>

namespace kv::primitives {

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n == 0) return 0.0;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double denom = std::sqrt(na) * std::sqrt(nb);
    if (denom < 1e-12) return 0.0;
    return dot / denom;
}

void to_hex(const unsigned char* bytes, std::size_t n, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

// Both Update calls return at once for a length of 0, before reading `data`.
void md5(std::string_view data, unsigned char* out) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data.data(), data.size());
    MD5_Final(out, &ctx);
}

void sha256(std::string_view data, unsigned char* out) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(out, &ctx);
}

}  // namespace kv::primitives
