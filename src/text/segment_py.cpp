// segment_text.
#include "module/frame.h"
#include "module/pyvalues.h"
#include "text/segment.h"

namespace {

using namespace kv;

PyObject* segment_text(Text text, Count min_chars) {
    text::Sentences sentences = text::segment_text(text.view, min_chars.value);
    // Sentences of an ASCII text are ASCII: copy them without decoding.
    const bool ascii = text.obj && PyUnicode_IS_ASCII(text.obj);
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(sentences.size())));
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        Ref str = ascii ? make_ascii_str(sentences[i]) : make_str(sentences[i]);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str.release());
    }
    return list.release();
}

}  // namespace

KV_FUNCTION(segment_text, "segment_text(text, min_chars)",
            "Split text into sentences, merging fragments shorter than `min_chars` into\n"
            "the preceding sentence.\n"
            "\n"
            "Mirrors `sentence_window.segment_text()` exactly.\n"
            "The Python version uses `re.split(r\"(?<=[.!?])\\s+\", text)`.\n"
            "The regex engine here has no look-behind, so the split is done by hand:\n"
            "scan for [.!?] followed by whitespace and split at the whitespace boundary.");
