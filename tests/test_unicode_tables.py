"""Unicode character data: every code point against the interpreter's database.

The expected properties are derived here from `unicodedata` and `str.lower`
the way scripts/gen_unicode_tables.py derives the tables, and each walk goes
through an exported function that uses them: lower-casing (entity keys),
White_Space splitting (the BM25 tokenizer), the alphanumeric filter (MMR
tokens) and the word class of the code-query patterns (query tokens).
"""

from __future__ import annotations

import importlib.util
import os
import re
import unicodedata
from collections import Counter

import pytest

import kelvo_native as kn
from models import code as code_model
from models.text import WHITE_SPACE, trim_ws

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLES_H = os.path.join(ROOT, "src", "text", "unicode_tables.h")
UCD_DIR = "/usr/share/unicode"
PROPLIST = os.path.join(UCD_DIR, "PropList.txt")
DERIVED_AGE = os.path.join(UCD_DIR, "DerivedAge.txt")

SIGMA = "\u03a3"
BLOCK = 256
BLOCKS = [[chr(c) for c in range(start, start + BLOCK) if not 0xD800 <= c < 0xE000]
          for start in range(0, 0x110000, BLOCK)]
BLOCKS = [b for b in BLOCKS if b]


def code_point_of(chars: list[str], k: int) -> str:
    return f"U+{ord(chars[k]):04X}"


def ucd_ranges(path: str, wanted: str | None = None) -> set[int]:
    out = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            rng, value = (x.strip() for x in line.split(";")[:2])
            if wanted is None or value == wanted:
                lo, _, hi = rng.partition("..")
                out.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return out


def other_alphabetic() -> tuple[set[int], set[int]] | None:
    """Other_Alphabetic of the UCD text, and the code points that text assigns."""
    if not (os.path.exists(PROPLIST) and os.path.exists(DERIVED_AGE)):
        return None
    return ucd_ranges(PROPLIST, "Other_Alphabetic"), ucd_ranges(DERIVED_AGE)


YES, NO, UNKNOWN = 1, 0, 2


@pytest.fixture(scope="module")
def expected() -> tuple[bytearray, bytearray]:
    """Per code point: alphanumeric, and in the code-query word class (YES, NO,
    or UNKNOWN where only the UCD text could tell)."""
    ucd = other_alphabetic()
    regex_alpha = None
    if ucd is not None:
        try:
            import regex
            regex_alpha = regex.compile(r"\p{Alphabetic}")
        except ImportError:
            pass
    alnum, word = bytearray(0x110000), bytearray(0x110000)
    for c in range(0x110000):
        ch = chr(c)
        gc = unicodedata.category(ch)
        if gc in ("Cn", "Cs"):
            continue
        # Alphabetic = Lowercase + Uppercase + Lt + Lm + Lo + Nl + Other_Alphabetic.
        if ch.islower() or ch.isupper() or gc in ("Lt", "Lm", "Lo", "Nl"):
            alpha = YES
        elif ucd is None:  # Other_Alphabetic holds marks and symbols only
            alpha = UNKNOWN if gc in ("Mn", "Mc", "So") else NO
        elif c in ucd[1]:
            alpha = YES if c in ucd[0] else NO
        elif regex_alpha is not None:  # newer than the UCD text, as the generator does
            alpha = YES if regex_alpha.match(ch) else NO
        else:
            alpha = UNKNOWN
        alnum[c] = YES if gc in ("Nd", "Nl", "No") else alpha
        word[c] = YES if gc in ("Mn", "Mc", "Me", "Nd", "Pc") or c in (0x200C, 0x200D) else alpha
    return alnum, word


# ---- the generated tables and the interpreter ---------------------------------

def test_tables_follow_this_interpreter():
    if not os.path.exists(TABLES_H):
        pytest.skip("no source tree here (the tests run against an installed wheel)")
    with open(TABLES_H, encoding="utf-8") as f:
        version = re.search(r'kUnicodeVersion\[\] = "([^"]+)"', f.read()).group(1)
    assert version == unicodedata.unidata_version, (
        f"the tables follow Unicode {version}, this interpreter {unicodedata.unidata_version}: "
        "run `make unicode-tables`")
    if not (os.path.exists(PROPLIST) and os.path.exists(DERIVED_AGE)):
        pytest.skip("no UCD text in /usr/share/unicode (Debian's unicode-data package)")
    pytest.importorskip("regex")
    spec = importlib.util.spec_from_file_location(
        "gen_unicode_tables", os.path.join(ROOT, "scripts", "gen_unicode_tables.py"))
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    assert gen.stale_files() == [], "run `make unicode-tables`"


def test_white_space_is_the_z_categories_and_six_controls():
    # The splitting walk below takes the 25 code points of the shared model;
    # this interpreter's database must agree that they are the whole set.
    derived = {chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000
               and (unicodedata.category(chr(c)) in ("Zs", "Zl", "Zp")
                    or 0x09 <= c <= 0x0D or c == 0x85)}
    assert derived == WHITE_SPACE
    if os.path.exists(PROPLIST):
        assert {chr(c) for c in ucd_ranges(PROPLIST, "White_Space")} == WHITE_SPACE


# ---- lower-casing ---------------------------------------------------------------

def lower_contexts(ch: str) -> str:
    # The code point alone, then in the four final-sigma contexts: before a
    # sigma (cased?), between a cased letter and a sigma (case-ignorable?),
    # after a sigma that a cased letter precedes (cased?), and between that
    # sigma and a cased letter (case-ignorable?). Spaces end every context.
    return f" {ch} A{ch}{SIGMA} {ch}{SIGMA} A{SIGMA}{ch} A{SIGMA}{ch}B"


