"""Memory a call may ask for: array arguments bounded before they are
copied, slabs that guide more modes than a call solves, FDFD problems that
the machine cannot hold, and a copy that fails saying which call needed how
much. Nothing here allocates more than a few megabytes: every refusal comes
from the sizes alone."""

import os
import re
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import tavrinel
from tavrinel import errors

GUIDE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "fdfd_straight_guide.toml")
FDTD_GUIDE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "fdtd_straight_guide.toml")


def endless(n, dtype=np.float64, shape=None):
    """A view claiming `n` values (or `shape`) over a single one."""
    shape = shape or (n,)
    return as_strided(np.ones(1, dtype), shape=shape, strides=(0,) * len(shape))


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# Child code: grow(call, errors, start, stop, step) runs `call` under
# address-space limits growing by `step` from `start` over the child's size
# (at most 1 GB over it), one line a try: "done" once it fits, else the
# class and text of the error among `errors` that it raised, each limit set
# once the call before has given its memory back. Run it with
# GROWING_ENV: one BLAS thread; one allocator arena, since a thread's own
# arena reserves its heap's address space ahead (64 MB); and large blocks
# always mapped apart, since the allocator otherwise raises that threshold
# after the first large block freed and keeps the later ones in its heap. A
# call that fell into such a reserve or heap would meet no limit at all, or
# only on some runs (which arena a thread gets, and what is freed when,
# depends on the timing of the others).
GROWING = textwrap.dedent("""
    import resource
    def status(key):
        return int([l for l in open("/proc/self/status") if l.startswith(key)][0].split()[1]) * 1024
    def settle():
        # A call starts once the call before it has given back what it
        # releases after its answer: the size read next is the settled one.
        import numpy, tavrinel
        tavrinel.refractive_index("sio2", numpy.array([1.55]))
    def grow(call, errors, start, stop, step):
        settle()
        ceiling = status("VmSize") + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
        for room in range(start, stop, step):
            settle()
            resource.setrlimit(resource.RLIMIT_AS, (min(status("VmSize") + room, ceiling), ceiling))
            try:
                call()
                said = "done"
            except errors as e:
                said = type(e).__name__ + ": " + str(e)
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
            print(said, flush=True)
            if said == "done":
                break
""")
GROWING_ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1", MALLOC_ARENA_MAX="1", MALLOC_MMAP_THRESHOLD_="131072")


BILLION = endless(10**9)
FOUR = np.linspace(0, 1, 4)
CELLS = np.ones((3, 3), complex)
REFUSED = [
    ("refractive_index", lambda: tavrinel.refractive_index("sio2", BILLION), "wavelength_um",
     "invalid wavelength: 1000000000 wavelengths are more than the 10000000 of one call: split them"),
    ("group_index", lambda: tavrinel.group_index("sio2", BILLION), "wavelength_um",
     "invalid wavelength: 1000000000 wavelengths are more than the 10000000 of one call: split them"),
    ("slab_modes", lambda: tavrinel.slab_modes(1.44, 3.48, 1.44, 0.22, "te", 1.55, BILLION), "x_um",
     "invalid slab: 1000000000 positions are more than the 10000000 that one call evaluates profiles at"),
    ("vector_modes", lambda: tavrinel.vector_modes(BILLION, FOUR, CELLS, 1.55, 1, None, ["zero"] * 4, [0] * 4, 0,
                                                   None), "x_um",
     "invalid cross-section: 1000000000 nodes along an axis are more than 10000000"),
    ("fdfd_s_parameters", lambda: tavrinel.fdfd_s_parameters(GUIDE, None, "toml", BILLION), "wavelength_um",
     "invalid wavelength: 1000000000 wavelengths are more than 10000: every wavelength is a solve of its own, so "
     "take fewer or split them into several calls"),
    ("circuit_spectrum", lambda: tavrinel.circuit_spectrum("{}", BILLION), "wavelength_um",
     "invalid circuit: 1000000000 wavelengths are more than the 268435456 S-matrix values that one spectrum holds"),
    ("write_touchstone", lambda: tavrinel.write_touchstone("never.s2p", ["a", "b"], BILLION,
                                                           np.ones((1, 2, 2), complex), "physics", None),
     "wavelength_um",
     "invalid spectrum: 1000000000 wavelengths of 2 ports are more than the 268435456 S-matrix values that one "
     "spectrum holds"),
    # Ports are a sequence of str: a lazy one is counted before it is listed.
    ("write_touchstone_ports", lambda: tavrinel.write_touchstone("never.s2p", endless(10**9, "U1"), FOUR,
                                                                 np.ones((4, 2, 2), complex), "physics", None),
     "ports",
     "invalid spectrum: 1000000000 ports are more than one spectrum holds: their S-matrix at a single wavelength has "
     "more than the 268435456 values of a spectrum"),
    ("write_touchstone_port_range", lambda: tavrinel.write_touchstone("never.s2p", range(10**9), FOUR,
                                                                      np.ones((4, 2, 2), complex), "physics", None),
     "ports",
     "invalid spectrum: 1000000000 ports are more than one spectrum holds: their S-matrix at a single wavelength has "
     "more than the 268435456 values of a spectrum"),
]


