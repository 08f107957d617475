"""The common form in which every benchmark prints a figure that has a peer:

    @row {"bench": "fdfd2d", "case": "one wavelength 1000x500", "engine": "ceviche", "value": 0.81, "unit": "s"}

`./dev bench` collects these lines from every program (C++ and Python, the
project's side and the peers') and bench/peer_table.py sets each engine
beside its peer. A unit ending in "/s" is a rate (higher is better); any
other (seconds, bytes, entries) is lower-is-better.
"""

import json

OWN = "tavrinel"


def row(bench, case, engine, value, unit="s"):
    print("@row " + json.dumps({"bench": bench, "case": case, "engine": engine, "value": float(value), "unit": unit}),
          flush=True)
