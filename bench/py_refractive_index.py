"""Benchmark of tavrinel.refractive_index from Python.

  * per-call overhead: one wavelength, against a trivial C function call
    (math.sqrt) and an empty NumPy ufunc call on a one-element array;
  * 10^6 wavelengths, against NumPy evaluating the same three-term Sellmeier
    formula of fused silica directly (what a user would otherwise write).

Run with the package installed:  python bench/py_refractive_index.py
"""

import math
import timeit

import numpy as np

import tavrinel

# Fused silica, three-term Sellmeier (B_i, C_i in µm).
B = (0.6961663, 0.4079426, 0.8974794)
C = (0.0684043, 0.1162414, 9.896161)


def sellmeier_numpy(w):
    w2 = w * w
    eps = 1.0 + B[0] * w2 / (w2 - C[0] ** 2) + B[1] * w2 / (w2 - C[1] ** 2) + B[2] * w2 / (w2 - C[2] ** 2)
    return np.sqrt(eps)


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def main():
    one = np.array([1.55])
    x = 1.55
    t_sqrt = best(lambda: math.sqrt(x), 200_000)
    t_ufunc = best(lambda: np.sqrt(one), 100_000)
    t_one = best(lambda: tavrinel.refractive_index("sio2", one), 20_000)
    t_one_g = best(lambda: tavrinel.group_index("sio2", one), 20_000)
    print(f"math.sqrt(x)                          {t_sqrt * 1e9:10.0f} ns")
    print(f"np.sqrt(1-element array)              {t_ufunc * 1e9:10.0f} ns")
    print(f"refractive_index('sio2', 1 element)   {t_one * 1e9:10.0f} ns  ({t_one / t_sqrt:.0f}x math.sqrt)")
    print(f"group_index('sio2', 1 element)        {t_one_g * 1e9:10.0f} ns")

    w = np.linspace(0.5, 1.7, 1_000_000)
    t_np = best(lambda: sellmeier_numpy(w), 5)
    t_ri = best(lambda: tavrinel.refractive_index("sio2", w), 5)
    t_gi = best(lambda: tavrinel.group_index("sio2", w), 5)
    print(f"NumPy Sellmeier, 10^6 wavelengths     {t_np * 1e3:10.2f} ms")
    print(f"refractive_index, 10^6 wavelengths    {t_ri * 1e3:10.2f} ms  ({t_np / t_ri:.1f}x faster than NumPy)")
    print(f"group_index, 10^6 wavelengths         {t_gi * 1e3:10.2f} ms")
    diff = np.max(np.abs(tavrinel.refractive_index("sio2", w).real - sellmeier_numpy(w)))
    print(f"largest difference from the NumPy formula: {diff:.1e}")


if __name__ == "__main__":
    main()
