"""Pictures of a run's results, drawn with matplotlib (loaded only when a
picture is asked for).

Each function draws one result onto the `Axes` given (or onto a new figure's)
and returns that `Axes`; the results' own `.plot()` methods call them.
`run(run, out_dir)` writes a PNG of every result of a run.
"""

from __future__ import annotations

import pathlib
import re

import numpy as np

__all__ = ["raster", "s_parameters", "spectra", "resonances", "mode_sweep", "run"]

def _matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError as e:
        raise ImportError("tavrinel.plot needs matplotlib: pip install matplotlib") from e


def _new_axes(ax):
    """The Axes to draw on: the one given, else a new pyplot figure's."""
    _matplotlib()
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.figure().add_subplot()


def raster(r, ax=None, *, cmap=None, colorbar=True, outlines=True, outline_color=None, **imshow_kwargs):
    """Draws a `Raster` (or an FDTD `Frame`) in µm: the image with its cells
    where they are (``origin="lower"``, its `extent`), aspect equal, the axes
    named, a colour bar and the scene's shape outlines over it (white, or
    dark grey over a signed field). A signed field is drawn on a diverging map
    centred on 0. Returns the Axes."""
    ax = _new_axes(ax)
    values = r.values
    options = {"origin": "lower", "extent": r.extent, "aspect": "equal", "interpolation": "nearest"}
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
    ax.set_title(r.label, fontsize="small")
    if colorbar:
        quantity = r.quantity
        # As tall as the image: the bar's share of the width follows the image's shape.
        ratio = (r.y1 - r.y0) / (r.x1 - r.x0) if r.x1 != r.x0 else 1.0
        ax.figure.colorbar(image, ax=ax, label=quantity, fraction=0.046 * min(max(ratio, 0.05), 20), pad=0.03)
    return ax


def s_parameters(sp, ax=None, *, db=True, pairs=None):
    """Draws |S_ij|² (in dB, or as power with ``db=False``) against
    wavelength, one line per (i, j) of `pairs` (1-based port numbers: S_ij
    is the wave leaving port i when port j is driven). By default the pairs
    with i ≥ j: a reciprocal device's S_ij equals its S_ji. Returns the Axes."""
    ax = _new_axes(ax)
    n = sp.s.shape[1]
    pairs = pairs or [(i, j) for j in range(1, n + 1) for i in range(j, n + 1)]
    marker = "o" if len(sp.wavelength_um) <= 12 else None
    for i, j in pairs:
        power = np.abs(sp.s[:, i - 1, j - 1]) ** 2
        with np.errstate(divide="ignore"):
            y = 10 * np.log10(power) if db else power
        ax.plot(sp.wavelength_um, y, marker=marker, label=f"S{i}{j}")
    ax.set_xlabel("wavelength (µm)")
    ax.set_ylabel("|S|² (dB)" if db else "|S|²")
    ax.set_title("S-parameters", fontsize="small")
    ax.legend(fontsize="small")
    return ax


def spectra(sp, ax=None, *, keys=None):
    """Draws each (monitor, series) of a `Spectra` against wavelength (the
    latest row of intermediate spectra). Returns the Axes."""
    return _spectra(sp, _new_axes(ax), keys)


def _spectra(sp, ax, keys=None):
    for key in keys or list(sp.keys()):
        values = sp[key]
        if values.ndim == 2:
            values = values[-1]
        ax.plot(sp.wavelength_um, values, label=f"{key[0]}: {key[1]}")
    quantities = set(sp.quantities.values())
    ax.set_xlabel("wavelength (µm)")
    ax.set_ylabel(quantities.pop() if len(quantities) == 1 else "spectrum")
    ax.set_title("final spectra" if sp.last else "spectra (intermediate)", fontsize="small")
    ax.legend(fontsize="small")
    return ax


