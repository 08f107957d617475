"""Run a job file through tavrinel and summarise its run folder.

    python examples/run_example.py [JOB_FILE] [--runs-dir DIR] [--timeout SECONDS]

The job (default: examples/ring_filter.toml next to this script) is checked
first, then run into a new folder under the runs directory (default: runs/ in
the current directory). The script prints where the folder is and one line
per event of its log. Ctrl-C stops the job at its next check; the folder then
keeps what it wrote, ending with a "finished" event that says "requested".
"""

import argparse
import json
import pathlib
import sys

import tavrinel


def describe(event: dict) -> str:
    kind = event["type"]
    if kind == "started":
        return f'started     job {event["job"]!r}, kind {event["kind"]!r}'
    if kind == "scene":
        layers = ", ".join(f'{l["name"]} {l["z_um"][0]:g}-{l["z_um"][1]:g} um' for l in event["layers"])
        return (f'scene       {len(event["shapes"])} shapes; layers {layers}; '
                f'substrate {event["substrate"]["material"]}, cladding {event["cladding"]["material"]}')
    if kind == "permittivity":
        r = event["raster"]
        values = [v for v in r["values"] if v is not None]
        low, high = (min(values), max(values)) if values else (float("nan"), float("nan"))
        return (f'permittivity {event["view"]}: {r["nx"]} x {r["ny"]} cells over '
                f'{event["axes"][0]} {r["x0"]:g}..{r["x1"]:g}, {event["axes"][1]} {r["y0"]:g}..{r["y1"]:g} um, '
                f'eps {low:.3f}..{high:.3f}')
    if kind == "finished":
        why = event["stopped"] or "completed"
        return f'finished    {why} after {event["seconds"]:.3f} s'
    return kind


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("job", nargs="?", default=str(here / "ring_filter.toml"))
    parser.add_argument("--runs-dir", default="runs")
    parser.add_argument("--timeout", type=float, default=None, help="seconds before the job stops itself")
    args = parser.parse_args()

    try:
        tavrinel.check_job(args.job, None, "toml")
        result = tavrinel.run_job(args.job, None, "toml", args.runs_dir, args.timeout)
    except tavrinel.errors.Error as e:
        print(f"error: {e}", file=sys.stderr)
        return 1

    print(f'run folder: {result["dir"]}')
    for line in result["events"]:
        print("  " + describe(json.loads(line)))
    if result["stopped"]:
        print(f'stopped early: {result["stopped"]}')
    return 0


if __name__ == "__main__":
    sys.exit(main())
