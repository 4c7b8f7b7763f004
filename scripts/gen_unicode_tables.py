#!/usr/bin/env python3
"""Writes the Unicode character tables of the native module.

    python scripts/gen_unicode_tables.py [--ucd-dir DIR] [--check]

Run it with the interpreter the module is built for (`make unicode-tables`
does): the tables follow that interpreter's Unicode version. It writes
src/text/unicode_tables.h and src/text/unicode_tables.cpp; with --check it
writes nothing and exits 1 when the committed files differ from what it would
write (comments aside).

Where each property comes from:

- General category (Mark, Nd, Nl, No, Pc, Lt, Lm, Lo, Zs, Zl, Zp) and the
  Lowercase and Uppercase properties: the interpreter's `unicodedata` and
  `str.islower` / `str.isupper` (CPython derives those two from the Lowercase
  and Uppercase properties of its own database), at `unicodedata.unidata_version`.
- Full lower-case mapping: `str.lower` of each single code point (the
  unconditional mappings of SpecialCasing, such as U+0130 -> "i\u0307"). The
  final-sigma rule depends on context and is applied in code.
- Cased and Case_Ignorable, which the final-sigma rule reads: from the way
  `str.lower` treats a capital sigma next to each code point, so exactly as the
  interpreter applies the rule.
- White_Space: general category Zs, Zl or Zp, plus the six controls U+0009..U+000D
  and U+0085 (control characters never change, so only the Z categories can add
  to the set). Checked against PropList.txt.
- Other_Alphabetic, which Python does not expose: PropList.txt of the Unicode
  Character Database in --ucd-dir (Debian's `unicode-data` package installs it in
  /usr/share/unicode) for every code point that database assigns (its
  DerivedAge.txt); for code points the interpreter assigns and that database
  does not (new in a later Unicode version), the `regex` package's
  \\p{Alphabetic} at the regex package's own Unicode version, less what the
  interpreter's categories already make alphabetic. A change of Other_Alphabetic
  for an existing code point after the database's version is therefore not seen
  unless --ucd-dir names a newer database.
- Alphabetic = Lowercase + Uppercase + Lt + Lm + Lo + Nl + Other_Alphabetic.
- The word class of the code-query patterns: Alphabetic, Mark, Nd, Pc and the
  two join controls U+200C and U+200D.
"""

from __future__ import annotations

import argparse
import os
import sys
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_H = os.path.join(ROOT, "src", "text", "unicode_tables.h")
OUT_CPP = os.path.join(ROOT, "src", "text", "unicode_tables.cpp")
DEFAULT_UCD = "/usr/share/unicode"

# Property bits, as the generated header names them.
BITS = [
    ("kWhiteSpace", "White_Space"),
    ("kAlphabetic", "Alphabetic"),
    ("kNumeric", "general category Nd, Nl or No"),
    ("kDecimal", "general category Nd"),
    ("kMark", "general category Mn, Mc or Me"),
    ("kConnector", "general category Pc"),
    ("kWord", "the code-query word class: Alphabetic, Mark, Nd, Pc, U+200C, U+200D"),
    ("kCased", "Cased and not Case_Ignorable (what the final-sigma rule tests)"),
    ("kCaseIgnorable", "Case_Ignorable"),
    ("kLowerSpecial", "the lower-case mapping is a string of kSpecialLower"),
]
BIT = {name: 1 << i for i, (name, _) in enumerate(BITS)}

SURROGATES = range(0xD800, 0xE000)
SIGMA, SMALL_SIGMA, FINAL_SIGMA = "\u03a3", "\u03c3", "\u03c2"
LETTERS = {"Lt", "Lm", "Lo", "Nl"}


def code_points():
    return (c for c in range(0x110000) if c not in SURROGATES)


def read_ranges(path: str, wanted: str | None = None) -> dict[int, str]:
    """Code point -> value of a UCD text file of 'range ; value' lines."""
    out: dict[int, str] = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            rng, value = (x.strip() for x in line.split(";")[:2])
            if wanted is not None and value != wanted:
                continue
            lo, _, hi = rng.partition("..")
            for c in range(int(lo, 16), int(hi or lo, 16) + 1):
                out[c] = value
    return out


