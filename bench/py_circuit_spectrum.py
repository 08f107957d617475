"""Benchmark of tavrinel.circuit_spectrum against sax and simphony.

Circuits, the same in every program:
  * MZI: two ideal 50/50 couplers joined by straight guides of 150 and 50 µm
    (n_eff 2.4, n_g 4.2 at 1.55 µm), at 10^4 and 10^5 wavelengths;
  * chain: 100 straight guides in series, at 10^4 wavelengths;
  * the gradient of the chain's transmission with respect to its 100 lengths
    (sax only: tavrinel's circuit derivatives are measured by the C++
    benchmark bench_circuit_spectrum).
Each program runs in its own environment (sax and simphony pin conflicting
versions of their dependencies): this script runs tavrinel itself, then runs
itself again under the peers' interpreters, all in one run, and prints one
table. Figures: the first call (for sax its compilation), then the minimum
of 21 warm calls. The spectra are also compared with tavrinel's.

Run with the package installed:
    python bench/py_circuit_spectrum.py [--sax PYTHON] [--simphony PYTHON]
(the peers' interpreters default to .peers/sax and .peers/simphony at the
repository root, which `./dev peers sax simphony` creates)

Every program runs twice in processes of its own: pinned to one core with
one BLAS/XLA thread, and on all cores with one BLAS thread. The NumPy
closed form of the MZI is the yardstick; tavrinel alone also runs a mesh of
couplers full of loops and a netlist of 10^5 chained guides.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

from peer_row import row as peer_row

N_EFF, N_G, WL0 = 2.4, 4.2, 1.55
LA, LB = 150.0, 50.0
CHAIN = 100
REPEATS = 21


def wavelengths(n):
    return np.linspace(1.5, 1.6, n)


def timed(f, repeats=REPEATS):
    t0 = time.perf_counter()
    first_result = f()
    first = time.perf_counter() - t0
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return first, best, first_result


def chain_lengths():
    return [5.0 + 0.1 * i for i in range(CHAIN)]


# ---- tavrinel ---------------------------------------------------------------------


def tavrinel_figures():
    import tavrinel

    guide = {"wavelength_um": WL0, "n_eff": N_EFF, "n_g": N_G}
    mzi = json.dumps(
        {
            "instances": {
                "c1": {"kind": "coupler"},
                "a": {"kind": "waveguide", **guide, "length": LA},
                "b": {"kind": "waveguide", **guide, "length": LB},
                "c2": {"kind": "coupler"},
            },
            "connections": [["c1.o4", "a.o1"], ["a.o2", "c2.o1"], ["c1.o3", "b.o1"], ["b.o2", "c2.o2"]],
            "ports": {"in0": "c1.o1", "in1": "c1.o2", "out0": "c2.o4", "out1": "c2.o3"},
        }
    )
    instances = {f"g{i}": {"kind": "waveguide", **guide, "length": L} for i, L in enumerate(chain_lengths())}
    chain = json.dumps(
        {
            "instances": instances,
            "connections": [[f"g{i}.o2", f"g{i + 1}.o1"] for i in range(CHAIN - 1)],
            "ports": {"in0": "g0.o1", "out0": f"g{CHAIN - 1}.o2"},
        }
    )
    out = {}
    for name, doc, n in (("mzi 1e4", mzi, 10_000), ("mzi 1e5", mzi, 100_000), ("chain 1e4", chain, 10_000)):
        w = wavelengths(n)
        first, best, r = timed(lambda: tavrinel.circuit_spectrum(doc, w))
        ports = r["ports"]
        s21 = r["s"][:, ports.index("out0"), ports.index("in0")]
        out[name] = {"first": first, "warm": best, "s21": [s21[::997].real.tolist(), s21[::997].imag.tolist()]}
    # Circuits of tavrinel alone: meshes of couplers (per wavelength, and 32
    # wavelengths at once) and a netlist of 10^5 chained guides.
    for side in (20, 30):
        doc = mesh(side)
        first, best, _ = timed(lambda: tavrinel.circuit_spectrum(doc, np.array([WL0])), repeats=3)
        out[f"mesh {side}x{side} 1 wl"] = {"first": first, "warm": best}
    doc = mesh(30)
    first, best, _ = timed(lambda: tavrinel.circuit_spectrum(doc, wavelengths(32)), repeats=2)
    out["mesh 30x30 32 wl"] = {"first": first, "warm": best}
    doc = long_chain(100_000)
    first, best, _ = timed(lambda: tavrinel.circuit_spectrum(doc, np.array([WL0])), repeats=2)
    out["netlist 1e5 guides"] = {"first": first, "warm": best}
    return out


def mesh(side):
    """A side x side mesh of couplers joined to their four neighbours, every
    other coupler turned over (north and south swapped) so that waves run
    round the cells; the border ports exposed."""

    def name(i, j):
        return f"c{i}_{j}"

    def north(i, j):
        return f"{name(i, j)}.{'o3' if (i + j) % 2 else 'o2'}"

    def south(i, j):
        return f"{name(i, j)}.{'o2' if (i + j) % 2 else 'o3'}"

    instances = {name(i, j): {"kind": "coupler"} for i in range(side) for j in range(side)}
    connections, ports = [], {}
    for i in range(side):
        for j in range(side):
            if j + 1 < side:
                connections.append([f"{name(i, j)}.o4", f"{name(i, j + 1)}.o1"])
            else:
                ports[f"e{i}"] = f"{name(i, j)}.o4"
            if i + 1 < side:
                connections.append([south(i, j), north(i + 1, j)])
            else:
                ports[f"s{j}"] = south(i, j)
            if j == 0:
                ports[f"w{i}"] = f"{name(i, j)}.o1"
            if i == 0:
                ports[f"n{j}"] = north(i, j)
    return json.dumps({"instances": instances, "connections": connections, "ports": ports})


def long_chain(n):
    guide = {"kind": "waveguide", "wavelength_um": WL0, "n_eff": N_EFF, "n_g": N_G, "length": 5.0}
    return json.dumps(
        {
            "instances": {f"g{i}": guide for i in range(n)},
            "connections": [[f"g{i}.o2", f"g{i + 1}.o1"] for i in range(n - 1)],
            "ports": {"in0": "g0.o1", "out0": f"g{n - 1}.o2"},
        }
    )


# ---- the NumPy closed form -------------------------------------------------------


def closed_form_figures():
    """S(out0, in0) of the MZI written out: two 50/50 couplers around the
    two guides' phases."""

    def mzi(w):
        n = N_EFF - (N_G - N_EFF) * (w - WL0) / WL0
        pa = np.exp(2j * np.pi * n * LA / w)
        pb = np.exp(2j * np.pi * n * LB / w)
        # in0 goes through both couplers over a (√½·√½) and across both over b ((i√½)²).
        return 0.5 * pa - 0.5 * pb

    out = {}
    for name, n in (("mzi 1e4", 10_000), ("mzi 1e5", 100_000)):
        w = wavelengths(n)
        first, best, s21 = timed(lambda: mzi(w))
        out[name] = {"first": first, "warm": best, "s21": [s21[::997].real.tolist(), s21[::997].imag.tolist()]}
    return {"numpy closed form": out}


