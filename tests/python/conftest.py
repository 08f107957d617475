"""Settings shared by every test module."""

import signal

# A test run started in the background by a script (`./dev test &`, a CI
# runner without job control) begins with SIGINT ignored, and a child
# process inherits an ignored signal across exec: the tests that interrupt a
# child would then wait for a call that never ends. A handled signal is reset
# to its default across exec, so handling it here gives every child the
# KeyboardInterrupt it would have in a terminal.
signal.signal(signal.SIGINT, signal.default_int_handler)
