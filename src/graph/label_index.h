// An open-addressing map from label text to node index, for the label lookups
// of the edge list (one per endpoint, so they are the hot path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text/bytes.h"
#include "text/bytes_hash.h"

namespace kv::graph {

class LabelIndex {
  public:
    static constexpr uint32_t kMissing = UINT32_MAX;

    explicit LabelIndex(std::size_t expected) {
        std::size_t cap = 16;
        while (cap < expected * 2) cap *= 2;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
    }

    // Maps `label` to `index`, replacing an earlier mapping. `label` must stay
    // alive as long as the index is used.
    void assign(std::string_view label, uint32_t index) {
        const uint64_t h = text::hash_bytes(label);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.index == kMissing) {
                s = {label.data(), label.size(), h, index};
                return;
            }
            if (s.hash == h && text::bytes_equal(std::string_view(s.data, s.size), label)) {
                s.index = index;
                return;
            }
        }
    }

    uint32_t find(std::string_view label) const {
        const uint64_t h = text::hash_bytes(label);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.index == kMissing) return kMissing;
            if (s.hash == h && text::bytes_equal(std::string_view(s.data, s.size), label))
                return s.index;
        }
    }

  private:
    struct Slot {
        const char* data = nullptr;
        std::size_t size = 0;
        uint64_t hash = 0;
        uint32_t index = kMissing;
    };
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

}  // namespace kv::graph