# ---- sax --------------------------------------------------------------------------


def sax_figures():
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import sax

    models = {"coupler": sax.models.coupler_ideal, "straight": sax.models.straight}
    mzi = {
        "instances": {"c1": "coupler", "a": "straight", "b": "straight", "c2": "coupler"},
        "connections": {"c1,out0": "a,in0", "a,out0": "c2,in0", "c1,out1": "b,in0", "b,out0": "c2,in1"},
        "ports": {"in0": "c1,in0", "in1": "c1,in1", "out0": "c2,out0", "out1": "c2,out1"},
    }
    chain = {
        "instances": {f"g{i}": "straight" for i in range(CHAIN)},
        "connections": {f"g{i},out0": f"g{i + 1},in0" for i in range(CHAIN - 1)},
        "ports": {"in0": "g0,in0", "out0": f"g{CHAIN - 1},out0"},
    }
    common = {"neff": N_EFF, "ng": N_G, "wl0": WL0}
    out = {}
    for backend in sax.backends.circuit_backends:
        try:
            mzi_f, _ = sax.circuit(mzi, models, backend=backend)
            chain_f, _ = sax.circuit(chain, models, backend=backend)
        except Exception as e:  # a backend that refuses a circuit
            out[backend] = {"error": str(e)[:80]}
            continue
        mzi_j = jax.jit(mzi_f)
        chain_j = jax.jit(chain_f)
        row = {}
        for name, f, n, kw in (
            ("mzi 1e4", mzi_j, 10_000, {"a": {**common, "length": LA}, "b": {**common, "length": LB}}),
            ("mzi 1e5", mzi_j, 100_000, {"a": {**common, "length": LA}, "b": {**common, "length": LB}}),
            ("chain 1e4", chain_j, 10_000, {f"g{i}": {**common, "length": L} for i, L in enumerate(chain_lengths())}),
        ):
            w = jnp.asarray(wavelengths(n))

            def call():
                s = f(wl=w, **kw)
                return jax.block_until_ready(s[("in0", "out0")])

            try:
                first, best, s21 = timed(call)
            except Exception as e:  # a backend that runs out of memory
                row[name] = {"error": type(e).__name__}
                continue
            s21 = np.asarray(s21)
            row[name] = {"first": first, "warm": best, "s21": [s21[::997].real.tolist(), s21[::997].imag.tolist()]}

        w = jnp.asarray(wavelengths(10_000))

        def loss(lengths):
            kw = {f"g{i}": {**common, "length": lengths[i]} for i in range(CHAIN)}
            return jnp.sum(jnp.real(chain_f(wl=w, **kw)[("in0", "out0")]))

        grad = jax.jit(jax.grad(loss))
        x = jnp.asarray(chain_lengths())
        # Compiling the gradient takes minutes with the other backends: the
        # default one stands for sax here (BENCH_ALL_GRADIENTS=1 runs them all).
        if backend != sax.backends.default_backend and not os.environ.get("BENCH_ALL_GRADIENTS"):
            row["chain gradient 1e4"] = {"error": "not run"}
        else:
            first, best, _ = timed(lambda: jax.block_until_ready(grad(x)), repeats=5)
            row["chain gradient 1e4"] = {"first": first, "warm": best}
        out[backend] = row
    return out


