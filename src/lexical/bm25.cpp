#include "lexical/bm25.h"

#include "lexical/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kv::lexical {

void Bm25Builder::reserve(std::size_t docs, std::size_t characters) {
    doc_len_.reserve(docs);
    doc_terms_.reserve(docs);
    // A token is at least one character followed by white space (or the
    // end), so this bounds the entries. Only the pages written are touched;
    // past a gigabyte the vector grows as needed instead.
    const std::size_t most = characters / 2 + docs;
    entries_.reserve(std::min<std::size_t>(most, std::size_t{1} << 28));
}

void Bm25Builder::add_document(std::string_view text) {
    const std::size_t d = doc_len_.size();
    if (d >= UINT32_MAX) throw std::length_error("too many documents for one index");
    const uint32_t mark = static_cast<uint32_t>(d) + 1;
    // Hash every token first, then intern them with the table slots of the
    // tokens a little ahead already requested from memory: a vocabulary
    // larger than the cache makes most lookups of rare words cache misses.
    tokens_.clear();
    for_each_token(text, scratch_,
                   [&](std::string_view token) { tokens_.push_back(BuildTermTable::key(token)); });
    const std::size_t n = tokens_.size();
    table_.reserve_more(n);  // no rehash below: the slot pointers stay valid
    firsts_.clear();
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) table_.prefetch(tokens_[i + kAhead].hash);
        BuildTermTable::Slot& s = table_.intern(tokens_[i]);
        if (s.mark == mark) {
            ++s.tf;
        } else {
            s.mark = mark;
            s.tf = 1;
            firsts_.push_back(&s);
        }
    }
    for (const BuildTermTable::Slot* s : firsts_) {
        if (s->tf == 1) {
            entries_.push_back(s->id);
        } else {
            entries_.push_back(s->id | kMulti);
            tfs_.push_back(s->tf);
        }
    }
    doc_terms_.push_back(static_cast<uint32_t>(firsts_.size()));
    doc_len_.push_back(n);
}

Bm25Index Bm25Builder::finish() {
    Bm25Index& ix = index_;
    const std::size_t n_docs = doc_len_.size();
    const std::size_t n_terms = table_.size();

    uint64_t total = 0;
    for (uint64_t len : doc_len_) total += len;
    ix.avgdl_ = n_docs ? static_cast<double>(total) / static_cast<double>(n_docs) : 0.0;
    const double avgdl = std::max(ix.avgdl_, 1e-9);

    ix.doc_norm_.resize(n_docs);
    ix.doc_tf1_.resize(n_docs);
    for (std::size_t d = 0; d < n_docs; ++d) {
        const double dl = static_cast<double>(doc_len_[d]);
        const double norm = ((dl * Bm25Index::kB) / avgdl + (1.0 - Bm25Index::kB)) * Bm25Index::kK1;
        ix.doc_norm_[d] = norm;
        ix.doc_tf1_[d] = (Bm25Index::kK1 + 1.0) * 1.0 / (norm + 1.0);
    }

    // Counting sort of the document-ordered entries by term keeps every
    // group in ascending document order.
    ix.once_offsets_.assign(n_terms + 1, 0);
    ix.multi_offsets_.assign(n_terms + 1, 0);
    for (uint32_t e : entries_)
        ++(e & kMulti ? ix.multi_offsets_ : ix.once_offsets_)[(e & ~kMulti) + 1];
    for (std::size_t t = 0; t < n_terms; ++t) {
        ix.once_offsets_[t + 1] += ix.once_offsets_[t];
        ix.multi_offsets_[t + 1] += ix.multi_offsets_[t];
    }

    // df: the documents holding the term, once or more often.
    const double n = static_cast<double>(n_docs);
    ix.idf_.resize(n_terms);
    for (std::size_t t = 0; t < n_terms; ++t) {
        const uint64_t count = (ix.once_offsets_[t + 1] - ix.once_offsets_[t]) +
                               (ix.multi_offsets_[t + 1] - ix.multi_offsets_[t]);
        const double df = static_cast<double>(count);
        ix.idf_[t] = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
    }

    ix.once_.resize(ix.once_offsets_[n_terms]);
    ix.multi_.resize(ix.multi_offsets_[n_terms]);
    {
        std::vector<uint64_t> once_at(ix.once_offsets_.begin(), ix.once_offsets_.end() - 1);
        std::vector<uint64_t> multi_at(ix.multi_offsets_.begin(), ix.multi_offsets_.end() - 1);
        // The writes scatter over every term's group: the place a term a
        // few entries ahead will write to is requested from memory early.
        const uint32_t* const first = entries_.data();
        const uint32_t* const last = first + entries_.size();
        const uint32_t* e = first;
        const uint32_t* tf = tfs_.data();
        uint32_t* once = ix.once_.data();
        Bm25Index::Posting* multi = ix.multi_.data();
        constexpr std::size_t kAhead = 16;
        for (std::size_t d = 0; d < n_docs; ++d) {
            const uint32_t doc = static_cast<uint32_t>(d);
            for (const uint32_t* end = e + doc_terms_[d]; e < end; ++e) {
                if (last - e > static_cast<std::ptrdiff_t>(kAhead)) {
                    const uint32_t ahead = e[kAhead];
                    if (ahead & kMulti)
                        __builtin_prefetch(multi + multi_at[ahead & ~kMulti], 1);
                    else
                        __builtin_prefetch(once + once_at[ahead], 1);
                }
                if (*e & kMulti)
                    multi[multi_at[*e & ~kMulti]++] = {doc, *tf++};
                else
                    once[once_at[*e]++] = doc;
            }
        }
    }
    entries_ = {};
    tfs_ = {};
    doc_terms_ = {};
    doc_len_ = {};

    // The index's own table, ids in the same order.
    ix.terms_.reserve_bytes(table_.key_bytes());
    ix.terms_.assign_distinct(n_terms,
                              [&](std::size_t t) { return table_.term(static_cast<uint32_t>(t)); });
    table_.release();
    return std::move(ix);
}

