// Identifier-like tokens of a code query: file stems, dotted-name parts and
// identifiers with their CamelCase and snake_case pieces, all lowercased.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kv::code {

// The four module-level patterns, exactly as the host package writes them.
inline constexpr const char* re_code_ext =
    R"(\b(\w+)\.(py|rs|ts|tsx|js|jsx|go|java|cpp|c|h|cs|rb|kt|swift|scala|lua|sh|toml|yaml|yml|json|md)\b)";
inline constexpr const char* re_qualified = R"(\b([A-Za-z_]\w+)\.([A-Za-z_]\w+)\b)";
inline constexpr const char* re_identifier = R"(\b[A-Za-z_][A-Za-z0-9_]{3,}\b)";
inline constexpr const char* re_camel = R"([A-Z][a-z0-9]*|[a-z][a-z0-9]*)";

// Distinct tokens, kept as spans of one buffer (one allocation for all of
// them rather than one string each).
class QueryTokens {
  public:
    std::size_t size() const { return spans_.size(); }
    std::string_view operator[](std::size_t i) const {
        return std::string_view(text_).substr(spans_[i].first, spans_[i].second);
    }
    // Adds `s` unless it is there already.
    void insert(std::string_view s);
    void reserve(std::size_t bytes) { text_.reserve(bytes); }

  private:
    // A query yields a handful of tokens, for which a linear search beats
    // hashing; a long one switches to a hash set.
    static constexpr std::size_t kLinearLimit = 32;
    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    std::unordered_set<std::string> seen_;
};

// The distinct tokens of `query` (valid UTF-8), in no particular order: the
// matches of the four patterns, found by a direct scan over the runs of word
// characters of the query (see query_tokens.cpp).
QueryTokens extract_code_query_tokens(std::string_view query);

}  // namespace kv::code
