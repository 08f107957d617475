"""Reading a run folder back: `open_run(source)` gives a `Run`, whose results
come out as NumPy arrays.

The log is read once, whole lines only (a last line without its line feed is
still being written, or was cut off, and is no event). Every line is parsed
when the run is opened, except the long lists of numbers (a raster's or a
spectrum's `values`): those stay as text until a result that needs them is
asked for, and then become an array without a Python float held for each
number: the native module reads such a list straight into its array.
orjson parses the rest when it is installed, the standard `json` otherwise.
"""

from __future__ import annotations

import base64
import json
import os
import pathlib
import re

from collections.abc import Callable, ItemsView, Iterable, Iterator, KeysView, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:  # pragma: no cover
    import matplotlib.axes
    import pandas
    import skrf
    import xarray

__all__ = [
    "open_run",
    "Run",
    "Raster",
    "Frame",
    "Mode",
    "ModeSweep",
    "Modes",
    "SParameters",
    "Spectra",
    "Resonances",
    "Flag",
]

_parse = None


def _xarray():
    try:
        import xarray
    except ImportError as e:
        raise ImportError("to_xarray needs xarray: pip install xarray") from e
    return xarray


def _span(values) -> str:
    """A range of wavelengths, for a repr: "1.5 to 1.6 um", "1.55 um" or "none"."""
    values = np.asarray(values, dtype=np.float64)
    if values.size == 0:
        return "no wavelength"
    lo, hi = np.nanmin(values), np.nanmax(values)
    return f"{lo:g} um" if lo == hi else f"{lo:g} to {hi:g} um"


def _loads(data):
    """`json.loads`, by orjson when it is installed (a faster parser, the
    same numbers), looked for at the first log read rather than at import."""
    global _parse
    if _parse is None:
        try:
            import orjson

            _parse = orjson.loads
        except ImportError:  # pragma: no cover - depends on the environment
            _parse = json.loads
    return _parse(data)

from . import _tavrinel
from . import errors as _errors

# Reads a JSON list of numbers and nulls (bytes) into a float64 array, null
# as NaN, the numbers as `np.array(json.loads(text), dtype=float)` gives
# them, without a Python float for each; raises ParseError for anything else.
_number_list = getattr(_tavrinel, "_number_list", None)

# A list of numbers longer than this (in bytes of text) is kept as text until
# it is used. Shorter ones are parsed with their line: the saving would not
# pay for the bookkeeping.
_LAZY_BYTES = 2048
_VALUES = b'"values":['


class _Lazy:
    """A list of numbers of the log kept as its JSON text (``[...]``, in
    pieces of about 1 MiB as it was read) until it is used; then as its
    array, the text dropped as it is read, so that a run whose rasters have
    all been decoded holds each number once, and decoding one never holds
    its text and its array whole at once."""

    __slots__ = ("pieces", "array", "count")

    def __init__(self, pieces):
        self.pieces = [pieces] if isinstance(pieces, bytes) else list(pieces)
        self.array = None
        # How many values the list holds (one more than its commas: it is
        # longer than any empty list).
        self.count = sum(p.count(b",") for p in self.pieces) + 1

    @property
    def text(self) -> bytes:
        return b"".join(self.pieces)

    def decode(self) -> np.ndarray:
        if self.array is None:
            if len(self.pieces) == 1:
                array = _read_numbers(self.pieces[0])
            else:
                array = np.empty(self.count)  # its pages are taken as they are written
                at = 0
                for chunk in _number_chunks(self.pieces, consume=True):
                    if at + chunk.size > array.size:
                        raise ValueError("a list of numbers of the log holds more values than it has commas")
                    array[at : at + chunk.size] = chunk
                    at += chunk.size
                array = array[:at]
                _give_back()
            array.flags.writeable = False  # shared by every result made from it
            self.array, self.pieces = array, None
        return self.array

    def extremes(self, consume: bool = False) -> tuple:
        """(least, greatest) of the numbers, nulls left out, or (None, None),
        without holding them all as an array; `consume` drops the text as it
        is read (the list is then of no further use)."""
        low: float | None = None
        high: float | None = None
        chunks = [self.array] if self.array is not None else _number_chunks(self.pieces, consume)
        for chunk in chunks:
            if chunk.size and not np.isnan(chunk).all():
                lo, hi = float(np.fmin.reduce(chunk)), float(np.fmax.reduce(chunk))
                low, high = (lo, hi) if low is None else (min(low, lo), max(high, hi))  # type: ignore[type-var]
        return low, high

    def as_list(self) -> list:
        if self.array is None:
            return _loads(self.text)
        return [None if v != v else v for v in self.array.tolist()]  # NaN back to null


_trim = None


def _give_back():
    """Gives the memory freed by the pieces of a list just read back to the
    system: the allocator keeps pieces of this size on its heap, where the
    arrays (mapped apart) can't reuse it. A no-op where the C library has no
    malloc_trim."""
    global _trim
    if _trim is None:
        try:
            import ctypes

            _trim = ctypes.CDLL(None).malloc_trim
            _trim.argtypes = [ctypes.c_size_t]
        except (OSError, AttributeError):
            _trim = False
    if _trim:
        _trim(0)


def _number_chunks(pieces: list, consume: bool = False):
    """The numbers of a list kept in pieces (the first starting with '[',
    the last ending with ']'), as arrays of about a piece each, cut at
    commas; `consume` drops each piece once read."""
    carry = b""
    count = len(pieces)
    for k in range(count):
        piece = pieces[k]
        if consume:
            pieces[k] = b""
        text = carry + piece
        if k == 0:
            text = text[1:]
        if k == count - 1:
            part, carry = text[:-1], b""
        else:
            cut = text.rfind(b",")
            part, carry = (text[:cut], text[cut + 1 :]) if cut >= 0 else (b"", text)
        if part.strip():
            yield _read_numbers(b"[" + part + b"]")


def _read_numbers(text: bytes) -> np.ndarray:
    """A list of numbers kept as text, as its float64 array. What the native
    reader refuses (a list holding true, a string, ...: no log of tavrinel's)
    goes through the parser, which gives what the plain reading gives, or
    its error."""
    if _number_list is not None:
        try:
            return _number_list(text)
        except _errors.ParseError:
            pass
    return _to_array(_loads(text))


def _to_array(v) -> np.ndarray:
    if not v:
        return np.zeros(0)
    return np.array(v, dtype=np.float64)  # None (null) becomes NaN


def _array(v) -> np.ndarray:
    """A list of numbers (from the log, or still as text) as a float64 array,
    `null` as NaN (read-only when it was kept as text: see `_values`)."""
    if isinstance(v, _Lazy):
        return v.decode()
    if isinstance(v, _Numbers):
        if v.array is None:
            v.array = _to_array(v)
            v.array.flags.writeable = False  # shared by every result made from it
        return v.array
    return _to_array(v)


def _values(v) -> np.ndarray:
    """A raster's or a spectrum's values, read-only whether they were kept as
    text or parsed with their line: those decoded from text are shared."""
    a = _array(v)
    a.flags.writeable = False
    return a


class _Numbers(list):
    """A long list of numbers of the log put back as a list (`Run.events`),
    which keeps the array that the readers make of it, made once."""

    __slots__ = ("array",)
    array: np.ndarray | None


