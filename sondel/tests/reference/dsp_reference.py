#!/usr/bin/env python3
"""Reference model of the microphone filter and the echo canceller.

Written from the algorithm description alone, in plain Python (standard
library only), to produce the golden vectors the C++ tests compare against.
Python floats are IEEE doubles, so with the same order of operations the
results agree with the C++ code bit for bit; the vectors hold the final
16-bit samples.

    python3 dsp_reference.py [output folder]   (default: ../golden)

Takes about a minute: the canceller runs 2560 taps per sample in Python.
"""

import functools
import math
import operator
import os
import struct
import sys

LIMIT = 32767.0


def to_float32(x):
    """Rounds a double to the nearest single-precision value."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def saturate(x):
    return max(-LIMIT, min(LIMIT, x))


def dot(a, b):
    """Left-to-right sum of products, starting at 0.0 (no compensation)."""
    return functools.reduce(operator.add, map(operator.mul, a, b), 0.0)


class MicFilter:
    """Running mean removal and a 13-tap shaping filter; saturates."""

    COEFFS = [-0.06773047, 1.0917077e-8, -0.11904480, 0.038106874, -0.16058441,
              0.062815264, 0.70614368, 0.062815264, -0.16058441, 0.038106874,
              -0.11904480, 1.0917077e-8, -0.06773047]

    def __init__(self):
        self.mean = 0.0
        self.hist = [0.0] * 13  # newest first

    def sample(self, u):
        u = float(u)
        self.mean += 0.01 * (u - self.mean)
        self.hist = [u - self.mean] + self.hist[:-1]
        y = dot(self.COEFFS, self.hist)
        return int(saturate(y))  # int() truncates toward zero

    def raw(self, u):
        """Like sample(), but the unlimited filter output (for reporting)."""
        u = float(u)
        self.mean += 0.01 * (u - self.mean)
        self.hist = [u - self.mean] + self.hist[:-1]
        return dot(self.COEFFS, self.hist)


class Prewhitener:
    A0, A1, B1 = 0.5, -0.5, 0.0

    def __init__(self):
        self.x1 = 0.0
        self.y1 = 0.0

    def run(self, x):
        y = self.A0 * x + self.A1 * self.x1 + self.B1 * self.y1
        self.x1, self.y1 = x, y
        return y


class EchoCanceller:
    TAPS = 2560
    HP = [-0.034870606, -0.039650206, -0.044063766, -0.04800318, -0.051370874,
          -0.054082647, -0.056070227, -0.057283327, 0.8214126, -0.057283327,
          -0.056070227, -0.054082647, -0.051370874, -0.04800318, -0.044063766,
          -0.039650206, -0.034870606]

    def __init__(self):
        self.dm = 0.0
        self.ds = 0.0
        self.hp = [0.0] * 17  # newest first
        self.gain = 1.0
        self.spk_white = Prewhitener()
        self.err_white = Prewhitener()
        self.vfast, self.rfast, self.vslow, self.rslow = 6.0, 3.0, 6.0, 3.0
        # Newest first: element i is the value from i samples ago.
        self.h = [0.0] * self.TAPS
        self.hw = [0.0] * self.TAPS
        self.w = [0.0] * self.TAPS
        self.noise_term = to_float32(2559 * 58.0 * 58.0)
        self.energy = self.noise_term
        self.hangover = 0
        self.step = 0.0
        self.suppression = 0.063
        self.noise_db = -55.0

    @staticmethod
    def noise_term_for(amplitude):
        return to_float32(2559 * amplitude * amplitude)

    def set_noise_floor(self, db):
        """Returns the stored dB value and the amplitude, as traced."""
        db = to_float32(db)
        if db > 0:
            db = -db
        db = min(db, -10.0)
        db = max(db, -90.0)
        self.noise_db = db
        amplitude = math.pow(10.0, db / 20.0) * 32767.0
        self.energy -= self.noise_term
        self.noise_term = self.noise_term_for(amplitude)
        self.energy += self.noise_term
        return db, amplitude

    def set_suppression(self, permille):
        self.suppression = permille / 1000.0

    def sample(self, m, s):
        m = float(m)
        s = float(s)
        # 1-3: microphone DC removal, high-pass, gain
        self.dm += 0.01 * (m - self.dm)
        self.hp = [m - self.dm] + self.hp[:-1]
        v = dot(self.HP, self.hp)
        v *= self.gain
        # 4: loudspeaker DC removal
        self.ds += 0.01 * (s - self.ds)
        r = s - self.ds
        # 5: step size from the level averages
        self.vfast += 0.01 * (abs(v) - self.vfast)
        self.rfast += 0.01 * (abs(r) - self.rfast)
        self.vslow += 0.00005 * (abs(v) - self.vslow)
        self.rslow += 0.00005 * (abs(r) - self.rslow)
        if self.rfast < 10 or self.vfast < 10:
            step = 0.0
        else:
            ratio = (self.vfast * self.rslow) / (self.vslow * self.rfast)
            if ratio < 1:
                step = 1.0
            elif ratio > 2.5:
                step = 0.0
            else:
                step = 1.0 - (ratio - 1.0) * 2.0 / 3.0
        self.step = to_float32(step)
        # 6: hangover
        if self.rfast >= 10:
            self.hangover = 240
        elif self.hangover > 1:
            self.hangover -= 1
        elif self.hangover == 1:
            self.hangover = 0
            self.w = [0.0] * self.TAPS
        # 7: NLMS with pre-whitening
        self.h = [r] + self.h[:-1]
        self.hw = [self.spk_white.run(r)] + self.hw[:-1]
        e = v
        if self.hangover > 0:
            e -= dot(self.w, self.h)
        ew = self.err_white.run(e)
        newest = self.hw[0]
        oldest = self.hw[self.TAPS - 1]
        self.energy += newest * newest - oldest * oldest
        if self.step > 0:
            mu = self.step * ew / self.energy
            self.w = [wi + mu * hi for wi, hi in zip(self.w, self.hw)]
        out = saturate(e)
        # 8: suppression while adapting
        if self.step > 0:
            out *= self.suppression
        return int(out)


# ---------------------------------------------------------------- signals

class Lcg:
    """Small deterministic generator (Numerical Recipes constants)."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (1664525 * self.state + 1013904223) & 0xFFFFFFFF
        return self.state

    def uniform(self, amplitude):
        return int((self.next() >> 8) * (2 * amplitude + 1) / (1 << 24)) - amplitude