double Bm25Index::idf(std::string_view term) const {
    uint32_t id = terms_.find(term);
    return id == TermTable::kNone ? -1.0 : idf_[id];
}

namespace {

using Hit = std::pair<uint64_t, double>;

// Higher score first, then lower position.
inline bool better(const Hit& a, const Hit& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
}

// Keeps the best k hits offered; `heap` top is the worst one kept.
class TopK {
  public:
    explicit TopK(std::size_t k, std::size_t expected) : k_(k) {
        heap_.reserve(std::min(k, expected));
    }
    void offer(uint64_t doc, double score) {
        if (heap_.size() < k_) {
            heap_.emplace_back(doc, score);
            std::push_heap(heap_.begin(), heap_.end(), better);
        } else if (better({doc, score}, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), better);
            heap_.back() = {doc, score};
            std::push_heap(heap_.begin(), heap_.end(), better);
        }
    }
    // The score a hit must reach to be worth offering (-inf until k are kept).
    double bar() const {
        return heap_.size() < k_ ? -std::numeric_limits<double>::infinity() : heap_.front().second;
    }
    std::vector<Hit> sorted() && {
        std::sort_heap(heap_.begin(), heap_.end(), better);
        return std::move(heap_);
    }

  private:
    std::size_t k_;
    std::vector<Hit> heap_;
};

}  // namespace

std::vector<Hit> Bm25Index::search(std::string_view query, uint64_t top_k) const {
    const std::size_t n_docs = doc_count();
    if (n_docs == 0 || top_k == 0) return {};

    // Distinct query terms in order of first occurrence; unknown terms drop out.
    std::vector<uint32_t> term_ids;
    std::string scratch;
    for_each_token(query, scratch, [&](std::string_view token) {
        uint32_t id = terms_.find(token);
        if (id == TermTable::kNone) return;
        if (std::find(term_ids.begin(), term_ids.end(), id) == term_ids.end())
            term_ids.push_back(id);
    });
    if (term_ids.empty()) return {};

    // Every allocation happens before scoring starts, so the shared score
    // buffer is always returned to all-zero.
    if (scores_.size() != n_docs) scores_.assign(n_docs, 0.0);
    std::size_t total = 0;
    for (uint32_t id : term_ids)
        total += (once_offsets_[id + 1] - once_offsets_[id]) +
                 (multi_offsets_[id + 1] - multi_offsets_[id]);
    // With many postings, one pass over the dense array is cheaper than
    // remembering which documents were touched.
    const bool dense = total >= n_docs / 4;
    std::vector<uint32_t> touched;
    if (!dense) touched.reserve(total);
    TopK best(top_k, dense ? n_docs : total);

    double* scores = scores_.data();
    const double* norm = doc_norm_.data();
    const double* tf1 = doc_tf1_.data();
    for (uint32_t id : term_ids) {
        const double idf = idf_[id];
        if (idf == 0.0) continue;
        const uint32_t* o = once_.data() + once_offsets_[id];
        const uint32_t* o_end = once_.data() + once_offsets_[id + 1];
        const Posting* m = multi_.data() + multi_offsets_[id];
        const Posting* m_end = multi_.data() + multi_offsets_[id + 1];
        if (dense) {
            for (; o < o_end; ++o) scores[*o] += tf1[*o] * idf;
            for (; m < m_end; ++m) {
                const double tf = static_cast<double>(m->tf);
                scores[m->doc] += (kK1 + 1.0) * tf / (norm[m->doc] + tf) * idf;
            }
        } else {
            for (; o < o_end; ++o) {
                if (scores[*o] == 0.0) touched.push_back(*o);
                scores[*o] += tf1[*o] * idf;
            }
            for (; m < m_end; ++m) {
                if (scores[m->doc] == 0.0) touched.push_back(m->doc);
                const double tf = static_cast<double>(m->tf);
                scores[m->doc] += (kK1 + 1.0) * tf / (norm[m->doc] + tf) * idf;
            }
        }
    }

    // Only hits that reach the current bar can enter the top k. The dense
    // scan runs in ascending position, so a later hit with the bar's exact
    // score loses its tie and can be passed over.
    double bar = best.bar();
    if (dense) {
        for (std::size_t d = 0; d < n_docs; ++d) {
            const double s = scores[d];
            scores[d] = 0.0;
            if (s > 0.0 && s > bar) {
                best.offer(d, s);
                bar = best.bar();
            }
        }
    } else {
        for (uint32_t d : touched) {
            const double s = scores[d];
            scores[d] = 0.0;
            if (s > 0.0 && s >= bar) {
                best.offer(d, s);
                bar = best.bar();
            }
        }
    }
    return std::move(best).sorted();
}

}  // namespace kv::lexical
