"""Pictures of a run's results, drawn with matplotlib (loaded only when a
picture is asked for).

Each function draws one result onto the `Axes` given (or onto a new figure's)
and returns that `Axes`; the results' own `.plot()` methods call them.
`run(run, out_dir)` writes a PNG of every result of a run.
"""

from __future__ import annotations

import os
import pathlib
import re
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Union

import numpy as np

if TYPE_CHECKING:  # pragma: no cover
    import matplotlib.axes

    from .results import ModeSweep, Raster, Resonances, Run, SParameters, Spectra

    # A port to mark: (number, side, x_um, (y0, y1) or None).
    Port = tuple[int, str, float, Union[tuple[float, float], None]]

__all__ = ["raster", "s_parameters", "spectra", "resonances", "mode_sweep", "run"]

# Line styles and markers taken in turn, so that curves lying on each other
# (a symmetric device's S11 and S22) stay told apart. Dashes are left to the
# resonances' marks.
_STYLES = [("-", "o"), (":", "s"), ("-.", "^"), ("-", "v"), (":", "D"), ("-.", "x")]


def _style(k: int, points: int) -> dict:
    line, marker = _STYLES[k % len(_STYLES)]
    return {"linestyle": line, "marker": marker, "markevery": max(1, points // 12) or 1, "markersize": 5,
            "fillstyle": "none"}


def _micro(text: str) -> str:
    """A label of the log in print: µm for um, squares as superscripts."""
    text = re.sub(r"(?<=\d) um\b", " µm", text)
    text = re.sub(r"\bum/c\b", "µm/c", text)
    return text.replace("^2", "²")


def _title(r: Raster, n_eff: complex | None = None) -> str:
    """A raster's title in words: what it shows, where, at which wavelength."""
    body = r.label.split(": ", 1)[1] if ": " in r.label else r.label
    at = "" if r.wavelength_um is None else f" at λ = {r.wavelength_um:g} µm"
    if r.event == "fdtd_frame":
        return f"FDTD field {_micro(r.field)} at t = {r.time_um:.4g} µm/c (step {r.step}), z = {r.z_um:g} µm"  # type: ignore[attr-defined]
    if r.event == "permittivity":
        return f"Permittivity (Re ε), {_micro(body)}{at}"
    if r.event == "sweep_permittivity":
        return f"Permittivity (Re ε) at sweep {_micro(body)}{at}"
    if r.event in ("mode", "mode_field", "sweep_mode"):
        what = body[0].upper() + body[1:]
        if r.event == "sweep_mode":
            what = "Sweep " + body
        if r.event == "mode_field":
            head, _, component = body.rpartition(", ")
            what = f"{head[0].upper() + head[1:]}, field {component}"
        # An imaginary part within round-off of the index is no loss: not shown.
        lossy = n_eff is not None and abs(n_eff.imag) > 1e-12 * abs(n_eff)
        index = "" if n_eff is None else f", n_eff = {n_eff.real:.5f}" + (
            f" {'+' if n_eff.imag >= 0 else '−'} {abs(n_eff.imag):.2e}i" if lossy else "")
        return f"{_micro(what)}{index}{at}"
    if r.event in ("field", "sweep_field"):
        return "Field " + _micro(body)
    return _micro(body) or "raster"


def _matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError as e:
        raise ImportError("tavrinel.plot needs matplotlib: pip install matplotlib") from e


def _new_axes(ax: matplotlib.axes.Axes | None) -> matplotlib.axes.Axes:
    """The Axes to draw on: the one given, else a new pyplot figure's."""
    _matplotlib()
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.figure().add_subplot()


def raster(r: Raster, ax: matplotlib.axes.Axes | None = None, *, cmap: Any = None, colorbar: bool = True,
           outlines: bool = True, outline_color: Any = None, title: str | None = None, ports: Sequence[Port] = (),
           **imshow_kwargs: Any) -> matplotlib.axes.Axes:
    """Draws a `Raster` (or an FDTD `Frame`) in µm: the image with its cells
    where they are (``origin="lower"``, its `extent`), aspect equal, the axes
    named, a title in words (or `title`), a colour bar and the scene's shape
    outlines over it (white, or dark grey over a signed field). A signed
    field is drawn on a diverging map centred on 0. `ports`: FDFD ports to
    mark, each ``(number, side, x_um, (y0, y1) or None)``. Returns the Axes."""
    ax = _new_axes(ax)
    values = r.values
    options: dict[str, Any] = {"origin": "lower", "extent": r.extent, "aspect": "equal", "interpolation": "nearest"}
    signed = r.signed
    outline_color = outline_color or ("0.3" if signed else "w")
    if signed:
        top = np.nanmax(np.abs(values)) if values.size and np.isfinite(values).any() else 1.0
        top = top if top > 0 else 1.0
        options.update(cmap=cmap or "RdBu_r", vmin=-top, vmax=top)
    else:
        options.update(cmap=cmap or ("viridis" if "permittivity" in r.event else "inferno"))
    options.update(imshow_kwargs)
    image = ax.imshow(values, **options)
    if outlines:
        for o in r.outlines:
            ax.plot(o[:, 0], o[:, 1], color=outline_color, linewidth=0.8, scalex=False, scaley=False)
    ax.set_xlim(r.x0, r.x1)
    ax.set_ylim(r.y0, r.y1)
    ax.set_xlabel(f"{r.axes[0]} (µm)")
    ax.set_ylabel(f"{r.axes[1]} (µm)")
    for number, side, x, rows in ports:
        lo, hi = rows if rows is not None else (r.y0, r.y1)
        ax.plot([x, x], [lo, hi], color="c", linewidth=1.6, scalex=False, scaley=False)
        ax.annotate(f"{number}", (x, hi), xytext=(4 if side == "left" else -4, -2), textcoords="offset points",
                    ha="left" if side == "left" else "right", va="top", color="c", fontsize="small",
                    fontweight="bold")
        arrow = 1 if side == "left" else -1
        ax.annotate("", xy=(x + arrow * 0.06 * (r.x1 - r.x0), (lo + hi) / 2), xytext=(x, (lo + hi) / 2),
                    arrowprops={"arrowstyle": "->", "color": "c"})
    ax.set_title(title if title is not None else _title(r), fontsize="medium", wrap=True)
    if colorbar:
        quantity = r.quantity
        # As tall as the image: the bar's share of the width follows the image's shape.
        ratio = (r.y1 - r.y0) / (r.x1 - r.x0) if r.x1 != r.x0 else 1.0
        ax.figure.colorbar(image, ax=ax, label=quantity, fraction=0.046 * min(max(ratio, 0.4), 20), pad=0.03)
    return ax


def s_parameters(sp: SParameters, ax: matplotlib.axes.Axes | None = None, *, db: bool = True,
                 pairs: Sequence[tuple[int, int]] | None = None) -> matplotlib.axes.Axes:
    """Draws |S_ij|² (in dB, or as power with ``db=False``) against
    wavelength, one line per (i, j) of `pairs` (1-based port numbers: S_ij
    is the wave leaving port i when port j is driven). By default the pairs
    with i ≥ j: a reciprocal device's S_ij equals its S_ji. Returns the Axes."""
    ax = _new_axes(ax)
    n = sp.s.shape[1]
    pairs = pairs or [(i, j) for j in range(1, n + 1) for i in range(j, n + 1)]
    for i, j in pairs:
        power = np.abs(sp.s[:, i - 1, j - 1]) ** 2
        with np.errstate(divide="ignore"):
            y = 10 * np.log10(power) if db else power
        ax.plot(sp.wavelength_um, y, label=f"S{i}{j}", **_style(len(ax.lines), len(y)))
    ax.set_xlabel("wavelength (µm)")
    ax.set_ylabel("|S|² (dB)" if db else "|S|²")
    ax.set_title("S-parameters: |S_ij|², the wave out of port i with port j driven", fontsize="medium")
    ax.legend(fontsize="small")
    return ax


def spectra(sp: Spectra, ax: matplotlib.axes.Axes | None = None, *,
            keys: Sequence[tuple[str, str]] | None = None) -> matplotlib.axes.Axes:
    """Draws each (monitor, series) of a `Spectra` against wavelength (the
    latest row of intermediate spectra). Returns the Axes."""
    return _spectra(sp, _new_axes(ax), keys)


def _spectra(sp: Spectra, ax: matplotlib.axes.Axes,
             keys: Sequence[tuple[str, str]] | None = None) -> matplotlib.axes.Axes:
    for key in keys or list(sp.keys()):
        values = sp[key]
        if values.ndim == 2:
            values = values[-1]
        ax.plot(sp.wavelength_um, values, label=f"{key[0]}: {key[1]}", **_style(len(ax.lines), len(values)))
    quantities = set(sp.quantities.values())
    ax.set_xlabel("wavelength (µm)")
    ax.set_ylabel(quantities.pop() if len(quantities) == 1 else "spectrum")
    ax.set_title("Spectra at the monitors, end of the run" if sp.last else "Spectra at the monitors (intermediate)",
                 fontsize="medium")
    ax.legend(fontsize="small")
    return ax


def resonances(table: Resonances | list[Resonances] | tuple[Resonances, ...] | dict[str, Resonances],
               ax: matplotlib.axes.Axes | None = None, *,
               spectra: Spectra | None = None) -> matplotlib.axes.Axes:
    """Marks a probe's resonances (a `Resonances`, or a list or dict of them):
    with `spectra` given, the spectra drawn and each resonance a dashed
    vertical line at its wavelength; without, each resonance a point of its
    Q against its wavelength. Returns the Axes."""
    ax = _new_axes(ax)
    tables = list(table.values()) if isinstance(table, dict) else (
        list(table) if isinstance(table, (list, tuple)) else [table])
    if spectra is not None:
        _spectra(spectra, ax)
        for n, t in enumerate(tables):
            # Dashed, each probe's in its own grey and width: probes that find
            # the same resonance draw lines that stay told apart.
            for k, w in enumerate(t.wavelength_um):
                ax.axvline(w, linestyle="--", linewidth=1.6 - 0.6 * (n % 2), color=f"{0.55 * (n % 2)}",
                           label=f"{t.monitor}: resonances" if k == 0 else None)
        ax.legend(fontsize="small")
        ax.set_title("Resonances (vertical lines) on the monitors' spectra", fontsize="medium")
        return ax
    for t in tables:
        ax.plot(t.wavelength_um, t.q, linestyle="none", marker=_STYLES[len(ax.lines) % len(_STYLES)][1],
                label=f"{t.monitor} ({t.component})")
    ax.set_xlabel("wavelength (µm)")
    ax.set_ylabel("Q")
    ax.set_yscale("log")
    ax.set_title("Resonances: quality factor against wavelength", fontsize="medium")
    if tables:
        ax.legend(fontsize="small")
    return ax


def mode_sweep(sweep: ModeSweep, ax: matplotlib.axes.Axes | None = None) -> matplotlib.axes.Axes:
    """Draws Re n_eff of each mode (highest first) against the swept value.
    Returns the Axes."""
    ax = _new_axes(ax)
    for m in range(sweep.n_eff.shape[1]):
        ax.plot(sweep.values, sweep.n_eff[:, m].real, label=f"mode {m + 1}",
                **_style(m, len(sweep.values)))
    unit = " (µm)" if sweep.parameter in ("wavelength", "width") or sweep.parameter.endswith("_um") else ""
    ax.set_xlabel(f"{sweep.parameter}{unit}")
    ax.set_ylabel("Re n_eff")
    ax.set_title(f"Effective index of each mode against {sweep.parameter}", fontsize="medium")
    if sweep.n_eff.shape[1]:
        ax.legend(fontsize="small")
    return ax


def _file_name(index: int, label: str) -> str:
    """``NN-words.png``: the label's letters and digits, a point kept only
    inside a number (1.55), never two in a row nor at an end."""
    words = re.sub(r"(?<!\d)\.|\.(?!\d)", "-", label.replace("µ", "u").replace("²", "2"))
    words = re.sub(r"[^A-Za-z0-9.]+", "-", words)[:80].strip("-.")
    return f"{index:02d}-{words or 'result'}.png"


def _fdfd_ports(run: Run) -> list[Port]:
    """(number, side, x_um, (y0, y1) or None) of an FDFD run's ports: their
    names in the log ("1 (left, x = -3 um)") and, where the job copy reads,
    each port's row window."""
    points = run._of("s_parameters")
    if not points:
        return []
    windows = []
    try:
        for port in run._task()["port"]:
            windows.append(tuple(port["y_um"]) if isinstance(port, dict) and "y_um" in port else None)
    except Exception:  # a job copy that does not read gives the ports without their windows
        windows = []
    ports = []
    for k, name in enumerate(points[0].get("ports", [])):
        m = re.match(r"(\d+) \((left|right), x = (\S+) um\)", str(name))
        if m is None:
            continue
        rows = windows[k] if k < len(windows) else None
        try:
            rows = None if rows is None else (float(rows[0]), float(rows[1]))
        except (TypeError, ValueError, IndexError):
            rows = None
        ports.append((int(m.group(1)), m.group(2), float(m.group(3)), rows))
    return ports


def run(run: Run | str | os.PathLike[str] | dict[str, Any], out_dir: str | os.PathLike[str], *, frames: str = "last",
        dpi: float = 100) -> list[pathlib.Path]:
    """Writes a PNG of every result of a run (a `Run`, or anything
    `open_run` takes) into `out_dir` (made when missing) and returns their
    paths, in the log's order: each raster, the modes sweep's n_eff, the
    S-parameters, the final spectra (with the resonances marked) and the
    FDTD frames (`frames`: "last", "all" or "none")."""
    _matplotlib()
    from matplotlib.figure import Figure

    from . import results
    from .results import open_run

    if frames not in ("last", "all", "none"):
        raise ValueError(f'frames is "last", "all" or "none", not {frames!r}')
    run = open_run(run)
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    drawn: list[pathlib.Path] = []

    def save(label: str, draw: Callable[..., Any], shape: tuple[float, float] = (8, 4.5)) -> None:
        fig = Figure(figsize=shape, layout="constrained")
        draw(fig.add_subplot())
        path = out / _file_name(len(drawn) + 1, label)
        fig.savefig(path, dpi=dpi)
        drawn.append(path)

    def fitted(r: Raster) -> tuple[float, float]:
        """A figure about the raster's shape, with room for the title and the colour bar."""
        ratio = (r.y1 - r.y0) / (r.x1 - r.x0) if r.x1 > r.x0 else 1.0
        return (7.5, min(max(5.6 * ratio + 1.6, 3.4), 9.0))

    ports = _fdfd_ports(run) if run.kind == "fdfd" else []
    indices = {}
    for e, rasters in run._raster_events():
        if e.get("type") in ("mode", "sweep_mode"):
            indices[(e.get("point"), e.get("label"))] = complex(*results._pair(e["effective_index"]))
    for e, rasters in run._raster_events():
        n_eff = indices.get((e.get("point"), e.get("label")))
        for r in rasters:
            title = _title(r, n_eff)
            marks = ports if r.event in ("field", "sweep_field") else ()
            save(_title(r), lambda ax, r=r, title=title, marks=marks: raster(r, ax=ax, title=title, ports=marks),
                 fitted(r))
    types = {e.get("type") for e in run._light}
    if "sweep_point" in types:
        sweep = run.modes().sweep
        save("effective index sweep", lambda ax: mode_sweep(sweep, ax=ax), (6.4, 4.8))
    if "s_parameters" in types:
        sp = run.s_parameters()
        save("s-parameters", lambda ax: s_parameters(sp, ax=ax))
    if any(e.get("type") == "fdtd_spectrum" and e.get("last") for e in run._light):
        sp = run.spectra()
        found = run.resonances()
        if found:
            save("spectra and resonances", lambda ax: resonances(found, ax=ax, spectra=sp))
        else:
            save("spectra", lambda ax: spectra(sp, ax=ax))
    if frames != "none" and "fdtd_frame" in types:
        every = run.frames()
        for f in every if frames == "all" else every[-1:]:
            save(f"FDTD field {f.field} step {f.step}", lambda ax, f=f: raster(f, ax=ax), fitted(f))
    return drawn
