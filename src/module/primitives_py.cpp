// cosine_similarity, compute_doc_hash, compute_sha256.
#include "module/frame.h"
#include "module/primitives.h"
#include "text/unicode.h"

namespace {

using namespace kv;

PyObject* cosine_similarity(const FloatList& a, const FloatList& b) {
    return PyFloat_FromDouble(primitives::cosine_similarity(a, b));
}

// The hex digits are written straight into a new ASCII str.
PyObject* hex_str(const unsigned char* digest, std::size_t n) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(2 * n), 127);
    if (!str) throw PyErrorSet{};
    primitives::to_hex(digest, n, static_cast<char*>(PyUnicode_DATA(str)));
    return str;
}

PyObject* compute_doc_hash(Text text) {
    unsigned char digest[primitives::kMd5Size];
    primitives::md5(text.view, digest);
    return hex_str(digest, sizeof digest);
}

PyObject* compute_sha256(Text text) {
    unsigned char digest[primitives::kSha256Size];
    primitives::sha256(kv::text::trim_white_space(text.view), digest);
    return hex_str(digest, sizeof digest);
}

}  // namespace

KV_FUNCTION(cosine_similarity, "cosine_similarity(a, b)",
            "Compute cosine similarity between two float vectors.\n"
            "Returns 0.0 for zero-norm vectors (avoids div-by-zero).");

KV_FUNCTION(compute_doc_hash, "compute_doc_hash(text)",
            "Return the MD5 hex digest of `text` \u2014 matches Python "
            "`hashlib.md5(text.encode()).hexdigest()`.");

KV_FUNCTION(compute_sha256, "compute_sha256(text)",
            "Return the SHA-256 hex digest of `text` (UTF-8 encoded, leading/trailing\n"
            "whitespace stripped).\n"
            "\n"
            "Mirrors: `hashlib.sha256(text.strip().encode(\"utf-8\")).hexdigest()`");
