"""Interrupting one long call in a child interpreter: the child prints
"calling" once inside its `try` (so a signal that lands before the call is
caught too), the parent then sends SIGINT, and the child must end with
KeyboardInterrupt rather than run the call to its end."""

import signal
import subprocess
import sys
import textwrap

CHILD = """
import sys
import numpy as np
import tavrinel
{setup}
try:
    print("calling", flush=True)
    {call}
except KeyboardInterrupt:
    print("KeyboardInterrupt")
    sys.exit(3)
print("returned")
"""


def assert_interrupted(setup, call, *argv):
    """Runs `setup` then `call` (one line) in a child given `argv`; asserts
    that SIGINT sent once the call is entered ends it with KeyboardInterrupt."""
    code = CHILD.format(setup=textwrap.dedent(setup), call=call)
    proc = subprocess.Popen([sys.executable, "-c", code, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline().strip() == "calling"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 3, err
    assert out.strip() == "KeyboardInterrupt"
