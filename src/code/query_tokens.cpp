#include "code/query_tokens.h"

#include "text/bytes.h"
#include "text/unicode.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kv::code {

namespace {

// Adds the parts of a lower-cased identifier between underscores that are at
// least three bytes long.
void insert_underscore_parts(std::string_view lowered, QueryTokens& tokens) {
    if (lowered.find('_') == std::string_view::npos) return;
    while (true) {
        std::size_t cut = lowered.find('_');
        std::string_view part = lowered.substr(0, cut);
        if (part.size() >= 3) tokens.insert(part);
        if (cut == std::string_view::npos) break;
        lowered.remove_prefix(cut + 1);
    }
}

// ---- The scan -----------------------------------------------------------------
//
// `\w` is the word class of text::is_word_char and `\b` the boundary between
// a `\w` and a non-`\w` character (or either end). Every match of the first
// three patterns starts with `\b` and a word character, so at the start of a
// maximal run of word characters, and the patterns have a direct reading over
// those runs:
//  - re_code_ext: the whole run (`\w+` cannot stop short of the '.', which is
//    not a word character), '.', then the first extension, in the order
//    written, that is followed by a non-word character or the end;
//  - re_qualified: a run of two or more characters starting with [A-Za-z_],
//    '.', then the next run, of two or more characters starting with
//    [A-Za-z_] (its `\w+` takes the rest of that run, so `\b` holds);
//  - re_identifier: a run of four or more characters, all of them in
//    [A-Za-z0-9_] and the first in [A-Za-z_] ([A-Za-z0-9_]{3,} stops at any
//    other word character, where `\b` fails);
//  - re_camel: from each upper- or lower-case letter, the letter and the
//    lower-case letters and digits after it; digits and '_' start nothing.
// A scan resumes after the end of its previous match, as a left-to-right
// search for successive non-overlapping matches does. Since the first
// character of a qualified name or identifier is ASCII, "two or more
// characters" is "two or more bytes".

constexpr std::string_view kExtensions[] = {
    "py", "rs", "ts",    "tsx",   "js",  "jsx", "go",   "java", "cpp", "c",    "h", "cs",
    "rb", "kt", "swift", "scala", "lua", "sh",  "toml", "yaml", "yml", "json", "md"};

bool ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool ascii_head(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool ascii_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_ascii_lower(std::string& out, std::string_view s) {
    const std::size_t at = out.size();
    out.resize(at + s.size());
    char* dst = out.data() + at;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
}

// A maximal run of word characters, as byte offsets [begin, end) of the query;
// `ascii` when all its characters are in [A-Za-z0-9_].
struct Run {
    std::size_t begin, end;
    bool ascii;
};

// The runs of a query: the first few in place, more on the heap.
class Runs {
  public:
    void push_back(const Run& r) {
        if (n_ < kInline) {
            inline_[n_] = r;
        } else {
            if (n_ == kInline) heap_.assign(inline_, inline_ + kInline);
            heap_.push_back(r);
        }
        ++n_;
    }
    std::size_t size() const { return n_; }
    const Run& operator[](std::size_t i) const { return n_ <= kInline ? inline_[i] : heap_[i]; }
    const Run* begin() const { return n_ <= kInline ? inline_ : heap_.data(); }
    const Run* end() const { return begin() + n_; }

  private:
    static constexpr std::size_t kInline = 24;
    Run inline_[kInline];
    std::vector<Run> heap_;
    std::size_t n_ = 0;
};

// Whether the character at byte offset `at` of q (at < q.size()) is a word
// character.
bool word_at(std::string_view q, std::size_t at) {
    if (static_cast<unsigned char>(q[at]) < 0x80) return ascii_word(q[at]);
    return text::is_word_char(text::next_code_point(q, at));
}

// End of the extension alternation and its trailing boundary at `at`, or npos.
std::size_t match_extension(std::string_view q, std::size_t at) {
    for (std::string_view ext : kExtensions) {
        if (at >= q.size() || q[at] != ext[0] || q.compare(at, ext.size(), ext) != 0) continue;
        std::size_t end = at + ext.size();
        if (end == q.size() || !word_at(q, end)) return end;
    }
    return std::string_view::npos;
}

Runs ascii_runs(std::string_view q) {
    Runs runs;
    for (std::size_t i = 0; i < q.size();) {
        if (!ascii_word(q[i])) {
            ++i;
            continue;
        }
        std::size_t b = i;
        while (i < q.size() && ascii_word(q[i])) ++i;
        runs.push_back({b, i, true});
    }
    return runs;
}

Runs unicode_runs(std::string_view q) {
    Runs runs;
    std::size_t i = 0;
    bool in_run = false;
    Run run{0, 0, true};
    while (i < q.size()) {
        const std::size_t at = i;
        bool word, ascii;
        if (static_cast<unsigned char>(q[i]) < 0x80) {
            word = ascii_word(q[i]);
            ascii = true;
            ++i;
        } else {
            word = text::is_word_char(text::next_code_point(q, i));
            ascii = false;
        }
        if (word) {
            if (!in_run) run = {at, at, true};
            in_run = true;
            run.ascii = run.ascii && ascii;
        } else if (in_run) {
            run.end = at;
            runs.push_back(run);
            in_run = false;
        }
    }
    if (in_run) {
        run.end = q.size();
        runs.push_back(run);
    }
    return runs;
}

QueryTokens scan(std::string_view q, const Runs& runs) {
    QueryTokens tokens;
    // Room for the usual tokens: a lower-cased copy of the query, and again
    // for the pieces and dotted names (more is grown into).
    tokens.reserve(2 * q.size() + 16);
    std::string lowered, member;
    lowered.reserve(q.size() + 1);
    member.reserve(q.size() + 1);
    auto lower = [&](const Run& r, std::string& out) -> std::string& {
        std::string_view s = q.substr(r.begin, r.end - r.begin);
        if (r.ascii) {
            out.clear();
            append_ascii_lower(out, s);
        } else {
            text::to_lower(s, out);
        }
        return out;
    };
    auto dotted = [&](const Run& r) { return r.end < q.size() && q[r.end] == '.'; };

    // 1. File stems.
    std::size_t resume = 0;
    for (const Run& r : runs) {
        if (r.begin < resume || !dotted(r)) continue;
        std::size_t end = match_extension(q, r.end + 1);
        if (end == std::string_view::npos) continue;
        tokens.insert(lower(r, lowered));
        resume = end;
    }

    // 2. Qualified names. The run after the '.' starts right at r.end + 1.
    resume = 0;
    for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
        const Run& r = runs[k];
        const Run& next = runs[k + 1];
        if (r.begin < resume || r.end - r.begin < 2 || !ascii_head(q[r.begin]) || !dotted(r) ||
            next.begin != r.end + 1 || next.end - next.begin < 2 || !ascii_head(q[next.begin]))
            continue;
        lower(r, lowered);
        lower(next, member);
        tokens.insert(lowered);
        tokens.insert(member);
        lowered.push_back('.');
        lowered.append(member);
        tokens.insert(lowered);
        resume = next.end;
    }

    // 3. Identifiers with their CamelCase and snake_case pieces.
    for (const Run& r : runs) {
        if (!r.ascii || r.end - r.begin < 4 || !ascii_head(q[r.begin])) continue;
        std::string_view id = q.substr(r.begin, r.end - r.begin);
        std::string& low = lower(r, lowered);
        tokens.insert(low);
        for (std::size_t i = 0; i < id.size();) {
            char c = id[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                ++i;
                continue;
            }
            std::size_t b = i++;
            while (i < id.size() && ascii_lower_or_digit(id[i])) ++i;
            if (i - b >= 3) tokens.insert(std::string_view(low).substr(b, i - b));
        }
        insert_underscore_parts(low, tokens);
    }
    return tokens;
}

}  // namespace

void QueryTokens::insert(std::string_view s) {
    if (seen_.empty()) {
        for (const auto& [at, len] : spans_)
            if (len == s.size() && text::bytes_equal(text_.data() + at, s.data(), len)) return;
    } else if (!seen_.emplace(s).second) {
        return;
    }
    spans_.emplace_back(text_.size(), s.size());
    text_.append(s);
    if (spans_.size() == kLinearLimit)
        for (std::size_t i = 0; i < spans_.size(); ++i) seen_.emplace((*this)[i]);
}

QueryTokens extract_code_query_tokens(std::string_view query) {
    if (query.empty()) return {};
    if (text::is_ascii(query)) return scan(query, ascii_runs(query));
    return scan(query, unicode_runs(query));
}

}  // namespace kv::code
