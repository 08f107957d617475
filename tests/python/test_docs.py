"""The Python recipes of the README and of every page under docs/ run as
printed: each section's ```python blocks (a `#` or `##` heading with its
`###` subsections), concatenated in order, are written to a script that runs
as `python recipe.py` in a child process, its working folder a scratch
folder holding a copy of the repository's examples/. A recipe relies on
nothing but its own section: a reader who pastes it into a file runs it."""

import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tavrinel
from tavrinel import errors

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def recipes(page):
    """[(section heading, code)] of the page's sections that hold Python."""
    out = []
    heading, code, fence = None, [], None
    block = None  # the lines of the Python block being read
    for line in page.read_text(encoding="utf-8").splitlines(keepends=True):
        if fence is None and line.startswith("```"):
            fence = line.strip()
            block = [] if fence == "```python" else None
        elif fence is not None and line.strip() == "```":
            if block is not None:
                code.append("".join(block))
            fence, block = None, None
        elif fence is not None:
            if block is not None:
                block.append(line)
        elif line.startswith(("# ", "## ")):
            if code:
                out.append((heading, "\n".join(code)))
            heading, code = line.strip("# \n"), []
    assert fence is None, f"{page.name}: a code block is not closed"
    if code:
        out.append((heading, "\n".join(code)))
    return out


RECIPES = [(page, heading, code) for page in PAGES for heading, code in recipes(page)]


def test_the_recipes_are_found():
    # Every page has one, and a block is cut at its closing fence only: the
    # `# ` comments inside a block are no headings.
    assert {page for page, _, _ in RECIPES} == set(PAGES)
    (readme,) = [code for page, _, code in RECIPES if page == PAGES[0]]
    assert readme.startswith("import numpy as np\n") and "# every guided TE mode" in readme


def test_every_page_is_linked_from_the_readme():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for page in PAGES[1:]:
        assert f"docs/{page.name}" in readme, page.name


@pytest.mark.parametrize("page, heading, code", RECIPES,
                         ids=[f"{page.name}: {heading}" for page, heading, _ in RECIPES])
def test_recipe_runs_as_a_script(page, heading, code, tmp_path):
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    script = tmp_path / "recipe.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, script.name], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, f"{page.name}, section {heading!r}:\n{done.stderr}\n--- the recipe ---\n{code}"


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