def _restore_in_place(obj):
    """Puts back, inside the object, every list kept as text or array as the
    log has it (its text dropped)."""
    items = obj.items() if isinstance(obj, dict) else enumerate(obj)
    for k, v in list(items):
        if isinstance(v, _Lazy):
            restored = _Numbers(v.as_list())
            restored.array = v.array
            obj[k] = restored
        elif isinstance(v, (dict, list)):
            _restore_in_place(v)


def _parse_line(line: bytes):
    """One event of the log (a whole line), its long `values` lists kept as
    text (`_Lazy`)."""
    if len(line) <= _LAZY_BYTES or line.find(_VALUES) < 0:
        return _loads(line)
    spans: list[_Lazy] = []
    pieces = []
    at = 0
    end = len(line)
    while True:
        found = line.find(_VALUES, at)
        if found < 0:
            break
        open_ = found + len(_VALUES) - 1
        close = line.find(b"]", open_)
        if close < 0:
            break
        # A raster's or a spectrum's values are numbers and nulls only, so
        # the first ']' closes the list; a '[' before it would mean a nested
        # list, which is parsed with the line as any other.
        if close - open_ > _LAZY_BYTES and line.find(b"[", open_ + 1, close) < 0:
            pieces.append(line[at:open_])
            pieces.append(b"%d" % len(spans))
            spans.append(_Lazy(line[open_ : close + 1]))
        else:
            pieces.append(line[at : close + 1])
        at = close + 1
    if not spans:
        return _loads(line)
    pieces.append(line[at:end])
    event = _loads(b"".join(pieces))
    _fill(event, spans)
    return event


class _Extremes:
    """What is kept of a long list of numbers read by a `_LineParser` that
    keeps no list: its least and greatest numbers (nulls left out), or None."""

    __slots__ = ("low", "high", "carry", "first", "broken")

    def __init__(self):
        self.low = self.high = None
        self.carry, self.first, self.broken = b"", True, False

    def add(self, text: bytes, last: bool):
        """Reads on in the list's text (`last`: its end, with the ']')."""
        text = self.carry + text
        if self.first:
            text, self.first = text[1:], False
        if last:
            part, self.carry = text[:-1], b""
        else:
            cut = text.rfind(b",")
            part, self.carry = (text[:cut], text[cut + 1 :]) if cut >= 0 else (b"", text)
        if part.strip() and not self.broken:
            try:
                chunk = _read_numbers(b"[" + part + b"]")
            except (ValueError, TypeError):
                self.broken = True
                self.low = self.high = None
                return
            if chunk.size and not np.isnan(chunk).all():
                lo, hi = float(np.fmin.reduce(chunk)), float(np.fmax.reduce(chunk))
                self.low, self.high = (lo, hi) if self.low is None else (min(self.low, lo), max(self.high, hi))


class _LineParser:
    """One line of the log fed piece by piece (`feed`), parsed at its end
    (`end`) into its event. Each `values` list longer than `_LAZY_BYTES`
    (numbers and nulls only) is kept as its pieces (`_Lazy`), or, with
    `keep` False, read as it comes into its `_Extremes` and dropped: the
    line is never joined whole, nor, without `keep`, held whole."""

    def __init__(self, keep: bool = True):
        self.keep = keep
        self.head: list[bytes] = []
        self.lazies: list[_Lazy | _Extremes] = []
        self.carry = b""  # text outside a list not yet put in `head`
        self.inside: list[Any] | None = None  # [pieces, size, nested] of the list being read, from its '['
        self.reduced: _Extremes | None = None  # the list being read into its _Extremes

    def feed(self, piece: bytes):
        text = self.carry + piece if self.carry else piece
        self.carry = b""
        at, keep = 0, len(_VALUES) - 1
        while at < len(text):
            if self.inside is None:
                found = text.find(_VALUES, at)
                if found < 0:
                    tail = max(at, len(text) - keep)
                    self.head.append(text[at:tail])
                    self.carry = text[tail:]
                    return
                open_ = found + len(_VALUES) - 1
                self.head.append(text[at:open_])
                self.inside, at = [[], 0, False], open_
                continue
            close = text.find(b"]", at)
            end = len(text) if close < 0 else close + 1
            part = text[at:end] if (at or end < len(text)) else text
            at = end
            pieces, size, nested = self.inside
            nested = nested or part.find(b"[", 1 if size == 0 else 0) >= 0
            if self.reduced is not None:
                self.reduced.add(part, close >= 0)
                if nested:
                    self.reduced.broken, self.reduced.low, self.reduced.high = True, None, None
            else:
                pieces.append(part)
                size += len(part)
                if not self.keep and size > _LAZY_BYTES and not nested and close < 0:
                    self.reduced = _Extremes()
                    for p in pieces[:-1]:
                        self.reduced.add(p, False)
                    self.reduced.add(pieces[-1], False)
                    pieces = []
            self.inside = [pieces, size, nested]
            if close >= 0:
                self._close()

    def _close(self):
        pieces, size, nested = self.inside
        if self.reduced is not None:
            self.head.append(b"%d" % len(self.lazies))
            self.lazies.append(self.reduced)
        elif size > _LAZY_BYTES and not nested:
            self.head.append(b"%d" % len(self.lazies))
            self.lazies.append(_Lazy(pieces) if self.keep else _reduced(pieces))
        else:
            self.head.append(b"".join(pieces))
        self.inside, self.reduced = None, None

    def end(self):
        if self.inside is not None:  # a list never closed: the parser says what is wrong
            self.head.append(b"".join(self.inside[0]))
        self.head.append(self.carry)
        event = _loads(b"".join(self.head))
        if self.lazies:
            _fill(event, self.lazies)
        return event


def _reduced(pieces) -> _Extremes:
    kept = _Extremes()
    for i, p in enumerate(pieces):
        kept.add(p, i == len(pieces) - 1)
    return kept


def _parse_pieces(pieces: list):
    """One event of the log, a whole line read in pieces: its long `values`
    lists kept in pieces (`_Lazy`), the line never joined whole."""
    if len(pieces) == 1:
        return _parse_line(pieces[0])
    parser = _LineParser()
    for piece in pieces:
        parser.feed(piece)
    return parser.end()


def _line_pieces(f):
    """Each complete line of a binary file, as a list of pieces of at most
    1 MiB (each with the line feed at the end of the last): a line is never
    joined whole. A last line without its line feed is still being written,
    or was cut off, and is no event. Blank lines are left out."""
    pieces = []
    while True:
        block = f.read(1 << 20)
        if not block:
            return
        start = 0
        while True:
            end = block.find(b"\n", start)
            if end < 0:
                if start < len(block):
                    pieces.append(block[start:] if start else block)
                break
            pieces.append(block[start : end + 1] if (start or end + 1 < len(block)) else block)
            if len(pieces) > 1 or pieces[0][:64].strip() or pieces[0].strip():
                yield pieces
            pieces = []
            start = end + 1


def _fill(obj, lazies):
    """Puts each list kept as text back where its index stands in for it
    (as the value of a `values` member, the only place one can stand)."""
    if isinstance(obj, dict):
        for k, v in obj.items():
            if k == "values" and isinstance(v, int) and not isinstance(v, bool) and v < len(lazies):
                obj[k] = lazies[v]
            elif isinstance(v, (dict, list)):
                _fill(v, lazies)
    elif isinstance(obj, list):
        for v in obj:
            if isinstance(v, (dict, list)):
                _fill(v, lazies)


