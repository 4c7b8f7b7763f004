"""Prints a repaired wheel's platform tag, size and libraries, and checks them.

Targets: a manylinux tag, under 1.5 MB, and nothing bundled beyond simdjson
(everything else the module links must be on the manylinux allow-list).
"""

import argparse
import os
import subprocess
import sys
import zipfile

MAX_BYTES = 1_500_000
ALLOWED_BUNDLED = ("libsimdjson",)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("wheel")
    ap.add_argument("--check", choices=["warn", "fail"], default="warn")
    args = ap.parse_args()

    name = os.path.basename(args.wheel)
    tag = name[:-len(".whl")].split("-")[-1]
    size = os.path.getsize(args.wheel)
    with zipfile.ZipFile(args.wheel) as z:
        entries = z.infolist()
    bundled = sorted(os.path.basename(e.filename) for e in entries
                     if e.filename.startswith("kelvo_native.libs/") and not e.is_dir())
    installed = sum(e.file_size for e in entries)
    print(f"wheel:     dist/{name}")
    print(f"tag:       {tag}")
    print(f"size:      {size / 1e6:.2f} MB ({size:,} bytes; {installed / 1e6:.2f} MB installed)")
    print(f"bundled:   {', '.join(bundled) or 'nothing'}")
    show = subprocess.run([sys.executable, "-m", "auditwheel", "show", args.wheel],
                          capture_output=True, text=True)
    summary = " ".join(show.stdout.split())
    print("auditwheel show:", summary[:600] + ("..." if len(summary) > 600 else ""))

    problems = []
    if not tag.startswith("manylinux"):
        problems.append(f"platform tag {tag} is not a manylinux tag")
    if size >= MAX_BYTES:
        problems.append(f"{size / 1e6:.2f} MB is over the {MAX_BYTES / 1e6:.1f} MB target")
    extra = [b for b in bundled if not b.startswith(ALLOWED_BUNDLED)]
    if extra:
        problems.append("bundles libraries beyond simdjson: " + ", ".join(extra))
    for p in problems:
        print(("ERROR: " if args.check == "fail" else "WARNING: ") + p)
    return 1 if problems and args.check == "fail" else 0


if __name__ == "__main__":
    sys.exit(main())
