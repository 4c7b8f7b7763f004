"""Ingestion bookkeeping: MD5 digests of the standard-library files kept in a
binary hash store, probed on the next run to skip unchanged files; and the
sentence splitter on module docstrings."""

import hashlib
import importlib
import os
import random
import time

import kelvo_native as kn

from timing import Versus, fmt, routines

TITLE = "Ingestion: hash store and sentence segmentation"

STORE_NAME = "ingested_files.kvh"
LARGE_STORE_NAME = "large_store.kvh"
LARGE_STORE_SIZE = 1_000_000  # digests: the store of a large repository's history
LOOKUPS = 100  # digests looked up in the large store: an incremental ingest
DOC_MODULES = ["json", "argparse", "csv", "shutil"]
SEGMENT_SUBSET = 2000  # chunks the character-scan routine is timed on


def file_texts(corpus):
    """Each file's text, rebuilt from its chunks in order."""
    files: dict[str, list[str]] = {}
    for chunk in corpus:
        files.setdefault(chunk["metadata"]["file_path"], []).append(chunk["text"])
    return {path: "\n".join(parts) for path, parts in files.items()}


def save_store_python(path, digests):
    """The Python way to save: sorted 16-byte digests, a temporary file, sync, rename."""
    store = routines("store")
    tmp = f"{path}.py{os.getpid()}"
    with open(tmp, "wb") as fh:
        fh.write(store.store_image(digests))
        fh.flush()
        os.fsync(fh.fileno())
    os.replace(tmp, path)


def ingest(ctx, versus):
    os.makedirs(ctx.cache_dir, exist_ok=True)
    store = os.path.join(ctx.cache_dir, STORE_NAME)
    files = file_texts(ctx.corpus)
    texts = list(files.values())

    digests, _ = versus.add(
        f"compute_doc_hash, {len(texts):,} files (MD5)",
        lambda: [kn.compute_doc_hash(t) for t in texts],
        lambda: [hashlib.md5(t.encode("utf-8")).hexdigest() for t in texts])
    digests = dict(zip(files, digests))

    t0 = time.perf_counter()
    answers = [kn.probe_hash_store(store, d) for d in digests.values()]
    t1 = time.perf_counter()
    if answers and answers[0] is None:
        print(f"no hash store at {store} yet: every file is new")
    else:
        unchanged = sum(a is True for a in answers)
        print(f"probed {len(answers):,} digests in {(t1 - t0) * 1e3:.1f} ms "
              f"({(t1 - t0) / max(len(answers), 1) * 1e6:.1f} us each, file never loaded)")
        print(f"  {unchanged:,} files unchanged and skipped, {len(answers) - unchanged:,} new "
              f"or changed")
        t0 = time.perf_counter()
        known = set(kn.load_hash_store_binary(store))
        t1 = time.perf_counter()
        print(f"  loading the whole store into a set instead: {(t1 - t0) * 1e3:.2f} ms "
              f"({len(known):,} digests, {os.path.getsize(store):,} bytes).\n  A store this "
              f"small loads faster than {len(answers):,} probes; probing pays off when a few "
              f"look-ups meet a large store (below)")

    t0 = time.perf_counter()
    kn.save_hash_store_binary(store, list(digests.values()))
    t1 = time.perf_counter()
    print(f"saved {len(digests):,} digests ({os.path.getsize(store):,} bytes) in "
          f"{(t1 - t0) * 1e3:.1f} ms (written to a temporary file, synced, renamed)")
    values = list(digests.values())
    versus.add(f"save_hash_store_binary, {len(values):,} digests (both sync: the wait is not CPU)",
               lambda: kn.save_hash_store_binary(store, values),
               lambda: save_store_python(store + ".py", values), area="store")
    if os.path.exists(store + ".py"):
        os.remove(store + ".py")
    large_store(ctx, values, versus)