def ucd_version(path: str) -> str:
    """The version in the first line of a UCD text file ('# PropList-15.0.0.txt')."""
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    name = first.lstrip("# ").strip()
    return name.rsplit("-", 1)[-1].removesuffix(".txt") if "-" in name else "unknown"


def final_sigma_after(prefix: str) -> bool:
    return (prefix + SIGMA).lower().endswith(FINAL_SIGMA)


def ranges_text(cps) -> str:
    cps = sorted(cps)
    runs: list[list[int]] = []
    for c in cps:
        if runs and runs[-1][1] == c - 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ", ".join(f"U+{a:04X}" if a == b else f"U+{a:04X}..U+{b:04X}" for a, b in runs)


def derive(ucd_dir: str):
    """Per code point: property bits and lower-case mapping (0 where it is the
    code point itself), plus notes on the sources."""
    proplist = os.path.join(ucd_dir, "PropList.txt")
    derived_age = os.path.join(ucd_dir, "DerivedAge.txt")
    for path in (proplist, derived_age):
        if not os.path.exists(path):
            sys.exit(f"{path} not found: install Debian's unicode-data package "
                     "(apt-get install unicode-data) or pass --ucd-dir")
    other_alpha = set(read_ranges(proplist, "Other_Alphabetic"))
    ucd_white = set(read_ranges(proplist, "White_Space"))
    ucd_assigned = set(read_ranges(derived_age))
    ucd_ver = ucd_version(proplist)

    import regex  # the later-version source of Alphabetic, for new code points only
    regex_alpha = regex.compile(r"\p{Alphabetic}")

    props = [0] * 0x110000
    lower = [0] * 0x110000  # the lower-case mapping, as a str where it is not c itself
    new_cps, new_other_alpha, disagree = [], [], []
    for c in code_points():
        ch = chr(c)
        gc = unicodedata.category(ch)
        if gc == "Cn":  # unassigned: no property, maps to itself
            continue
        bits = 0
        if gc in ("Zs", "Zl", "Zp") or 0x09 <= c <= 0x0D or c == 0x85:
            bits |= BIT["kWhiteSpace"]
        base_alpha = ch.islower() or ch.isupper() or gc in LETTERS or gc in ("Lu", "Ll")
        if c in ucd_assigned:
            oa = c in other_alpha
            if bool(regex_alpha.match(ch)) != (base_alpha or oa):
                disagree.append(c)
        else:
            new_cps.append(c)
            oa = not base_alpha and bool(regex_alpha.match(ch))
            if oa:
                new_other_alpha.append(c)
        alpha = base_alpha or oa
        if alpha:
            bits |= BIT["kAlphabetic"]
        if gc in ("Nd", "Nl", "No"):
            bits |= BIT["kNumeric"]
        if gc == "Nd":
            bits |= BIT["kDecimal"]
        if gc in ("Mn", "Mc", "Me"):
            bits |= BIT["kMark"]
        if gc == "Pc":
            bits |= BIT["kConnector"]
        if alpha or gc in ("Mn", "Mc", "Me", "Nd", "Pc") or c in (0x200C, 0x200D):
            bits |= BIT["kWord"]
        # "X" + capital sigma ends in a final sigma exactly when X is cased and
        # not case-ignorable; "A" + X + sigma does when X is cased and not
        # ignorable, or ignorable (the rule looks through it to the 'A').
        if final_sigma_after(ch):
            bits |= BIT["kCased"]
        elif final_sigma_after("A" + ch):
            bits |= BIT["kCaseIgnorable"]
        low = ch.lower()
        if len(low) != 1:
            bits |= BIT["kLowerSpecial"]
        props[c] = bits
        if low != ch:
            lower[c] = low
    # Surrogates (never seen in valid UTF-8) have no properties either.

    white = {c for c in range(0x110000) if props[c] & BIT["kWhiteSpace"]}
    if white != ucd_white:
        sys.exit(f"White_Space differs from {proplist}: {ranges_text(white ^ ucd_white)}")
    notes = {
        "ucd_version": ucd_ver,
        "new_cps": new_cps,
        "new_other_alpha": new_other_alpha,
        "disagree": disagree,
        "regex_version": getattr(regex, "__version__", "unknown"),
        "white_space_count": len(white),
    }
    return props, lower, notes