class Raster:
    """An image on a regular grid of cells.

    `values` is a ``(ny, nx)`` float64 array, row 0 at the `y0` edge, NaN
    where the log has null; it is read-only, shared by every result made from
    the same event (``values.copy()`` gives one to change); `x` and `y` are the cell centres (µm); `extent` is
    ``(x0, x1, y0, y1)``, the edges, as `matplotlib.axes.Axes.imshow` takes it
    with ``origin="lower"``; `axes` names the two directions (``("x", "y")``,
    ``("x", "z")``, …); `label` names the event and the view; `event` is the
    event's type; `outlines` are the scene's shapes in this view as closed
    loops, each an ``(n, 2)`` array of corners (in a side view or a
    cross-section, the shapes' stretches along the cut between their layer's
    bottom and top). What the view is, as members: `layer` (the layer a top
    view shows, else None), `cut` (``(axis, position_um)`` of the plane a
    side view or a cross-section lies in, ``("y", 0.0)`` for one at y = 0,
    else None), `quantity` (what the values are: ``"Re ε"``, ``"|E|²"``, a
    field component such as ``"Ex"``, ``"|field|² / its peak"``) and
    `signed` (whether the values are a signed field, as a mode's field
    component is). A NaN edge stands for a null in the log.
    """

    def __init__(self, values: np.ndarray | tuple[Any, tuple[int, int]], x0: float | None, x1: float | None,
                 y0: float | None, y1: float | None, axes: Sequence[str] = ("x", "y"), label: str = "",
                 event: str = "", outlines: Sequence[np.ndarray] = (), wavelength_um: float | None = None, *,
                 layer: str | None = None, cut: tuple[str, float] | None = None, quantity: str | None = None,
                 signed: bool = False) -> None:
        # An array, or (a list of the log kept as text, its shape): decoded
        # when `values` is first asked for.
        self._values: Any = values
        self.x0, self.x1, self.y0, self.y1 = _float(x0), _float(x1), _float(y0), _float(y1)
        self.axes = tuple(axes)
        self.label = label
        self.event = event
        self.outlines = list(outlines)
        self.wavelength_um = None if wavelength_um is None else _float(wavelength_um)
        self.layer, self.cut, self.signed = layer, cut, bool(signed)
        self.quantity = quantity if quantity is not None else _QUANTITY.get(event)

    @property
    def values(self) -> np.ndarray:
        if isinstance(self._values, tuple):
            lazy, shape = self._values
            self._values = lazy.decode().reshape(shape)
        return self._values

    @values.setter
    def values(self, values: np.ndarray) -> None:
        self._values = values

    @property
    def shape(self) -> tuple[int, int]:
        """(ny, nx), without decoding the values."""
        return self._values[1] if isinstance(self._values, tuple) else self._values.shape

    @property
    def nx(self) -> int:
        return self.shape[1]

    @property
    def ny(self) -> int:
        return self.shape[0]

    @property
    def x(self) -> np.ndarray:
        return self.x0 + (np.arange(self.nx) + 0.5) * ((self.x1 - self.x0) / max(self.nx, 1))

    @property
    def y(self) -> np.ndarray:
        return self.y0 + (np.arange(self.ny) + 0.5) * ((self.y1 - self.y0) / max(self.ny, 1))

    @property
    def extent(self) -> tuple[float, float, float, float]:
        return (self.x0, self.x1, self.y0, self.y1)

    def plot(self, ax: matplotlib.axes.Axes | None = None, **kwargs: Any) -> matplotlib.axes.Axes:
        """Draws the raster (see `tavrinel.plot.raster`) and returns the Axes."""
        from . import plot

        return plot.raster(self, ax=ax, **kwargs)

    def __repr__(self) -> str:
        return f"Raster({self.label!r}, {self.ny} x {self.nx}, axes {self.axes}, extent {self.extent})"

    def to_xarray(self) -> xarray.DataArray:
        """The values as an `xarray.DataArray` with dims ``(<axes[1]>_um,
        <axes[0]>_um)`` (``("y_um", "x_um")`` for a top view) whose
        coordinates are the cell centres `y` and `x`; needs xarray."""
        xr = _xarray()
        across, up = f"{self.axes[0]}_um", f"{self.axes[1]}_um"
        attrs: dict[str, Any] = {"label": self.label, "event": self.event}
        if self.wavelength_um is not None:
            attrs["wavelength_um"] = self.wavelength_um
        attrs.update(self._attrs())
        return xr.DataArray(self.values, dims=(up, across), coords={up: self.y, across: self.x}, name=self.label,
                            attrs=attrs)

    def _attrs(self) -> dict[str, Any]:
        return {}

    @classmethod
    def _from_event(cls, r, axes, label, event, outlines=(), wavelength_um=None, **facts):
        nx, ny = int(r["nx"]), int(r["ny"])
        held = r["values"]
        if isinstance(held, _Lazy) and held.array is None:  # decoded when asked for
            size, values = held.count, (held, (ny, nx))
        else:
            values = _values(held)
            size = values.size
        if size != nx * ny:
            raise ValueError(f"{label}: the raster holds {size} values for {nx} x {ny} cells")
        if not isinstance(values, tuple):
            values = values.reshape(ny, nx)
        return cls(values, r["x0"], r["x1"], r["y0"], r["y1"], axes, label, event,
                   outlines, wavelength_um, **facts)


# What the values of each kind of raster are, by its event.
_QUANTITY = {
    "permittivity": "Re ε",
    "sweep_permittivity": "Re ε",
    "mode": "|E|²",
    "sweep_mode": "|E|²",
    "field": "|field|² / its peak",
    "sweep_field": "|field|² / its peak",
}

# The fields of an FDTD frame that are a signed component, not a |field|².
_COMPONENTS = ("Ex", "Ey", "Ez", "Hx", "Hy", "Hz")


def _float(v) -> float:
    """A number of the log as a float, null as NaN."""
    return np.nan if v is None else float(v)


def _g(v) -> str:
    """A number of the log for a label, "?" for null."""
    return "?" if v is None else f"{v:g}"


class Frame(Raster):
    """A field frame of an FDTD run: a `Raster` of the field in its own units
    (the quantised bytes times `peak` / 127), with `step`, `time_um`, `field`
    (``"Hz"``, ``"|E|^2"``, …), `z_um` and `peak`."""

    def __init__(self, values: np.ndarray, x0: float | None, x1: float | None, y0: float | None, y1: float | None,
                 *, step: int, time_um: float | None, field: str, z_um: float | None, peak: float | None,
                 label: str, outlines: Sequence[np.ndarray] = ()) -> None:
        super().__init__(values, x0, x1, y0, y1, ("x", "y"), label, "fdtd_frame", outlines, quantity=field,
                         signed=field in _COMPONENTS)
        self.step, self.field = step, field
        self.time_um, self.z_um, self.peak = _float(time_um), _float(z_um), _float(peak)

    def __repr__(self) -> str:
        return (f"Frame({self.field} at step {self.step}, t = {self.time_um:g} um/c, z = {self.z_um:g} um, "
                f"{self.ny} x {self.nx}, extent {self.extent})")

    def _attrs(self) -> dict[str, Any]:
        return {"step": self.step, "time_um": self.time_um, "field": self.field, "z_um": self.z_um,
                "peak": self.peak}


