"""The shipped type stubs: they describe the runtime module and catch mistakes in host code."""

import ast
import os
import shutil
import site
import sys
import textwrap

import pytest

import kelvo_native as kn

STUB_PACKAGE = "kelvo_native-stubs"
REPO_STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "stubs", STUB_PACKAGE, "__init__.pyi")


def installed_stub():
    """The stub installed beside the module (PEP 561 stub-only package), if any."""
    dirs = [*site.getsitepackages(), site.getusersitepackages(), *sys.path]
    for d in dirs:
        path = os.path.join(d, STUB_PACKAGE, "__init__.pyi")
        if os.path.isfile(path):
            return path
    return None


@pytest.fixture(scope="module")
def stub_source():
    path = installed_stub() or (REPO_STUB if os.path.isfile(REPO_STUB) else None)
    if path is None:
        pytest.skip("no kelvo_native stub found")
    with open(path, encoding="utf-8") as f:
        return f.read()


@pytest.fixture(scope="module")
def run_mypy(tmp_path_factory):
    """mypy --strict over a snippet; the stub comes from site-packages when the package is
    installed, else from the source tree through a search path."""
    api = pytest.importorskip("mypy.api")
    work = tmp_path_factory.mktemp("mypy")
    env_path = None
    if installed_stub() is None:
        if not os.path.isfile(REPO_STUB):
            pytest.skip("no kelvo_native stub found")
        (work / "stubs" / "kelvo_native").mkdir(parents=True)
        shutil.copy(REPO_STUB, work / "stubs" / "kelvo_native" / "__init__.pyi")
        env_path = str(work / "stubs")

    def run(code):
        snippet = work / "snippet.py"
        snippet.write_text(textwrap.dedent(code))
        args = ["--strict", "--no-incremental", "--cache-dir", os.devnull,
                "--hide-error-context", "--no-error-summary", "--show-error-codes"]
        old = os.environ.get("MYPYPATH")
        if env_path:
            os.environ["MYPYPATH"] = env_path
        try:
            out, err, status = api.run([*args, str(snippet)])
        finally:
            if env_path:
                if old is None:
                    os.environ.pop("MYPYPATH", None)
                else:
                    os.environ["MYPYPATH"] = old
        return status, out + err

    return run


def test_correct_host_code_passes(run_mypy):
    status, out = run_mypy("""
        import kelvo_native as kn

        index = kn.build_bm25_index([{"id": "a", "text": "x y", "metadata": {}}])
        hits: list[tuple[int, float]] = kn.search_bm25(index, "x", 3)
        digest: str = kn.compute_doc_hash("abc")
        chunks = kn.decode_corpus_json(b"[]")
        if chunks is not None:
            first_text: str = chunks[0]["text"]
        for hit in kn.symbol_channel_search([[]], ["tok"], 5):
            position: int = hit["index"]
        version: str = kn.__version__
    """)
    assert status == 0, out


# Each planted mistake sits on its own line and must be reported there with its code.
MISTAKES = [
    ("kn.compute_doc_hash(b'abc')", "arg-type"),
    ("kn.search_bm25(kn.build_bm25_index([]), 'q', '3')", "arg-type"),
    ("kn.mmr_rerank([], lambda_mul=0.5)", "call-arg"),
    ("kn.cosine_similarity([1.0])", "call-arg"),
    ("kn.decode_corpus_msgpack(b'')[0]", "index"),
    ("kn.symbol_channel_search([[]], ['t'], 1)[0]['idx']", "typeddict-item"),
    ("n: str = kn.merge_entities_into_graph({}, [])", "assignment"),
    ("kn.Bm25Index.nothing", "attr-defined"),
]


def test_planted_mistakes_are_reported(run_mypy):
    lines = ["import kelvo_native as kn", *[code for code, _ in MISTAKES]]
    status, out = run_mypy("\n".join(lines) + "\n")
    assert status == 1, out
    for lineno, (code, error_code) in enumerate(MISTAKES, start=2):
        assert f"snippet.py:{lineno}: error:" in out and f"[{error_code}]" in out, (code, out)
        line_errors = [l for l in out.splitlines() if f"snippet.py:{lineno}:" in l]
        assert any(f"[{error_code}]" in l for l in line_errors), (code, out)


def stub_functions(source):
    tree = ast.parse(source)
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_covers_every_function_with_its_docstring(stub_source):
    functions = stub_functions(stub_source)
    assert set(functions) == set(kn.__all__[2:])
    for name, node in functions.items():
        runtime = getattr(kn, name).__doc__
        doc = ast.get_docstring(node, clean=True)
        assert doc, name
        if runtime is not None:
            assert doc == runtime, name
    tree = ast.parse(stub_source)
    all_node = next(n for n in tree.body if isinstance(n, ast.Assign)
                    and any(getattr(t, "id", None) == "__all__" for t in n.targets))
    assert ast.literal_eval(all_node.value) == kn.__all__


def test_stub_parameters_match_the_text_signatures(stub_source):
    for name, node in stub_functions(stub_source).items():
        args = node.args
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), name
        defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
        parts = [a.arg if d is None else f"{a.arg}={ast.unparse(d)}"
                 for a, d in zip(args.args, defaults)]
        expected = getattr(kn, name).__text_signature__.replace("'", '"')
        assert "(" + ", ".join(parts).replace("'", '"') + ")" == expected, name
