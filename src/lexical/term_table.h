// An interning hash table from byte strings to dense ids (0, 1, 2, ... in
// order of first insertion). Open addressing with linear probing; the key
// bytes live in one arena.
#pragma once

#include "text/bytes.h"
#include "text/bytes_hash.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv::lexical {

class TermTable {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;

    TermTable() { rehash(64); }

    std::size_t size() const { return count_; }

    void reserve_bytes(std::size_t n) { arena_.reserve(n); }

    // Fills an empty table with n keys, ids 0 to n-1 in order (key(i) gives
    // key i, all distinct), sized as shrink_to_fit would size it.
    template <class KeyOf>
    void assign_distinct(std::size_t n, KeyOf key) {
        std::size_t cap = 64;
        while (cap * 3 < n * 4 + 4) cap *= 2;
        slots_.assign(cap, Slot{0, 0, kNone, 0});
        mask_ = cap - 1;
        offsets_.reserve(n);
        lengths_.reserve(n);
        for (std::size_t id = 0; id < n; ++id) {
            const Hashed k = hashed(key(id));
            std::size_t i = k.hash & mask_;
            while (slots_[i].id != kNone) i = (i + 1) & mask_;
            slots_[i] = {k.hash, k.prefix, count_++, static_cast<uint32_t>(k.key.size())};
            offsets_.push_back(arena_.size());
            lengths_.push_back(static_cast<uint32_t>(k.key.size()));
            arena_.append(k.key);
        }
    }

    uint32_t find(std::string_view key) const {
        const uint64_t pre = text::load_prefix(key.data(), key.size());
        const uint64_t h = text::hash_bytes(key, pre);
        const Slot* slots = slots_.data();
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots[i];
            if (s.id == kNone) return kNone;
            if (matches(s, h, pre, key)) return s.id;
        }
    }

    // A key with its prefix word and hash computed once (see hashed()).
    struct Hashed {
        std::string_view key;
        uint64_t prefix;
        uint64_t hash;
    };
    static Hashed hashed(std::string_view key) {
        const uint64_t pre = text::load_prefix(key.data(), key.size());
        return {key, pre, text::hash_bytes(key, pre)};
    }

    // Hints the cache line where a key with this hash starts probing.
    void prefetch(uint64_t h) const { __builtin_prefetch(slots_.data() + (h & mask_)); }

    // Returns the id of key, adding it if absent.
    uint32_t intern(std::string_view key) { return intern(hashed(key)); }

    uint32_t intern(const Hashed& k) {
        const std::string_view key = k.key;
        const uint64_t pre = k.prefix;
        const uint64_t h = k.hash;
        Slot* slots = slots_.data();
        std::size_t i = h & mask_;
        for (;; i = (i + 1) & mask_) {
            const Slot& s = slots[i];
            if (s.id == kNone) break;
            if (matches(s, h, pre, key)) return s.id;
        }
        const uint32_t id = count_++;
        offsets_.push_back(arena_.size());
        lengths_.push_back(static_cast<uint32_t>(key.size()));
        arena_.append(key);
        slots[i] = {h, pre, id, static_cast<uint32_t>(key.size())};
        // Keep the load factor at or below one half: probes stay short.
        if (std::size_t{count_} * 2 > mask_ + 1) rehash((mask_ + 1) * 2);
        return id;
    }

    std::string_view term(uint32_t id) const {
        return {arena_.data() + offsets_[id], lengths_[id]};
    }

    // Once no more keys will be added: the smallest table with a load factor
    // of at most 3/4 (lookups stay short, memory per key drops).
    void shrink_to_fit() {
        std::size_t n = 64;
        while (n * 3 < std::size_t{count_} * 4 + 4) n *= 2;
        if (n < mask_ + 1) rehash(n);
        slots_.shrink_to_fit();
        arena_.shrink_to_fit();
        offsets_.shrink_to_fit();
        lengths_.shrink_to_fit();
    }

  private:
    // The first eight bytes of the key ride in the slot, so keys of up to
    // eight bytes (most tokens) compare without touching the arena.
    struct Slot {
        uint64_t hash;
        uint64_t prefix;
        uint32_t id;
        uint32_t len;
    };

    bool matches(const Slot& s, uint64_t h, uint64_t pre, std::string_view key) const {
        if (s.hash != h || s.prefix != pre || s.len != key.size()) return false;
        // Equal prefixes and lengths: only bytes past the eighth can differ.
        return key.size() <= 8 ||
               text::bytes_equal(arena_.data() + offsets_[s.id] + 8, key.data() + 8, key.size() - 8);
    }

    void rehash(std::size_t n) {
        std::vector<Slot> fresh(n, Slot{0, 0, kNone, 0});
        const std::size_t mask = n - 1;
        for (const Slot& s : slots_) {
            if (s.id == kNone) continue;
            std::size_t i = s.hash & mask;
            while (fresh[i].id != kNone) i = (i + 1) & mask;
            fresh[i] = s;
        }
        slots_.swap(fresh);
        mask_ = n - 1;
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    uint32_t count_ = 0;
    std::string arena_;
    std::vector<uint64_t> offsets_;
    std::vector<uint32_t> lengths_;
};

