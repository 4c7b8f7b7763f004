"""Hostile callbacks: every function that walks lists or dicts, with keys and
elements whose __eq__ / __hash__ / __index__ / __float__ / __str__ mutate or
clear the container being walked (or the whole argument), and with dict and
list subclasses that override __getitem__, __iter__ and __len__. Each call
must end in an exception or a result of the usual shape; never a crash."""

import pathlib
import shutil
import tempfile

import pytest

import kelvo_native as kn
from valid_calls import valid_calls

_TMP = tempfile.mkdtemp(prefix="kv-hostile-")
CALLS = valid_calls(pathlib.Path(_TMP))


@pytest.fixture(scope="module", autouse=True)
def _remove_files():
    yield
    shutil.rmtree(_TMP, ignore_errors=True)


class Trap:
    """One mutation of a target container, armed after the arguments are built
    and run at most once (callbacks of later calls do nothing)."""

    def __init__(self, target, how):
        self.target, self.how, self.armed = target, how, False

    def __call__(self):
        if not self.armed:
            return
        self.armed = False
        t = self.target
        if self.how == "clear":
            t.clear()
        elif isinstance(t, list):       # grow: forces the list's storage to move
            t.extend([None] * 64)
        else:                           # grow: forces the dict to resize
            for i in range(64):
                dict.__setitem__(t, 10_000 + i, None)


class Hook:
    """Stands in for a value of any kind; every hook springs the trap."""

    def __init__(self, original, trap):
        self.original, self.trap = original, trap

    def __hash__(self):
        self.trap()
        try:
            return hash(self.original)
        except TypeError:
            return 7

    def __eq__(self, other):
        self.trap()
        return other == self.original

    def __index__(self):
        self.trap()
        return 1

    def __float__(self):
        self.trap()
        return 0.5

    def __str__(self):
        self.trap()
        return "hook"

    def __len__(self):
        self.trap()
        return 1


class HookStr(str):
    """A str (subclass) equal to the original text whose __eq__ and __hash__
    spring the trap: found by lookups of its key, hashed when stored."""

    def __new__(cls, text, trap):
        obj = super().__new__(cls, text)
        obj.trap = trap
        return obj

    def __hash__(self):
        self.trap()
        return str.__hash__(self)

    def __eq__(self, other):
        self.trap()
        return str.__eq__(self, other)


class HookDict(dict):
    def __init__(self, items, trap):
        super().__init__(items)
        self.trap = trap

    def __getitem__(self, key):
        self.trap()
        return "overridden"

    def get(self, key, default=None):
        self.trap()
        return "overridden"

    def __iter__(self):
        self.trap()
        return iter(list(dict.keys(self)))

    def __len__(self):
        self.trap()
        return 0

    def keys(self):
        self.trap()
        return list(dict.keys(self))

    def items(self):
        self.trap()
        return list(dict.items(self))


class HookList(list):
    def __init__(self, items, trap):
        super().__init__(items)
        self.trap = trap

    def __getitem__(self, i):
        self.trap()
        return None

    def __iter__(self):
        self.trap()
        return iter([None])

    def __len__(self):
        self.trap()
        return 1


def paths(obj):
    """Every element of nested lists, tuples and dicts: ("i", n) steps into a
    list or tuple, ("v", n) into the n-th value of a dict, ("k", n) names the
    n-th key."""
    if isinstance(obj, (list, tuple)):
        for i, x in enumerate(obj):
            yield (("i", i),)
            for p in paths(x):
                yield (("i", i),) + p
    elif isinstance(obj, dict):
        for i, v in enumerate(obj.values()):
            yield (("k", i),)
            yield (("v", i),)
            for p in paths(v):
                yield (("v", i),) + p


def inject(obj, path, make, holder):
    """Replaces the element at `path` by make(original, holder), where holder
    is the innermost list or dict on the way (tuples are rebuilt)."""
    kind, i = path[0]
    if isinstance(obj, list):
        obj[i] = make(obj[i], obj) if len(path) == 1 else inject(obj[i], path[1:], make, obj)
        return obj
    if isinstance(obj, tuple):
        items = list(obj)
        items[i] = (make(items[i], holder) if len(path) == 1
                    else inject(items[i], path[1:], make, holder))
        return type(obj)(items)
    keys = list(obj)
    if kind == "v":
        k = keys[i]
        obj[k] = make(obj[k], obj) if len(path) == 1 else inject(obj[k], path[1:], make, obj)
        return obj
    items = list(obj.items())
    obj.clear()
    new_key = make(keys[i], obj)
    for j, (k, v) in enumerate(items):
        obj[new_key if j == i else k] = v
    return obj


MAKERS = {
    "hook": lambda o, trap: Hook(o, trap),
    "str": lambda o, trap: HookStr(o, trap) if type(o) is str else None,
    "dict": lambda o, trap: HookDict(o, trap) if type(o) is dict else None,
    "list": lambda o, trap: HookList(o, trap) if type(o) is list else None,
}


def variants(name):
    """(description, args, trap) for each hostile variant of the valid call."""
    build = CALLS[name]
    for path in paths(build()):
        for maker, make_one in MAKERS.items():
            if path[-1][0] == "k" and maker in ("dict", "list"):
                continue
            for target in ("holder", "top"):
                for how in ("clear", "grow"):
                    args = tuple(build())
                    top = args[path[0][1]]
                    trap_box = []

                    def make(original, holder):
                        aim = holder if target == "holder" else top
                        if not isinstance(aim, (list, dict)):
                            return original
                        trap = Trap(aim, how)
                        made = make_one(original, trap)
                        if made is None:
                            return original
                        trap_box.append(trap)
                        return made

                    args = inject(args, path, make, None)
                    if trap_box:
                        yield f"{maker} at {path} {how}s {target}", args, trap_box[0]


WALKERS = sorted(n for n in CALLS if any(True for _ in variants(n)))


def test_every_container_walker_is_covered():
    # Only the functions whose arguments are all scalars or bytes are left out.
    left = set(kn.__all__[2:]) - set(WALKERS)
    assert left == {"compute_doc_hash", "compute_sha256", "extract_code_query_tokens", "search_bm25",
                    "segment_text", "load_hash_store_binary", "probe_hash_store"} | {
        n for n in kn.__all__ if n.startswith("decode_")}


@pytest.mark.parametrize("name", WALKERS)
def test_hostile_callbacks(name):
    fn = getattr(kn, name)
    usual = type(fn(*CALLS[name]()))
    sprung = 0
    for what, args, trap in variants(name):
        trap.armed = True
        try:
            result = fn(*args)
        except Exception:
            continue
        except BaseException as exc:
            # A dict that changes size while it is copied or iterated ends the
            # call with the module's fault type, by design.
            assert type(exc).__name__ == "InternalFault", (what, exc)
            continue
        finally:
            sprung += not trap.armed
            trap.armed = False
        assert type(result) is usual, (what, result)
    # A list of text is read without running Python code.
    assert sprung or name == "search_symbol_index", "no callback ever ran"
