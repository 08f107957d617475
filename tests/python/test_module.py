"""The native module's frame: definition, signatures, argument matching and
conversion, errors as exceptions, results handed to NumPy, threads."""

import _thread
import gc
import os
import resource
import sys
import threading
import tracemalloc
import types

import numpy as np
import pytest

import tavrinel
from tavrinel import _tavrinel, errors

# Every function of the module, in registration order.
FULL_ORDER = [
    "core_version",
    "materials",
    "refractive_index",
    "group_index",
    "slab_modes",
    "vector_modes",
    "check_job",
    "run_job",
    "fdfd_s_parameters",
    "circuit_spectrum",
    "read_touchstone",
    "write_touchstone",
    "_number_list",
    "_conformance",
]

WL = np.array([1.31, 1.55])


def test_module_definition():
    assert _tavrinel.core_version == "0.5.2"
    assert _tavrinel.__doc__ == ""
    # __all__ lists what the module has, in the fixed order.
    assert _tavrinel.__all__ == [n for n in FULL_ORDER if hasattr(_tavrinel, n)]
    assert _tavrinel.__all__[:4] == FULL_ORDER[:4]
    for name in _tavrinel.__all__[1:]:
        f = getattr(_tavrinel, name)
        assert f.__name__ == name
        assert f.__module__ == "tavrinel._tavrinel"
        # The package gives every function of the module: itself, or its
        # namesake of tavrinel.functions, which calls it.
        ours = getattr(tavrinel, name)
        assert ours is f or (name in tavrinel.functions.__all__ and ours is getattr(tavrinel.functions, name))


def test_the_module_defines_no_classes():
    assert not [v for v in vars(_tavrinel).values() if isinstance(v, type)]


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("materials", "()", "The catalogue's materials, each a dict, its models dicts."),
        (
            "refractive_index",
            "(material, wavelength_um, model=None, axis=None, temperature_k=None, composition=None)",
            "n + iκ of a material at each wavelength (µm).",
        ),
        (
            "group_index",
            "(material, wavelength_um, model=None, axis=None, temperature_k=None, composition=None)",
            "The bulk group index of a material at each wavelength (µm).",
        ),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    f = getattr(_tavrinel, name)
    assert f.__text_signature__ == signature
    assert f.__doc__ == doc


def ri(*args, **kwargs):
    return _tavrinel.refractive_index(*args, **kwargs)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ri(), "refractive_index() missing 2 required positional arguments: 'material' and 'wavelength_um'"),
        (lambda: ri("sio2"), "refractive_index() missing 1 required positional argument: 'wavelength_um'"),
        (lambda: ri(wavelength_um=WL), "refractive_index() missing 1 required positional argument: 'material'"),
        (
            lambda: ri("sio2", WL, None, None, None, None, None),
            "refractive_index() takes from 2 to 6 positional arguments but 7 were given",
        ),
        (lambda: ri("sio2", WL, None, model="x"), "refractive_index() got multiple values for argument 'model'"),
        (lambda: ri("sio2", WL, material="x"), "refractive_index() got multiple values for argument 'material'"),
        (lambda: ri("sio2", WL, modell="x"), "refractive_index() got an unexpected keyword argument 'modell'"),
        (
            lambda: _tavrinel.group_index("sio2", WL, 1, 2, 3, 4, 5, 6),
            "group_index() takes from 2 to 6 positional arguments but 8 were given",
        ),
        (lambda: _tavrinel.group_index(material="sio2"), "group_index() missing 1 required positional argument: 'wavelength_um'"),
    ],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert not getattr(e.value, "__notes__", None)


def test_materials_takes_no_arguments():
    with pytest.raises(TypeError):
        _tavrinel.materials(1)
    with pytest.raises(TypeError):
        _tavrinel.materials(x=1)


class AsFloat:
    def __float__(self):
        return 300.0


class AsIndex:
    def __index__(self):
        return 300


def test_arguments_by_position_and_by_name_agree():
    a = ri("sio2", WL, None, None, None, None)
    b = ri(wavelength_um=WL, material="sio2", composition=None)
    c = ri("sio2", WL)
    assert a.tobytes() == b.tobytes() == c.tobytes()