def sine(n, freq, amplitude, phase=0.0):
    return [int(round(amplitude * math.sin(2 * math.pi * freq * k / 8000.0 + phase)))
            for k in range(n)]


def far_end(rng, n, amplitude):
    """Low-pass noise, closer to speech than white noise: the canceller's
    pre-whitening flattens it again."""
    out = []
    y = 0.0
    for _ in range(n):
        y = 0.9 * y + rng.uniform(amplitude)
        out.append(clip16(round(y)))
    return out


def clip16(x):
    return max(-32768, min(32767, int(x)))


def room(ref, taps):
    """Echo of ref through a sparse room response {delay: gain}."""
    out = []
    for n in range(len(ref)):
        acc = 0.0
        for delay, gain in taps.items():
            if n >= delay:
                acc += gain * ref[n - delay]
        out.append(acc)
    return out


# ---------------------------------------------------------------- files

def write_vector(path, comment, settings, columns, rows):
    with open(path, "w") as f:
        for line in comment.strip().splitlines():
            f.write("# " + line + "\n")
        for key, value in settings:
            f.write("%s %s\n" % (key, value))
        f.write("columns %s\n" % " ".join(columns))
        f.write("samples %d\n" % len(rows))
        for row in rows:
            f.write(" ".join(str(x) for x in row) + "\n")


def mic_vector(folder, name, comment, signal):
    flt = MicFilter()
    rows = [(u, flt.sample(u)) for u in signal]
    probe = MicFilter()
    wraps = sum(1 for u in signal if abs(probe.raw(u)) > LIMIT)
    write_vector(os.path.join(folder, name), comment + "\nsamples beyond 16 bits: %d" % wraps,
                 [], ["in", "out"], rows)
    return rows, wraps


