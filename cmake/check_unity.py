#!/usr/bin/env python3
"""Checks that the batched (unity) builds compile each file as it would alone.

The test files of a folder tests/<dir>/, and in the sanitizer and fuzz builds
the sources of a module src/<module>/, are compiled several to a translation
unit. Two files of one target that each define a name with internal linkage
(in an unnamed namespace, or `static`) would then meet: the same name twice
fails to compile, and two functions of one name become one overload set, so
that a call could silently pick the other file's. Every such name shared by
files of one target must have all its files but one in cmake/unity_alone.txt
(compiled alone), and so must every file that defines a function in several
versions (`target_clones`): clang refuses one whose name an earlier file of
the batch used before. Exits 1 listing the files to add; --print prints the list
that would do.
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIST = ROOT / "cmake" / "unity_alone.txt"
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "static_assert",
            "alignof", "noexcept", "operator"}
FUNCTION = re.compile(r"^(?:template\s*<.*>\s*)?(?:static\s+|inline\s+|constexpr\s+|consteval\s+|\[\[\w+\]\]\s+)*"
                      r"[\w:<>,\s\*&]+?\b([A-Za-z_]\w*)\s*\(")
VARIABLE = re.compile(r"^(?:static\s+)?(?:inline\s+)?(?:constexpr|const)\s+[\w:<>,\s\*&]+?\b([A-Za-z_]\w*)\s*[=\{\[]")
TYPE = re.compile(r"^(?:struct|class|enum class|enum|union)\s+(\w+)")
ALIAS = re.compile(r"^using\s+(\w+)\s*=")


def targets():
    """The files of each batched target, in the order CMake batches them."""
    groups = {}
    for top in ("src", "tests"):
        for d in sorted(p for p in (ROOT / top).iterdir() if p.is_dir()):
            files = sorted(d.rglob("*.cpp"))
            if len(files) > 1:
                groups[f"{top}/{d.name}"] = files
    return groups


def declared_names(path, internal_only=True):
    """Names declared at the start of a line: with internal_only, only those at the
    top of an unnamed namespace, or `static`."""
    names, unnamed = set(), not internal_only
    for line in path.read_text().split("\n"):
        code = line.split("//")[0]
        if re.match(r"^namespace\s*\{", code):
            unnamed = True
            continue
        if internal_only and unnamed and re.match(r"^\}", line) and "namespace" in line:
            unnamed = False
            continue
        if not (unnamed or code.startswith("static ")):
            continue
        if not code.strip() or line.startswith((" ", "\t", "}", "#", "/")):
            continue
        if re.match(r"^(namespace|using namespace|TEST|TYPED_TEST|INSTANTIATE)", code):
            continue
        m = FUNCTION.match(code)
        if m and m.group(1) not in KEYWORDS and "::" not in code.split("(")[0].split()[-1]:
            names.add(m.group(1))
        for pattern in (VARIABLE, TYPE, ALIAS):
            m = pattern.match(code)
            if m:
                names.add(m.group(1))
    return names


def headers(target):
    """The headers a target's files see first: its folder's, and for tests/<dir> those of src/<dir>."""
    top, name = target.split("/")
    found = list((ROOT / top / name).rglob("*.hpp"))
    if top == "tests":
        found += list((ROOT / "src" / name).rglob("*.hpp"))
    return found


def needed():
    """Files to compile alone: a file whose internal name is one its target's
    headers declare (a batch would make them meet, or overload), and for each
    internal name of several files, all of them but the first left in batches."""
    alone = set()
    for target, files in targets().items():
        public = set()
        for h in headers(target):
            public |= declared_names(h, internal_only=False)
        by_name = collections.defaultdict(list)
        for f in files:
            if "target_clones" in f.read_text():
                alone.add(f)
            for n in declared_names(f):
                if n in public:
                    alone.add(f)
                by_name[n].append(f)
        for name in sorted(by_name):
            left = [f for f in by_name[name] if f not in alone]
            alone.update(left[1:])
    return {str(f.relative_to(ROOT)) for f in alone}


def listed():
    return {l.strip() for l in LIST.read_text().splitlines() if l.strip() and not l.startswith("#")}


def main():
    want = needed()
    if "--print" in sys.argv:
        print("\n".join(sorted(want)))
        return 0
    missing = sorted(want - listed())
    if missing:
        print("files that share a name with internal linkage with another file of their target;")
        print("add them to cmake/unity_alone.txt (compiled alone in batched builds):")
        print("\n".join("  " + m for m in missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
