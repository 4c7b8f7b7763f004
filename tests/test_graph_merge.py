"""The two graph merges on long lists and with callbacks that change the lists mid-call,
against the Python routines."""

import copy
import random

import pytest

import kelvo_native as kn
from models import graph as model


def relation_batches(seed, n_batches=40, per_batch=60):
    """Few subjects and objects, so that each edge list grows to hundreds of records,
    with repeats (strengthened records) and odd items in between."""
    rng = random.Random(seed)
    subjects = ["Alpha", "beta ", "GAMMA"]
    objects = [f"obj{i}" for i in range(150)] + ["", " Ünï ", "\u03a3x"]
    relations = ["r", " r", "R", "uses"]
    batches = []
    for b in range(n_batches):
        chunks = []
        for c in range(3):
            triples = []
            for _ in range(per_batch // 3):
                s, o, r = rng.choice(subjects), rng.choice(objects), rng.choice(relations)
                kind = rng.random()
                if kind < 0.6:
                    triples.append({"subject": s, "relation": r, "object": o,
                                    "strength": rng.randint(0, 9)})
                elif kind < 0.9:
                    triples.append((s, r, o))
                else:
                    triples.append({"source": s, "target": o, "relation": r, "strength": 2.5})
            chunks.append((f"d{rng.randint(0, 30)}", triples))
        batches.append(chunks)
    return batches


@pytest.mark.parametrize("seed", [1, 2])
def test_relation_merge_on_long_lists_matches_python_routine(seed):
    # existing odd items: non-dict records, records without fields, a duplicate edge
    start = {"alpha": ["junk", {"target": "obj1"}, {"target": "obj2", "relation": "r"},
                       {"target": "obj2", "relation": "r", "weight": 1.5}, 7]}
    ours, theirs = copy.deepcopy(start), copy.deepcopy(start)
    for batch in relation_batches(seed):
        assert kn.merge_relations_into_graph(ours, copy.deepcopy(batch)) == \
            model.merge_relations_into_graph(theirs, copy.deepcopy(batch))
        assert ours == theirs
    assert max(len(v) for v in ours.values()) > 300


def test_entity_merge_with_many_chunk_ids_matches_python_routine():
    rng = random.Random(3)
    names = ["Alice", "bob", "Carol ", "dave"]
    ours, theirs = {"alice": {"chunk_ids": [1, "d3", None] * 5, "type": "UNKNOWN"}}, None
    theirs = copy.deepcopy(ours)
    for b in range(60):
        batch = [(f"d{rng.randint(0, 500)}", [{"name": rng.choice(names), "type": "PERSON"}
                                             for _ in range(rng.randint(1, 4))])
                 for _ in range(20)]
        assert kn.merge_entities_into_graph(ours, copy.deepcopy(batch)) == \
            model.merge_entities_into_graph(theirs, copy.deepcopy(batch))
        assert ours == theirs
    assert max(len(r["chunk_ids"]) for r in ours.values()) > 300


class Collide(str):
    """A str with the hash of `like` whose first comparison runs `action`."""

    def __new__(cls, text, like, action):
        obj = super().__new__(cls, text)
        obj.like = like
        obj.action = action
        obj.armed = True
        return obj

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
        return False


def long_edge_list(n):
    return [{"target": f"t{i}", "relation": "r", "weight": 1.0, "support_count": 1,
             "text_unit_ids": ["d0"]} for i in range(n)]


ACTIONS = {
    "clear the list": lambda g: g["a"].clear() if isinstance(g.get("a"), list) else None,
    "append records": lambda g: g["a"].extend(long_edge_list(3)[::-1])
    if isinstance(g.get("a"), list) else None,
    "delete the entry": lambda g: g.pop("a", None),
    "replace the list": lambda g: g.__setitem__("a", long_edge_list(20)),
    "retarget a record": lambda g: g["a"][0].__setitem__("target", "t9")
    if isinstance(g.get("a"), list) and g["a"] and isinstance(g["a"][0], dict) else None,
}


def hostile_run(merge, action, where):
    """One call on a graph with a long edge list, where a hostile key (in a triple, a
    record or the graph) runs `action` on the graph mid-call."""
    g = {"a": long_edge_list(40), "b": long_edge_list(10)}
    hit = lambda: action(g)
    triples = [("a", "r", "t5"), ("a", "r", "new1"), ("b", "r", "t3")]
    if where == "triple":
        triples.append({"subject": "a", "relation": "r", "object": "t7",
                        Collide("k", "strength", hit): 1})
    elif where == "record":
        g["a"][6][Collide("k", "weight", hit)] = 0
    elif where == "graph":
        g[Collide("k", "a", hit)] = []
    triples += [("a", "r", "t5"), ("a", "r", "new1"), ("a", "r", "t9"), ("a", "r", "t1"),
                ("a", "r", "t6"), ("a", "r", "new2"), ("b", "r", "t3")]
    n = merge(g, [("d1", triples[:5]), ("d2", triples[5:])])
    # compared without the hostile keys (their __eq__ never says equal)
    plain = lambda d: {k: v for k, v in d.items() if not isinstance(k, Collide)}
    return n, {k: [plain(r) if isinstance(r, dict) else r for r in v] if isinstance(v, list)
               else v for k, v in plain(g).items()}


@pytest.mark.parametrize("where", ["triple", "record", "graph"])
@pytest.mark.parametrize("action", list(ACTIONS))
def test_relation_merge_with_callbacks_that_change_the_lists(action, where):
    ours = hostile_run(kn.merge_relations_into_graph, ACTIONS[action], where)
    theirs = hostile_run(model.merge_relations_into_graph, ACTIONS[action], where)
    assert ours == theirs


@pytest.mark.parametrize("action", ["clear", "append", "replace"])
def test_entity_merge_with_callbacks_that_change_the_chunk_lists(action):
    def run(merge):
        g = {"x": {"type": "T", "chunk_ids": [f"d{i}" for i in range(30)]}}

        def hit():
            ids = g["x"]["chunk_ids"]
            if action == "clear":
                ids.clear()
            elif action == "append":
                ids.extend(["d40", "d41"])
            else:
                g["x"]["chunk_ids"] = ["d41"]

        items = [[{"name": "x"}], [{"name": "x"}], [{"name": "x", Collide("k", "type", hit): 1}],
                 [{"name": "x"}], [{"name": "x"}]]
        docs = ["d40", "d3", "d41", "d41", "d40"]
        n = merge(g, list(zip(docs, items)))
        return n, g

    assert run(kn.merge_entities_into_graph) == run(model.merge_entities_into_graph)


def test_relation_merge_with_large_calls_matches_python_routine():
    """Few sources and hundreds of triples per call: each edge list is searched many
    times within one call (hits and misses, appends in between), across several calls,
    with odd records (non-dicts, str-subclass and non-str field values) among them."""
    rng = random.Random(7)

    class S(str):
        pass

    start = {"s0": [{"target": S("o3"), "relation": "r"}, "x",
                    {"target": "o4", "relation": 4}, {"target": "o5", "relation": "r",
                                                      "weight": True, "support_count": False}]}
    ours, theirs = copy.deepcopy(start), copy.deepcopy(start)
    for _ in range(6):
        batch = []
        for c in range(8):
            triples = []
            for _ in range(60):
                s, o = f"S{rng.randint(0, 2)}", f"o{int(rng.paretovariate(0.6)) % 400}"
                r = rng.choice(["r", "q", ""])
                triples.append((s, r, o) if rng.random() < 0.5 else
                               {"subject": s, "relation": r, "object": o,
                                "strength": rng.randint(0, 4)})
            batch.append((f"c{rng.randint(0, 40)}", triples))
        assert kn.merge_relations_into_graph(ours, copy.deepcopy(batch)) == \
            model.merge_relations_into_graph(theirs, copy.deepcopy(batch))
        assert ours == theirs
    assert max(len(v) for v in ours.values()) > 150


class Index:
    """A strength or support count whose __index__ runs `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


class Float:
    """A weight whose __float__ runs `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        self.action()
        return self.value


class Finalised:
    """A value that does not convert and whose finaliser runs `action`."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


MORE_ACTIONS = {
    **ACTIONS,
    "reverse the list": lambda g: g["a"].reverse() if isinstance(g.get("a"), list) else None,
    "move a match up": lambda g: g["a"].insert(0, g["a"][-1])
    if isinstance(g.get("a"), list) and g["a"] else None,
}


def hostile_after_indexing(merge, action, where):
    """Repeated searches of a long edge list (so that it gets indexed within the call),
    then Python code run by `where` that changes the graph through `action`, then
    searches whose results depend on the change."""
    g = {"a": long_edge_list(60), "b": long_edge_list(40), "c": Finalised(lambda: None)}
    fired = []

    def hit():
        if not fired:  # once: finalisers may run again when the test frees things
            fired.append(1)
            action(g)

    warm = [("a", "r", f"t{50 + i % 10}") for i in range(30)] + [("b", "r", "t30")] * 10
    trigger = []
    if where == "triple key":
        trigger = [{"subject": "a", "relation": "r", "object": "t7",
                    Collide("k", "strength", hit): 1}]
    elif where == "record key":
        g["a"][59][Collide("k", "weight", hit)] = 0
        trigger = [("a", "r", "t59")]
    elif where == "non-str record key":
        g["a"][59][1] = "one"
        trigger = [("a", "r", "t59"), ("a", "r", "t58")]
    elif where == "graph key":
        g[Collide("k", "a", hit)] = []
    elif where == "strength __index__":
        trigger = [{"subject": "a", "relation": "r", "object": "t58",
                    "strength": Index(3, hit)}]
    elif where == "weight __float__":
        g["a"][57]["weight"] = Float(2.5, hit)
        trigger = [("a", "r", "t57")]
    elif where == "support_count __index__":
        g["a"][57]["support_count"] = Index(4, hit)
        trigger = [("a", "r", "t57")]
    elif where == "replaced weight __del__":
        g["a"][57]["weight"] = Finalised(hit)
        trigger = [("a", "r", "t57")]
    elif where == "replaced graph value __del__":
        g["c"] = Finalised(hit)
        trigger = [("c", "r", "t1")]
    after = [("a", "r", f"t{i}") for i in (1, 9, 55, 59, 0)] + [("a", "r", "new"),
                                                               ("a", "r", "new"), ("b", "r", "t3")]
    n = merge(g, [("d1", warm), ("d2", trigger + after), ("d3", after)])
    plain = lambda d: {k: v for k, v in d.items() if not isinstance(k, Collide)}
    view = lambda v: v if isinstance(v, (int, float, str)) else type(v).__name__
    return n, fired, {k: [{f: view(x) for f, x in plain(r).items()} if isinstance(r, dict) else r
                          for r in v] if isinstance(v, list) else view(v)
                      for k, v in plain(g).items()}


WHERE = ["triple key", "record key", "non-str record key", "graph key", "strength __index__",
         "weight __float__", "support_count __index__", "replaced weight __del__",
         "replaced graph value __del__"]


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("action", list(MORE_ACTIONS))
def test_relation_merge_with_python_code_after_indexing(action, where):
    ours = hostile_after_indexing(kn.merge_relations_into_graph, MORE_ACTIONS[action], where)
    theirs = hostile_after_indexing(model.merge_relations_into_graph, MORE_ACTIONS[action],
                                    where)
    assert ours == theirs
    assert ours[1] == [1] or where == "non-str record key"


def test_relation_merge_when_the_graph_is_a_record():
    """The graph dict itself among the records of an edge list: storing a source key
    'target' into the graph changes what that record reads as."""
    def run(merge):
        g = {"target": "x", "relation": "r"}
        g["a"] = long_edge_list(40) + [g]
        warm = [("a", "r", f"t{30 + i % 10}") for i in range(30)]
        n = merge(g, [("d1", warm + [("target", "r", "y"), ("a", "r", "x"), ("a", "r", "")])])
        return n, [(r.get("target"), r.get("support_count")) if r is not g else "graph"
                   for r in g["a"]], sorted(k for k in g if k != "a")

    assert run(kn.merge_relations_into_graph) == run(model.merge_relations_into_graph)


CHUNK_ACTIONS = {
    "clear": lambda r: r["chunk_ids"].clear(),
    "append": lambda r: r["chunk_ids"].extend(["d90", "d91"]),
    "remove": lambda r: r["chunk_ids"].remove("d5"),
    "reverse": lambda r: r["chunk_ids"].reverse(),
    "replace": lambda r: r.__setitem__("chunk_ids", ["d91"]),
}

ENTITY_WHERE = ["entity key", "record key", "non-str record key", "graph key",
                "replaced type __del__", "replaced frequency __del__"]


def entity_hostile_long_lists(merge, action, where):
    """Repeated merges of one entity with a long chunk list within one call,
    then Python code run by `where` that changes that list, then merges whose results
    depend on the change."""
    g = {"x": {"type": "T", "chunk_ids": [f"d{i}" for i in range(40)], "frequency": 40},
         "y": {"type": "UNKNOWN", "chunk_ids": [f"d{i}" for i in range(40)]}}
    fired = []

    def hit():
        if not fired:
            fired.append(1)
            action(g["x"])

    warm = [(f"d{i}", [{"name": "x"}]) for i in range(30)] + [("d80", [{"name": "x"}])] * 9
    trigger = [{"name": "y", "type": "ORG"}]
    if where == "entity key":
        trigger = [{"name": "x", Collide("k", "name", hit): 1}]
    elif where == "record key":
        g["y"][Collide("k", "chunk_ids", hit)] = 0
    elif where == "non-str record key":
        g["y"][1] = "one"
    elif where == "graph key":
        g[Collide("k", "y", hit)] = {}
    elif where == "replaced type __del__":
        g["y"]["type"] = Finalised(hit)
    elif where == "replaced frequency __del__":
        g["y"]["frequency"] = Finalised(hit)
    after = [(d, [{"name": "x"}, {"name": "y"}]) for d in ("d5", "d90", "d91", "d92", "d5", "d1")]
    n = merge(g, warm + [("d81", trigger)] + after)
    plain = lambda d: {k: v for k, v in d.items() if not isinstance(k, Collide)}
    view = lambda v: v if isinstance(v, (int, str, list)) else type(v).__name__
    return n, fired, {k: {f: view(x) for f, x in plain(r).items()} for k, r in plain(g).items()}


@pytest.mark.parametrize("where", ENTITY_WHERE)
@pytest.mark.parametrize("action", list(CHUNK_ACTIONS))
def test_entity_merge_with_python_code_after_repeated_merges(action, where):
    ours = entity_hostile_long_lists(kn.merge_entities_into_graph, CHUNK_ACTIONS[action], where)
    theirs = entity_hostile_long_lists(model.merge_entities_into_graph,
                                           CHUNK_ACTIONS[action], where)
    assert ours == theirs
    assert ours[1] == [1] or where == "non-str record key"