# ---- simphony ---------------------------------------------------------------------


def simphony_figures():
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import sax
    from simphony.libraries import ideal

    models = {"coupler": ideal.coupler, "waveguide": ideal.waveguide}
    mzi = {
        "instances": {"c1": "coupler", "a": "waveguide", "b": "waveguide", "c2": "coupler"},
        "connections": {"c1,o1": "a,o0", "a,o1": "c2,o0", "c1,o3": "b,o0", "b,o1": "c2,o2"},
        "ports": {"in0": "c1,o0", "in1": "c1,o2", "out0": "c2,o1", "out1": "c2,o3"},
    }
    chain = {
        "instances": {f"g{i}": "waveguide" for i in range(CHAIN)},
        "connections": {f"g{i},o1": f"g{i + 1},o0" for i in range(CHAIN - 1)},
        "ports": {"in0": "g0,o0", "out0": f"g{CHAIN - 1},o1"},
    }
    common = {"neff": N_EFF, "ng": N_G, "wl0": WL0}
    mzi_f, _ = sax.circuit(mzi, models)
    chain_f, _ = sax.circuit(chain, models)
    out = {}
    for name, f, n, kw in (
        ("mzi 1e4", mzi_f, 10_000, {"a": {**common, "length": LA}, "b": {**common, "length": LB}}),
        ("mzi 1e5", mzi_f, 100_000, {"a": {**common, "length": LA}, "b": {**common, "length": LB}}),
        ("chain 1e4", chain_f, 10_000, {f"g{i}": {**common, "length": L} for i, L in enumerate(chain_lengths())}),
    ):
        w = jnp.asarray(wavelengths(n))

        def call():
            return jax.block_until_ready(f(wl=w, **kw)[("in0", "out0")])

        first, best, s21 = timed(call, repeats=REPEATS if n <= 10_000 else 7)
        s21 = np.asarray(s21)
        out[name] = {"first": first, "warm": best, "s21": [s21[::997].real.tolist(), s21[::997].imag.tolist()]}
    return {"simphony (its sax, default backend)": out}