@pytest.mark.parametrize("temperature", [300, 300.0, AsFloat(), AsIndex(), np.float64(300), np.int32(300)])
def test_anything_convertible_to_a_double_is_a_float(temperature):
    # sio2's default model takes a temperature (or ignores it); either way the
    # conversion succeeds and the call gives the same as with 300.0.
    try:
        expected = ri("sio2", WL, temperature_k=300.0)
    except errors.Error:
        pytest.skip("the default silica model refuses 300 K")
    assert ri("sio2", WL, temperature_k=temperature).tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "kwargs, param, exc",
    [
        ({"material": 1}, "material", TypeError),
        ({"material": b"sio2"}, "material", TypeError),
        ({"material": "\ud800"}, "material", UnicodeEncodeError),
        ({"wavelength_um": [1.55]}, "wavelength_um", TypeError),
        ({"wavelength_um": 1.55}, "wavelength_um", TypeError),
        ({"wavelength_um": np.array([1.55], dtype=np.float32)}, "wavelength_um", TypeError),
        ({"wavelength_um": np.array([1.55], dtype=np.complex128)}, "wavelength_um", TypeError),
        ({"wavelength_um": np.array([[1.55]])}, "wavelength_um", TypeError),
        ({"wavelength_um": np.array(1.55)}, "wavelength_um", TypeError),
        ({"wavelength_um": np.array([1.55], dtype=">f8")}, "wavelength_um", TypeError),
        ({"wavelength_um": None}, "wavelength_um", TypeError),
        ({"model": 3}, "model", TypeError),
        ({"axis": b"ordinary"}, "axis", TypeError),
        ({"temperature_k": "300"}, "temperature_k", TypeError),
        ({"temperature_k": 10**400}, "temperature_k", OverflowError),
        ({"composition": [0.5]}, "composition", TypeError),
    ],
)
def test_argument_conversion_errors_carry_the_parameter(kwargs, param, exc):
    args = {"material": "sio2", "wavelength_um": WL, **kwargs}
    for f in (_tavrinel.refractive_index, _tavrinel.group_index):
        with pytest.raises(exc) as e:
            f(**args)
        assert type(e.value) is exc
        assert e.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("n", [2**57, 2**59])
def test_an_array_too_large_to_copy_is_refused_by_its_length(n):
    # A view with a zero stride claims any number of elements; its length is
    # refused before anything is copied, as an exception, never as a crash.
    huge = np.lib.stride_tricks.as_strided(np.array([1.55]), shape=(n,), strides=(0,))
    with pytest.raises(errors.InvalidValue) as e:
        ri("sio2", huge)
    assert e.value.reason == f"{n} wavelengths are more than the 10000000 of one call: split them"
    assert e.value.__notes__ == ["while processing 'wavelength_um'"]


def test_the_first_failing_conversion_ends_the_call():
    with pytest.raises(TypeError) as e:
        ri(1, [1.0], model=2)
    assert e.value.__notes__ == ["while processing 'material'"]


def test_strided_arrays_are_read_in_index_order():
    base = np.linspace(0.6, 1.6, 11)
    for view in (base[::2], base[::-1], base[::-3], np.asfortranarray(np.stack([base, base]))[0]):
        assert ri("sio2", view).tobytes() == ri("sio2", np.ascontiguousarray(view)).tobytes()
    # A read-only array and an ndarray subclass are arrays like any other.
    ro = base.copy()
    ro.flags.writeable = False
    assert ri("sio2", ro).tobytes() == ri("sio2", base).tobytes()


def test_inputs_are_copied():
    w = np.array([1.0, 1.5])
    r = ri("sio2", w)
    w[:] = 0.7
    assert r.tobytes() == ri("sio2", np.array([1.0, 1.5])).tobytes()


class Meddling:
    """A number whose conversion changes an array given earlier in the call."""

    def __init__(self, change, value):
        self.change, self.value = change, value

    def __float__(self):
        self.change()
        return float(self.value)

    def __index__(self):
        self.change()
        return int(self.value)


def retyped(a, dtype):
    def change():
        a.dtype = dtype  # the same bytes seen as another dtype: another extent

    return change


def resized(a, shape):
    return lambda: a.resize(shape, refcheck=False)  # a new buffer


def reshaped(a, shape):
    def change():
        a.shape = shape

    return change


def section_with(change, eps):
    x, y = np.array([0.0, 1, 2, 3]), np.array([0.0, 1, 2])
    return _tavrinel.vector_modes(x, y, eps, Meddling(change, 1.55), 1, None, ["zero"] * 4, [0] * 4, 0, None)


def touchstone_with(change, w, s, tmp_path):
    return _tavrinel.write_touchstone(tmp_path / "a.s2p", ["a", "b"], w, s, "physics", Meddling(change, 6))


