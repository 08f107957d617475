"""The Python code of the README and of every page under docs/ runs as
written: each page's ```python blocks run in order in one namespace, in a
scratch folder that sees the repository's examples/ (so that the pages can
name examples/… and write runs/ without touching the work tree)."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def blocks(page):
    return [m.group(1) for m in BLOCK.finditer(page.read_text(encoding="utf-8"))]


def test_every_page_is_linked_from_the_readme():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for page in PAGES[1:]:
        assert f"docs/{page.name}" in readme, page.name


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_python_blocks_run(page, tmp_path, monkeypatch):
    code = blocks(page)
    assert code, f"{page.name} has no Python block"
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    for k, source in enumerate(code):
        try:
            exec(compile(source, f"{page.name} block {k + 1}", "exec"), namespace)
        except Exception as e:  # name the block that failed
            raise AssertionError(f"{page.name}, Python block {k + 1} failed: {e!r}\n{source}") from e