def large_store(ctx, file_digests, versus):
    """A few look-ups against a store of a million digests: probe each, or load it all."""
    path = os.path.join(ctx.cache_dir, LARGE_STORE_NAME)
    rng = random.Random(12)
    present = rng.sample(file_digests, min(LOOKUPS // 2, len(file_digests)))
    absent = [f"{rng.getrandbits(128):032x}" for _ in range(LOOKUPS - len(present))]
    lookups = present + absent
    if (not os.path.exists(path) or os.path.getsize(path) != 8 + 16 * LARGE_STORE_SIZE
            or not all(kn.probe_hash_store(path, h) for h in present)):
        others = random.Random(11)
        others = [f"{others.getrandbits(128):032x}"
                  for _ in range(LARGE_STORE_SIZE - len(file_digests))]
        t0 = time.perf_counter()
        kn.save_hash_store_binary(path, file_digests + others)
        print(f"\nbuilt a store of {LARGE_STORE_SIZE:,} digests (this machine's files plus "
              f"random others) in {time.perf_counter() - t0:.2f} s, kept for the next run")
    size = os.path.getsize(path)
    print(f"\nlarge store: {LARGE_STORE_SIZE:,} digests ({size / 1e6:.0f} MB); "
          f"{len(lookups)} look-ups ({len(present)} known files, {len(absent)} new ones)")
    found, _ = versus.add(f"probe_hash_store, {len(lookups)} look-ups in the large store",
                          lambda: [kn.probe_hash_store(path, h) for h in lookups],
                          lambda: [routines("store").probe_file(path, h) for h in lookups],
                          area="store")
    if found != [True] * len(present) + [False] * len(absent):
        print("  unexpected probe answers: the large store does not hold what was saved")
    t_probe = versus.last_ours
    known, _ = versus.add("  or load the large store into a set (then look up)",
                          lambda: set(kn.load_hash_store_binary(path)),
                          lambda: routines("store").load_store_set(path), area="store")
    t_load = versus.last_ours
    per_probe = t_probe / len(lookups)
    versus.note(f"large store: one probe costs {fmt(per_probe)}, loading the whole store "
                f"{fmt(t_load)}: probing wins below about {t_load / per_probe:,.0f} look-ups "
                f"per run")
    del known


def sentences(ctx):
    for name in DOC_MODULES:
        doc = (importlib.import_module(name).__doc__ or "").strip()
        parts = kn.segment_text(doc, 20)
        print(f"\n  {name}: {len(doc):,} characters of docstring -> {len(parts)} sentences")
        for s in parts[:3]:
            s = " ".join(s.split())
            print(f"    - {s[:100]}{'...' if len(s) > 100 else ''}")

    texts = [c["text"] for c in ctx.corpus]
    total = sum(len(kn.segment_text(t, 20)) for t in texts)
    size = sum(len(t) for t in texts)
    print(f"\n  all {len(texts):,} chunks ({size / 1e6:.1f} M characters) -> {total:,} sentences")
    return texts


def segment_versus(texts, versus):
    store = routines("store")
    versus.add(f"segment_text, all {len(texts):,} chunks, vs re.split + merging",
               lambda: [kn.segment_text(t, 20) for t in texts],
               lambda: [store.segment_text_re(t, 20) for t in texts], area="store")
    sub = texts[:SEGMENT_SUBSET]
    ours, theirs = versus.add(
        f"segment_text, first {len(sub):,} chunks, vs the character scan",
        lambda: [kn.segment_text(t, 20) for t in sub],
        lambda: [store.segment_text(t, 20) for t in sub], area="store")
    if theirs is not None:
        versus.note(f"the character scan is the exact routine (same sentences: {ours == theirs}); "
                    f"it is slow, so both are timed on the first {len(sub):,} chunks only")


def run(ctx) -> None:
    versus = Versus()
    ingest(ctx, versus)
    texts = sentences(ctx)
    segment_versus(texts, versus)
    versus.print()
