// symbol_channel_search.
#include "code/chunk_stager_py.h"
#include "code/dict_table_py.h"
#include "code/fields_py.h"
#include "code/symbol_channel.h"
#include "module/frame.h"
#include "module/pyvalues.h"

#include <array>
#include <vector>

namespace {

using namespace kv;
using Stager = code::ChunkStager;

// Staged value slots: the two names, then the first filter keys.
constexpr int kSymbolSlot = 0, kQualifiedSlot = 1, kFilterSlots = Stager::kValues - 2;

// dict[key] as a strong reference, null when absent; a lookup that may run
// Python code (a key that is not an exact str, a dict with other keys) tells
// the stager first.
Ref walk_lookup(Stager& stager, PyObject* dict, PyObject* key) {
    if (!PyUnicode_CheckExact(key) || !code::str_keyed(dict)) stager.code_may_run();
    return code::lookup(dict, key);
}

// str(obj) as a strong reference; an exact str is its own text. str() of an
// exact int, float or bool or of None runs no Python code either.
Ref str_of(Stager& stager, PyObject* obj) {
    if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
    if (!(PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj) || obj == Py_None))
        stager.code_may_run();
    return check(PyObject_Str(obj));
}

enum class Verdict { Pass, Reject, Unknown };

// The filters as they were when the call began, for chunks whose values
// were staged: usable while no Python code has run in the call (the filters
// can only change under Python code) when every key and value is an exact
// str and every key has a staged value.
class FilterSnapshot {
  public:
    explicit FilterSnapshot(PyObject* filters) {
        if (!filters || PyDict_GET_SIZE(filters) > kFilterSlots) return;
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(filters, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k) || !PyUnicode_CheckExact(v)) return;
            wanted_.push_back(Ref::borrow(v));
        }
        usable_ = true;
    }

    // Whether the staged values pass the filters, with no Python code run;
    // Unknown when that cannot be told this way.
    Verdict check_staged(const Stager& stager, const Stager::Slot& slot) const {
        if (!usable_ || stager.code_ran() || !slot.values_known || !stager.fresh(slot))
            return Verdict::Unknown;
        for (std::size_t i = 0; i < wanted_.size(); ++i) {
            PyObject* have = slot.values[2 + i];
            if (!have) return Verdict::Reject;
            // str() of anything else may run code: the full check does it.
            if (!PyUnicode_CheckExact(have)) return Verdict::Unknown;
            PyObject* want = wanted_[i].get();
            if (have == want) continue;
            if (PyUnicode_GET_LENGTH(have) != PyUnicode_GET_LENGTH(want) ||
                PyUnicode_Compare(have, want) != 0)
                return Verdict::Reject;
        }
        return Verdict::Pass;
    }

  private:
    std::vector<Ref> wanted_;
    bool usable_ = false;
};

// Whether the metadata passes every filter: the metadata holds each filter key
// and str() of its value equals str() of the filter value. `slot`, when not
// null, holds the staged values of the keys in `staged_keys`.
bool passes_filters(PyObject* filters, PyObject* meta, Stager& stager, const Stager::Slot* slot,
                    const std::array<Ref, kFilterSlots>& staged_keys) {
    const Py_ssize_t size = PyDict_GET_SIZE(filters);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    for (int item = 0; PyDict_Next(filters, &pos, &k, &v); ++item) {
        // Lookups and str() can run Python code that changes the filters.
        Ref key = Ref::borrow(k);
        Ref wanted = Ref::borrow(v);
        Ref have;
        if (slot && slot->values_known && stager.fresh(*slot) && item < kFilterSlots &&
            staged_keys[static_cast<std::size_t>(item)].get() == k)
            have = Ref::borrow(slot->values[2 + item]);
        else
            have = walk_lookup(stager, meta, key.get());
        if (PyDict_GET_SIZE(filters) != size) fault("filters dict changed size during iteration");
        if (!have) return false;
        Ref have_text = str_of(stager, have.get());
        if (PyDict_GET_SIZE(filters) != size) fault("filters dict changed size during iteration");
        Ref wanted_text = str_of(stager, wanted.get());
        if (PyDict_GET_SIZE(filters) != size) fault("filters dict changed size during iteration");
        if (have_text.get() != wanted_text.get() &&
            PyUnicode_Compare(have_text.get(), wanted_text.get()) != 0) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            return false;
        }
    }
    return true;
}

