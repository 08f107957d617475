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
    return out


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


def peer(python, flag):
    if not python or not os.path.exists(python):
        return {}
    r = subprocess.run([python, __file__, "--peer", flag], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"{flag} failed:\n{r.stderr[-2000:]}", file=sys.stderr)
        return {}
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--peer", choices=["sax", "simphony"])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p.add_argument("--sax", default=os.path.join(root, ".peers", "sax", "bin", "python"))
    p.add_argument("--simphony", default=os.path.join(root, ".peers", "simphony", "bin", "python"))
    a = p.parse_args()
    if a.peer == "sax":
        print(json.dumps(sax_figures()))
        return
    if a.peer == "simphony":
        print(json.dumps(simphony_figures()))
        return
    print(f"load: {os.getloadavg()}")
    own = tavrinel_figures()
    rows = {"tavrinel": own}
    rows.update({f"sax {k}": v for k, v in peer(a.sax, "sax").items()})
    rows.update(peer(a.simphony, "simphony"))
    cases = ["mzi 1e4", "mzi 1e5", "chain 1e4", "chain gradient 1e4"]
    print(f"{'program':40s}" + "".join(f"{c:>26s}" for c in cases))
    print(f"{'':40s}" + "".join(f"{'first / warm (ms)':>26s}" for _ in cases))
    for name, row in rows.items():
        cells = []
        for c in cases:
            v = row.get(c) if isinstance(row, dict) else None
            if not v:
                cells.append(f"{'-':>26s}")
            elif "error" in v:
                cells.append(f"{v['error'][:24]:>26s}")
            else:
                cells.append(f"{v['first'] * 1e3:12.1f} / {v['warm'] * 1e3:9.2f}")
        print(f"{name:40s}" + "".join(cells))
    for name, row in rows.items():
        for c in cases:
            v = row.get(c) if isinstance(row, dict) else None
            if v and "warm" in v:
                peer_row("circuit_spectrum", f"{c} warm call", name, v["warm"])
                peer_row("circuit_spectrum", f"{c} first call", name, v["first"])
    # Agreement of S(out0, in0) with tavrinel's, where both were computed.
    for name, row in rows.items():
        if name == "tavrinel" or not isinstance(row, dict):
            continue
        for c in ("mzi 1e4", "mzi 1e5", "chain 1e4"):
            v = row.get(c)
            if v and "s21" in v:
                mine = np.array(own[c]["s21"][0]) + 1j * np.array(own[c]["s21"][1])
                theirs = np.array(v["s21"][0]) + 1j * np.array(v["s21"][1])
                print(f"max |S21 difference| {name:30s} {c:10s} {np.max(np.abs(mine - theirs)):.2e}")


if __name__ == "__main__":
    main()