EPS = lambda: np.full((2, 3), 2.0 + 0j)  # noqa: E731
W = lambda: np.array([1.5, 1.6])  # noqa: E731
S = lambda: np.zeros((2, 2, 2), complex)  # noqa: E731


# An array is checked when its argument is converted and copied once every
# argument has been: code that a later argument runs meanwhile may change it.
# It is then refused, never read past its bytes.
@pytest.mark.parametrize(
    "call, param, was, now",
    [
        (lambda t: section_with(retyped(e := EPS(), np.float64), e), "permittivity", "complex128 of shape (2, 3)",
         "float64 of shape (2, 6)"),
        (lambda t: section_with(resized(e := EPS(), (1, 1)), e), "permittivity", "complex128 of shape (2, 3)",
         "complex128 of shape (1, 1)"),
        (lambda t: section_with(resized(e := EPS(), (300, 300)), e), "permittivity", "complex128 of shape (2, 3)",
         "complex128 of shape (300, 300)"),
        (lambda t: section_with(reshaped(e := EPS(), (3, 2)), e), "permittivity", "complex128 of shape (2, 3)",
         "complex128 of shape (3, 2)"),
        (lambda t: section_with(retyped(e := EPS(), ">c16"), e), "permittivity", "complex128 of shape (2, 3)",
         ">c16 of shape (2, 3)"),
        (lambda t: touchstone_with(retyped(s := S(), np.float64), W(), s, t), "s", "complex128 of shape (2, 2, 2)",
         "float64 of shape (2, 2, 4)"),
        (lambda t: touchstone_with(retyped(w := W(), np.complex128), w, S(), t), "wavelength_um",
         "float64 of shape (2,)", "complex128 of shape (1,)"),
        (lambda t: touchstone_with(retyped(w := W(), np.int64), w, S(), t), "wavelength_um",
         "float64 of shape (2,)", "int64 of shape (2,)"),
    ],
    ids=["retyped", "shrunk", "grown", "reshaped", "byte-swapped", "s-retyped", "wavelengths-retyped",
         "wavelengths-as-int"],
)
def test_an_array_changed_by_a_later_argument_is_refused(call, param, was, now, tmp_path):
    with pytest.raises(ValueError) as e:
        call(tmp_path)
    assert str(e.value) == f"the array was changed while the arguments after it were read: it was {was}, it is {now}"
    assert e.value.__notes__ == [f"while processing '{param}'"]
    assert not (tmp_path / "a.s2p").exists()


@pytest.mark.parametrize("f, dtype", [(_tavrinel.refractive_index, np.complex128), (_tavrinel.group_index, np.float64)])
def test_results_take_over_the_core_buffer(f, dtype):
    r = f("sio2", np.linspace(0.6, 1.6, 1001))
    assert r.dtype == dtype and r.shape == (1001,) and r.ndim == 1
    # The array is a view on the core's own buffer: its base is the capsule
    # that frees that buffer, nothing was copied into NumPy's memory.
    assert not r.flags.owndata
    assert type(r.base).__name__ == "PyCapsule"
    assert r.flags.c_contiguous and r.flags.writeable and r.flags.aligned
    r[0] = 2.0  # the memory is the caller's now
    assert r[0] == 2.0


def test_result_buffers_are_freed_with_their_arrays():
    w = np.linspace(0.6, 1.6, 500_000)
    ri("sio2", w)
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(60):  # 8 MB each: a leak would add some 480 MB
        r = ri("sio2", w)
        del r
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert (after - before) * 1024 < 100e6


def swallowed(call):
    def run(tmp):
        try:
            call(tmp)
        except Exception:
            pass

    return run


def touchstone(tmp, count=2):
    _tavrinel.write_touchstone(tmp / "t.s2p", ["a", "b"], WL, np.full((count, 2, 2), 0.5 + 0j), "physics", None)


STRUCTURE_JOB = ('name = "d"\n[task]\nkind = "structure"\nstack = "soi_220"\nwavelength_um = 1.55\nlayer = "Si"\n'
                 'x_um = [-1, 1]\ny_um = [-1, 1]\nstep_nm = 100\n')
COUPLER = '{"instances": {"c": {"kind": "coupler"}}, "ports": {"a": "c.o1", "b": "c.o2", "c": "c.o3", "d": "c.o4"}}'