@pytest.mark.parametrize("name,call,param,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_array_lengths_are_checked_before_the_copy(name, call, param, message):
    before = peak_mb()
    with pytest.raises(errors.InvalidValue) as e:
        call()
    assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{param}'"]
    # A copy of the billion values would have taken 8 GB.
    assert peak_mb() - before < 100


def test_two_dimensional_arrays_are_checked_against_the_others_before_the_copy():
    before = peak_mb()
    nodes = np.linspace(0, 1, 100001)
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.vector_modes(nodes, nodes, endless(0, complex, (100000, 100000)), 1.55, 1, None, ["zero"] * 4,
                              [0] * 4, 0, None)
    assert str(e.value).startswith("invalid cross-section: a section of 100001 × 100001 nodes needs 11.7 TB for its "
                                   "permittivity and operator alone, more than this machine's ")
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.write_touchstone("never.s200p", [str(i) for i in range(200)], np.linspace(1, 2, 10000),
                                  endless(0, complex, (10000, 200, 200)), "physics", None)
    assert str(e.value) == ("invalid spectrum: 10000 wavelengths of 200 ports are more than the 268435456 S-matrix "
                            "values that one spectrum holds")
    # The shape is still checked first.
    with pytest.raises(ValueError, match=r"permittivity must have one value per cell"):
        tavrinel.vector_modes(nodes, nodes, endless(0, complex, (100000, 99999)), 1.55, 1, None, ["zero"] * 4,
                              [0] * 4, 0, None)
    assert peak_mb() - before < 100


@pytest.mark.parametrize("core,thickness,wavelength,count", [
    (3.48, 1e9, 1.55, "4087859236"),
    (3.48, 0.22, 1e-9, "1393960000"),
    (1e300, 0.22, 1.55, "more than 2^64"),
])
def test_slabs_with_too_many_modes_are_refused_before_any_is_sought(core, thickness, wavelength, count):
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.slab_modes(1.44, core, 1.44, thickness, "te", wavelength, np.zeros(50))
    assert e.value.what == "slab"
    assert e.value.reason.startswith(f"it guides {count} TE modes at ")
    assert "more than the 100000 modes that one call solves" in e.value.reason


def test_fdfd_jobs_too_large_for_the_machine_are_refused_by_the_dry_run():
    text = open(GUIDE).read().replace("x_um = [-4, 4]", "x_um = [-200, 200]").replace(
        "y_um = [-2, 2]", "y_um = [-200, 200]")
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.check_job(None, text, "toml")
    reason = e.value.reason
    assert reason.startswith("solving 10000 × 10000 cells at 5 wavelengths needs about ")
    assert " of memory, more than this machine's " in reason
    with pytest.raises(errors.InvalidValue) as again:
        tavrinel.fdfd_s_parameters(None, text, "toml", None)
    assert again.value.reason == reason


@pytest.mark.parametrize("digits", ["None", "Nested()"])
def test_a_copy_that_cannot_be_held_says_which_call_needed_how_much(digits):
    # A child whose address space leaves 100 MB for a 400 MB copy; one BLAS
    # thread, so that no BLAS buffer is being sought when the cap is set.
    # The last argument may call the module itself before the copy is made:
    # the message still names the outer call and argument.
    code = textwrap.dedent("""
        import resource, numpy as np, tavrinel
        from numpy.lib.stride_tricks import as_strided
        class Nested:
            def __index__(self):
                tavrinel.refractive_index("sio2", np.array([1.55]))
                return 6
        s = as_strided(np.ones(1, complex), shape=(10000, 50, 50), strides=(0, 0, 0))
        w = np.linspace(1, 2, 10000)
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (100 << 20), vm + (100 << 20)))
        try:
            tavrinel.write_touchstone("never.s50p", [str(i) for i in range(50)], w, s, "physics", DIGITS)
        except MemoryError as e:
            print(str(e))
            print(e.__notes__)
    """).replace("DIGITS", digits)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.stdout.splitlines() == [
        "write_touchstone(): copying the argument 's' of 25000000 complex128 values needs 400.0 MB: more than is free",
        "[\"while processing 's'\"]",
    ], done.stderr


def test_a_result_that_cannot_be_held_says_which_call_needed_how_much():
    # A child whose address space leaves 100 MB: room for the wavelengths
    # (32 MB) and the circuit, not for the 256 MB of S-matrices it returns.
    code = textwrap.dedent("""
        import json, resource, numpy as np, tavrinel
        guide = {"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, "length": 5.0}
        text = json.dumps({"instances": {"g": guide}, "ports": {"a": "g.o1", "b": "g.o2"}})
        w = np.linspace(1.5, 1.6, 4000000)
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (100 << 20), vm + (100 << 20)))
        try:
            tavrinel.circuit_spectrum(text, w)
        except MemoryError as e:
            print(str(e))
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.stdout.splitlines() == [
        "circuit_spectrum(): the S-matrices of 4000000 wavelengths of 2 ports need 256.0 MB: more than is free",
    ], done.stderr


@pytest.mark.parametrize("call", ["write", "read"])
def test_a_touchstone_call_that_runs_out_of_memory_says_how_much_it_needs(call, tmp_path):
    # A child writes (or reads) 500 S-matrices of 50 ports under address-space
    # limits growing by 16 MB from its own size, until the call fits. Every
    # answer short of memory names the call or the file and the bytes it
    # needed: the file's text, or the values and text by the call's estimate,
    # which a write says whatever phase ran short and which stays within 1.5
    # of the peak the same write reaches without a limit.
    code = GROWING + textwrap.dedent("""
        import sys, numpy as np, tavrinel
        call, folder = sys.argv[1], sys.argv[2]
        n, count = 50, 500
        ports = [str(i) for i in range(n)]
        w = np.linspace(1.5, 1.6, count)
        s = np.full((count, n, n), 0.123456789 + 0.987654321j)
        path = f"{folder}/a.s50p"
        # The peak of the first write, before anything was freed that a
        # later call could take again.
        before = status("VmRSS")
        tavrinel.write_touchstone(path, ports, w, s, "physics", None)
        print("peak", status("VmHWM") - before)
        def run():
            if call == "write":
                tavrinel.write_touchstone(f"{folder}/b.s50p", ports, w, s, "physics", None)
            else:
                tavrinel.read_touchstone(path, "physics")
        grow(run, (MemoryError, tavrinel.errors.IoError), 16 << 20, 1 << 30, 16 << 20)
    """)
    env = GROWING_ENV
    done = subprocess.run([sys.executable, "-c", code, call, str(tmp_path)], capture_output=True, text=True,
                          timeout=300, env=env)
    said = done.stdout.splitlines()
    assert said and said[0].startswith("peak ") and said[-1] == "done", (said[-3:], done.stderr)
    peak = int(said[0].split()[1])
    short = said[1:-1]
    assert short, said
    name = f"{call}_touchstone"
    how_much = r"(\d+ bytes|\d+\.\d [kMGTPE]B)"
    named = []
    for s in short:
        if s.startswith("IoError"):
            # The text is read whole: the file's size and one byte more.
            assert re.fullmatch(rf"IoError: .*a\.s50p: Cannot allocate memory: its text, read whole, needs {how_much}",
                                s), s
            named.append(s)
            continue
        assert s.startswith(f"MemoryError: {name}(): "), s
        core = f"MemoryError: {name}(): an allocation failed: the call needs more memory than is free: "
        if s.startswith(core):
            named.append(s)
            if call == "write":
                m = re.fullmatch(re.escape(core) + rf"its 500 wavelengths of 50 ports need about (\d+\.\d) MB "
                                 "for their values, a copy and their text", s)
                assert m, s
                assert peak / 1.5 <= float(m.group(1)) * 1e6 <= 1.5 * peak, (s, peak)
            else:
                assert re.fullmatch(re.escape(core) + rf"(its file of {how_much} needs more than that: its text, "
                                    rf"read whole, and the values parsed from it|its 500 frequencies of 50 ports "
                                    rf"need about {how_much} for their values and a copy)", s), s
    assert named, short


@pytest.mark.parametrize("setting", [None, "8"])
def test_the_blas_starts_no_threads_of_its_own(setting):
    # Threads that the BLAS starts as it loads map their buffers in the
    # background; one that meets an address-space limit set meanwhile
    # retries for ever and the process never exits. Loaded through the
    # package, the BLAS starts none, whatever the variable says, and the
    # variable is left as it was. The child caps itself at once and exits.
    code = textwrap.dedent("""
        import os, resource, tavrinel
        print(len(os.listdir("/proc/self/task")), os.environ.get("OPENBLAS_NUM_THREADS"))
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (100 << 20), vm + (100 << 20)))
    """)
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    if setting is not None:
        env["OPENBLAS_NUM_THREADS"] = setting
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", str(setting)]


def test_a_solve_under_an_address_space_limit_set_after_import_returns():
    # The BLAS maps a work buffer (128 MB of address space) for its first
    # call and retries a failed map for ever; the package has it made as it
    # loads, so a child that caps its address space after the import, with
    # less room than a buffer takes but enough for the solve, solves and
    # returns. The room (160 MB) holds the solve at its peak (about 45 MB:
    # the shifted matrix's factors and the Krylov space) beside the one pool
    # thread that may start during it (its stack and its allocator's heap,
    # 72-79 MB); a buffer mapped late (128 MB) beside the solve would still
    # not fit.
    code = textwrap.dedent("""
        import resource, numpy as np, tavrinel
        x = np.linspace(-1.5, 1.5, 121); y = np.linspace(-1, 1, 81)
        X, Y = np.meshgrid(x[:-1], y[:-1])
        eps = np.where((abs(X) < 0.25) & (abs(Y) < 0.11), 12.1, 2.1).astype(complex)
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (160 << 20), vm + (160 << 20)))
        modes = tavrinel.vector_modes(x, y, eps, 1.55, 1, None, ["zero"] * 4, [0] * 4, 0, None)
        print(len(modes))
    """)
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1"]


@pytest.mark.parametrize("room_mb", [280, 900])
def test_a_parallel_solve_under_a_tight_address_space_limit_ends_with_its_result_or_an_error(room_mb):
    # The child leaves itself 280 or 900 MB of address space after the
    # import and solves the straight guide at 20 nm. The pool started its
    # threads as the solve went on, once the work had used most of the room:
    # a thread that could not start, or not allocate its thread-local data,
    # ended the process (by SIGABRT, or with status 127). Now the pool's
    # threads all start before the solve's work when there is room for them
    # (900 MB on a machine of up to 12 threads), and the solve runs on the
    # calling thread otherwise; either way the solve's first steps may map
    # the rest. The call returns, with its result or an error saying that
    # memory ran short.
    code = textwrap.dedent("""
        import resource, sys, numpy as np, tavrinel
        job = open(sys.argv[1]).read().replace("step_nm = 40", "step_nm = 20")
        room = int(sys.argv[2]) << 20
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + room, vm + room))
        try:
            s = tavrinel.fdfd_s_parameters(None, job, "toml", np.array([1.55]))
            print("solved", s["s"].shape)
        except (MemoryError, tavrinel.errors.Error) as e:
            print("memory" if "memory" in str(e) else repr(e))
    """)
    done = subprocess.run([sys.executable, "-c", code, GUIDE, str(room_mb)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-500:])
    assert done.stdout.strip() in ("solved (1, 2, 2)", "memory"), done.stdout


def test_a_call_whose_worker_thread_cannot_start_raises_memory_error_naming_it():
    # A child that leaves itself 1 MB of address space after the import: less
    # than the stack of any thread, so the worker of each interruptible call
    # cannot start. Each call says so as a MemoryError naming it.
    code = textwrap.dedent("""
        import resource, sys, numpy as np, tavrinel
        job = open(sys.argv[1]).read()
        x = np.linspace(-1, 1, 5)
        calls = [
            ("vector_modes", lambda: tavrinel.vector_modes(x, x, np.full((4, 4), 2.0 + 0j), 1.55, 1, None,
                                                           ["zero"] * 4, [0] * 4, 0, None)),
            ("check_job", lambda: tavrinel.check_job(None, job, "toml")),
            ("fdfd_s_parameters", lambda: tavrinel.fdfd_s_parameters(None, job, "toml", None)),
        ]
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 20), vm + (1 << 20)))
        for name, call in calls:
            try:
                call()
                print(name, "returned")
            except BaseException as e:
                print(type(e).__name__, str(e))
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code, GUIDE], capture_output=True, text=True, timeout=120, env=env)
    why = ("no thread could be started to run the call: the process lacks the memory for its stack (or has as many "
           "threads as it may)")
    assert done.stdout.splitlines() == [f"MemoryError {name}(): {why}" for name in
                                        ("vector_modes", "check_job", "fdfd_s_parameters")], done.stderr