class Mode:
    """A mode of a modes job: `label`, `wavelength_um`, `n_eff` (complex),
    `te_fraction`, `intensity` (a `Raster` of |E|²), `field` (a `Raster` of
    the stronger transverse component, or None), `component`, and for a mode
    of a sweep its `point` and swept `value` (else None)."""

    def __init__(self, label: str, wavelength_um: float | None, n_eff: complex, te_fraction: float | None,
                 intensity: Raster, field: Raster | None = None, component: str | None = None,
                 point: int | None = None, value: float | None = None) -> None:
        self.label, self.wavelength_um, self.n_eff = label, _float(wavelength_um), n_eff
        self.te_fraction = _float(te_fraction)
        self.intensity, self.field, self.component = intensity, field, component
        self.point, self.value = point, (None if point is None else _float(value))

    def __repr__(self) -> str:
        at = "" if self.point is None else f" at point {self.point} ({self.value:g})"
        return f"Mode({self.label!r}{at}, {self.wavelength_um:g} um, n_eff {self.n_eff:.6g})"


class ModeSweep:
    """The points of a modes job's sweep: `parameter`, `values` (``(P,)``, the
    swept value of each point), `wavelength_um` (``(P,)``), `n_eff`
    (``(P, M)`` complex, highest first, NaN where a point found fewer than M
    modes), `te_fraction` (``(P, M)``) and `modes` (the sweep's `Mode`s with
    their rasters, at the points that have them)."""

    def __init__(self, parameter: str, values: np.ndarray, wavelength_um: np.ndarray, n_eff: np.ndarray,
                 te_fraction: np.ndarray, modes: list[Mode]) -> None:
        self.parameter, self.values, self.wavelength_um = parameter, values, wavelength_um
        self.n_eff, self.te_fraction, self.modes = n_eff, te_fraction, modes

    def __repr__(self) -> str:
        points = len(self.values)
        where = f" from {self.values[0]:g} to {self.values[-1]:g}" if points else ""
        return (f"ModeSweep({self.parameter}{where}, {points} points x {self.n_eff.shape[1]} modes, "
                f"{_span(self.wavelength_um)})")

    def plot(self, ax: matplotlib.axes.Axes | None = None, **kwargs: Any) -> matplotlib.axes.Axes:
        """Draws Re n_eff of every mode against the swept value; returns the Axes."""
        from . import plot

        return plot.mode_sweep(self, ax=ax, **kwargs)


class Modes:
    """What a modes job found: `modes` (the nominal solve's `Mode`s, also
    reached by iterating or indexing) and `sweep` (a `ModeSweep`, or None)."""

    def __init__(self, modes: list[Mode], sweep: ModeSweep | None) -> None:
        self.modes, self.sweep = modes, sweep

    def __iter__(self) -> Iterator[Mode]:
        return iter(self.modes)

    def __len__(self) -> int:
        return len(self.modes)

    def __getitem__(self, i: int) -> Mode:
        return self.modes[i]

    def __repr__(self) -> str:
        n_eff = ", ".join(f"{m.n_eff.real:.6g}" for m in self.modes)
        sweep = "" if self.sweep is None else f", sweep of {self.sweep.parameter} over {len(self.sweep.values)} points"
        at = f" at {_span([m.wavelength_um for m in self.modes])}" if self.modes else ""
        count = f"{len(self.modes)} mode" + ("" if len(self.modes) == 1 else "s")
        return f"Modes({count}{at}, n_eff [{n_eff}]{sweep})"

    def plot(self, ax: matplotlib.axes.Axes | None = None, **kwargs: Any) -> matplotlib.axes.Axes:
        """The sweep's n_eff (`ModeSweep.plot`), else the first mode's intensity."""
        if self.sweep is not None:
            return self.sweep.plot(ax=ax, **kwargs)
        if not self.modes:
            raise ValueError("the run holds no mode to draw")
        return self.modes[0].intensity.plot(ax=ax, **kwargs)


class SParameters:
    """An FDFD job's S-parameters: `wavelength_um` ``(nw,)``, `s` complex
    ``(nw, n, n)`` (``s[k, i, j]``: the wave leaving through port i+1 when
    port j+1 is driven, NaN for null), `ports` (their names) and
    `effective_indices` ``(nw, n)`` (each port's mode index)."""

    def __init__(self, wavelength_um: np.ndarray, s: np.ndarray, ports: list[str],
                 effective_indices: np.ndarray) -> None:
        self.wavelength_um, self.s, self.ports, self.effective_indices = wavelength_um, s, ports, effective_indices

    @property
    def n_eff(self) -> np.ndarray:
        """Each port's mode index, ``(nw, n)``: `effective_indices` by the
        name the modes use."""
        return self.effective_indices

    def __repr__(self) -> str:
        return (f"SParameters({len(self.ports)} ports {self.ports}, {len(self.wavelength_um)} wavelengths, "
                f"{_span(self.wavelength_um)})")

    def to_xarray(self) -> xarray.DataArray:
        """`s` as an `xarray.DataArray` with dims ``("wavelength_um", "out",
        "in")``: ``.sel(out="o2", **{"in": "o1"})`` is S21; needs xarray."""
        xr = _xarray()
        return xr.DataArray(self.s, dims=("wavelength_um", "out", "in"),
                            coords={"wavelength_um": self.wavelength_um, "out": list(self.ports),
                                    "in": list(self.ports)}, name="s")

    def to_network(self, name: str | None = None) -> skrf.Network:
        """The S-parameters as a scikit-rf `Network` (frequencies in Hz from
        the vacuum wavelengths, rising; 50 Ω ports), for its tools. scikit-rf
        takes a time dependence e^(+jωt) (the "engineering" convention) where
        `s` is e^(−iωt) ("physics"): the network holds the complex conjugate
        of `s`, as scikit-rf reads a file of
        ``write_touchstone(..., "engineering")``, so that its phases, group
        delays and the like come out as it means them."""
        try:
            import skrf
        except ImportError as e:
            raise ImportError("SParameters.to_network needs scikit-rf: pip install scikit-rf") from e
        c = 299792458.0
        f = c / (self.wavelength_um * 1e-6)
        order = np.argsort(f, kind="stable")
        freq = skrf.Frequency.from_f(f[order], unit="hz")
        return skrf.Network(frequency=freq, s=np.conj(self.s[order]), name=name)

    def plot(self, ax: matplotlib.axes.Axes | None = None, **kwargs: Any) -> matplotlib.axes.Axes:
        """Draws |S_ij|² in dB against wavelength (`tavrinel.plot.s_parameters`); returns the Axes."""
        from . import plot

        return plot.s_parameters(self, ax=ax, **kwargs)