def resonances(table, ax=None, *, spectra=None):
    """Marks a probe's resonances (a `Resonances`, or a list or dict of them):
    with `spectra` given, the spectra drawn and each resonance a dashed
    vertical line at its wavelength; without, each resonance a point of its
    Q against its wavelength. Returns the Axes."""
    ax = _new_axes(ax)
    tables = list(table.values()) if isinstance(table, dict) else (
        list(table) if isinstance(table, (list, tuple)) else [table])
    if spectra is not None:
        _spectra(spectra, ax)
        for t in tables:
            for k, w in enumerate(t.wavelength_um):
                ax.axvline(w, linestyle="--", linewidth=0.8, color="k",
                           label=f"{t.monitor}: resonances" if k == 0 else None)
        ax.legend(fontsize="small")
        ax.set_title("resonances on the final spectra", fontsize="small")
        return ax
    for t in tables:
        ax.plot(t.wavelength_um, t.q, linestyle="none", marker="o", label=f"{t.monitor} ({t.component})")
    ax.set_xlabel("wavelength (µm)")
    ax.set_ylabel("Q")
    ax.set_yscale("log")
    ax.set_title("resonances", fontsize="small")
    if tables:
        ax.legend(fontsize="small")
    return ax


def mode_sweep(sweep, ax=None):
    """Draws Re n_eff of each mode (highest first) against the swept value.
    Returns the Axes."""
    ax = _new_axes(ax)
    for m in range(sweep.n_eff.shape[1]):
        ax.plot(sweep.values, sweep.n_eff[:, m].real, marker="o", label=f"mode {m + 1}")
    unit = " (µm)" if sweep.parameter in ("wavelength", "width") or sweep.parameter.endswith("_um") else ""
    ax.set_xlabel(f"{sweep.parameter}{unit}")
    ax.set_ylabel("Re n_eff")
    ax.set_title(f"effective index over the {sweep.parameter} sweep", fontsize="small")
    if sweep.n_eff.shape[1]:
        ax.legend(fontsize="small")
    return ax


def _file_name(index: int, label: str) -> str:
    words = re.sub(r"[^A-Za-z0-9.]+", "-", label).strip("-.")[:80]
    return f"{index:02d}-{words or 'result'}.png"


def run(run, out_dir, *, frames="last", dpi=100) -> list:
    """Writes a PNG of every result of a run (a `Run`, or anything
    `open_run` takes) into `out_dir` (made when missing) and returns their
    paths, in the log's order: each raster, the modes sweep's n_eff, the
    S-parameters, the final spectra (with the resonances marked) and the
    FDTD frames (`frames`: "last", "all" or "none")."""
    _matplotlib()
    from matplotlib.figure import Figure

    from .results import open_run

    if frames not in ("last", "all", "none"):
        raise ValueError(f'frames is "last", "all" or "none", not {frames!r}')
    run = open_run(run)
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    drawn = []

    def save(label, draw, shape=(8, 4.5)):
        fig = Figure(figsize=shape, layout="constrained")
        draw(fig.add_subplot())
        path = out / _file_name(len(drawn) + 1, label)
        fig.savefig(path, dpi=dpi)
        drawn.append(path)

    def fitted(r):
        """A figure about the raster's shape, with room for the title and the colour bar."""
        ratio = (r.y1 - r.y0) / (r.x1 - r.x0) if r.x1 > r.x0 else 1.0
        return (7.0, min(max(5.6 * ratio + 1.2, 2.6), 9.0))

    for r in run.rasters():
        save(r.label, lambda ax, r=r: raster(r, ax=ax), fitted(r))
    types = {e.get("type") for e in run._light}
    if "sweep_point" in types:
        sweep = run.modes().sweep
        save("modes sweep n_eff", lambda ax: mode_sweep(sweep, ax=ax), (6.4, 4.8))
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
            save(f"frame step {f.step} {f.field}", lambda ax, f=f: raster(f, ax=ax), fitted(f))
    return drawn
