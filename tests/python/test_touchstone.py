"""read_touchstone and write_touchstone: the spectrum dictionary, the time
conventions, refusals, and files exchanged with scikit-rf both ways."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tavrinel
from tavrinel import errors

C = 299792458.0


def random_s(rng, count, n):
    return rng.uniform(-1, 1, (count, n, n)) + 1j * rng.uniform(-1, 1, (count, n, n))


def test_round_trip_in_both_conventions(tmp_path):
    rng = np.random.default_rng(1)
    wavelengths = np.array([1.5, 1.55, 1.6])  # increasing: written in reverse
    s = random_s(rng, 3, 3)
    path = tmp_path / "x.s3p"
    assert tavrinel.write_touchstone(path, ["a", "b", "c"], wavelengths, s, "physics", None) is None
    back = tavrinel.read_touchstone(path, "physics")
    assert list(back) == ["ports", "wavelength_um", "s"]
    assert back["ports"] == ["o1", "o2", "o3"]
    assert back["wavelength_um"].dtype == np.float64 and back["s"].dtype == np.complex128
    np.testing.assert_allclose(back["wavelength_um"], wavelengths[::-1], rtol=1e-15)
    np.testing.assert_array_equal(back["s"], s[::-1])
    np.testing.assert_array_equal(tavrinel.read_touchstone(path, "Engineering")["s"], np.conj(s[::-1]))
    # Written with 4 digits.
    tavrinel.write_touchstone(str(path), ["a", "b", "c"], wavelengths, s, "ENGINEERING", 4)
    np.testing.assert_allclose(tavrinel.read_touchstone(path, "engineering")["s"], s[::-1], atol=1e-3)


def test_refusals(tmp_path):
    path = tmp_path / "x.s2p"
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.read_touchstone(tmp_path / "missing.s2p", "rf")
    assert e.value.what == "time convention"
    assert e.value.reason == ('is "physics" (e^(-iwt), tavrinel\'s) or "engineering" (e^(+jwt), most RF tools\'), '
                              'not "rf"')
    with pytest.raises(ValueError, match=r"^s must have the shape \(nλ, n, n\) = \(3, 2, 2\), not \[3, 2, 3\]$"):
        tavrinel.write_touchstone(path, ["a", "b"], np.ones(3), np.zeros((3, 2, 3), complex), "physics", None)
    with pytest.raises(errors.InvalidValue, match="must be positive and finite"):
        tavrinel.write_touchstone(path, ["a"], np.array([0.0]), np.zeros((1, 1, 1), complex), "physics", None)
    with pytest.raises(errors.InvalidValue, match="takes 1 to 17 significant digits, not 18"):
        tavrinel.write_touchstone(path, ["a"], np.array([1.5]), np.zeros((1, 1, 1), complex), "physics", 18)
    assert not path.exists()
    with pytest.raises(TypeError):
        tavrinel.write_touchstone(path, "ab", np.ones(1), np.zeros((1, 2, 2), complex), "physics", None)
    (tmp_path / "y.s1p").write_text("# Hz Y RI\n1 1 0\n")
    with pytest.raises(errors.InvalidValue, match="holds Y-parameters, and only S-parameters convert"):
        tavrinel.read_touchstone(tmp_path / "y.s1p", "physics")
    (tmp_path / "bad.s1p").write_text("# Hz RI\n1 x 0\n")
    with pytest.raises(errors.ParseError) as p:
        tavrinel.read_touchstone(tmp_path / "bad.s1p", "physics")
    assert p.value.what == f"{tmp_path / 'bad.s1p'}, line 2"
    with pytest.raises(errors.IoError) as io:
        tavrinel.read_touchstone(tmp_path / "missing.s2p", "physics")
    assert io.value.path == str(tmp_path / "missing.s2p")
    with pytest.raises(ValueError, match="embedded null byte"):
        tavrinel.read_touchstone(str(tmp_path / "a\0b.s2p"), "physics")
    with pytest.raises(errors.IoError, match="not a regular file"):
        tavrinel.read_touchstone("/dev/zero", "physics")


# ---- scikit-rf interoperability ---------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 4])
@pytest.mark.parametrize("form", ["ri", "ma", "db"])
def test_files_scikit_rf_writes(tmp_path, n, form):
    rf = pytest.importorskip("skrf")
    rng = np.random.default_rng(n)
    f = rf.Frequency(190e3, 200e3, 11, unit="GHz")  # files state GHz
    net = rf.Network(frequency=f, s=random_s(rng, 11, n), z0=50, name="dut")
    net.write_touchstone(filename="dut", dir=str(tmp_path), form=form)
    path = tmp_path / f"dut.s{n}p"
    ours = tavrinel.read_touchstone(path, "physics")
    theirs = rf.Network(str(path))
    assert ours["ports"] == [f"o{k + 1}" for k in range(n)]
    np.testing.assert_allclose(C / (ours["wavelength_um"] * 1e-6), theirs.f, rtol=1e-14)
    tol = 0 if form == "ri" else 1e-13
    np.testing.assert_allclose(ours["s"], theirs.s, rtol=0, atol=tol)
    np.testing.assert_allclose(ours["s"], net.s, rtol=0, atol=max(tol, 1e-13))
    np.testing.assert_allclose(tavrinel.read_touchstone(path, "engineering")["s"], np.conj(theirs.s), atol=tol)


@pytest.mark.parametrize("n", [1, 2, 4])
@pytest.mark.parametrize("digits", [None, 8])
def test_files_scikit_rf_reads(tmp_path, n, digits):
    rf = pytest.importorskip("skrf")
    rng = np.random.default_rng(10 + n)
    wavelengths = np.linspace(1.5, 1.6, 7)
    s = random_s(rng, 7, n)
    path = tmp_path / f"ours.s{n}p"
    tavrinel.write_touchstone(path, [f"p{k}" for k in range(n)], wavelengths, s, "engineering", digits)
    theirs = rf.Network(str(path))
    np.testing.assert_allclose(theirs.f, C / (wavelengths[::-1] * 1e-6), rtol=1e-15)
    np.testing.assert_allclose(theirs.s, np.conj(s[::-1]), rtol=0, atol=0 if digits is None else 1e-8)
    np.testing.assert_array_equal(theirs.z0, np.full((7, n), 50))


def test_an_array_of_many_pieces_is_written_as_its_copy(tmp_path):
    # s is copied in pieces of 4 MiB: a C-ordered array and strided views of
    # the same values, each of several pieces (cut inside rows of the last
    # axis), write the same bytes.
    rng = np.random.default_rng(3)
    count = 40_000  # 3 ports: 360,000 values, 5.5 MiB; rows of 3 values, cut by a piece's end
    wavelengths = np.linspace(1.5, 1.6, count)
    s = random_s(rng, count, 3)
    wide = np.zeros((count, 3, 6), complex)
    wide[:, :, ::2] = s
    views = [s, wide[:, :, ::2], np.asfortranarray(s), s[::-1].copy()[::-1]]
    written = []
    for k, view in enumerate(views):
        path = tmp_path / f"v{k}.s3p"
        tavrinel.write_touchstone(path, ["a", "b", "c"], wavelengths, view, "physics", None)
        written.append(path.read_bytes())
    assert all(w == written[0] for w in written[1:])
    np.testing.assert_array_equal(tavrinel.read_touchstone(tmp_path / "v0.s3p", "physics")["s"], s[::-1])


def test_wavelengths_of_many_pieces_are_written_as_their_copy(tmp_path):
    # The wavelengths are copied in pieces of 4 MiB too: a strided view of
    # more than one piece writes the bytes of its contiguous copy.
    count = 600_000  # 4.6 MiB of wavelengths, one port
    every_other = np.linspace(1.5, 1.6, 2 * count)[::2]
    s = np.full((count, 1, 1), 0.5 - 0.25j)
    written = []
    for k, wavelengths in enumerate([every_other, every_other.copy()]):
        path = tmp_path / f"w{k}.s1p"
        tavrinel.write_touchstone(path, ["a"], wavelengths, s, "physics", None)
        written.append(path.read_bytes())
    assert written[0] == written[1]


def test_an_interrupt_stops_a_long_write_and_a_long_read(tmp_path):
    # In a child capped at 4 GB: another thread, which can run only once the
    # call has let the interpreter lock go (the switch interval is minutes),
    # interrupts the call as Ctrl-C would; the write or read, a second or two
    # of work on the one core the child runs on, ends with KeyboardInterrupt at its next question. The
    # profiler tells a call that raised it from one that returned first. A
    # stopped write leaves nothing in the folder: no file, no part of one.
    code = textwrap.dedent("""
        import _thread, os, resource, sys, threading
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # one core: a second or so of work each
        import numpy as np, tavrinel
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        folder = sys.argv[1]
        def interrupted(call):
            ended = []
            def profile(frame, event, arg):
                if event in ("c_return", "c_exception") and arg.__name__.endswith("_touchstone"):
                    ended.append(event)
            calling = threading.Event()
            def other():
                calling.wait()
                _thread.interrupt_main()
            t = threading.Thread(target=other)
            t.start()
            sys.setprofile(profile)
            try:
                calling.set()
                call()
                said = "returned"
                t.join()
            except KeyboardInterrupt:
                said = "KeyboardInterrupt"
            sys.setprofile(None)
            t.join()
            return f"{said} {ended}"
        sys.setswitchinterval(100.0)
        w = np.linspace(1.5, 1.6, 2_000_000)
        s = np.full((len(w), 2, 2), 0.25 - 0.5j)
        path = os.path.join(folder, "long.s2p")
        print(interrupted(lambda: tavrinel.write_touchstone(path, ["a", "b"], w, s, "physics", None)),
              os.listdir(folder), flush=True)
        tavrinel.write_touchstone(path, ["a", "b"], w, s, "physics", None)
        print(interrupted(lambda: tavrinel.read_touchstone(path, "physics")), flush=True)
        os.remove(path)
    """)
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=600)
    assert done.stdout.splitlines() == ["KeyboardInterrupt ['c_exception'] []", "KeyboardInterrupt ['c_exception']"], \
        done.stderr


# ---- refusals that name the line and the value as written -------------------------

TWO_PORT = "0 0 1 0 1 0 0 0"
# (name, file name, text, message fragments; {path} stands for the file's path)
READ_REFUSALS = [
    ("frequency 0", "z.s2p", f"# Hz S RI R 50\n! a comment\n0 {TWO_PORT}\n1e14 {TWO_PORT}\n",
     ['invalid wavelength: must be positive and finite, got inf um (the frequency "0" Hz on line 3 of {path})']),
    ("subnormal frequency", "z.s2p", f"# Hz S RI R 50\n1e-320 {TWO_PORT}\n",
     ['got inf um (the frequency "1e-320" Hz on line 2 of {path})']),
    ("Version 2.0", "v.s2p", "[Version] 2.0\n# GHz S RI R 50\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n"
     f"[Number of Frequencies] 2\n[Network Data]\n0.0 {TWO_PORT}\n100 {TWO_PORT}\n[End]\n",
     ['(the frequency "0.0" GHz on line 7 of {path})']),
    ("decibels overflow", "d.s2p", "# GHz S DB R 50\n100 0 0 1e6 0 1 0 0 0\n",
     ['invalid S-matrix: every value must be finite, got inf+NaNi (the pair "1e6 0" in DB on line 2 of {path})']),
    # N11 N21 N12 N22 on the line: N12, the first in row order, is reported.
    ("row order", "o.s2p", "# GHz S DB R 50\n100 0 0 1e6 0 2e6 90 0 0\n",
     ['(the pair "2e6 90" in DB on line 2 of {path})']),
    # A 3-port file: the second row continues on line 4, after an option line.
    ("continuation overflow", "c.s3p", "# GHz S DB R 50\n100 0 0 0 0 0 0\n# GHz\n0 0 0 0 7e5 45\n0 0 0 0 0 0\n",
     ['(the pair "7e5 45" in DB on line 4 of {path})']),
    # One triangle written: the pair at (1, 2) stands for (2, 1) too.
    ("upper triangle", "u.s3p", "[Version] 2.0\n# GHz S DB R 50\n[Number of Ports] 3\n[Number of Frequencies] 1\n"
     "[Matrix Format] Upper\n[Network Data]\n100 0 0 0 0 0 0\n0 0 9e5 10\n0 0\n[End]\n",
     ['got inf+infi (the pair "9e5 10" in DB on line 8 of {path})']),
]


@pytest.mark.parametrize("name,file,text,fragments", READ_REFUSALS, ids=[r[0] for r in READ_REFUSALS])
def test_read_refusals_name_the_line_and_the_value(tmp_path, name, file, text, fragments):
    path = tmp_path / file
    path.write_text(text)
    with pytest.raises(Exception) as e:
        tavrinel.read_touchstone(path, "physics")
    for fragment in fragments:
        assert fragment.replace("{path}", str(path)) in str(e.value), str(e.value)


def test_write_refusals_name_the_wavelength(tmp_path):
    path = tmp_path / "w.s2p"
    s = np.zeros((2, 2, 2), complex)
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.write_touchstone(path, ["a", "b"], np.array([1.5, 1e-300]), s, "physics", None)
    assert str(e.value).startswith("invalid touchstone data: frequencies must be finite and not negative, got inf Hz "
                                   "(from wavelength_um[1] = ")
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.write_touchstone(path, ["a", "b"], np.array([1.5, 1.5]), s, "physics", None)
    assert str(e.value).startswith("invalid touchstone data: frequencies must increase, but ")
    assert str(e.value).endswith(" Hz (from wavelength_um[1] = 1.5 um and wavelength_um[0] = 1.5 um)")
    assert not path.exists()


def test_valid_neighbours_read_and_write(tmp_path):
    # The refused files, each moved just inside what is valid.
    path = tmp_path / "n.s2p"
    path.write_text(f"# Hz S RI R 50\n1e14 {TWO_PORT}\n2e14 {TWO_PORT}\n")
    r = tavrinel.read_touchstone(path, "physics")
    np.testing.assert_allclose(r["wavelength_um"], [C / 1e14 * 1e6, C / 2e14 * 1e6], rtol=1e-15)
    path.write_text("# GHz S DB R 50\n100 0 0 300 0 2 90 0 0\n")
    r = tavrinel.read_touchstone(path, "physics")
    assert r["s"][0, 1, 0] == 1e15
    np.testing.assert_allclose(r["s"][0, 0, 1], 10 ** 0.1 * 1j, atol=1e-15)
    tavrinel.write_touchstone(path, ["a", "b"], np.array([1.5, 1e-10]), np.zeros((2, 2, 2), complex), "physics", None)
    assert tavrinel.read_touchstone(path, "physics")["wavelength_um"][0] == pytest.approx(1.5, rel=1e-15)
