"""Errors that cross a process boundary: every exception of the package
comes back from `pickle` and `copy` as itself (class, text, fields, notes),
and a process pool with one refused job hands back the good jobs' results
and the refused job's error, each in its place."""

import concurrent.futures
import copy
import functools
import json
import multiprocessing
import pickle

import numpy as np
import pytest

import tavrinel
from tavrinel import errors

from job_fixtures import STRIP, STRUCTURE


def netlist(**settings):
    return json.dumps({"instances": {"w": {"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2,
                                           **settings}},
                       "ports": {"a": "w.o1", "b": "w.o2"}})


def raised(call):
    with pytest.raises(Exception) as e:
        call()
    return e.value


# Each kind as the native module raises it, and the two it raises for no
# input reachable here, made as it makes them.
KINDS = [
    ("InvalidValue", lambda tmp: raised(lambda: tavrinel.refractive_index(
        "sio2", np.array([1.55]), model="leviton-frey-2006", temperature_k=1e3))),
    ("OutOfRange", lambda tmp: raised(lambda: tavrinel.write_touchstone(
        tmp / "a.s2p", ["a", "b"], np.array([1.55]), np.zeros((1, 2, 2), complex), "physics", -1))),
    ("OutsideValidity", lambda tmp: raised(lambda: tavrinel.refractive_index("sio2", np.array([100.0])))),
    ("IoError", lambda tmp: raised(lambda: tavrinel.run_job(str(tmp / "none.toml"), None, "toml", tmp, None))),
    ("ParseError", lambda tmp: raised(lambda: tavrinel.check_job(None, STRUCTURE.replace("structure", "mode"),
                                                                 "toml"))),
    ("NetlistError", lambda tmp: raised(lambda: tavrinel.circuit_spectrum(netlist(length=-1), np.array([1.55])))),
    ("GpuError", lambda tmp: errors.GpuError("the device failed: lost", reason="lost")),
    ("Error", lambda tmp: errors.Error("the farm failed")),
]

ROUND_TRIPS = [("pickle", lambda e: pickle.loads(pickle.dumps(e))), ("copy", copy.copy), ("deepcopy", copy.deepcopy)]


@pytest.mark.parametrize("how, trip", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
@pytest.mark.parametrize("kind, make", KINDS, ids=[k[0] for k in KINDS])
def test_every_error_survives_a_round_trip(kind, make, how, trip, tmp_path):
    e = make(tmp_path)
    assert type(e) is getattr(errors, kind)
    e.add_note("a note of the caller's")
    e.extra = ["set", "on", "it"]
    back = trip(e)
    assert type(back) is type(e) and back is not e
    assert (str(back), back.args) == (str(e), e.args)
    assert vars(back) == vars(e)
    # The fields the class declares are among those, with their values.
    assert back.message == str(e)
    assert back.__notes__[-1] == "a note of the caller's" and back.extra == ["set", "on", "it"]
    if isinstance(e, errors.OutOfRange):
        assert isinstance(back, OverflowError)


def test_the_fields_are_the_raised_ones():
    e = raised(lambda: tavrinel.refractive_index("sio2", np.array([100.0])))
    back = pickle.loads(pickle.dumps(e))
    assert (back.material, back.wavelength_um) == ("SiO2", 100.0)
    assert (back.shortest_um, back.longest_um) == (e.shortest_um, e.longest_um)
    assert back.shortest_um < back.longest_um < 100.0


def run_all(paths, runs_dir, workers):
    """The process-pool recipe of the jobs guide, as printed there."""
    run = functools.partial(tavrinel.run_job, text=None, format="toml", runs_dir=runs_dir, timeout_s=None)
    spawn = multiprocessing.get_context("spawn")
    out = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=spawn) as pool:
        futures = {pool.submit(run, path): path for path in paths}
        for done in concurrent.futures.as_completed(futures):
            try:
                result = done.result()
                out[futures[done]] = (result["dir"], result["stopped"])
            except tavrinel.errors.Error as e:
                out[futures[done]] = e
    return out


def test_a_refused_job_in_a_process_pool(tmp_path):
    texts = [STRIP.replace('"strip"', f'"strip-{i}"') for i in range(4)]
    texts[2] = texts[2].replace('kind = "modes"', 'kind = "mode"')
    paths = []
    for i, text in enumerate(texts):
        path = tmp_path / f"job-{i}.toml"
        path.write_text(text)
        paths.append(str(path))
    refusal = raised(lambda: tavrinel.check_job(paths[2], None, "toml"))

    out = run_all(paths, str(tmp_path / "runs"), workers=2)

    assert sorted(out) == sorted(paths)
    for i, path in enumerate(paths):
        if i == 2:
            assert type(out[path]) is errors.ParseError
            assert (str(out[path]), vars(out[path])) == (str(refusal), vars(refusal))
        else:
            folder, stopped = out[path]
            assert stopped is None and folder.name.endswith(f"strip-{i}")
            log = (folder / "events.jsonl").read_text().splitlines()
            assert json.loads(log[-1])["type"] == "finished"