def test_a_factorization_that_runs_out_of_memory_says_so():
    # A child solves a 401² section under address-space limits growing by
    # 10 MB from its own size, until it solves. The phases run short in their
    # order: the worker's thread, the section, the operator, then the solve's
    # estimate, which counts the factorization's room and refuses it before
    # anything of it is made, naming the limit. Every refusal says that
    # memory ran short, none claims a singular matrix (nor a later phase: the
    # Krylov space, or a solve); a factorization that still runs out says so
    # in its own words. The limit's ceiling caps the child at 2 GB over its
    # size.
    code = textwrap.dedent("""
        import resource, numpy as np, tavrinel
        x = np.linspace(-2, 2, 401)
        c = 0.5 * (x[1:] + x[:-1])
        eps = np.where((abs(c)[:, None] < 0.25) & (abs(c)[None, :] < 0.11), 12.1, 2.1).astype(complex)
        def vm():
            return int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        ceiling = vm() + (2 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
        for room in range(10 << 20, 2 << 30, 10 << 20):
            resource.setrlimit(resource.RLIMIT_AS, (min(vm() + room, ceiling), ceiling))
            try:
                tavrinel.vector_modes(x, x, eps, 1.55, 4, None, ["zero"] * 4, [0] * 4, 0, None)
                said = "solved"
            except (tavrinel.errors.InvalidValue, MemoryError) as e:
                said = str(e)
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
            print(said, flush=True)
            if "memory" not in said:
                break
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env)
    said = done.stdout.splitlines()
    assert said and said[-1] == "solved", (said[-3:], done.stderr)
    short = said[:-1]
    assert all("memory" in s and "singular" not in s and "Krylov" not in s for s in short), short
    estimate = [s for s in short if s.startswith("invalid cross-section: solving 4 modes on 401 × 401 nodes")]
    assert estimate and all("address-space limit (ulimit -v)" in s for s in estimate), short
    lu = "invalid eigenproblem: the shifted matrix can't be factorized: the LU factorization ran out of memory"
    assert all(s == lu for s in short[short.index(estimate[-1]) + 1:]), short


def test_a_memory_error_of_the_interpreter_names_the_call():
    # An allocation of the interpreter's own that fails raises MemoryError
    # without text; the call adds its name, as for an allocation of the core.
    # First one raised while an argument is read (and noted as such).
    class Short:
        def __float__(self):
            raise MemoryError

    with pytest.raises(MemoryError) as e:
        tavrinel.slab_modes(1.44, 3.48, 1.44, Short(), "te", 1.55, np.zeros(1))
    assert str(e.value) == "slab_modes(): an allocation failed: the call needs more memory than is free"
    assert e.value.__notes__ == ["while processing 'thickness_um'"]
    # Then the real thing: a child makes the 81758 modes of a thick slab
    # under address-space limits growing by 1 MB. Somewhere before the call
    # fits, an allocation for the result (a dict, an array's header) may
    # fail. Every MemoryError names the call, and the call fits in the end.
    code = GROWING + textwrap.dedent("""
        import numpy as np, tavrinel
        grow(lambda: tavrinel.slab_modes(1.44, 3.48, 1.44, 20000.0, "te", 1.55, np.zeros(1)),
             (MemoryError, tavrinel.errors.InvalidValue), 64 << 20, 512 << 20, 1 << 20)
    """)
    env = GROWING_ENV
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env)
    said = done.stdout.splitlines()
    assert said and said[-1] == "done", (said[-3:], done.stderr)
    for s in said:
        assert not s.startswith("MemoryError") or s.startswith("MemoryError: slab_modes(): "), s
        # The profiles that did not fit say how much they needed.
        assert not s.startswith("InvalidValue") or re.fullmatch(
            r"InvalidValue: invalid slab: the profiles at 1 positions do not fit in memory: with its 81758 modes "
            r"they need about \d+\.\d MB", s), s


def test_an_address_space_limit_is_the_budget_when_it_leaves_less_than_the_machine():
    # A child leaves itself 1000 MB of address space over its size, less
    # than each call needs by its estimate and far less than the machine's
    # memory: each is refused by its estimate at once (before any field,
    # view or factorization is made), with both figures and the limit named
    # as the one that applied. The child runs on two cores: what the pool's
    # threads will map as they start is not room, and on many cores it would
    # leave too little for the section before the solve is estimated.
    code = textwrap.dedent("""
        import os, resource, sys, tempfile
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        import numpy as np, tavrinel
        guide = open(sys.argv[1]).read()
        fdfd = guide.replace("x_um = [-4, 4]", "x_um = [-40, 40]").replace("y_um = [-2, 2]", "y_um = [-20, 20]")
        view = ('name = "view"\\n[task]\\nkind = "structure"\\nstack = "soi_220"\\nwavelength_um = 1.55\\n'
                'layer = "Si"\\nx_um = [-20, 20]\\ny_um = [-20, 20]\\nstep_nm = 4\\n')
        x = np.linspace(-4, 4, 801)
        c = 0.5 * (x[1:] + x[:-1])
        eps = np.where((abs(c)[:, None] < 0.25) & (abs(c)[None, :] < 0.11), 12.1, 2.1).astype(complex)
        runs = tempfile.mkdtemp()
        calls = [
            lambda: tavrinel.check_job(None, fdfd, "toml"),
            lambda: tavrinel.run_job(None, fdfd, "toml", runs, None),
            lambda: tavrinel.fdfd_s_parameters(None, fdfd, "toml", None),
            lambda: tavrinel.vector_modes(x, x, eps, 1.55, 4, None, ["zero"] * 4, [0] * 4, 0, None),
            lambda: tavrinel.check_job(None, view, "toml"),
            lambda: tavrinel.run_job(None, view, "toml", runs, None),
        ]
        tavrinel.refractive_index("sio2", np.array([1.55]))
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1000 << 20), vm + (1000 << 20)))
        for call in calls:
            try:
                call()
                print("done")
            except BaseException as e:
                print(type(e).__name__, str(e))
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code, GUIDE], capture_output=True, text=True, timeout=300, env=env)
    said = done.stdout.splitlines()
    assert len(said) == 6, (said, done.stderr)
    limit = r"more than the (\d+\.\d MB) of memory that the address-space limit \(ulimit -v\) leaves"
    fdfd = (rf"InvalidValue invalid fdfd: solving 2000 × 1000 cells at 5 wavelengths needs about \d+\.\d GB of "
            rf"memory, {limit}: take a larger step_nm or a smaller window")
    modes = (rf"InvalidValue invalid cross-section: solving 4 modes on 801 × 801 nodes \(1283202 unknowns\) "
             rf"needs about \d+\.\d GB \(the operator .*, its factorization .*, the vectors .*\), {limit}: take a "
             rf"larger step or a smaller window")
    view = (rf"InvalidValue invalid job: it needs more memory than this machine can give: its views of 10000 x 10000 "
            rf"and 10000 x \d+ cells need about \d+\.\d GB, {limit}: take a larger step_nm or a smaller window")
    for s, pattern in zip(said, [fdfd, fdfd, fdfd, modes, view, view]):
        m = re.fullmatch(pattern, s)
        assert m, s
        # The room named is what the limit left: at most the 1000 MB given.
        assert float(m.group(1).split()[0]) <= 1000, s


