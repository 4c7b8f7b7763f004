"""kelvo_native demo over the Python standard library.

Builds a corpus of chunk dicts from the standard library's own .py files, then
runs every section in examples/sections/ in order (lexical search, and the
sections later parts of the module add: hybrid fusion, code retrieval, the
knowledge graph, persistence).

Each section also times its calls against the pure-Python routines the host
package runs without the module (tests/models/ in the source tree), on the same
data, and prints both. Run it from the source tree: `make demo`, or
`python examples/demo.py` with kelvo_native built or installed.
"""

from __future__ import annotations

import importlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
# The pure-Python routines (tests/models/) import each other as `models.*`;
# appended, so nothing in tests/ shadows an installed module.
sys.path.append(os.path.join(ROOT, "tests"))

import timing  # noqa: E402
from stdlib_corpus import stdlib_corpus  # noqa: E402


class Context:
    """What the sections share: the corpus, indexes built so far, a cache folder."""

    def __init__(self):
        self.cache_dir = os.path.join(HERE, ".cache")
        t0 = time.perf_counter()
        self.corpus = stdlib_corpus()
        self.corpus_seconds = time.perf_counter() - t0
        self.state: dict = {}


def main() -> None:
    ctx = Context()
    print(f"corpus: {len(ctx.corpus):,} chunks from the standard library "
          f"({ctx.corpus_seconds:.2f} s to read)")
    if timing.routines("text") is None:
        print(f"pure-Python routines not importable ({timing.missing_reason}): "
              "only our times are shown")
    else:
        print(f"each section ends with its calls timed beside the pure-Python routines "
              f"(tests/models/) on the same data:\nprocess CPU time, median of "
              f"{timing.REPEATS} runs (one run for a call over {timing.SLOW:g} s)")
    sections = sorted(f[:-3] for f in os.listdir(os.path.join(HERE, "sections"))
                      if f.startswith("s") and f.endswith(".py"))
    for name in sections:
        module = importlib.import_module(f"sections.{name}")
        print(f"\n=== {module.TITLE} ===")
        module.run(ctx)


if __name__ == "__main__":
    main()
