"""The exceptions that tavrinel raises for errors of its core.

Every error of the core is raised as one of these classes: the exception's
text is the core's message, and the parts of the error are attributes, so a
program can both print an error and look at what went wrong.

    try:
        tavrinel.refractive_index("sio2", wavelengths)
    except tavrinel.errors.OutsideValidity as e:
        print(e.material, e.shortest_um, e.longest_um)
"""

from __future__ import annotations

from typing import Any

__all__ = [
    "Error",
    "InvalidValue",
    "OutOfRange",
    "OutsideValidity",
    "IoError",
    "ParseError",
    "NetlistError",
    "GpuError",
]


def _rebuilt(cls: type, args: tuple) -> "Error":
    """An exception of class `cls` with `args`, made without its __init__:
    its fields come back from the state pickle or copy saved with it."""
    e = cls.__new__(cls, *args)
    e.args = args
    return e


class Error(Exception):
    """Base class of every error of the core; `message` is its text.

    Every error survives `pickle` and `copy` whole: its class, text, fields
    and whatever else was set on it (notes, a run folder). A process pool
    sends a worker's exception back by pickling it, and the default way
    would call the class with the text alone, which the fields' keyword
    arguments refuse.
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuilt, (type(self), self.args), self.__dict__)


class InvalidValue(Error):
    """An argument, setting or input value was refused.

    `what` names the area ("wavelength", "material", "fdtd", ...) and `reason`
    says what is wrong.
    """

    def __init__(self, message: str, *, what: str, reason: str) -> None:
        super().__init__(message)
        self.what = what
        self.reason = reason


class OutOfRange(InvalidValue, OverflowError):
    """An integer argument beyond what its parameter takes (a negative count,
    2**64): an `InvalidValue` like any other refused value, with the `what`
    of that parameter's own refusals and a `reason` that names the argument
    and its bounds, and an `OverflowError` as Python's integer conversions
    raise for such a number.
    """


class OutsideValidity(Error):
    """A material was asked for outside its valid range of wavelengths (µm)."""

    def __init__(
        self,
        message: str,
        *,
        material: str,
        wavelength_um: float,
        shortest_um: float,
        longest_um: float,
    ) -> None:
        super().__init__(message)
        self.material = material
        self.wavelength_um = wavelength_um
        self.shortest_um = shortest_um
        self.longest_um = longest_um


class IoError(Error):
    """A file or folder operation failed: `path` and the system's `reason`."""

    def __init__(self, message: str, *, path: str, reason: str) -> None:
        super().__init__(message)
        self.path = path
        self.reason = reason


class ParseError(Error):
    """A document or table did not read: `what` failed and the reader's `reason`."""

    def __init__(self, message: str, *, what: str, reason: str) -> None:
        super().__init__(message)
        self.what = what
        self.reason = reason


class NetlistError(Error):
    """A circuit's netlist was refused; the message says why."""


class GpuError(Error):
    """A graphics-processor backend failed: its `reason`."""

    def __init__(self, message: str, *, reason: str) -> None:
        super().__init__(message)
        self.reason = reason