# Child code: the fdtd guide on 2000 x 1000 cells with its mode monitor and
# field map, checked and run under address-space limits leaving the given
# shares of the run's estimate over the child's size, one line a call: "ok"
# (a run once it reached its stepping, its "solver" event, then stopped by
# Ctrl-C), else the class and text of the refusal.
FDTD_SHARES = textwrap.dedent("""
    import os, pathlib, re, resource, signal, sys, tempfile, threading, numpy, tavrinel
    job = open(sys.argv[1]).read()
    for old, new in [("x_um = [0, 6]", "x_um = [0, 10]"), ("y_um = [-1.5, 1.5]", "y_um = [-2.5, 2.5]"),
                     ("step_nm = 40", "step_nm = 5"), ("center_um = [3, 0]", "center_um = [5, 0]"),
                     ("size_um = [8, 0.5]", "size_um = [12, 0.5]")]:
        job = job.replace(old, new)
    job = re.sub(r"fraction = 1e-5.*", 'until = "time"\\ntime_um = 1e5', job)
    def size():
        return int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
    def settle():
        tavrinel.refractive_index("sio2", numpy.array([1.55]))
    def run(text):
        runs, done = tempfile.mkdtemp(), threading.Event()
        def watch():
            while not done.is_set():
                if any('"type":"solver"' in p.read_text() for p in pathlib.Path(runs).glob("*/events.jsonl")):
                    return os.kill(os.getpid(), signal.SIGINT)
                done.wait(0.01)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            tavrinel.run_job(None, text, "toml", runs, None)
        except KeyboardInterrupt:
            pass
        finally:
            done.set()
            watcher.join()
    run(job.replace("step_nm = 5", "step_nm = 40"))  # the pool's threads started
    settle()
    ceiling = size() + (4 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (size() + (1 << 20), ceiling))
    try:
        tavrinel.check_job(None, job, "toml")
    except tavrinel.errors.InvalidValue as e:
        amount, unit = re.search(r"the run needs (\\d+\\.\\d) (MB|GB)", str(e)).groups()
        need = float(amount) * (1e6 if unit == "MB" else 1e9)
    resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
    for share in sys.argv[2:]:
        for call in [lambda: tavrinel.check_job(None, job, "toml"), lambda: run(job)]:
            settle()
            resource.setrlimit(resource.RLIMIT_AS, (size() + int(float(share) * need), ceiling))
            try:
                call()
                said = "ok"
            except tavrinel.errors.Error as e:
                said = type(e).__name__ + " " + str(e)
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
            print(said, flush=True)
""")


