"""Prints every engine's figure beside its peers' from the log that
`./dev bench` keeps (build/bench/rows.log): the "@row" lines of every
program (see peer_row.py) and the "@load" line written before each program
starts (its label and the 1-minute load average then).

    python bench/peer_table.py build/bench/rows.log

Rows are grouped by benchmark and case; each peer's figure stands beside the
project's ("tavrinel") with the ratio "own advantage": the peer's time over
the own time, or the own rate over the peer's, so that above 1 the project
is faster (or smaller); a figure without a peer is left out. The load column is the load when the program that
printed the project's figure started.
"""

import json
import os
import sys

from peer_row import OWN


def read(lines):
    load = None
    figures = {}  # (bench, case) -> {engine: (value, unit, load)}
    order = []
    for line in lines:
        if line.startswith("@load "):
            parts = line.split()
            load = float(parts[-1]) if len(parts) >= 3 else None
        elif line.startswith("@row "):
            try:
                r = json.loads(line[5:])
                key = (str(r["bench"]), str(r["case"]))
                value, unit, engine = float(r["value"]), str(r["unit"]), str(r["engine"])
            except (ValueError, KeyError, TypeError):
                continue
            if key not in figures:
                figures[key] = {}
                order.append(key)
            figures[key][engine] = (value, unit, load)
    return order, figures


def advantage(own, peer, unit):
    if own <= 0 or peer <= 0:
        return None
    return own / peer if unit.endswith("/s") else peer / own


def table(order, figures):
    head = ("benchmark", "case", "unit", "tavrinel", "peer", "peer value", "own advantage", "load")
    rows = []
    for key in order:
        engines = figures[key]
        own = engines.get(OWN)
        for engine, (value, unit, load) in engines.items():
            if engine == OWN:
                continue
            ratio = advantage(own[0], value, unit) if own else None
            load = own[2] if own else load
            rows.append((key[0], key[1], unit, f"{own[0]:.4g}" if own else "-", engine, f"{value:.4g}",
                         f"{ratio:.2f}x" if ratio is not None else "-", f"{load:.1f}" if load is not None else "-"))
    if not rows:
        return "no figure with a peer in this run"
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    out = [" | ".join(h.ljust(w) for h, w in zip(head, widths)).rstrip(), "-+-".join("-" * w for w in widths)]
    out += [" | ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    return "\n".join(out)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/bench/rows.log"
    with open(path, encoding="utf-8", errors="replace") as f:
        order, figures = read(f)
    print(table(order, figures))
    one, five, fifteen = os.getloadavg()
    print(f"load now: {one:.1f} {five:.1f} {fifteen:.1f} (1, 5, 15 minutes; {os.cpu_count()} hardware threads)")


if __name__ == "__main__":
    main()
