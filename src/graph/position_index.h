// An open-addressing index from (owner, 64-bit key hash) to positions, for
// finding an item of a list by its content without walking the list. The
// index stores hashes only: the caller tells whether the item at a stored
// position really holds the key (`same(position)`), so equal hashes of
// different keys are told apart by the caller's own comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::graph {

class PositionIndex {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // A stored position under (owner, hash) for which `same(position)` holds;
    // kNone when there is none. Callers store one position per key and owner
    // (they look the key up before storing it), so the answer is unique.
    template <class Same>
    uint32_t find(uint32_t owner, uint64_t hash, Same&& same) const {
        if (slots_.empty()) return kNone;
        for (std::size_t i = start(owner, hash);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.owner == 0) return kNone;
            if (s.owner == owner && s.hash == hash && same(s.position)) return s.position;
        }
    }

    // Stores `position` under (owner, hash); `owner` must not be 0.
    void insert(uint32_t owner, uint64_t hash, uint32_t position) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place({hash, owner, position});
        ++used_;
    }

    // Forgets everything and gives the memory back.
    void clear() noexcept {
        std::vector<Slot>().swap(slots_);
        mask_ = 0;
        used_ = 0;
    }

    std::size_t size() const noexcept { return used_; }

  private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t owner = 0;  // 0: empty
        uint32_t position = 0;
    };

    std::size_t start(uint32_t owner, uint64_t hash) const noexcept {
        uint64_t h = hash ^ (static_cast<uint64_t>(owner) * 0x9E3779B97F4A7C15ull);
        h ^= h >> 31;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 32;
        return static_cast<std::size_t>(h) & mask_;
    }

    void place(const Slot& slot) noexcept {
        std::size_t i = start(slot.owner, slot.hash);
        while (slots_[i].owner != 0) i = (i + 1) & mask_;
        slots_[i] = slot;
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        const std::size_t cap = old.empty() ? 64 : old.size() * 2;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (const Slot& s : old)
            if (s.owner != 0) place(s);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

}  // namespace kv::graph