# ---- driver -----------------------------------------------------------------------


ONE_CORE_ENV = {
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
    "XLA_FLAGS": "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1",
}


def peer(python, flag, one_core=False):
    """One program's figures from a process of its own: pinned to one core
    (the last one the process may use) or on all cores, one BLAS thread
    either way."""
    if not python or not os.path.exists(python):
        return {}
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    command = [python, __file__, "--peer", flag]
    if one_core:
        env.update(ONE_CORE_ENV)
        command = ["taskset", "-c", str(max(os.sched_getaffinity(0)))] + command
    r = subprocess.run(command, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        print(f"{flag} failed:\n{r.stderr[-2000:]}", file=sys.stderr)
        return {}
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--peer", choices=["tavrinel", "closed-form", "sax", "simphony"])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p.add_argument("--sax", default=os.path.join(root, ".peers", "sax", "bin", "python"))
    p.add_argument("--simphony", default=os.path.join(root, ".peers", "simphony", "bin", "python"))
    a = p.parse_args()
    if a.peer:
        figures = {"tavrinel": lambda: {"tavrinel": tavrinel_figures()}, "closed-form": closed_form_figures,
                   "sax": lambda: {f"sax {k}": v for k, v in sax_figures().items()},
                   "simphony": simphony_figures}[a.peer]
        print(json.dumps(figures()))
        return
    print(f"load before: {os.getloadavg()}")
    programs = [(sys.executable, "tavrinel"), (sys.executable, "closed-form"), (a.sax, "sax"),
                (a.simphony, "simphony")]
    one = {}
    all_cores = {}
    for python, flag in programs:
        one.update(peer(python, flag, one_core=True))
        all_cores.update(peer(python, flag))
    print(f"load after: {os.getloadavg()}")
    own = all_cores.get("tavrinel", {})
    rows = all_cores
    cases = ["mzi 1e4", "mzi 1e5", "chain 1e4", "chain gradient 1e4", "mesh 20x20 1 wl", "mesh 30x30 1 wl",
             "mesh 30x30 32 wl", "netlist 1e5 guides"]
    print("warm calls, minimum of runs, ms: one core / all cores; first call in a fresh process (all cores)")
    print(f"{'workload':22s}{'program':40s}{'1 core / all cores':>26s}{'first call':>14s}")
    for c in cases:
        for name in rows:
            v1 = one.get(name, {}).get(c)
            va = rows.get(name, {}).get(c)
            if not v1 and not va:
                continue

            def cell(v):
                if not v:
                    return "-"
                if "error" in v:
                    return v["error"][:12]
                return f"{v['warm'] * 1e3:.2f}"

            first = f"{va['first'] * 1e3:.1f}" if va and "first" in va else "-"
            print(f"{c:22s}{name:40s}{cell(v1) + ' / ' + cell(va):>26s}{first:>14s}")
    for name in rows:
        for c in cases:
            v1 = one.get(name, {}).get(c)
            va = rows.get(name, {}).get(c)
            if v1 and "warm" in v1:
                peer_row("circuit_spectrum", f"{c} warm call, one core", name, v1["warm"])
            if va and "warm" in va:
                peer_row("circuit_spectrum", f"{c} warm call, all cores", name, va["warm"])
            if va and "first" in va:
                peer_row("circuit_spectrum", f"{c} first call", name, va["first"])
    # Agreement of S(out0, in0) with tavrinel's, where both were computed.
    for name, row in rows.items():
        if name == "tavrinel" or not isinstance(row, dict):
            continue
        for c in ("mzi 1e4", "mzi 1e5", "chain 1e4"):
            v = row.get(c)
            if v and "s21" in v and c in own:
                mine = np.array(own[c]["s21"][0]) + 1j * np.array(own[c]["s21"][1])
                theirs = np.array(v["s21"][0]) + 1j * np.array(v["s21"][1])
                print(f"max |S21 difference| {name:30s} {c:10s} {np.max(np.abs(mine - theirs)):.2e}")


if __name__ == "__main__":
    main()