class Spectra:
    """An FDTD job's spectra: `wavelength_um` ``(nw,)`` and one array per
    (monitor, series label) in `series`, also reached as
    ``spectra[monitor, label]``. With ``last=True`` (the final spectra) each
    array is ``(nw,)`` and `time_um` maps each monitor to the time of its
    spectrum; with ``last=False`` (the intermediate ones) each array is
    ``(T, nw)``, one row per event, and `time_um` maps each monitor to its
    ``(T,)`` times. `kinds` and `quantities` map each monitor to its kind
    ("mode", "flux", …) and to what its values are."""

    def __init__(self, wavelength_um: np.ndarray, series: dict[tuple[str, str], np.ndarray],
                 time_um: dict[str, Any], kinds: dict[str, str], quantities: dict[str, str], last: bool) -> None:
        self.wavelength_um, self.series, self.time_um = wavelength_um, series, time_um
        self.kinds, self.quantities, self.last = kinds, quantities, last

    def __getitem__(self, key: tuple[str, str]) -> np.ndarray:
        return self.series[key]

    def __iter__(self) -> Iterator[tuple[str, str]]:
        return iter(self.series)

    def __len__(self) -> int:
        return len(self.series)

    def keys(self) -> KeysView[tuple[str, str]]:
        return self.series.keys()

    def __repr__(self) -> str:
        monitors = list(self.kinds)
        which = "final" if self.last else "intermediate"
        return (f"Spectra({which}, {len(self.series)} series of {len(monitors)} monitors {monitors}, "
                f"{len(self.wavelength_um)} wavelengths, {_span(self.wavelength_um)})")

    def to_xarray(self) -> xarray.Dataset:
        """The spectra as an `xarray.Dataset`, one variable per series named
        ``"<monitor>: <label>"`` over ``wavelength_um`` (and, for the
        intermediate spectra, over ``<monitor>_time_um`` too); needs xarray."""
        xr = _xarray()
        variables = {}
        coords = {"wavelength_um": self.wavelength_um}
        for (monitor, label), values in self.series.items():
            attrs = {"monitor": monitor, "kind": self.kinds.get(monitor), "quantity": self.quantities.get(monitor)}
            if self.last:
                variables[f"{monitor}: {label}"] = xr.DataArray(values, dims=("wavelength_um",), attrs=attrs)
            else:
                time = f"{monitor}_time_um"
                coords[time] = self.time_um[monitor]
                variables[f"{monitor}: {label}"] = xr.DataArray(values, dims=(time, "wavelength_um"), attrs=attrs)
        return xr.Dataset(variables, coords=coords)

    def items(self) -> ItemsView[tuple[str, str], np.ndarray]:
        return self.series.items()

    def plot(self, ax: matplotlib.axes.Axes | None = None, **kwargs: Any) -> matplotlib.axes.Axes:
        """Draws every series against wavelength (`tavrinel.plot.spectra`); returns the Axes."""
        from . import plot

        return plot.spectra(self, ax=ax, **kwargs)


_RESONANCE_COLUMNS = ("wavelength_um", "frequency", "q", "decay", "amplitude", "error")


class Resonances:
    """The resonances harmonic inversion found at one probe: `monitor`,
    `position_um`, `component`, and one ``(k,)`` array per column
    (`wavelength_um`, `frequency`, `q`, `decay`, `amplitude`, `error`), by
    rising frequency. `to_pandas()` gives them as a DataFrame."""

    # set from `columns`, one per name of _RESONANCE_COLUMNS
    wavelength_um: np.ndarray
    frequency: np.ndarray
    q: np.ndarray
    decay: np.ndarray
    amplitude: np.ndarray
    error: np.ndarray

    def __init__(self, monitor: str, position_um: tuple[float, ...], component: str,
                 columns: dict[str, np.ndarray]) -> None:
        self.monitor, self.position_um, self.component = monitor, position_um, component
        for name in _RESONANCE_COLUMNS:
            setattr(self, name, columns[name])

    def __len__(self) -> int:
        return len(self.wavelength_um)

    def __repr__(self) -> str:
        at = ", ".join(f"{w:.6g} um (Q {q:.3g})" for w, q in zip(self.wavelength_um, self.q))
        return f"Resonances({self.monitor!r}, {self.component} at {self.position_um}, {len(self)} found: [{at}])"

    def to_pandas(self) -> pandas.DataFrame:
        """The table as a pandas DataFrame, one row per resonance."""
        try:
            import pandas
        except ImportError as e:
            raise ImportError("Resonances.to_pandas needs pandas: pip install pandas") from e
        return pandas.DataFrame({name: getattr(self, name) for name in _RESONANCE_COLUMNS})

    def plot(self, ax: matplotlib.axes.Axes | None = None, spectra: Spectra | None = None,
             **kwargs: Any) -> matplotlib.axes.Axes:
        """Marks the resonances' wavelengths, on the given `Spectra`'s curves
        when there are some (`tavrinel.plot.resonances`); returns the Axes."""
        from . import plot

        return plot.resonances(self, ax=ax, spectra=spectra, **kwargs)


def _section_outlines(scene, axes, cut):
    """The outlines of the scene's shapes cut by the plane of a side view or
    cross-section (`cut` ``(axis, position)``, as ``("y", -2.5)`` with axes
    ("x", "z")): each stretch of the cut line inside a shape, from its
    layer's bottom to its top, as a closed rectangle in (across, z)."""
    if scene is None or cut is None or len(axes) != 2 or axes[1] != "z" or axes[0] == cut[0]:
        return []
    axis, at = cut
    if axis not in ("x", "y") or not np.isfinite(at):
        return []
    along = 0 if axis == "x" else 1  # the coordinate fixed by the cut
    layers = {layer["name"]: layer["z_um"] for layer in scene.get("layers", [])}
    out = []
    for shape in scene.get("shapes", []):
        z = layers.get(shape.get("layer"))
        loops = _loops(np.asarray(shape.get("outline", []), dtype=np.float64).reshape(-1, 2))
        if z is None or not loops:
            continue
        a = np.vstack([loop[:-1] for loop in loops])
        b = np.vstack([loop[1:] for loop in loops])
        crossing = (a[:, along] <= at) != (b[:, along] <= at)
        t = (at - a[crossing, along]) / (b[crossing, along] - a[crossing, along])
        across = np.sort(a[crossing, 1 - along] + t * (b[crossing, 1 - along] - a[crossing, 1 - along]))
        for lo, hi in zip(across[0::2], across[1::2]):
            out.append(np.array([[lo, z[0]], [hi, z[0]], [hi, z[1]], [lo, z[1]], [lo, z[0]]], dtype=np.float64))
    return out


def _loops(points: np.ndarray) -> list:
    """A shape's outline as closed loops: a ring's outline is its outer loop
    and then its hole, each ending where it began; a rectangle's four
    corners are closed here."""
    loops = []
    start = 0
    for i in range(1, len(points)):
        if i > start + 1 and points[i, 0] == points[start, 0] and points[i, 1] == points[start, 1]:
            loops.append(points[start : i + 1])
            start = i + 1
    if len(points) - start >= 2:
        loops.append(np.vstack([points[start:], points[start : start + 1]]))
    return loops


def _outlines(shapes):
    """The closed loops of the shapes' outlines, each an (n, 2) array."""
    out = []
    for s in shapes:
        out.extend(_loops(np.asarray(s.get("outline", []), dtype=np.float64).reshape(-1, 2)))
    return out


def _readable(method: Callable[..., Any]) -> Callable[..., Any]:
    """A result method whose malformed events (a member missing or of the
    wrong type, as in a log not written by tavrinel) raise ValueError
    rather than whatever the decoding met."""
    import functools

    @functools.wraps(method)
    def read(self: Run, *args: Any, **kwargs: Any) -> Any:
        try:
            return method(self, *args, **kwargs)
        except (KeyError, TypeError, IndexError, AttributeError) as e:
            raise ValueError(f"{self._where()}: {method.__name__}() met an event it can't read "
                             f"({type(e).__name__}: {e})") from None

    return read