# Calls that return and calls that raise (with fields and notes), each
# repeated many times.
REPEATED = {
    "materials": lambda tmp: _tavrinel.materials(),
    "index": lambda tmp: ri("sio2", WL),
    "index-unknown": swallowed(lambda tmp: ri("nope", WL)),
    "index-outside": swallowed(lambda tmp: ri("sio2", np.array([100.0]))),
    "index-dtype": swallowed(lambda tmp: ri("sio2", WL.astype(np.float32))),
    "slab": lambda tmp: _tavrinel.slab_modes(1.44, 3.48, 1.44, 0.22, "te", 1.55, np.linspace(-1, 1, 9)),
    "section": lambda tmp: _tavrinel.vector_modes(np.array([0.0, 1, 2, 3]), np.array([0.0, 1, 2]),
                                                  np.full((2, 3), 2.0 + 0j), 1.55, 2, None, ["zero"] * 4,
                                                  [0] * 4, 0, None),
    "section-shape": swallowed(lambda tmp: _tavrinel.vector_modes(WL, WL, np.zeros((2, 2), complex), 1.55, 1, None,
                                                                  ["zero"] * 4, [0] * 4, 0, None)),
    "job": lambda tmp: _tavrinel.check_job(None, STRUCTURE_JOB, "toml"),
    "job-unread": swallowed(lambda tmp: _tavrinel.check_job(None, "name = ", "toml")),
    "circuit": lambda tmp: _tavrinel.circuit_spectrum(COUPLER, WL),
    "circuit-unread": swallowed(lambda tmp: _tavrinel.circuit_spectrum("{", WL)),
    "touchstone-write": touchstone,
    "touchstone-shape": swallowed(lambda tmp: touchstone(tmp, 3)),
    "touchstone-read": lambda tmp: _tavrinel.read_touchstone(tmp / "t.s2p", "physics"),
    "touchstone-missing": swallowed(lambda tmp: _tavrinel.read_touchstone(tmp / "none.s2p", "physics")),
}


@pytest.mark.parametrize("name", list(REPEATED))
def test_repeated_calls_leave_no_objects_behind(name, tmp_path):
    # What the interpreter holds after a batch of calls does not grow with
    # their number: a reference a call kept (a result, a dict's value, an
    # exception's field) would add its object at every call, in every batch.
    # Of three batches the smallest growth counts: the interpreter's free
    # lists and caches settle (and tracing takes memory of its own) in the
    # first ones.
    call = REPEATED[name]
    touchstone(tmp_path)
    for _ in range(200):
        call(tmp_path)
    growth = []
    tracemalloc.start()
    try:
        for _ in range(3):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(200):
                call(tmp_path)
            gc.collect()
            growth.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    assert min(growth) < 2000, growth


# ---- errors as exceptions ---------------------------------------------------------


@pytest.mark.parametrize(
    "cls, fields",
    [
        (errors.InvalidValue, {"what": "w", "reason": "r"}),
        (errors.OutOfRange, {"what": "w", "reason": "r"}),
        (errors.OutsideValidity, {"material": "m", "wavelength_um": 5.0, "shortest_um": 0.2, "longest_um": 3.0}),
        (errors.IoError, {"path": "/p", "reason": "r"}),
        (errors.ParseError, {"what": "job", "reason": "r"}),
        (errors.NetlistError, {}),
        (errors.GpuError, {"reason": "r"}),
        (errors.Error, {}),
    ],
)
def test_exception_classes_keep_their_message_and_fields(cls, fields):
    e = cls("the message", **fields)
    assert isinstance(e, errors.Error) and isinstance(e, Exception)
    assert str(e) == "the message" and e.message == "the message" and e.args == ("the message",)
    for k, v in fields.items():
        assert getattr(e, k) == v
    with pytest.raises(TypeError):
        cls("the message", **fields, unknown=1)
    if fields:
        with pytest.raises(TypeError):
            cls("the message")


def test_core_errors_become_the_package_exceptions():
    with pytest.raises(errors.InvalidValue) as e:
        ri("no-such", WL)
    assert e.value.what == "material"
    assert str(e.value) == f"invalid material: {e.value.reason}"
    assert e.value.reason.startswith('no "no-such" in the catalogue, which has ')
    with pytest.raises(errors.OutsideValidity) as e:
        ri("sio2", np.array([1.0, 1000.0]))
    o = e.value
    assert o.wavelength_um == 1000.0 and type(o.wavelength_um) is float
    assert type(o.shortest_um) is float and type(o.longest_um) is float
    # The message prints the numbers in their shortest form ("1000", not "1000.0").
    assert str(o) == f"{o.material} is only valid from {o.shortest_um:g} to {o.longest_um:g} um, not at 1000 um"