def test_an_fdtd_run_counts_its_memory_once_as_its_dry_run_does():
    # With 0.9 times its estimate left, the dry run and the run refuse the job
    # with the estimate; with 1.25 times, the dry run accepts it and the run
    # steps: the simulation, mapped before its field map is added, is not
    # counted a second time beside the map against what the limit then
    # leaves. (The refusals come first: a run stopped by Ctrl-C gives its
    # memory back after its answer, which the next size read could miss.)
    done = subprocess.run([sys.executable, "-c", FDTD_SHARES, FDTD_GUIDE, "0.9", "1.25"], capture_output=True,
                          text=True, timeout=300, env=GROWING_ENV)
    said = done.stdout.splitlines()
    assert len(said) == 4, (said, done.stderr[-500:])
    refusal = (r"InvalidValue invalid fdtd: the run needs (\d+\.\d MB) for its fields and monitors, more than the "
               r"\d+\.\d MB of memory that the address-space limit \(ulimit -v\) leaves: take a larger step_nm, a "
               r"smaller window or fewer monitors")
    checked, ran = (re.fullmatch(refusal, s) for s in said[:2])
    assert checked and ran and checked.group(1) == ran.group(1), said
    assert said[2:] == ["ok", "ok"], said



# Child code shared by the tests of jobs near an address-space limit: pinned
# to two cores, the example jobs sized by their step (FDTD jobs stop by a
# short timeout: their fields and monitors are all made before the first
# step), and `need`, a job's estimate as a refusal under a limit leaving
# 16 MB states it (0 when it fits in that).
NEAR_THE_LIMIT = textwrap.dedent("""
    import os, re, resource, sys, tempfile
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import numpy, tavrinel
    examples = sys.argv[1]
    def read(name, *changes):
        text = open(os.path.join(examples, name)).read()
        for old, new in changes:
            assert old in text, old
            text = text.replace(old, new)
        return text
    SHORT = ("timeout_minutes = ", "timeout_minutes = 0.02  # ")
    def fdfd(step):
        return read("fdfd_straight_guide.toml", ("step_nm = 40", f"step_nm = {step}"))
    def fdtd2(step):
        return read("fdtd_straight_guide.toml", ("step_nm = 40", f"step_nm = {step}"), SHORT)
    def modes(step):
        return read("strip_modes.toml", ("step_nm = 20", f"step_nm = {step}"))
    def structure(step):
        return read("ring_filter.toml", ("step_nm = 40", f"step_nm = {step}"))
    def vm():
        return int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
    def settle():
        # A job's call starts once the call before it has given back what
        # it releases after its answer: the size read next is the settled
        # one. (Refused or not.)
        try:
            tavrinel.check_job(None, fdfd(40), "toml")
        except tavrinel.errors.InvalidValue:
            pass
    def limit(at):
        resource.setrlimit(resource.RLIMIT_AS, (at, resource.RLIM_INFINITY))
    def need(text, cap=resource.RLIM_INFINITY):
        # Under `cap` again after.
        limit(vm() + (16 << 20))
        try:
            tavrinel.check_job(None, text, "toml")
            return 0.0  # fits in 16 MB
        except tavrinel.errors.InvalidValue as e:
            amount, unit = re.search(r"needs? (?:about )?(\\d+\\.\\d) (MB|GB)", str(e)).groups()
            return float(amount) * (1e6 if unit == "MB" else 1e9)
        finally:
            limit(cap)
    def said(call):
        try:
            call()
            return "done"
        except tavrinel.errors.Error as e:
            return type(e).__name__ + " " + str(e)
""")


