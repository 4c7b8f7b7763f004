#include "lexical/text_pool.h"

#include "text/bytes.h"

namespace kv::lexical {

void TextPool::reserve(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots_.size()) grow(capacity);
    keys_.reserve(n);
}

void TextPool::grow(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    const std::size_t mask = capacity - 1;
    for (const Slot& s : old) {
        if (s.position == kAbsent) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].position != kAbsent) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

bool TextPool::same(const TextKey& a, const TextKey& b) noexcept {
    if (a.identity == b.identity) return true;
    return a.hash == b.hash && a.length == b.length && a.width == b.width &&
           text::bytes_equal(a.units, b.units, a.length * a.width);
}

std::size_t TextPool::find(const TextKey& key) const noexcept {
    if (slots_.empty()) return kAbsent;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.position == kAbsent) return kAbsent;
        if (s.hash == key.hash && same(keys_[s.position], key)) return s.position;
    }
}

std::size_t TextPool::add(const TextKey& key) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow(slots_.empty() ? 16 : 2 * slots_.size());
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = key.hash & mask;
    while (slots_[i].position != kAbsent) i = (i + 1) & mask;
    const std::size_t position = keys_.size();
    keys_.push_back(key);
    slots_[i] = Slot{key.hash, position};
    return position;
}

}  // namespace kv::lexical
