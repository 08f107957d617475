import pytest

import tavrinel


def test_package_version():
    assert tavrinel.__version__ == "0.5.2"


def test_example_files_come_with_the_package():
    import pathlib

    repo_examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    for source in sorted(repo_examples.glob("*.*")):
        if source.suffix not in (".toml", ".yaml", ".json"):
            continue
        found = tavrinel.example(source.name)
        assert found.read_bytes() == source.read_bytes()
    with pytest.raises(FileNotFoundError, match="ring_filter.toml"):
        tavrinel.example("no_such_job.toml")
    with pytest.raises(FileNotFoundError):
        tavrinel.example("../examples/ring_filter.toml")


def test_optional_libraries_load_only_when_a_call_needs_them():
    import subprocess
    import sys

    optional = ("orjson", "matplotlib", "pandas", "dask", "distributed", "skrf")
    code = f"import sys, tavrinel; print([m for m in {optional!r} if m in sys.modules])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "[]", done.stderr


def test_native_stub_matches_the_native_functions():
    # The stub that type checkers read must declare every native function
    # with the module's own parameters, in order, and come with the package.
    import ast
    import inspect
    import pathlib

    from tavrinel import _tavrinel

    stub = pathlib.Path(tavrinel.__file__).parent / "_tavrinel.pyi"
    declared = {node.name: node for node in ast.parse(stub.read_text(encoding="utf-8")).body
                if isinstance(node, ast.FunctionDef)}
    functions = {name for name in _tavrinel.__all__ if callable(getattr(_tavrinel, name))}
    assert set(declared) == functions
    for name in functions:
        params = list(inspect.signature(getattr(_tavrinel, name)).parameters.values())
        node = declared[name].args
        assert [a.arg for a in node.args] == [p.name for p in params], name
        with_default = [p.name for p in params if p.default is not inspect.Parameter.empty]
        assert [a.arg for a in node.args[len(node.args) - len(node.defaults):]] == with_default, name
