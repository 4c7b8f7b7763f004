#include "text/unicode.h"

namespace kv::text {

static_assert(ucd::kWhiteSpaceCount == 25,
              "the White_Space set changed: update white_space_len in unicode.h");

char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t n = utf8_len(c);
    if (i + n > s.size()) {  // truncated input: consume the rest as U+FFFD
        i = s.size();
        return 0xFFFD;
    }
    char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    i += n;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

// The code point that ends just before p (p > begin), and its start.
char32_t previous_code_point(const char* begin, const char*& p) {
    const char* q = p - 1;
    while (q > begin && (static_cast<unsigned char>(*q) & 0xC0) == 0x80 && p - q < 4) --q;
    std::string_view tail(q, static_cast<std::size_t>(p - q));
    std::size_t i = 0;
    char32_t c = next_code_point(tail, i);
    p = q;
    return c;
}

// Whether the capital sigma at [at, at + 2) of s takes the final form: a cased
// letter comes before it and none after it, looking through case-ignorable
// characters on both sides.
bool final_sigma(std::string_view s, std::size_t at) {
    const char* begin = s.data();
    const char* p = begin + at;
    bool cased_before = false;
    while (p > begin) {
        const uint16_t props = char_props(previous_code_point(begin, p));
        if (props & ucd::kCaseIgnorable) continue;
        cased_before = props & ucd::kCased;
        break;
    }
    if (!cased_before) return false;
    std::size_t i = at + 2;
    while (i < s.size()) {
        const uint16_t props = char_props(next_code_point(s, i));
        if (props & ucd::kCaseIgnorable) continue;
        return !(props & ucd::kCased);
    }
    return true;
}

}  // namespace

void to_lower(std::string_view s, std::string& out) {
    out.clear();
    const std::size_t n = s.size();
    if (is_ascii(s)) {
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[i];
            out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        return;
    }
    out.reserve(n + n / 8 + 4);
    // Bytes from `copied` on that lower-case to themselves are appended in one
    // piece when something changes or the text ends.
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b >= 'A' && b <= 'Z') {
                out.append(s.data() + copied, i - copied);
                out.push_back(static_cast<char>(b + 32));
                copied = i + 1;
            }
            ++i;
            continue;
        }
        const std::size_t at = i;
        const char32_t c = next_code_point(s, i);
        if (c > 0x10FFFF) continue;
        const ucd::Record& r = ucd::record(c);
        if (r.delta == 0 && !(r.props & ucd::kLowerSpecial)) continue;
        out.append(s.data() + copied, at - copied);
        copied = i;
        if (r.props & ucd::kLowerSpecial) {
            out.append(ucd::kSpecialLower[r.delta]);
        } else if (c == 0x03A3 && final_sigma(s, at)) {
            out.append("\xCF\x82");  // U+03C2 GREEK SMALL LETTER FINAL SIGMA
        } else {
            append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(c) + r.delta));
        }
    }
    out.append(s.data() + copied, n - copied);
}

std::string_view trim_white_space(std::string_view s) {
    const char* begin = s.data();
    const char* end = begin + s.size();
    while (begin < end) {
        std::size_t n = white_space_len(begin, end);
        if (!n) break;
        begin += n;
    }
    // Walk back to the start of the last character and test it.
    while (end > begin) {
        const char* q = end - 1;
        while (q > begin && (static_cast<unsigned char>(*q) & 0xC0) == 0x80) --q;
        if (white_space_len(q, end) != static_cast<std::size_t>(end - q)) break;
        end = q;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace kv::text