def aec_vector(folder, name, comment, mic, ref, noise_db=None, permille=None):
    aec = EchoCanceller()
    settings = []
    if noise_db is not None:
        db, amplitude = aec.set_noise_floor(noise_db)
        settings.append(("noisefloor", "%g" % noise_db))
    if permille is not None:
        aec.set_suppression(permille)
        settings.append(("suppression", "%d" % permille))
    rows = [(m, s, aec.sample(m, s)) for m, s in zip(mic, ref)]
    write_vector(os.path.join(folder, name), comment, settings, ["mic", "ref", "out"], rows)
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "golden")
    os.makedirs(folder, exist_ok=True)

    # Microphone filter.
    mic_vector(folder, "mic_impulse.txt",
               "Microphone filter: an impulse of 10000 after 100 samples of silence.",
               [0] * 100 + [10000] + [0] * 299)
    mic_vector(folder, "mic_sine.txt",
               "Microphone filter: a 1 kHz sine of amplitude 8000 on a DC offset of 500.",
               [x + 500 for x in sine(800, 1000.0, 8000)])
    # Full-scale samples whose signs follow the filter's coefficients drive
    # it to about 1.6 times full scale: the output must saturate, not wrap.
    pattern = [32767 if c >= 0 else -32768 for c in MicFilter.COEFFS]
    loud = []
    for k in range(40):
        loud += pattern if k % 2 == 0 else [-x if x != -32768 else 32767 for x in pattern]
    loud += [clip16(1.5 * x) for x in sine(400, 700.0, 32767)]
    _, wraps = mic_vector(folder, "mic_loud.txt",
                          "Microphone filter: full-scale patterns and a clipped sine; "
                          "the output saturates to +-32767.", loud)
    assert wraps > 0, "the loud vector must exceed the 16-bit range"

    # Echo canceller.
    n = 480
    aec_vector(folder, "aec_impulse.txt",
               "Echo canceller: impulse of 10000 after silence, no loudspeaker signal:\n"
               "DC removal and high-pass only, no suppression.",
               [0] * 200 + [10000] + [0] * (n - 201), [0] * n)

    rng = Lcg(12345)
    n = 12000
    ref = far_end(rng, n, 2000)
    echo = room(ref, {40: 0.6, 41: -0.3, 200: 0.1})
    mic = [clip16(round(x)) for x in echo]
    aec_vector(folder, "aec_echo.txt",
               "Echo canceller: low-pass far-end noise and its echo (delays 40, 41, 200),\n"
               "suppression 1000 so the output shows the convergence alone.",
               mic, ref, permille=1000)

    rng = Lcg(4242)
    n = 4000
    ref = far_end(rng, n, 600)
    mic = [clip16(round(x)) for x in room(ref, {30: 2.0, 31: 0.8})]
    aec_vector(folder, "aec_loud_echo.txt",
               "Echo canceller: an echo louder than the far end (delays 30, 31): the\n"
               "double-talk control gives partial step sizes; suppression 1000.",
               mic, ref, permille=1000)

    rng = Lcg(777)
    n = 5600
    far = 4000
    ref = far_end(rng, far, 1500) + [0] * (n - far)
    echo = room(ref, {60: 0.5, 61: 0.2})
    near = sine(n, 440.0, 6000)
    mic = []
    for k in range(n):
        x = echo[k]
        if 2000 <= k < 3000 or k >= 4400:
            x += near[k]
        mic.append(clip16(round(x)))
    aec_vector(folder, "aec_talk.txt",
               "Echo canceller: far-end noise until sample 4000, then silence; a near-end\n"
               "440 Hz tone at 2000..2999 (double talk) and from 4400 on, while the\n"
               "hangover runs out and clears the weights. Noise floor -40 dB,\n"
               "default suppression.",
               mic, ref, noise_db=-40.0)


if __name__ == "__main__":
    main()