class Run:
    """A run folder read back: see `open_run`.

    `dir` (a `pathlib.Path`, or None for a run given as events alone),
    `name` (the job's), `kind` (the task kind, None when the log has not
    said it), `finished` (whether the log ends with its `finished` event),
    `stopped` (None for a run that ran to its end, "requested" or "timeout"
    as `finished` says, "unfinished" without a `finished` event: the job
    failed, was killed, or is still being written), `seconds` (from
    `finished`, else None), `job` (the copied job file's text, or None),
    `meta` (meta.json as a dict, or None) and `events` (the list of events as
    dicts, as in the log).
    """

    def __init__(self, lines: Iterable[list[bytes]], dir: pathlib.Path | None = None, job: str | None = None,
                 meta: dict[str, Any] | None = None, job_format: str | None = None) -> None:
        """`lines`: the log's whole lines, each a list of pieces of bytes
        (`_line_pieces`); `job_format` that of the job's copy."""
        self.dir = dir
        self.job = job
        self.meta = meta
        self._job_format = job_format
        self._task_table: dict[str, Any] | None = None
        self._light = []
        for number, pieces in enumerate(lines, 1):
            try:
                event = _parse_pieces(pieces)
            except ValueError as e:
                raise ValueError(f"{self._where()}: line {number} of the log is not JSON ({e})") from None
            if not isinstance(event, dict) or not isinstance(event.get("type"), str):
                raise ValueError(f"{self._where()}: line {number} of the log is not an event (an object with a type)")
            self._light.append(event)
        self._events: list[dict[str, Any]] | None = None
        started = next((e for e in self._light if e.get("type") == "started"), None)
        finished = next((e for e in reversed(self._light) if e.get("type") == "finished"), None)
        self.kind = started.get("kind") if started else None
        name = started.get("job") if started else None
        if name is None and isinstance(meta, dict):
            name = meta.get("job")
        self.name = name
        self.finished = finished is not None
        self.stopped = finished.get("stopped") if finished else "unfinished"
        self.seconds = finished.get("seconds") if finished else None

    @property
    def events(self) -> list[dict[str, Any]]:
        """Every event as a dict, as the log has it (its long lists of
        numbers made Python lists on first use, in place: the run keeps one
        copy of each event, not its text beside its lists)."""
        if self._events is None:
            for e in self._light:
                _restore_in_place(e)
            self._events = self._light
        return self._events

    def __len__(self) -> int:
        return len(self._light)

    def __bool__(self) -> bool:
        # A run is a run, even one whose log is still empty.
        return True

    @property
    def run_dir(self) -> pathlib.Path | None:
        """The run folder (`dir`), by the name `run_job`'s interruption gives it."""
        return self.dir

    @property
    def elapsed_s(self) -> float | None:
        """How long the run took in seconds (`seconds`), None without a `finished` event."""
        return self.seconds

    def __repr__(self) -> str:
        where = f" in {self.dir}" if self.dir is not None else ""
        how = "completed" if self.stopped is None else self.stopped
        return f"Run({self.name!r}, kind {self.kind!r}, {len(self)} events, {how}{where})"

    def _of(self, *types):
        return [e for e in self._light if e.get("type") in types]

    def _scene_outlines(self, layer=None):
        """The scene's shapes (those of `layer` when it is given)."""
        scene = next(iter(self._of("scene")), None)
        if scene is None:
            return []
        return _outlines([s for s in scene.get("shapes", []) if layer is None or s.get("layer") == layer])

    # -- rasters ---------------------------------------------------------

    @_readable
    def rasters(self) -> list[Raster]:
        """Every raster of the log, in its order, as a `Raster`: the
        permittivity views, the modes' intensities and fields, and the
        field maps (a sweep's too). FDTD frames are `frames()`."""
        return [r for _, rasters in self._raster_events() for r in rasters]

    def _task(self) -> dict:
        """The task table of the job copied into the run folder, read by its
        format's reader ({} without a copy, or one that does not read)."""
        if self._task_table is None:
            self._task_table = {}
            if self.job is not None and self._job_format is not None:
                from .job_texts import _read

                try:
                    task = _read(self.job, self._job_format).get("task")
                except (ValueError, AttributeError, RecursionError, ImportError):
                    task = None
                self._task_table = task if isinstance(task, dict) else {}
        return self._task_table

    def _plain(self, key, default=None):
        """A plain number of the job's task (windows, cuts: never an
        expression), or `default`."""
        v = self._task().get(key, default)
        return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else default

    def _views(self) -> tuple:
        """(the layer of the top view, the cut of the side view or the
        cross-section) of the run, from its job's task and its events: a
        structure job's top view shows its task's `layer` and its side view
        cuts at y = `side_y_um` (0 by default); a modes job's cross-section
        lies where its `cut` event says, else (modes along y) at y =
        `cut_y_um` of its modes, or of its task (0 by default)."""
        task = self._task()
        layer = task.get("layer") if isinstance(task.get("layer"), str) else None
        if self.kind == "structure":
            return layer, (("y", self._plain("side_y_um", 0.0)) if task else None)
        cut = next(iter(self._of("cut")), None)
        if cut is not None:
            return layer, (cut["normal"], _float(cut["at_um"]))
        mode = next(iter(self._of("mode", "sweep_mode")), None)
        if mode is not None and "cut_y_um" in mode:
            return layer, ("y", _float(mode["cut_y_um"]))
        return layer, (("y", self._plain("cut_y_um", 0.0)) if task else None)

    def _raster_events(self) -> list:
        """[(event, [its Rasters])] of every event that holds rasters, in the
        log's order, each raster with its axes and the outlines of its view."""
        out = []
        scene = next(iter(self._of("scene")), None)
        layers = scene.get("layers", []) if scene else []
        scene_shapes = scene.get("shapes", []) if scene else []
        field_outlines = _outlines(scene_shapes)
        top_layer, cut = self._views()
        # a modes job's cross-section: its axes and outlines
        section: tuple[tuple[str, str], list[np.ndarray]] = (("x", "z"), [])
        sweep_shapes, sweep_sections = {}, {}

        def make(r: dict[str, Any], axes: tuple[str, str], label: str, e: dict[str, Any],
                 outlines: Sequence[np.ndarray] = (), **facts: Any) -> Raster:
            return Raster._from_event(r, axes, label, e["type"], outlines, e.get("wavelength_um"), **facts)

        for e in self._light:
            t = e.get("type")
            where = f'point {e.get("point")} ({_g(e.get("value"))}), ' if t and t.startswith("sweep_") else ""
            if t == "sweep_shapes":
                sweep_shapes[e["point"]] = e["shapes"]
            elif t in ("permittivity", "sweep_permittivity"):
                axes = tuple(e["axes"])
                shapes = sweep_shapes.get(e["point"], scene_shapes) if t == "sweep_permittivity" else scene_shapes
                if axes == ("x", "y"):
                    facts = {"layer": top_layer}
                    outlines = _outlines([s for s in shapes if top_layer is None or s.get("layer") == top_layer])
                else:
                    facts = {"cut": cut}
                    outlines = _section_outlines({"layers": layers, "shapes": shapes}, axes, cut)
                    if t == "permittivity":
                        section = (axes, outlines)
                    else:
                        sweep_sections[e["point"]] = (axes, outlines)
                out.append((e, [make(e["raster"], axes, f'{t}: {where}{e["view"]}', e, outlines, **facts)]))
            elif t == "mode":
                out.append((e, [make(e["intensity"], section[0], f'{t}: {e["label"]}, |E|^2', e, section[1],
                                     cut=cut)]))
            elif t == "mode_field":
                out.append((e, [make(e["values"], section[0], f'{t}: {e["label"]}, {e["component"]}', e,
                                     section[1], cut=cut, quantity=e["component"], signed=True)]))
            elif t == "sweep_mode":
                axes, outlines = sweep_sections.get(e["point"], section)
                rasters = [make(e["intensity"], axes, f'{t}: {where}{e["label"]}, |E|^2', e, outlines, cut=cut)]
                if "field" in e:
                    rasters.append(make(e["field"], axes, f'{t}: {where}{e["label"]}, {e["component"]}', e,
                                        outlines, cut=cut, quantity=e["component"], signed=True))
                out.append((e, rasters))
            elif t in ("field", "sweep_field"):
                out.append((e, [make(e["intensity"], ("x", "y"),
                                     f'{t}: {where}{e["label"]} at {_g(e["wavelength_um"])} um', e,
                                     field_outlines)]))
        return out

    # -- flags -----------------------------------------------------------

    @_readable
    def warnings(self) -> list[Flag]:
        """Every `solve_error` of the log, in its order, as a `Flag`:
        its `kind` (``"field left"``, ``"clipped window"``, ``"q lower
        bound"``, ``"q uncertain"``, ``"spectrum not finite"``, ``"eigen-residual"``,
        ``"linear residual"``, ``"reciprocity"``, or ``"other"``), `place`
        (the monitor, port, source or mode it concerns, or None), `figure`
        (its `error`, NaN for null), `point` and `value` (the sweep point, or
        None, and its value), `measure` (the event's own words) and for a Q
        flag the resonance's `wavelength_um`.

        What the log's order and members say is read from them: a modes
        job's flags are its modes' eigen-residuals, each of its point's
        modes in turn (the place the mode's `label`), and the Q flags that
        follow a resonance monitor's `fdtd_resonances` are that monitor's.
        The rest is read from the measure's words (`_MEASURES`, which knows
        every wording the engines write, and those of earlier versions)."""
        flags: list[Flag] = []
        labels: dict[Any, list[Any]] = {}  # the modes of each point, in their order
        flagged: dict[Any, int] = {}  # the eigen-residuals of each point so far
        resonances = None  # the resonance monitor's event that the flags now read follow
        for e in self._of("mode", "sweep_mode", "fdtd_resonances", "solve_error"):
            kind = e["type"]
            if kind in ("mode", "sweep_mode"):
                labels.setdefault(e.get("point"), []).append(e.get("label"))
            elif kind == "fdtd_resonances":
                resonances = e
            else:
                flag = _solve_error(e)
                if self.kind == "modes":
                    n = flagged[e.get("point")] = flagged.get(e.get("point"), 0) + 1
                    modes = labels.get(e.get("point"), [])
                    flag.kind = "eigen-residual"
                    flag.place = modes[n - 1] if n <= len(modes) else flag.place
                elif flag.kind in ("q lower bound", "q uncertain") and resonances is not None:
                    flag.place = resonances.get("monitor", flag.place)
                else:
                    resonances = None
                flags.append(flag)
        return flags

    # -- modes -----------------------------------------------------------

    @_readable
    def modes(self) -> Modes:
        """A modes job's modes (`Modes`): the nominal solve's, with their
        intensity and field rasters, and the sweep's values as arrays over
        its points."""
        views = self._raster_events()
        fields = {e["label"]: (e, r[0]) for e, r in views if e["type"] == "mode_field"}
        nominal = []
        for e, (intensity,) in ((e, r) for e, r in views if e["type"] == "mode"):
            f, field = fields.get(e["label"], (None, None))
            nominal.append(Mode(e["label"], e["wavelength_um"], complex(*_pair(e["effective_index"])),
                                e["te_fraction"], intensity, field, None if f is None else f["component"]))
        points = self._of("sweep_point")
        sweep_event = next(iter(self._of("sweep")), None)
        sweep = None
        if self.kind == "modes" and (sweep_event is not None or points):
            count = max((len(p["effective_indices"]) for p in points), default=0)
            n_eff = np.full((len(points), count), np.nan + 0j)
            te = np.full((len(points), count), np.nan)
            for i, p in enumerate(points):
                for j, pair in enumerate(p["effective_indices"]):
                    n_eff[i, j] = complex(*_pair(pair))
                te[i, : len(p["te_fractions"])] = _array(p["te_fractions"])
            swept = [Mode(e["label"], e["wavelength_um"], complex(*_pair(e["effective_index"])), e["te_fraction"],
                          r[0], r[1] if len(r) > 1 else None, e.get("component"), e["point"], e["value"])
                     for e, r in views if e["type"] == "sweep_mode"]
            parameter = sweep_event["parameter"] if sweep_event else points[0]["parameter"]
            sweep = ModeSweep(parameter, _array([p["value"] for p in points]),
                              _array([p["wavelength_um"] for p in points]), n_eff, te, swept)
        return Modes(nominal, sweep)

    # -- FDFD ------------------------------------------------------------

    @_readable
    def s_parameters(self) -> SParameters:
        """An FDFD job's S-parameters (`SParameters`), one matrix per wavelength."""
        points = self._of("s_parameters")
        if not points:
            raise ValueError(f"{self._what()} holds no s_parameters event")
        n = len(points[0]["ports"])
        s = np.full((len(points), n, n), np.nan + 0j)
        n_eff = np.full((len(points), n), np.nan)
        for k, p in enumerate(points):
            pairs = np.array([[_pair(v) for v in row] for row in p["s"]], dtype=np.float64).reshape(n, n, 2)
            s[k] = pairs[..., 0] + 1j * pairs[..., 1]
            n_eff[k] = _array(p["effective_indices"])
        wavelengths = _array([p["wavelength_um"] for p in points])
        return SParameters(wavelengths, s, list(points[0]["ports"]), n_eff)

    # -- FDTD ------------------------------------------------------------

    @_readable
    def spectra(self, last: bool = True) -> Spectra:
        """An FDTD job's spectra (`Spectra`): the final ones (`last` True), or
        every intermediate one (`last` False), stacked per monitor."""
        chosen = [e for e in self._of("fdtd_spectrum") if bool(e.get("last")) == bool(last)]
        if not chosen:
            which = "final" if last else "intermediate"
            raise ValueError(f"{self._what()} holds no {which} fdtd_spectrum event")
        wavelengths = _array(chosen[0]["wavelengths_um"])
        kinds: dict[str, str] = {}
        quantities: dict[str, str] = {}
        rows: dict[tuple[str, str], list[np.ndarray]] = {}
        times: dict[str, list[float]] = {}
        for e in chosen:
            m = e["monitor"]
            kinds[m], quantities[m] = e["kind"], e["quantity"]
            times.setdefault(m, []).append(_float(e["time_um"]))
            for s in e["series"]:
                rows.setdefault((m, s["label"]), []).append(_values(s["values"]))
        if last:
            series = {k: v[-1] for k, v in rows.items()}
            time_um: dict[str, Any] = {m: t[-1] for m, t in times.items()}
        else:
            series = {k: np.stack(v) for k, v in rows.items()}
            time_um = {m: _array(t) for m, t in times.items()}
        return Spectra(wavelengths, series, time_um, kinds, quantities, bool(last))

    @_readable
    def resonances(self) -> dict[str, Resonances]:
        """{monitor: `Resonances`}: the table of each probe's resonances."""
        out = {}
        for e in self._of("fdtd_resonances"):
            found = e["resonances"]
            columns = {c: _array([r[c] for r in found]) for c in _RESONANCE_COLUMNS}
            out[e["monitor"]] = Resonances(e["monitor"], tuple(_float(v) for v in e["position_um"]), e["component"],
                                           columns)
        return out

    @_readable
    def frames(self) -> list[Frame]:
        """The FDTD frames, each a `Frame` (a `Raster` in the field's own
        units, with its `time_um` and `step`)."""
        out = []
        outlines = self._scene_outlines()
        for e in self._of("fdtd_frame"):
            nx, ny = int(e["nx"]), int(e["ny"])
            raw = base64.b64decode(e["data"])
            if len(raw) != nx * ny:
                raise ValueError(f"{self._where()}: an fdtd_frame holds {len(raw)} bytes for {nx} x {ny} pixels")
            pixels = np.frombuffer(raw, dtype=np.int8).reshape(ny, nx)
            values = pixels.astype(np.float64) * (_float(e["peak"]) / 127)
            label = f'fdtd_frame: {e["field"]} at t = {_g(e["time_um"])} um/c'
            out.append(Frame(values, e["x_um"][0], e["x_um"][1], e["y_um"][0], e["y_um"][1], step=e["step"],
                             time_um=e["time_um"], field=e["field"], z_um=e["z_um"], peak=e["peak"],
                             label=label, outlines=outlines))
        return out

    def _what(self) -> str:
        return f"the run {self.dir}" if self.dir is not None else f"the run {self.name!r}"

    def _where(self) -> str:
        return str(self.dir) if self.dir is not None else "the run's events"


