"""Every ```python block of the README and of the pages under docs/ runs
alone as printed: each is written to a script that runs as `python
block.py` in a child process whose working folder is an empty scratch
folder, so a block holds its own imports and names and finds the example
jobs through `tavrinel.example`. A block that cannot run here (one that needs
a cluster) is preceded by the line `<!-- docs-test: skip (the reason) -->`."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import tavrinel
from tavrinel import errors

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SKIP = re.compile(r"<!-- docs-test: skip \((.+)\) -->")


def blocks(page):
    """[(line of the block's first code line, code, skip reason or None)] of
    the page's ```python blocks."""
    out = []
    fence, start, code, skip, previous = None, 0, [], None, ""
    for n, line in enumerate(page.read_text(encoding="utf-8").splitlines(keepends=True), start=1):
        if fence is None and line.startswith("```"):
            fence, start, code = line.strip(), n + 1, []
            marked = SKIP.fullmatch(previous.strip())
            skip = marked.group(1) if marked else None
        elif fence is not None and line.strip() == "```":
            if fence == "```python":
                out.append((start, "".join(code), skip))
            fence = None
        elif fence is not None:
            code.append(line)
        if line.strip():
            previous = line
    assert fence is None, f"{page.name}: a code block is not closed"
    return out


BLOCKS = [(page, line, code, skip) for page in PAGES for line, code, skip in blocks(page)]


def test_the_blocks_are_found():
    # Every page has one; a block is cut at its closing fence only (the `# `
    # comments inside a block are no headings), and a skip mark names its reason.
    assert {page for page, _, _, _ in BLOCKS} == set(PAGES)
    readme = [code for page, _, code, _ in BLOCKS if page == PAGES[0]]
    assert readme[0].startswith("import numpy as np\n") and "# every guided TE mode" in readme[0]
    assert all(skip is None or skip.strip() for _, _, _, skip in BLOCKS)


def test_a_skip_mark_holds_its_block_only(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("<!-- docs-test: skip (needs a cluster) -->\n\n```python\nimport dask\n```\n\n"
                    "```python\nx = 1\n```\n```sh\nls\n```\n", encoding="utf-8")
    assert blocks(page) == [(4, "import dask\n", "needs a cluster"), (8, "x = 1\n", None)]


def test_every_page_is_linked_from_the_readme():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for page in PAGES[1:]:
        assert f"docs/{page.name}" in readme, page.name


@pytest.mark.parametrize("page, line, code, skip", BLOCKS,
                         ids=[f"{page.name}:{line}" for page, line, _, _ in BLOCKS])
def test_block_runs_alone(page, line, code, skip, tmp_path):
    if skip is not None:
        pytest.skip(skip)
    script = tmp_path / "block.py"
    script.write_text(code, encoding="utf-8")
    # The child is this interpreter with this environment (its PYTHONPATH
    # finds the package under test), in a folder of its own.
    done = subprocess.run([sys.executable, script.name], cwd=tmp_path, capture_output=True, text=True,
                          env=os.environ, timeout=600)
    assert done.returncode == 0, f"{page.name}, the block at line {line}:\n{done.stderr}\n--- the block ---\n{code}"


def test_the_ranges_of_temperature_and_composition_are_the_models():
    # materials() gives no range; python.md's table does: one row for every
    # model that has either parameter, each range the one its refusal names.
    page = (ROOT / "docs" / "python.md").read_text(encoding="utf-8")
    head = "| material | model | temperature range, K | composition range |\n|---|---|---|---|\n"
    rows = page[page.index(head) + len(head):].split("\n\n")[0].splitlines()
    table = {}
    for row in rows:
        material, model, temperature, composition = (c.strip().strip("`") for c in row.strip("|").split("|"))
        table[material, model] = {"temperature_k": temperature, "composition": composition.removeprefix("x from ")}
    listed = {}
    for entry in tavrinel.materials():
        for m in entry["models"]:
            if m["temperature_k"] is not None or m["composition"] is not None:
                listed[entry["id"], m["id"]] = m
    assert list(table) == list(listed)
    for (material, model), ranges in table.items():
        for key, text in ranges.items():
            assert (text == "") == (listed[material, model][key] is None), (model, key)
            if text:
                lo, hi = listed[material, model]["range_um"]
                with pytest.raises(errors.InvalidValue) as refused:
                    tavrinel.refractive_index(material, np.array([(lo + hi) / 2]), model=model,
                                              axis=listed[material, model]["axes"][0], **{key: -1.0})
                assert refused.value.reason == f"-1 is outside the model's range {text}", (model, key)