def test_lower_case_mapping_of_every_code_point():
    names = ["".join(lower_contexts(ch) for ch in chars) for chars in BLOCKS]
    graph: dict = {}
    kn.merge_entities_into_graph(graph, [(f"b{i}", [{"name": n}]) for i, n in enumerate(names)])
    got = {rec["chunk_ids"][0]: key for key, rec in graph.items()}
    assert len(got) == len(names)
    for i, chars in enumerate(BLOCKS):
        want = trim_ws(names[i].lower())
        if got[f"b{i}"] != want:
            for k, ch in enumerate(chars):
                g: dict = {}
                kn.merge_entities_into_graph(g, [("d", [{"name": lower_contexts(ch)}])])
                assert list(g) == [trim_ws(lower_contexts(ch).lower())], code_point_of(chars, k)
            pytest.fail(f"block {i} lower-cases differently, no single code point does")


# ---- the BM25 tokenizer: lower-casing and White_Space splitting -------------------

def test_tokenizer_on_every_code_point():
    # Document k of a block is "kkk" X "kkk": one token when X is not White_Space,
    # the marker twice (length 2, term frequency 2) when it is. A query of all
    # expected tokens then finds every document, and the two kinds score apart.
    for chars in BLOCKS:
        docs = [f"{k:03d}{ch}{k:03d}" for k, ch in enumerate(chars)]
        index = kn.build_bm25_index([{"text": d} for d in docs])
        # (Python's lower-casing is idempotent, so the query keeps these tokens.)
        expected = [f"{k:03d}" if ch in WHITE_SPACE else d.lower()
                    for k, (ch, d) in enumerate(zip(chars, docs))]
        hits = dict(kn.search_bm25(index, " ".join(expected), len(docs)))
        missing = [code_point_of(chars, k) for k in range(len(docs)) if k not in hits]
        assert not missing, f"not tokenized as expected: {missing[:10]}"
        # One score for the split documents, another for the rest.
        score = {}
        for k, ch in enumerate(chars):
            score.setdefault(ch in WHITE_SPACE, Counter())[hits[k]] += 1
        usual = {kind: c.most_common(1)[0][0] for kind, c in score.items()}
        odd = [code_point_of(chars, k) for k, ch in enumerate(chars)
               if hits[k] != usual[ch in WHITE_SPACE]]
        assert not odd and len(set(usual.values())) == len(usual), f"split wrongly: {odd[:10]}"


# ---- the alphanumeric filter of the MMR tokens ------------------------------------

def test_alphanumeric_filter_on_every_code_point(expected):
    # A result with text "m" and score 2 is chosen first; a result "mX uNN"
    # then has the word set {mX, uNN} when X is alphanumeric and {m, uNN} when
    # it is not, so a Jaccard similarity of 0 or 1/2 to the first: with a
    # threshold of 1/2 exactly the results whose X is not alphanumeric are
    # dropped (two kept results share at most one word of three).
    alnum = expected[0]
    group = 32
    for chars in BLOCKS:
        for start in range(0, len(chars), group):
            part = chars[start:start + group]
            results = [{"k": -1, "text": "m", "score": 2.0}]
            results += [{"k": k, "text": f"m{ch} u{k:02d}", "score": 1.0}
                        for k, ch in enumerate(part)]
            kept = {r["k"] for r in kn.mmr_rerank(results, 0.5, 0.5)}
            for k, ch in enumerate(part):
                want = alnum[ord(ch)]
                if want != UNKNOWN and (k in kept) != (want == YES):
                    pytest.fail(f"U+{ord(ch):04X} should {'' if want else 'not '}"
                                "count as alphanumeric")


# ---- the word class of the code-query patterns -------------------------------------

def test_word_class_on_every_code_point(expected):
    # Segment k of a block is X "kkk.py": the stem is X "kkk" (lower-cased) when
    # X is a word character and "kkk" when it is not. On ASCII segments the
    # other patterns add tokens, which Python's re gives exactly there.
    word = expected[1]
    for chars in BLOCKS:
        segments = [f"{ch}{k:03d}.py" for k, ch in enumerate(chars)]
        got = set(kn.extract_code_query_tokens(" ".join(segments)))
        want: set[str] = set()
        for k, ch in enumerate(chars):
            if ch < "\x80":
                want |= code_model.extract_code_query_tokens_re(segments[k])
                continue
            w = word[ord(ch)]
            stem = f"{ch}{k:03d}".lower() if w != NO else ""
            if w == UNKNOWN:
                got -= {stem, f"{k:03d}"}
            else:
                want.add(stem if w == YES else f"{k:03d}")
        if got != want:
            pytest.fail(f"word class differs in the block of U+{ord(chars[0]):04X}: extra "
                        f"{sorted(got - want)[:5]}, missing {sorted(want - got)[:5]}")


@pytest.mark.parametrize("query", [
    "find \U0002EBF0handler.run",        # an ideograph new in Unicode 15.1
    "\U0002EBF0x.py getUserName",
    "a\u2ffcb.py \u31efload.json",       # ideographic description characters, also new
])
def test_new_code_points_tokenize_as_python_does(query):
    # Python's re and the word class agree on these characters (letters, or
    # symbols that are neither alphanumeric nor word characters).
    assert set(kn.extract_code_query_tokens(query)) == \
        code_model.extract_code_query_tokens_re(query)