// The term table of an index being built: interns the tokens of one
// document at a time and keeps, in each slot, the term's count in the
// current document, so that a token costs one probe and touches no other
// per-term memory. The first sixteen bytes of a key ride in its slot (zero
// past its end): keys of up to sixteen bytes, nearly every token, compare
// as two words, without reaching the key arena.
class BuildTermTable {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint32_t kMaxTerms = uint32_t{1} << 31;  // ids fit 31 bits

    // A token with its key words and hash computed once (n > 0).
    struct Key {
        const char* data;
        uint32_t len;
        uint64_t w0, w1;
        uint64_t hash;
    };
    static Key key(std::string_view s) {
        const char* p = s.data();
        const std::size_t n = s.size();
        const uint64_t w0 = text::load_prefix(p, n);
        const uint64_t w1 = n > 8 ? text::load_prefix(p + 8, n - 8) : 0;
        return {p, static_cast<uint32_t>(n), w0, w1, text::hash_bytes(s, w0)};
    }

    struct Slot {
        uint64_t w0, w1;
        uint32_t id;    // kNone: empty
        uint32_t len;
        uint32_t mark;  // the last document that held the term, +1
        uint32_t tf;    // its count in that document
    };

    BuildTermTable() { rehash(1024); }

    std::size_t size() const { return count_; }
    std::string_view term(uint32_t id) const {
        return {arena_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]};
    }
    std::size_t key_bytes() const { return arena_.size(); }

    // Makes room for `more` new keys at the current load bound (one half),
    // so that slot pointers stay valid while they are added. Only between
    // documents: a rehash drops the per-document state.
    void reserve_more(std::size_t more) {
        std::size_t cap = mask_ + 1;
        while ((count_ + more) * 4 > cap * 3) cap *= 2;
        if (cap > mask_ + 1) rehash(cap);
    }

    void prefetch(uint64_t h) const { __builtin_prefetch(slots_.data() + (h & mask_)); }

    // The slot of the key, added (id = next id, mark 0) if absent. Room for
    // it must have been made by reserve_more.
    Slot& intern(const Key& k) {
        Slot* slots = slots_.data();
        std::size_t i = k.hash & mask_;
        for (;; i = (i + 1) & mask_) {
            Slot& s = slots[i];
            if (s.id == kNone) break;
            if (s.w0 == k.w0 && s.w1 == k.w1 && s.len == k.len &&
                (k.len <= 16 || text::bytes_equal(arena_.data() + offsets_[s.id] + 16,
                                                  k.data + 16, k.len - 16)))
                return s;
        }
        if (count_ == kMaxTerms) throw std::length_error("too many terms for one index");
        Slot& s = slots[i];
        s = {k.w0, k.w1, count_++, k.len, 0, 0};
        arena_.append(k.data, k.len);
        offsets_.push_back(arena_.size());
        hashes_.push_back(k.hash);
        return s;
    }

    void release() {
        slots_ = {};
        arena_ = {};
        offsets_ = {};
        hashes_ = {};
    }

  private:
    // Between documents no slot holds state that is still needed (a mark
    // only matters within its document), so the slots are rebuilt from the
    // keys in id order, reading the arena and the hashes front to back.
    void rehash(std::size_t n) {
        slots_.assign(n, Slot{0, 0, kNone, 0, 0, 0});
        mask_ = n - 1;
        Slot* slots = slots_.data();
        for (uint32_t id = 0; id < count_; ++id) {
            const std::string_view t = term(id);
            const std::size_t len = t.size();
            std::size_t i = hashes_[id] & mask_;
            while (slots[i].id != kNone) i = (i + 1) & mask_;
            slots[i] = {text::load_prefix(t.data(), len),
                        len > 8 ? text::load_prefix(t.data() + 8, len - 8) : 0, id,
                        static_cast<uint32_t>(len), 0, 0};
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    uint32_t count_ = 0;
    std::string arena_;
    std::vector<uint64_t> offsets_{0};  // key id -> start in arena_, then the end
    std::vector<uint64_t> hashes_;      // key id -> hash
};

}  // namespace kv::lexical