class Flag:
    """A flag of a run: one of its `solve_error` events (`Run.warnings()`): `kind`, `place`,
    `figure`, `point`, `value`, `measure` and `wavelength_um` (a Q bound's
    resonance, else None)."""

    __slots__ = ("kind", "place", "figure", "point", "value", "measure", "wavelength_um")

    def __init__(self, kind: str, place: str | None, figure: float, point: int | None, value: float | None,
                 measure: str | None, wavelength_um: float | None = None) -> None:
        self.kind, self.place, self.figure = kind, place, figure
        self.point, self.value, self.measure, self.wavelength_um = point, value, measure, wavelength_um

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Flag) and all(
            _same_number(getattr(self, k), getattr(other, k)) for k in self.__slots__)

    def __repr__(self) -> str:
        where = "" if self.place is None else f" of {self.place!r}"
        return f"Flag({self.kind!r}{where}: {self.figure:.3g})"


def _same_number(a, b) -> bool:
    return a == b or (isinstance(a, float) and isinstance(b, float) and a != a and b != b)


# The measures of the solve_error events, each whole: (kind, pattern, the
# group that names the place, quoted or not, the group of a wavelength).
_QUOTED = r'("(?:[^"\\]|\\.)*")'
# What a clipped window's measure weighs: the mode's slope along the walls
# (or, in logs of earlier versions, its |E|^2 there).
_CLIPPED = r"share of the mode's (?:slope along the walls|\|E\|\^2) "
_MEASURES = [
    ("field left", re.compile(r"field left at the monitors \(\|field\|\^2 over its peak, last check\)"), None, None),
    ("spectrum not finite", re.compile(r"share of values not finite \(null\) in the final spectrum of " + _QUOTED),
     1, None),
    ("clipped window", re.compile(_CLIPPED + r"in the two outer rows at each end of the window, port " + _QUOTED
                                  + r": its walls clip the mode; (?:widen the window along y|its window meets port "
                                  + _QUOTED + r"'s: .+)", re.DOTALL), 1, None),
    ("clipped window", re.compile(_CLIPPED + r"in the two outer cells of the window, (.+) on the "
                                  r"plane .+: its walls clip the mode; widen the window along .+", re.DOTALL), -1, None),
    ("q lower bound", re.compile(r"Q of the resonance at (\S+) um of " + _QUOTED + r", a lower bound: .+", re.DOTALL),
     2, 1),
    ("q uncertain", re.compile(r"Q of the resonance at (\S+) um of " + _QUOTED + r", uncertain: .+", re.DOTALL),
     2, 1),
    ("eigen-residual", re.compile(r"eigen-residual, (mode \d+ of \d+)"), -1, None),
    ("linear residual", re.compile(r"linear residual"), None, None),
    ("reciprocity", re.compile(r"reciprocity"), None, None),
]