def build_records(props, lower):
    """Distinct (property bits, lower delta or special index) records, the
    special lower-case strings, and the record of each code point."""
    specials: list[str] = []
    records: list[tuple[int, int]] = []
    record_index: dict[tuple[int, int], int] = {}
    per_cp = [0] * 0x110000
    for c in range(0x110000):
        bits, low = props[c], lower[c]
        if bits & BIT["kLowerSpecial"]:
            if low not in specials:
                specials.append(low)
            value = specials.index(low)
        else:
            value = ord(low) - c if low else 0
        key = (bits, value)
        index = record_index.get(key)
        if index is None:
            index = record_index[key] = len(records)
            records.append(key)
        per_cp[c] = index
    return records, specials, per_cp


def build_blocks(per_cp, shift: int):
    """The two-stage table: block of each run of 2**shift code points, blocks."""
    size = 1 << shift
    blocks: list[tuple[int, ...]] = []
    block_index: dict[tuple[int, ...], int] = {}
    stage1 = []
    for start in range(0, 0x110000, size):
        block = tuple(per_cp[start:start + size])
        index = block_index.get(block)
        if index is None:
            index = block_index[block] = len(blocks)
            blocks.append(block)
        stage1.append(index)
    return stage1, blocks


def ctype(max_value: int) -> tuple[str, int]:
    for name, size in (("uint8_t", 1), ("uint16_t", 2), ("uint32_t", 4)):
        if max_value < 1 << (8 * size):
            return name, size
    raise ValueError(max_value)


def choose_shift(per_cp, record_size: int):
    """The block size that makes the two stages smallest."""
    best = None
    for shift in range(5, 10):
        stage1, blocks = build_blocks(per_cp, shift)
        total = len(stage1) * ctype(len(blocks) - 1)[1] + len(blocks) * (1 << shift) * record_size
        if best is None or total < best[0]:
            best = (total, shift, stage1, blocks)
    return best[1:]


def c_string(s: str) -> str:
    return '"' + "".join(f"\\x{b:02x}" for b in s.encode("utf-8")) + '"'


