// python/src/lib/errors.hpp — core errors as exceptions of `tavrinel.errors`.
#pragma once

#include "frame.hpp"

#include "error/error.hpp"

namespace _tavrinel::errors {

// The exception to raise for `error`: the class of `tavrinel.errors` that
// matches its variant, called with the message and the variant's fields as
// keywords. When the module or the class cannot be used, a RuntimeError that
// carries the message and what went wrong. A signal handler that raises
// while the error is turned into its exception (a Ctrl-C that arrived during
// the call) wins: its exception (KeyboardInterrupt) is the one returned, as
// is any exception not derived from Exception that building the class
// raised. Needs the interpreter lock; never fails.
Ref exception(const error::Error& error);

// The same, `InvalidValue` (of `error::Error::invalid`) raised as the class
// `OutOfRange` of `tavrinel.errors`: an integer argument beyond what its
// parameter takes, an `InvalidValue` and an `OverflowError` at once.
Ref out_of_range(const error::Error& error);

// Sets `exception(error)` as the pending exception; returns null for the
// caller to return.
PyObject* raise(const error::Error& error);
// Sets `out_of_range(error)` as the pending exception; null.
PyObject* raise_out_of_range(const error::Error& error);

}  // namespace _tavrinel::errors
