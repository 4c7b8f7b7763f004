"""Per-call cost of the small primitives: argument conversion and result
building dominate these, so each is set beside the closest C-implemented
standard-library call (process CPU time, our call and the peer alternated)."""

from __future__ import annotations

import hashlib
import math
import statistics
import time

import kelvo_native as kn

from common import Table

# Calls per timing; each timing is one loop of this many calls.
NUMBER = 200_000


def per_call(stmt: str, env: dict) -> float:
    """CPU seconds per call of `stmt` (one loop of NUMBER calls, the empty loop subtracted)."""
    code = compile(f"for _ in range({NUMBER}):\n    {stmt}\n", "<bench>", "exec")
    empty = compile(f"for _ in range({NUMBER}):\n    pass\n", "<bench>", "exec")
    t0 = time.process_time()
    exec(code, env)
    t1 = time.process_time()
    exec(empty, env)
    t2 = time.process_time()
    return max((t1 - t0) - (t2 - t1), 0.0) / NUMBER


def paired(ours: str, peer: str, env: dict, repeats: int = 9) -> tuple[float, float]:
    a, b = [], []
    for _ in range(repeats):
        a.append(per_call(ours, env))
        b.append(per_call(peer, env))
    return statistics.median(a), statistics.median(b)


def main() -> None:
    t = Table("Call overhead (process CPU time per call, medians)")
    env = {"kn": kn, "math": math, "hashlib": hashlib,
           "v384a": [((i * 7) % 13) / 13.0 for i in range(384)],
           "v384b": [((i * 5) % 11) / 11.0 for i in range(384)],
           "va": (1.0, 2.0, 3.0), "vb": (3.0, 2.0, 1.0)}
    rows = [
        ("cosine_similarity([1.0], [1.0])", "kn.cosine_similarity([1.0], [1.0])",
         "math.dist([1.0], [0.0])", "math.dist([1.0], [0.0])"),
        ("cosine_similarity of two 3-tuples", "kn.cosine_similarity(va, vb)",
         "math.dist (3-tuples)", "math.dist(va, vb)"),
        ("cosine_similarity of two 384-float lists", "kn.cosine_similarity(v384a, v384b)",
         "math.sumprod + math.hypot", "math.sumprod(v384a, v384b) / "
         "(math.hypot(*v384a) * math.hypot(*v384b))"),
        ('compute_doc_hash("")', 'kn.compute_doc_hash("")',
         'hashlib.md5(b"").hexdigest()', 'hashlib.md5(b"").hexdigest()'),
        ('compute_sha256("")', 'kn.compute_sha256("")',
         'hashlib.sha256(b"").hexdigest()', 'hashlib.sha256(b"").hexdigest()'),
        ('compute_doc_hash("héllo wörld")', 'kn.compute_doc_hash("héllo wörld")',
         "hashlib.md5(s.encode()).hexdigest()", 'hashlib.md5("héllo wörld".encode()).hexdigest()'),
    ]
    for name, ours_stmt, peer_name, peer_stmt in rows:
        ours, theirs = paired(ours_stmt, peer_stmt, env)
        t.add(name, ours, peer_name, theirs)
    t.print()


if __name__ == "__main__":
    main()