PyObject* symbol_channel_search(ListArg corpora, ListArg query_tokens, Count top_k,
                                ObjectArg filters) {
    if (filters.obj != Py_None && !PyDict_Check(filters.obj)) {
        set_conversion_error(filters.obj, "PyDict");
        frame::wrap_conversion_error("filters");
        throw PyErrorSet{};
    }
    PyObject* filter_dict = filters.obj == Py_None ? nullptr : filters.obj;
    bool unmatchable = false;
    const code::ChannelTokens tokens(code::symbol_query_tokens(query_tokens.obj, &unmatchable));
    // Without tokens nothing is read; a token that matches nothing still
    // makes the walk (and its checks of the corpora) happen.
    if (tokens.empty() && !unmatchable) return check(PyList_New(0)).release();

    Ref metadata_key = code::key_object("metadata");
    Ref symbol_key = code::key_object("symbol_name");
    Ref qualified_key = code::key_object("qualified_name");
    // The first filter keys, held for the whole call: the stager looks them
    // up ahead, and the filters may change under Python code.
    std::array<Ref, kFilterSlots> filter_keys;
    std::array<PyObject*, Stager::kValues> value_keys{};
    value_keys[kSymbolSlot] = symbol_key.get();
    value_keys[kQualifiedSlot] = qualified_key.get();
    if (filter_dict) {
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        for (int i = 0; i < kFilterSlots && PyDict_Next(filter_dict, &pos, &k, &v); ++i) {
            if (!PyUnicode_CheckExact(k)) continue;  // its lookup may run code: not ahead
            filter_keys[static_cast<std::size_t>(i)] = Ref::borrow(k);
            value_keys[static_cast<std::size_t>(2 + i)] = k;
        }
    }
    Stager stager(metadata_key.get(), value_keys);
    const FilterSnapshot snapshot(filter_dict);

    // A name that cannot match any token is held empty: it fires no test.
    // An ASCII name is refused on its length and byte set before it is
    // copied (lower-casing keeps both); another on those of its lower-cased
    // copy, which gathers its byte set.
    // whole_only: only a whole-name match can still change the result.
    bool whole_only = false;
    const auto load_name = [&](PyObject* v, code::PaddedName& name) {
        if (v && PyUnicode_Check(v) && PyUnicode_IS_COMPACT_ASCII(v)) {
            const std::string_view raw(static_cast<const char*>(PyUnicode_DATA(v)),
                                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(v)));
            if (whole_only ? tokens.ascii_may_equal(raw) : tokens.ascii_may_match(raw))
                name.load(raw);
            else
                name.clear();
            return;
        }
        const std::string_view s = code::str_value(v);
        if (s.empty()) {
            name.clear();
            return;
        }
        name.load(s);
        const std::size_t size = name.view().size();
        const uint32_t set = name.held_byte_set();
        if (whole_only ? !tokens.may_equal(size, set)
                       : !tokens.may_match(size) || !tokens.may_match(size, set))
            name.clear();
    };

    code::ChannelRanking ranking(top_k.value);
    bool settled_names_dropped = false;
    code::PaddedName sym, qual;
    uint64_t position = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(corpora.obj); ++i) {
        Ref corpus = code::typed_item(
            corpora.obj, i, [](PyObject* o) { return PyList_Check(o) != 0; }, "PyList");
        PyObject* list = corpus.get();
        stager.start();
        // Sizes are re-read at every step: Python code may change the lists.
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j, ++position) {
            stager.ahead(list, j);
            PyObject* chunk = PyList_GET_ITEM(list, j);
            if (!PyDict_Check(chunk)) {
                set_conversion_error(chunk, "PyDict");
                throw PyErrorSet{};
            }
            // Objects are borrowed while no Python code can run; `held`
            // keeps the metadata from the first step that may run some.
            const Stager::Slot* slot = stager.staged(list, j);
            PyObject* meta;
            Ref held;
            if (slot) {
                meta = slot->meta;
            } else {
                const Ref chunk_held = Ref::borrow(chunk);
                if (!code::str_keyed(chunk)) stager.code_may_run();
                held = code::lookup(chunk, metadata_key.get());
                meta = held.get();
            }
            if (!meta) continue;
            if (!PyDict_Check(meta)) {
                set_conversion_error(meta, "PyDict");
                throw PyErrorSet{};
            }
            if (filter_dict) {
                const Verdict verdict =
                    slot ? snapshot.check_staged(stager, *slot) : Verdict::Unknown;
                if (verdict == Verdict::Reject) continue;
                if (verdict == Verdict::Unknown) {
                    if (!held) held = Ref::borrow(meta);
                    if (!passes_filters(filter_dict, meta, stager, slot, filter_keys)) continue;
                }
            }
            const bool names_staged = slot && slot->values_known && stager.fresh(*slot);
            whole_only = ranking.contained_full();
            // Once top_k whole-name matches are in, no later chunk can enter
            // the result: its names are left unread where reading them could
            // not run Python code (which could raise).
            if (ranking.settled()) {
                if (!settled_names_dropped) {
                    stager.drop_value(kSymbolSlot);
                    stager.drop_value(kQualifiedSlot);
                    settled_names_dropped = true;
                }
                if (names_staged || code::str_keyed(meta)) continue;
            }
            // Each name is read straight after its lookup, before anything
            // can run Python code, so it needs no reference of its own.
            if (names_staged) {
                load_name(slot->values[kSymbolSlot], sym);
                load_name(slot->values[kQualifiedSlot], qual);
            } else {
                if (!held) held = Ref::borrow(meta);
                if (!code::str_keyed(meta)) stager.code_may_run();
                code::read_value(meta, symbol_key.get(), [&](PyObject* v) { load_name(v, sym); });
                code::read_value(meta, qualified_key.get(),
                                 [&](PyObject* v) { load_name(v, qual); });
            }
            if (sym.empty() && qual.empty()) continue;
            code::ChannelCandidate c = tokens.score(position, sym, qual);
            if (c.score > 0.0) ranking.add(c);
        }
    }
    const std::vector<code::ChannelCandidate> candidates = ranking.take();

    Ref index_key = code::key_object("index");
    Ref score_key = code::key_object("score");
    Ref channel_key = code::key_object("channel");
    Ref field_names[2] = {make_str("symbol_name"), make_str("qualified_name")};
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(candidates.size())));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        Ref d = check(PyDict_New());
        set_item(d.get(), index_key.get(), make_uint(c.position).get());
        set_item(d.get(), score_key.get(), make_float(c.score).get());
        set_item(d.get(), channel_key.get(),
                 field_names[c.field == code::NameField::Symbol ? 0 : 1].get());
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return out.release();
}

}  // namespace

KV_FUNCTION(symbol_channel_search,
            "symbol_channel_search(corpora, query_tokens, top_k, filters=None)", "");
