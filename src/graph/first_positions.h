// A table from keys, given by their 64-bit hashes, to the first position at
// which each key occurs in a sequence. The keys themselves stay with the
// caller: lookups and inserts take a predicate telling whether the key at a
// stored position is the one asked for, so that equal hashes of different
// keys are told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::graph {

class FirstPositions {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The stored position of the key with hash `hash` for which `same(pos)`
    // holds, or kNone.
    template <class Same>
    uint32_t find(uint64_t hash, Same&& same) const {
        if (slots_.empty()) return kNone;
        for (std::size_t i = start(hash);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.position == kNone) return kNone;
            if (s.hash == hash && same(s.position)) return s.position;
        }
    }

    // Records `position` for a key that find() did not know; positions below
    // kNone only.
    void insert(uint64_t hash, uint32_t position) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        place(hash, position);
        ++used_;
    }

    // Makes room for `n` keys in all.
    void reserve(std::size_t n) {
        while (n * 4 > slots_.size() * 3) grow();
    }

    std::size_t size() const noexcept { return used_; }

  private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t position = kNone;  // kNone: empty
    };

    std::size_t start(uint64_t hash) const noexcept {
        return static_cast<std::size_t>(hash ^ (hash >> 29)) & mask_;
    }

    void place(uint64_t hash, uint32_t position) noexcept {
        std::size_t i = start(hash);
        while (slots_[i].position != kNone) i = (i + 1) & mask_;
        slots_[i] = Slot{hash, position};
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        const std::size_t cap = old.empty() ? 16 : old.size() * 2;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (const Slot& s : old)
            if (s.position != kNone) place(s.hash, s.position);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

}  // namespace kv::graph
