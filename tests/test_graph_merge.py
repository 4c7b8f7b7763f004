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
