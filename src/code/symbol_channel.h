// Index-free scoring of one chunk's symbol names against query tokens, and
// the ranking of the scored chunks.
#pragma once

#include "code/padded_name.h"
#include "code/symbol_index.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::code {

struct ChannelCandidate {
    uint64_t position;
    double score;  // 1.0 or 0.6
    NameField field;
};

// The lowercased query tokens, in order, each prepared for block-wise
// substring tests.
class ChannelTokens {
  public:
    explicit ChannelTokens(std::vector<std::string> tokens);
    ChannelTokens(const ChannelTokens&) = delete;  // needles point into tokens_
    ChannelTokens& operator=(const ChannelTokens&) = delete;
    bool empty() const { return tokens_.empty(); }

    // Whether a name of `size` bytes can equal or contain some token; false
    // rules it out. It needs the token's length at least, and, given the
    // name's byte set, every byte class of the token.
    bool may_match(std::size_t size) const { return size >= min_size_; }
    bool may_match(std::size_t size, uint32_t byte_set) const {
        for (const Shape& t : shapes_)
            if (t.size <= size && (t.bytes & ~byte_set) == 0) return true;
        return false;
    }
    // An ASCII name before lower-casing, which keeps its length and byte
    // classes: tested without a copy.
    bool ascii_may_match(std::string_view name) const {
        return may_match(name.size()) &&
               may_match(name.size(), byte_set_of(name.data(), name.size()));
    }

    // Whether a name of `size` bytes with byte set `byte_set` can equal some
    // token: one of the same length and byte set.
    bool may_equal(std::size_t size, uint32_t byte_set) const {
        for (const Shape& t : exact_)
            if (t.size == size && t.bytes == byte_set) return true;
        return false;
    }
    // An ASCII name before lower-casing, tested without a copy.
    bool ascii_may_equal(std::string_view name) const {
        for (const Shape& t : exact_)
            if (t.size == name.size())
                return may_equal(name.size(), byte_set_of(name.data(), name.size()));
        return false;
    }

    // Scores lowercased names: per token, symbol-name equality, symbol-name
    // containment, qualified-name equality, qualified-name containment; the
    // last test that fired names the field. Score 0.0: no match.
    ChannelCandidate score(uint64_t position, const PaddedName& symbol_name,
                           const PaddedName& qualified_name) const;

  private:
    struct Shape {
        std::size_t size;
        uint32_t bytes;
    };
    std::vector<std::string> tokens_;
    std::vector<PaddedNeedle> needles_;
    std::vector<Shape> shapes_;  // token shapes but those an earlier one implies
    std::vector<Shape> exact_;   // one per distinct (size, byte set)
    std::size_t min_size_ = 0;
};

// The ranking of candidates that arrive in ascending position order: best
// first, equal scores in that order, cut to top_k. With two score levels
// that is the first top_k candidates of each level, so only those are kept.
class ChannelRanking {
  public:
    explicit ChannelRanking(uint64_t top_k) : top_k_(top_k) {}

    void add(const ChannelCandidate& c) {
        std::vector<ChannelCandidate>& level = c.score == 1.0 ? whole_ : contained_;
        if (level.size() < top_k_) level.push_back(c);
    }

    // Whether top_k whole-name matches are in: later candidates change nothing.
    bool settled() const { return whole_.size() >= top_k_; }
    // Whether top_k contained matches are in: only whole names still count.
    bool contained_full() const { return contained_.size() >= top_k_; }

    // The ranked candidates; the ranking is left empty.
    std::vector<ChannelCandidate> take();

  private:
    uint64_t top_k_;
    std::vector<ChannelCandidate> whole_;      // score 1.0
    std::vector<ChannelCandidate> contained_;  // score 0.6
};

}  // namespace kv::code