# Child code: pinned to two cores, with the pool's threads started, each job
# of the table (sized to need 150-300 MB by its estimate) is checked and then
# run under one limit leaving 0.97, then one leaving 1.05, of its estimate
# over the child's size, one line a call: "done", or the error's class and
# text.
CHECK_AGAINST_RUN = NEAR_THE_LIMIT + textwrap.dedent("""
    runs = tempfile.mkdtemp()
    def run(text):
        tavrinel.run_job(None, text, "toml", runs, None)
    run(fdfd(40))  # the pool's threads started
    room = 300e6
    def sized(make, steps):
        for step in steps:
            if 0.5 * room <= need(make(step)) <= room:
                return make(step)
        raise AssertionError(f"no step of {make.__name__} needs 150-300 MB")
    for text in [sized(modes, range(20, 1, -1)), sized(structure, range(40, 1, -1)),
                 sized(fdfd, range(40, 4, -1)), sized(fdtd2, range(40, 1, -1))]:
        needed = need(text)
        for share in (0.97, 1.05):
            settle()
            limit(vm() + int(share * needed))
            try:
                for call in (lambda: tavrinel.check_job(None, text, "toml"), lambda: run(text)):
                    settle()
                    print(said(call), flush=True)
            finally:
                limit(resource.RLIM_INFINITY)
""")


