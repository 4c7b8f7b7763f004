// The pool of distinct chunk texts behind a de-duplicated corpus payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::lexical {

// A text as the pool sees it: an identity (equal identities are equal
// texts), a hash that equal texts share, and its code units in canonical
// form (the narrowest width that holds every unit, so that equal texts have
// equal widths and equal unit arrays).
struct TextKey {
    const void* identity = nullptr;
    uint64_t hash = 0;
    const void* units = nullptr;
    std::size_t length = 0;  // in units
    uint8_t width = 1;       // bytes per unit: 1, 2 or 4
};

// Maps each distinct text to its position, in order of first appearance.
// The pool keeps the keys only, whose identities and units must outlive it.
class TextPool {
  public:
    static constexpr std::size_t kAbsent = SIZE_MAX;

    // Sizes the table for about `n` distinct texts.
    void reserve(std::size_t n);
    // The position of `key`, or kAbsent.
    std::size_t find(const TextKey& key) const noexcept;
    // Adds `key` (known to be absent) and returns its position.
    std::size_t add(const TextKey& key);
    std::size_t size() const noexcept { return keys_.size(); }
    // A cache hint for a find with this hash coming soon.
    void prefetch(uint64_t hash) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

  private:
    struct Slot {
        uint64_t hash = 0;
        std::size_t position = kAbsent;  // kAbsent: empty
    };
    static bool same(const TextKey& a, const TextKey& b) noexcept;
    void grow(std::size_t capacity);

    std::vector<Slot> slots_;  // open addressing, linear probing; power-of-two size
    std::vector<TextKey> keys_;
};

}  // namespace kv::lexical