class Patched:
    """Replaces tavrinel.errors in the interpreter's module cache."""

    def __init__(self, replacement):
        self.replacement = replacement

    def __enter__(self):
        self.saved = sys.modules.get("tavrinel.errors")
        sys.modules["tavrinel.errors"] = self.replacement
        return self

    def __exit__(self, *exc):
        sys.modules["tavrinel.errors"] = self.saved


def invalid_material_message():
    with pytest.raises(errors.InvalidValue) as e:
        ri("no-such", WL)
    return str(e.value)


def errors_module(**classes):
    m = types.ModuleType("tavrinel.errors")
    for k, v in classes.items():
        setattr(m, k, v)
    return m


class NoKeywords(Exception):
    def __init__(self, message):
        super().__init__(message)


class BadStr(Exception):
    def __init__(self, message, **kw):
        raise BadStr.Failure()

    class Failure(Exception):
        def __str__(self):
            raise ValueError("no text")


@pytest.mark.parametrize(
    "replacement, failure",
    [
        (None, "ModuleNotFoundError: import of tavrinel.errors halted; None in sys.modules"),
        (errors_module(), "AttributeError: module 'tavrinel.errors' has no attribute 'InvalidValue'"),
        (
            errors_module(InvalidValue=NoKeywords),
            "TypeError: NoKeywords.__init__() got an unexpected keyword argument 'what'",
        ),
        (errors_module(InvalidValue=BadStr), "BadStr.Failure: <exception str() failed>"),
    ],
)
def test_a_broken_errors_module_gives_a_runtime_error(replacement, failure):
    message = invalid_material_message()
    with Patched(replacement):
        with pytest.raises(RuntimeError) as e:
            ri("no-such", WL)
    assert type(e.value) is RuntimeError
    assert str(e.value) == f"{message} (and tavrinel.errors failed: {failure})"
    assert e.value.__cause__ is None and e.value.__context__ is None


def test_a_class_that_makes_no_exception_gives_a_type_error():
    with Patched(errors_module(InvalidValue=lambda message, **kw: "not an exception")):
        with pytest.raises(TypeError) as e:
            ri("no-such", WL)
    assert str(e.value) == "exceptions must derive from BaseException"


def test_the_class_is_looked_up_at_each_error():
    class Mine(Exception):
        def __init__(self, message, *, what, reason):
            super().__init__(message)
            self.fields = (what, reason)

    with Patched(errors_module(InvalidValue=Mine)):
        with pytest.raises(Mine) as e:
            ri("no-such", WL)
    assert e.value.fields[0] == "material"
    with pytest.raises(errors.InvalidValue):
        ri("no-such", WL)


# ---- threads ---------------------------------------------------------------------------


def test_the_interpreter_lock_is_released_around_the_core_call():
    # With a switch interval of minutes, a thread holding the lock keeps it
    # unless it lets it go itself. The other thread waits for `calling`,
    # set just before the call, so it can run only once the call has let the
    # lock go; it then interrupts the call, which would otherwise take far
    # longer (10000 solves). A call that kept the lock would return first,
    # and only then be interrupted. No timing is assumed either way.
    guide = open(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "fdfd_straight_guide.toml")).read()
    wavelengths = np.linspace(1.5, 1.6, 10000)
    calling = threading.Event()
    state = {"ran": False, "returned": False}

    def other():
        calling.wait()
        state["ran"] = True
        _thread.interrupt_main()

    t = threading.Thread(target=other)
    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        t.start()
        try:
            calling.set()
            _tavrinel.fdfd_s_parameters(None, guide, "toml", wavelengths)
            state["returned"] = True
            t.join()  # where a call that kept the lock is interrupted
        except KeyboardInterrupt:
            pass
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert state == {"ran": True, "returned": False}


def test_calls_from_several_threads_at_once():
    w = np.linspace(0.5, 1.7, 20_000)
    expected_n = ri("sio2", w).tobytes()
    expected_g = _tavrinel.group_index("sio2", w).tobytes()
    failures = []

    def worker(k):
        for _ in range(10):
            if k % 2:
                ok = ri("sio2", w).tobytes() == expected_n
            else:
                ok = _tavrinel.group_index("sio2", w).tobytes() == expected_g
            try:
                ri("no-such", w)
                ok = False
            except errors.InvalidValue:
                pass
            if not ok:
                failures.append(k)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