def test_the_dry_run_and_the_run_decide_alike_near_the_limit():
    # Each job is refused by both with the dry run's words when the limit
    # leaves a little less than its estimate, and checked and run to its end
    # when it leaves a little more: the run measures the room as it begins,
    # as the dry run does, not again once it has mapped part of what its
    # estimate counts.
    done = subprocess.run([sys.executable, "-c", CHECK_AGAINST_RUN, os.path.dirname(GUIDE)],
                          capture_output=True, text=True, timeout=900,
                          env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    said = done.stdout.splitlines()
    assert done.returncode == 0 and len(said) == 16, (said, done.stderr[-800:])
    room = r"more than the (\d+\.\d) MB of memory"
    for job in range(4):
        short, enough = said[4 * job:4 * job + 2], said[4 * job + 2:4 * job + 4]
        # The same words, the room they name measured alike in one process
        # state (within what a settled process's small blocks may move).
        assert re.sub(room, "", short[0]) == re.sub(room, "", short[1]), short
        assert short[0].startswith("InvalidValue ") and "address-space limit (ulimit -v)" in short[0], short
        rooms = [float(re.search(room, s).group(1)) for s in short]
        assert abs(rooms[0] - rooms[1]) < 2, short
        assert enough == ["done", "done"], enough


# Child code: pinned to two cores, under an address-space limit set before
# its first job, as a batch scheduler sets one: `room` MB (the first argument
# after the examples' folder) over its size once a first small job has
# started the pool's threads. With "history" (the second argument) it first
# runs a job of every kind, each needing 0.4-0.8 of the room by its estimate,
# one line a job: its VmSize growth in MB; with "fresh", none. Then checks
# and runs the probes, the guide at two steps whose estimates fall just
# below and just above the room, one line a call.
AFTER_OTHERS = NEAR_THE_LIMIT + textwrap.dedent("""
    room, history = float(sys.argv[2]) * 1e6, sys.argv[3] == "history"
    def fdtd3(step):
        return read("fdtd_strip_3d.toml", ("step_nm = 60", f"step_nm = {step}"), SHORT)
    def above(step):
        return modes(step).replace("modes = 2 ", "modes_above = 1.5 ")
    runs = tempfile.mkdtemp()
    def run(text):
        tavrinel.run_job(None, text, "toml", runs, None)
    cap = vm() + int(room) + (200 << 20)
    limit(cap)
    run(fdfd(40))  # the pool's threads started
    settle()
    room = cap - vm()
    def step_needing(make, steps, low, high):
        for step in steps:
            if low * room <= need(make(step), cap) <= high * room:
                return make(step)
        raise AssertionError(f"no step of {make.__name__} needs {low}-{high} of the room")
    kinds = [(fdfd, 40), (modes, 20), (above, 60), (fdtd2, 40), (fdtd3, 60), (structure, 40)]
    jobs = [step_needing(m, range(start, 1, -1), 0.4, 0.8) for m, start in kinds] if history else []
    probes = [step_needing(fdfd, range(40, 4, -1), 0.85, 0.97), step_needing(fdfd, range(40, 4, -1), 1.03, 1.3)]
    for text in jobs:
        settle()
        before = vm()
        assert said(lambda: run(text)) == "done"
        settle()
        print((vm() - before) / 1e6, flush=True)
    for text in probes:
        for call in (lambda: tavrinel.check_job(None, text, "toml"), lambda: run(text)):
            settle()
            print(said(call), flush=True)
""")


def test_a_job_is_accepted_or_refused_alike_after_others():
    # A job's blocks are mapped for it and unmapped with it, its LU factors
    # in one block, the arenas of the threads it starts made before its room
    # is measured: the process is no larger after a job of any kind than
    # before it, and a job near the limit gets the same answer from the dry
    # run and the run, after others as in a fresh process. (The allocator's
    # arenas kept what the pool's threads freed: after one guide solve, a
    # guide job that runs in a fresh process was refused.)
    def child(history):
        done = subprocess.run([sys.executable, "-c", AFTER_OTHERS, os.path.dirname(GUIDE), "300", history],
                              capture_output=True, text=True, timeout=900,
                              env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
        assert done.returncode == 0, done.stderr[-800:]
        return done.stdout.splitlines()
    after, fresh = child("history"), child("fresh")
    grown, decided = after[:6], after[6:]
    assert all(abs(float(g)) < 8 for g in grown), grown
    # The same answers; the room a refusal names is the process's, equal
    # within the few MB that the earlier jobs' small blocks may leave.
    def answer(said):
        return re.sub(r"more than the \d+\.\d MB of memory", "more than the room", said)
    assert [answer(s) for s in decided] == [answer(s) for s in fresh], (decided, fresh)
    rooms = [float(m) for s in decided + fresh for m in re.findall(r"more than the (\d+\.\d) MB of memory", s)]
    assert rooms and max(rooms) - min(rooms) < 8, (decided, fresh)
    assert decided[:2] == ["done", "done"], decided
    assert answer(decided[2]) == answer(decided[3]), decided
    assert decided[2].startswith("InvalidValue invalid fdfd: solving "), decided
