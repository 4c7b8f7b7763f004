#include "code/symbol_channel.h"

#include <algorithm>

namespace kv::code {

ChannelTokens::ChannelTokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
    needles_.reserve(tokens_.size());
    for (const std::string& t : tokens_) needles_.emplace_back(t);
    for (const PaddedNeedle& n : needles_) {
        const Shape shape{n.text.size(), n.bytes};
        const bool seen = std::any_of(shapes_.begin(), shapes_.end(), [&](const Shape& s) {
            return s.size <= shape.size && (s.bytes & ~shape.bytes) == 0;
        });
        if (!seen) shapes_.push_back(shape);
        if (std::none_of(exact_.begin(), exact_.end(), [&](const Shape& s) {
                return s.size == shape.size && s.bytes == shape.bytes;
            }))
            exact_.push_back(shape);
    }
    if (!tokens_.empty()) {
        min_size_ = tokens_.front().size();
        for (const std::string& t : tokens_) min_size_ = std::min(min_size_, t.size());
    }
}

ChannelCandidate ChannelTokens::score(uint64_t position, const PaddedName& symbol_name,
                                      const PaddedName& qualified_name) const {
    // 0: no match, 1: contained (0.6), 2: whole name (1.0).
    int level = 0;
    NameField field = NameField::Symbol;
    const std::string_view sym = symbol_name.view();
    const std::string_view qual = qualified_name.view();
    for (const PaddedNeedle& needle : needles_) {
        const std::string_view token = needle.text;
        if (!sym.empty()) {
            if (sym.size() == token.size() && sym == token) {
                level = 2;
                field = NameField::Symbol;
            } else if (level < 2 && symbol_name.contains(needle)) {
                level = 1;
                field = NameField::Symbol;
            }
        }
        if (!qual.empty()) {
            if (qual.size() == token.size() && qual == token) {
                level = 2;
                field = NameField::Qualified;
            } else if (level < 2 && qualified_name.contains(needle)) {
                level = 1;
                field = NameField::Qualified;
            }
        }
    }
    return {position, level == 2 ? 1.0 : level == 1 ? 0.6 : 0.0, field};
}

std::vector<ChannelCandidate> ChannelRanking::take() {
    std::vector<ChannelCandidate> out = std::move(whole_);
    for (const ChannelCandidate& c : contained_) {
        if (out.size() >= top_k_) break;
        out.push_back(c);
    }
    whole_.clear();
    contained_.clear();
    return out;
}

}  // namespace kv::code
