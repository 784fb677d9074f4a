#!/usr/bin/python3
"""Writes reference.txt: inputs and expected results of the analysis kernels,
computed independently with NumPy and SciPy (Debian: python3-numpy,
python3-scipy). Run it from this folder to regenerate the file.

Format: one line per entry, "name count value value ...", values written
with 9 significant digits so that single-precision inputs read back exactly.
"""
import numpy as np
from scipy import ndimage, signal

entries = []


def put(name, values):
    values = np.atleast_1d(np.asarray(values, dtype=np.float64))
    entries.append(name + " " + str(len(values)) + " " + " ".join("%.9g" % v for v in values))


# A series of 4000 samples at 100 Hz, rounded to single precision.
n = 4000
x = (np.arange(n) * 0.01).astype(np.float32)
t = x.astype(np.float64)
y = (2.0 * np.sin(2 * np.pi * 1.3 * t) + 0.5 * np.cos(2 * np.pi * 7.0 * t) + 0.3
     + 0.05 * np.sin(2 * np.pi * 31.0 * t + 0.4)).astype(np.float32)
xd, yd = x.astype(np.float64), y.astype(np.float64)
put("x", xd)
put("y", yd)

put("integral", np.trapz(yd, xd))
put("mean", yd.mean())
put("gradient", np.gradient(yd, xd, edge_order=1))
# Level 1 over 4000 samples: half width 2, a window of 2 * 2 + 3 samples, ends repeated.
put("smooth_level1", ndimage.uniform_filter1d(yd, size=7, mode="nearest"))
put("median19", ndimage.median_filter(yd, size=19, mode="nearest"))

# Amplitude spectrum of the samples less 0.3 at 100 Hz: |rfft| of the first
# half, unscaled, at i * rate / n.
put("spectrum", np.abs(np.fft.rfft(yd - 0.3))[: n // 2])
# A length that is no power of two and has a large prime factor: 2 * 3 * 167.
m = 1002
put("spectrum1002", np.abs(np.fft.rfft(yd[:m] - 0.3))[: m // 2])

# Separated Gaussian peaks on a baseline, x in samples.
g = np.arange(600, dtype=np.float64)
gy = (1.0 + 5.0 * np.exp(-0.5 * ((g - 120) / 9.0) ** 2) + 3.0 * np.exp(-0.5 * ((g - 330) / 12.0) ** 2)
      + 4.0 * np.exp(-0.5 * ((g - 480) / 7.0) ** 2)).astype(np.float32)
put("gauss_y", gy.astype(np.float64))
peaks, _ = signal.find_peaks(gy.astype(np.float64), prominence=0.5)
put("gauss_peaks", peaks)

# Least-squares quadratic through noisy samples (highest power first).
q = np.linspace(-3.0, 3.0, 61).astype(np.float32)
noise = np.sin(np.arange(61) * 12.9898) * 0.05
qy = (0.7 * q.astype(np.float64) ** 2 - 1.5 * q + 2.0 + noise).astype(np.float32)
put("poly_x", q.astype(np.float64))
put("poly_y", qy.astype(np.float64))
put("poly2", np.polyfit(q.astype(np.float64), qy.astype(np.float64), 2))

with open("reference.txt", "w") as out:
    out.write("\n".join(entries) + "\n")
