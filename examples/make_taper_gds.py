"""Writes examples/taper.gds: a linear taper from a 0.5 um to a 3 um wide
silicon guide, 10 um long, with 2 um of straight guide at either end, on
GDS layer 1/0 of its one cell "taper" (units of 1 um, precision 1 nm).

    python examples/make_taper_gds.py

The file it writes is the one shipped beside it; `tavrinel.gds_shapes`
reads it back as the polygon of a job (docs/devices.md).
"""

import pathlib

import gdstk


def taper(narrow=0.5, wide=3.0, length=10.0, lead=2.0):
    """The outline, counter-clockwise from the narrow end's lower corner."""
    x0, x1, x2, x3 = -lead, 0.0, length, length + lead
    return [
        (x0, -narrow / 2), (x1, -narrow / 2), (x2, -wide / 2), (x3, -wide / 2),
        (x3, wide / 2), (x2, wide / 2), (x1, narrow / 2), (x0, narrow / 2),
    ]


def main(path=pathlib.Path(__file__).resolve().parent / "taper.gds"):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = library.new_cell("taper")
    cell.add(gdstk.Polygon(taper(), layer=1, datatype=0))
    library.write_gds(str(path), timestamp=__import__("datetime").datetime(2026, 1, 1))
    return path


if __name__ == "__main__":
    print(main())
