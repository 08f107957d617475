"""What `tavrinel.plot` draws: each picture's data are the result's own
numbers (an image's array and extent, a line's points), never pixels."""

import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
from matplotlib.figure import Figure  # noqa: E402

import tavrinel  # noqa: E402
from run_folders import EXAMPLES, example_run  # noqa: E402


def new_axes():
    return Figure().add_subplot()


def drawn_lines(ax):
    return [line for line in ax.get_lines() if line.get_label() and not line.get_label().startswith("_")]


@pytest.mark.parametrize("name", EXAMPLES)
def test_every_raster_and_frame_is_drawn_as_it_is(name):
    run = tavrinel.open_run(example_run(name))
    frames = run.frames()
    shown = run.rasters() + frames[:1] + frames[-1:]
    assert shown
    for r in shown:
        ax = r.plot(ax=new_axes())
        (image,) = ax.get_images()
        assert np.array_equal(np.ma.filled(image.get_array(), np.nan), r.values, equal_nan=True)
        assert tuple(image.get_extent()) == r.extent
        assert (ax.get_xlim(), ax.get_ylim()) == ((r.x0, r.x1), (r.y0, r.y1))
        assert ax.get_aspect() == 1.0
        assert ax.get_xlabel() == f"{r.axes[0]} (µm)" and ax.get_ylabel() == f"{r.axes[1]} (µm)"
        assert len(ax.figure.axes) == 2  # the colour bar
        outlines = ax.get_lines()
        assert len(outlines) == len(r.outlines)
        for line, o in zip(outlines, r.outlines):
            assert np.array_equal(line.get_xydata(), o)
        low, high = image.get_clim()
        if r.event in ("mode_field", "fdtd_frame") and not getattr(r, "field", "").startswith("|"):
            assert low == -high == -np.nanmax(np.abs(r.values))  # signed: 0 in the middle of the map


def test_cross_sections_outline_the_shapes_they_cut():
    # The strip is 0.5 um wide, in the Si layer from z = 2 to 2.22.
    section = tavrinel.open_run(example_run("strip_modes.toml")).rasters()[0]
    assert section.axes == ("x", "z")
    (outline,) = section.outlines
    assert np.allclose(outline, [[-0.25, 2], [0.25, 2], [0.25, 2.22], [-0.25, 2.22], [-0.25, 2]])


@pytest.mark.parametrize("db", [True, False])
def test_s_parameters_are_drawn_against_wavelength(db):
    sp = tavrinel.open_run(example_run("fdfd_splitter.yaml")).s_parameters()
    ax = sp.plot(ax=new_axes(), db=db)
    lines = drawn_lines(ax)
    assert [line.get_label() for line in lines] == ["S11", "S21", "S31", "S22", "S32", "S33"]
    for line in lines:
        i, j = int(line.get_label()[1]), int(line.get_label()[2])
        power = np.abs(sp.s[:, i - 1, j - 1]) ** 2
        assert np.array_equal(line.get_xdata(), sp.wavelength_um)
        assert np.allclose(line.get_ydata(), 10 * np.log10(power) if db else power, rtol=1e-12, atol=0)
    ax = tavrinel.plot.s_parameters(sp, ax=new_axes(), pairs=[(1, 2)])
    assert [line.get_label() for line in drawn_lines(ax)] == ["S12"]


def test_spectra_and_resonances_are_drawn_on_one_axes():
    run = tavrinel.open_run(example_run("fdtd_ring.toml"))
    spectra, found = run.spectra(), run.resonances()
    ax = spectra.plot(ax=new_axes())
    assert {line.get_label(): tuple(line.get_ydata()) for line in drawn_lines(ax)} == {
        f"{m}: {label}": tuple(v) for (m, label), v in spectra.items()}
    ax = tavrinel.plot.resonances(found, ax=new_axes(), spectra=spectra)
    marks = sorted(line.get_xdata()[0] for line in ax.get_lines() if line.get_linestyle() == "--")
    assert marks == sorted(w for t in found.values() for w in t.wavelength_um) and marks
    # Without spectra: each resonance's Q against its wavelength.
    table = found["ring east"]
    (line,) = table.plot(ax=new_axes()).get_lines()
    assert np.array_equal(line.get_xdata(), table.wavelength_um) and np.array_equal(line.get_ydata(), table.q)
    # Intermediate spectra: the latest of them.
    middle = run.spectra(last=False)
    ax = middle.plot(ax=new_axes())
    assert all(np.array_equal(line.get_ydata(), middle[key][-1]) for line, key in zip(drawn_lines(ax), middle))


def test_a_modes_sweep_draws_its_effective_indices():
    sweep = tavrinel.open_run(example_run("strip_dispersion.yaml")).modes().sweep
    (line,) = drawn_lines(sweep.plot(ax=new_axes()))
    assert np.array_equal(line.get_xdata(), sweep.values) and np.array_equal(line.get_ydata(), sweep.n_eff[:, 0].real)


def test_without_an_axes_a_new_figure_is_made():
    import matplotlib.pyplot as plt

    r = tavrinel.open_run(example_run("pillars.json")).rasters()[0]
    ax = r.plot()
    try:
        assert ax.figure in [plt.figure(n) for n in plt.get_fignums()]
    finally:
        plt.close("all")


@pytest.mark.parametrize("name, extra", [
    ("fdfd_splitter.yaml", 1),      # the S-parameters
    ("fdtd_ring.toml", 2),          # spectra with resonances, the last frame
    ("strip_modes.toml", 0),
])
def test_a_run_is_written_as_one_picture_per_result(tmp_path, name, extra):
    run = tavrinel.open_run(example_run(name))
    paths = tavrinel.plot.run(run, tmp_path / "pictures")
    assert len(paths) == len(run.rasters()) + extra == len(set(paths))
    assert sorted(paths) == sorted((tmp_path / "pictures").iterdir())
    assert all(p.read_bytes().startswith(b"\x89PNG\r\n\x1a\n") for p in paths)
    assert len(tavrinel.plot.run(example_run(name), tmp_path / "none", frames="none")) == len(paths) - (name == "fdtd_ring.toml")
    with pytest.raises(ValueError, match="frames is"):
        tavrinel.plot.run(run, tmp_path, frames="some")


def test_without_matplotlib_drawing_names_it(monkeypatch, tmp_path):
    r = tavrinel.open_run(example_run("pillars.json")).rasters()[0]
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    for draw in (lambda: r.plot(), lambda: tavrinel.plot.run(example_run("pillars.json"), tmp_path)):
        with pytest.raises(ImportError, match="pip install matplotlib"):
            draw()