def wrap(values, per_line: int = 16, indent: str = "    ") -> str:
    values = list(values)
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def render(ucd_dir: str) -> tuple[str, str]:
    props, lower, notes = derive(ucd_dir)
    records, specials, per_cp = build_records(props, lower)
    shift, stage1, blocks = choose_shift(per_cp, ctype(len(records) - 1)[1])
    s1_type, _ = ctype(len(blocks) - 1)
    s2_type, _ = ctype(len(records) - 1)
    version = unicodedata.unidata_version
    py = ".".join(map(str, sys.version_info[:3]))
    new_cps = notes["new_cps"]
    disagree = notes["disagree"]
    provenance = [
        f"Unicode {version}: the character database of Python {py} (unicodedata),",
        f"with Other_Alphabetic from PropList.txt {notes['ucd_version']} for the code points",
        f"Unicode {notes['ucd_version']} assigns.",
    ]
    if new_cps:
        provenance += [
            f"The {len(new_cps)} code points new since Unicode {notes['ucd_version']} "
            f"({ranges_text(new_cps)})",
            "take Other_Alphabetic from the regex package's \\p{Alphabetic} "
            f"(regex {notes['regex_version']}, at its own",
            "Unicode version): "
            + (f"set for {ranges_text(notes['new_other_alpha'])}."
               if notes["new_other_alpha"] else "none of them has it."),
            "Their other properties, like those of every code point, follow "
            f"Unicode {version}.",
        ]
    if disagree:
        provenance += [
            f"The regex package's Alphabetic differs from PropList.txt {notes['ucd_version']} "
            "on code points",
            f"changed in a later Unicode version, kept as {notes['ucd_version']} has them: "
            f"{ranges_text(disagree)}.",
        ]
    head = [
        "// Generated by scripts/gen_unicode_tables.py (`make unicode-tables`); do not edit.",
        "// clang-format off",
        "//",
    ] + ["// " + line for line in provenance]
    bit_lines = [f"    {name} = 1u << {i},  // {what}" for i, (name, what) in enumerate(BITS)]

    header = "\n".join(head + [
        "//",
        "// Lookup: the record of code point c is",
        "//   kRecords[kBlocks[(kStage1[c >> kShift] << kShift) | (c & kMask)]];",
        "// its lower-case mapping is c + delta, or kSpecialLower[delta] when the record",
        "// has kLowerSpecial.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace kv::text::ucd {",
        "",
        f'inline constexpr const char kUnicodeVersion[] = "{version}";',
        f"inline constexpr unsigned kShift = {shift};",
        "inline constexpr char32_t kMask = (1u << kShift) - 1;",
        f"inline constexpr unsigned kWhiteSpaceCount = {notes['white_space_count']};",
        "",
        "enum : uint16_t {",
        *bit_lines,
        "};",
        "",
        "struct Record {",
        "    uint16_t props;",
        "    int32_t delta;",
        "};",
        "",
        f"extern const {s1_type} kStage1[{len(stage1)}];",
        f"extern const {s2_type} kBlocks[{len(blocks) << shift}];",
        f"extern const Record kRecords[{len(records)}];",
        f"extern const char* const kSpecialLower[{max(len(specials), 1)}];",
        "",
        "inline const Record& record(char32_t c) {",
        "    return kRecords[kBlocks[(static_cast<uint32_t>(kStage1[c >> kShift]) << kShift) |",
        "                            (c & kMask)]];",
        "}",
        "",
        "}  // namespace kv::text::ucd",
        "",
    ])

    cpp = "\n".join(head + [
        "",
        '#include "text/unicode_tables.h"',
        "",
        "namespace kv::text::ucd {",
        "",
        f"// Block of each run of {1 << shift} code points.",
        f"const {s1_type} kStage1[{len(stage1)}] = {{",
        wrap(stage1, 20),
        "};",
        "",
        f"// {len(blocks)} distinct blocks, record index per code point.",
        f"const {s2_type} kBlocks[{len(blocks) << shift}] = {{",
        "\n".join(wrap(b, 32) for b in blocks),
        "};",
        "",
        "const Record kRecords[] = {",
        wrap((f"{{0x{b:03x}, {d}}}" for b, d in records), 6),
        "};",
        "",
        "const char* const kSpecialLower[] = {",
        wrap((c_string(s) for s in specials), 4) if specials else '    "",',
        "};",
        "",
        "}  // namespace kv::text::ucd",
        "",
    ])
    return header, cpp


def code_lines(text: str) -> list[str]:
    """The lines that are not comments: what --check compares (the comments
    name the versions of the sources, which may differ without changing data)."""
    return [line for line in text.splitlines() if not line.lstrip().startswith("//")]


def stale_files(ucd_dir: str = DEFAULT_UCD) -> list[str]:
    """The generated files whose code differs from what this interpreter gives."""
    stale = []
    for path, text in zip((OUT_H, OUT_CPP), render(ucd_dir)):
        with open(path, encoding="utf-8") as f:
            if code_lines(f.read()) != code_lines(text):
                stale.append(path)
    return stale


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ucd-dir", default=DEFAULT_UCD,
                    help="directory holding PropList.txt and DerivedAge.txt")
    ap.add_argument("--check", action="store_true",
                    help="compare with the committed files instead of writing them")
    args = ap.parse_args(argv)
    if args.check:
        stale = stale_files(args.ucd_dir)
        for path in stale:
            print(f"{os.path.relpath(path, ROOT)} is out of date: run `make unicode-tables`",
                  file=sys.stderr)
        return 1 if stale else 0
    for path, text in zip((OUT_H, OUT_CPP), render(args.ucd_dir)):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"wrote {os.path.relpath(path, ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