def _solve_error(e) -> Flag:
    measure = e["measure"]
    for kind, pattern, place, wavelength in _MEASURES:
        m = pattern.fullmatch(measure) if isinstance(measure, str) else None
        if m is None:
            continue
        name = None
        if place is not None:
            name = m.group(abs(place))
            if place > 0:
                try:
                    name = json.loads(name)
                except ValueError:
                    name = name[1:-1]
        at = None
        if wavelength is not None:
            try:
                at = float(m.group(wavelength))
            except ValueError:
                at = np.nan
        return Flag(kind, name, _float(e["error"]), e["point"], _float(e["value"]), measure, at)
    return Flag("other", None, _float(e["error"]), e["point"], _float(e["value"]), measure)


def _pair(v):
    """A complex number of the log ([re, im], null as NaN)."""
    re, im = v
    return (np.nan if re is None else re, np.nan if im is None else im)


def open_run(source: str | os.PathLike[str] | dict[str, Any] | Run) -> Run:
    """Reads a run back: `source` is a run folder (a path, or its
    events.jsonl), the dict that `run_job` returns, or a `Run` (returned as
    it is). The log is read once, whole lines only; a run that failed, was
    stopped or is still being written opens with what it has."""
    if isinstance(source, Run):
        return source
    if isinstance(source, dict):
        if "events" not in source:
            raise TypeError("open_run takes a run folder or the dict that run_job returns (with 'events')")
        lines = ([(line.encode() if isinstance(line, str) else bytes(line)) + b"\n"] for line in source["events"]
                 if (line.strip() if isinstance(line, (str, bytes)) else True))
        folder = source.get("dir")
        folder = None if folder is None else pathlib.Path(folder)
        (job, fmt), meta = ((_job_copy(folder), _meta(folder)) if folder is not None and folder.is_dir()
                            else ((None, None), None))
        return Run(lines, folder, job, meta, fmt)
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(f"open_run takes a run folder or the dict that run_job returns, not {type(source).__name__}")
    path = pathlib.Path(source)
    folder = path.parent if path.name == "events.jsonl" and not path.is_dir() else path
    log = folder / "events.jsonl"
    if not log.is_file():
        if not folder.exists():
            raise FileNotFoundError(f"{folder}: no such run folder")
        raise FileNotFoundError(f"{folder}: not a run folder (no events.jsonl)")
    # Line by line, each in pieces of 1 MiB: neither the whole file nor a
    # long line is ever held twice.
    job, fmt = _job_copy(folder)
    with open(log, "rb", buffering=0) as f:
        run = Run(_line_pieces(f), folder, job, _meta(folder), fmt)
    return run


def _job_copy(folder: pathlib.Path) -> tuple:
    """(text, format) of the job copied into a run folder, or (None, None);
    its extension says its format, as the job's reader takes it."""
    for suffix, fmt in (("toml", "toml"), ("json", "json"), ("yaml", "yaml"), ("yml", "yaml")):
        p = folder / f"job.{suffix}"
        if p.is_file():
            return p.read_text(encoding="utf-8", errors="replace"), fmt
    return None, None


def _meta(folder: pathlib.Path):
    p = folder / "meta.json"
    try:
        return json.loads(p.read_bytes())
    except (OSError, ValueError):
        return None
