#!/usr/bin/env python3
"""Generated dance music for the analysis tests and for measuring the analysis.

Each piece plays one of the eighteen dance patterns at the tempo dancers count it in, with
humanised timing and velocity, a bass line, pads, piano (chords or running eighths), a sung line
with vowel formants and drums on top; chords follow a progression in a given key. Everything is
drawn from one seeded generator, so a piece is the same on every machine.

Command line (the tests use it):
  dance_material.py OUT.wav STYLE BPM ROOT MODE SEED [options]
      ROOT is a pitch class (0 = C), MODE "major" or "minor".
      --seconds S        length (default 24)
      --no-drums         leave the drums out
      --voice male|female|none
      --piano chords|eighths
      --accent13         beats 1 and 3 accented, 2 and 4 soft
      --limit DB         a brick-wall limited master, driven DB decibels into the ceiling
      --start T          time of the first bar's first beat (default 0.3)
Prints nothing on success.
"""

import sys

import numpy as np

RATE = 22050

# Counted tempo windows (BPM) and beats per bar of the eighteen dances.
STYLES = {
    "langsamerWalzer": ((82, 90), 3),
    "wienerWalzer": ((172, 182), 3),
    "tango": ((118, 132), 4),
    "slowfox": ((110, 120), 4),
    "quickstep": ((196, 210), 4),
    "chaChaCha": ((118, 130), 4),
    "rumba": ((96, 108), 4),
    "samba": ((94, 104), 4),
    "jive": ((166, 184), 4),
    "pasoDoble": ((116, 126), 4),
    "discofox": ((118, 140), 4),
    "salsa": ((176, 210), 4),
    "bachata": ((118, 140), 4),
    "merengue": ((120, 160), 4),
    "kizomba": ((72, 96), 4),
    "zouk": ((66, 90), 4),
    "westCoastSwing": ((86, 128), 4),
    "blues": ((58, 82), 4),
}

S = 2.0 / 3.0  # a swung off-beat eighth

# Per style: hits per bar as (position in beats, velocity) for each part, and whether the
# eighths swing. "bass" positions get the chord root (or fifth on the second hit of a pair).
PATTERNS = {
    "langsamerWalzer": dict(kick=[(0, 1.0)], brush=[(1, 0.5), (2, 0.5)], bass=[(0, 1.0)],
                            comp=[(1, 0.7), (2, 0.6)]),
    "wienerWalzer": dict(kick=[(0, 1.0)], snare=[(1, 0.35), (2, 0.35)], bass=[(0, 1.0)],
                         comp=[(1, 0.7), (2, 0.7)]),
    "tango": dict(kick=[(0, 1.0), (2, 0.9)], snare=[(1, 0.45), (3, 0.45), (3.5, 0.5)],
                  bass=[(0, 1.0), (1, 0.5), (2, 0.9), (3, 0.5)],
                  comp=[(0, 1.0), (1, 0.5), (2, 0.9), (3, 0.5), (3.5, 0.6)]),
    "slowfox": dict(swing=True, brush=[(1, 0.6), (3, 0.6)],
                    ride=[(0, 0.6), (1, 0.7), (1 + S, 0.4), (2, 0.6), (3, 0.7), (3 + S, 0.4)],
                    bass=[(0, 1.0), (1, 0.8), (2, 0.9), (3, 0.8)],
                    comp=[(0, 0.8), (1 + S, 0.6), (2, 0.7)]),
    "quickstep": dict(swing=True, kick=[(0, 1.0), (2, 0.8)], snare=[(1, 0.8), (3, 0.8)],
                      hat=[(0, 0.5), (1, 0.6), (1 + S, 0.3), (2, 0.5), (3, 0.6), (3 + S, 0.3)],
                      bass=[(0, 1.0), (1, 0.8), (2, 0.9), (3, 0.8)], comp=[(1, 0.7), (3, 0.7)]),
    "chaChaCha": dict(kick=[(0, 1.0), (2, 0.8)], cowbell=[(0, 0.8), (1, 0.6), (2, 0.7), (3, 0.6)],
                      conga=[(1, 0.5), (3, 0.8), (3.5, 0.8)],
                      guiro=[(0, 0.5), (1, 0.4), (2, 0.5), (3, 0.4), (3.5, 0.4)],
                      bass=[(0, 1.0), (2.5, 0.7), (3, 0.8)], comp=[(0, 0.7), (1.5, 0.6), (3, 0.6)]),
    "rumba": dict(kick=[(0, 0.8), (2, 0.6)], conga=[(1, 0.5), (3, 0.8), (3.5, 0.6)],
                  clave=[(0, 0.6), (0.75, 0.5), (1.75, 0.5), (2.5, 0.6), (3, 0.6)],
                  shaker=[(i * 0.5, 0.3 + 0.2 * (i % 2 == 0)) for i in range(8)],
                  bass=[(0, 1.0), (1.5, 0.7), (2, 0.8)], comp=[(0, 0.6), (2, 0.6)]),
    "samba": dict(surdo=[(0, 0.6), (1, 1.0), (2, 0.6), (3, 1.0)],
                  shaker=[(i * 0.25, 0.25 + 0.25 * (i % 4 == 3)) for i in range(16)],
                  tamborim=[(0, 0.5), (0.5, 0.4), (0.75, 0.5), (1.5, 0.5), (2.25, 0.5),
                            (2.75, 0.4), (3.5, 0.5)],
                  bass=[(0, 0.8), (0.75, 0.6), (1, 1.0), (2, 0.8), (2.75, 0.6), (3, 1.0)],
                  comp=[(0.5, 0.6), (1.5, 0.6), (2.75, 0.6)]),
    "jive": dict(swing=True, kick=[(0, 1.0), (2, 0.9)], snare=[(1, 1.0), (3, 1.0)],
                 hat=[(0, 0.4), (S, 0.3), (1, 0.5), (1 + S, 0.3), (2, 0.4), (2 + S, 0.3),
                      (3, 0.5), (3 + S, 0.3)],
                 bass=[(0, 1.0), (1, 0.8), (2, 0.9), (3, 0.8)], comp=[(1, 0.7), (3, 0.7)]),
    "pasoDoble": dict(kick=[(0, 1.0), (1, 0.7), (2, 0.9), (3, 0.7)],
                      snare=[(0.5, 0.5), (1.5, 0.5), (2.5, 0.5), (3.5, 0.5)],
                      bass=[(0, 1.0), (1, 0.7), (2, 0.9), (3, 0.7)],
                      comp=[(0.5, 0.7), (1.5, 0.7), (2.5, 0.7), (3.5, 0.7)]),
    "discofox": dict(kick=[(0, 1.0), (1, 1.0), (2, 1.0), (3, 1.0)], snare=[(1, 0.7), (3, 0.7)],
                     hat=[(0.5, 0.6), (1.5, 0.6), (2.5, 0.6), (3.5, 0.6)],
                     bass=[(i * 0.5, 0.9 if i % 2 else 0.7) for i in range(8)],
                     comp=[(0, 0.6), (2.5, 0.6)]),
    "salsa": dict(cowbell=[(0, 0.8), (1, 0.6), (2, 0.8), (3, 0.6)],
                  clave=[(1, 0.6), (2, 0.6), (4, 0.6), (5.5, 0.6), (7, 0.6)],
                  conga=[(3, 0.8), (3.5, 0.8), (7, 0.8), (7.5, 0.8)],
                  bass=[(1.5, 0.9), (3, 1.0)],
                  comp=[(i * 0.5, 0.5 + 0.2 * (i % 2)) for i in range(8)]),
    "bachata": dict(bongo=[(i * 0.5, 0.4 + 0.3 * (i % 2 == 0)) for i in range(8)],
                    guira=[(0, 0.6), (1, 0.6), (1.5, 0.4), (2, 0.6), (3, 0.6), (3.5, 0.4)],
                    kick=[(0, 0.8), (2, 0.6)],
                    bass=[(0, 1.0), (1.5, 0.6), (2, 0.9), (3.5, 0.6)], comp=[(0, 0.6), (2, 0.6)]),
    "merengue": dict(tambora=[(0, 0.8), (1, 0.8), (2, 0.8), (3, 0.8), (3.5, 0.7), (3.75, 0.6)],
                     guira=[(i * 0.5, 0.4 + 0.3 * (i % 2 == 0)) for i in range(8)],
                     kick=[(0, 0.9), (1, 0.7), (2, 0.9), (3, 0.7)],
                     bass=[(0, 1.0), (1, 0.8), (2, 0.9), (3, 0.8)], comp=[(0.5, 0.6), (2.5, 0.6)]),
    "kizomba": dict(kick=[(0, 1.0), (0.75, 0.6), (2, 0.9)], snare=[(1, 0.6), (3, 0.7)],
                    hat=[(i * 0.25, 0.15 + 0.15 * (i % 2 == 0)) for i in range(16)],
                    bass=[(0, 1.0), (2.5, 0.8)], comp=[(0, 0.6)]),
    "zouk": dict(kick=[(0, 1.0), (1, 0.6), (2, 0.9), (3, 0.6)],
                 snare=[(0.75, 0.6), (1.5, 0.7), (2.75, 0.6), (3.5, 0.7)],
                 hat=[(i * 0.5, 0.3) for i in range(8)],
                 bass=[(0, 1.0), (0.75, 0.6), (2, 0.9)], comp=[(0, 0.6), (2, 0.5)]),
    "westCoastSwing": dict(swing=True, kick=[(0, 1.0), (2, 0.8)], snare=[(1, 1.0), (3, 1.0)],
                           hat=[(0, 0.4), (S, 0.3), (1, 0.4), (1 + S, 0.3), (2, 0.4), (2 + S, 0.3),
                                (3, 0.4), (3 + S, 0.3)],
                           bass=[(0, 1.0), (1, 0.7), (2, 0.9), (3, 0.7)],
                           comp=[(1, 0.6), (3, 0.6)]),
    "blues": dict(swing=True, kick=[(0, 0.9), (2, 0.8)], snare=[(1, 1.0), (3, 1.0)],
                  ride=[(i / 3.0, 0.35 + 0.15 * (i % 3 == 0)) for i in range(12)],
                  bass=[(0, 1.0), (S, 0.5), (1, 0.8), (1 + S, 0.5), (2, 0.9), (2 + S, 0.5),
                        (3, 0.8), (3 + S, 0.5)], comp=[(0, 0.6), (1 + S, 0.5), (3, 0.5)]),
}

MAJOR_SCALE = [0, 2, 4, 5, 7, 9, 11]
MINOR_SCALE = [0, 2, 3, 5, 7, 8, 10]
# Progressions as (scale degree root in semitones, chord quality) per chord.
MAJOR_PROGRESSIONS = [
    [(0, "M"), (5, "M"), (7, "M"), (0, "M")],
    [(0, "M"), (7, "M"), (9, "m"), (5, "M")],
    [(0, "M"), (9, "m"), (2, "m"), (7, "M7")],
    [(2, "m"), (7, "M7"), (0, "M"), (0, "M")],
]
MINOR_PROGRESSIONS = [
    [(0, "m"), (5, "m"), (7, "M7"), (0, "m")],
    [(0, "m"), (8, "M"), (3, "M"), (10, "M")],
    [(0, "m"), (10, "M"), (8, "M"), (7, "M")],
    [(0, "m"), (5, "m"), (10, "M"), (3, "M")],
]
QUALITIES = {"M": [0, 4, 7], "m": [0, 3, 7], "M7": [0, 4, 7, 10]}
VOWELS = [(730, 1090, 2440), (270, 2290, 3010), (300, 870, 2240), (530, 1840, 2480),
          (570, 840, 2410)]


def midi_hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


class Piece:
    def __init__(self, seconds, rng):
        self.out = np.zeros(int(seconds * RATE) + RATE, dtype=np.float64)
        self.rng = rng

    def add(self, at, signal):
        start = int(round(at * RATE))
        if start < 0:
            signal, start = signal[-start:], 0
        end = min(len(self.out), start + len(signal))
        if end > start:
            self.out[start:end] += signal[:end - start]

    def noise(self, length):
        return self.rng.standard_normal(int(length * RATE))

    # Drums -------------------------------------------------------------------------------------
    def kick(self, at, v):
        t = np.arange(int(0.25 * RATE)) / RATE
        phase = 2 * np.pi * (48 * t + 90 * (1 - np.exp(-t * 35)) / 35)
        self.add(at, 0.9 * v * np.sin(phase) * np.exp(-t * 14))

    def snare(self, at, v):
        t = np.arange(int(0.2 * RATE)) / RATE
        body = 0.25 * np.sin(2 * np.pi * 185 * t) * np.exp(-t * 30)
        self.add(at, v * (0.35 * self.noise(0.2) * np.exp(-t * 22) + body))

    def hat(self, at, v, decay=90.0, length=0.08):
        n = self.noise(length)
        n = np.diff(n, prepend=0.0)
        t = np.arange(len(n)) / RATE
        self.add(at, 0.15 * v * n * np.exp(-t * decay))

    def tone_hit(self, at, v, hz, decay, level):
        t = np.arange(int(0.2 * RATE)) / RATE
        self.add(at, level * v * np.sin(2 * np.pi * hz * t) * np.exp(-t * decay))

    def drum(self, name, at, v):
        if name == "kick":
            self.kick(at, v)
        elif name == "snare":
            self.snare(at, v)
        elif name == "hat":
            self.hat(at, v)
        elif name == "ride":
            self.hat(at, v, decay=25.0, length=0.3)
        elif name in ("brush", "guira", "guiro"):
            self.hat(at, 0.8 * v, decay=35.0, length=0.15)
        elif name == "shaker":
            self.hat(at, 0.6 * v, decay=50.0, length=0.1)
        elif name == "bongo":
            self.tone_hit(at, v, 420.0, 40.0, 0.25)
        elif name == "cowbell":
            self.tone_hit(at, v, 560.0, 25.0, 0.15)
            self.tone_hit(at, v, 845.0, 25.0, 0.1)
        elif name == "clave":
            self.tone_hit(at, v, 2500.0, 60.0, 0.2)
        elif name == "conga":
            self.tone_hit(at, v, 220.0, 18.0, 0.35)
        elif name == "tamborim":
            self.tone_hit(at, v, 900.0, 50.0, 0.2)
        elif name == "surdo":
            self.tone_hit(at, v, 65.0, 6.0, 0.7)
        elif name == "tambora":
            self.tone_hit(at, v, 130.0, 20.0, 0.5)

    # Pitched parts ------------------------------------------------------------------------------
    def partials(self, at, note, length, v, level, decay, count, tilt, attack=0.005,
                 stretch=0.0):
        t = np.arange(int(length * RATE)) / RATE
        f0 = midi_hz(note)
        signal = np.zeros(len(t))
        for h in range(1, count + 1):
            f = h * f0 * np.sqrt(1 + stretch * h * h)
            if f > 0.45 * RATE:
                break
            signal += np.sin(2 * np.pi * f * t + self.rng.uniform(0, 2 * np.pi)) / h ** tilt \
                * np.exp(-t * decay * (1 + 0.3 * (h - 1)))
        fade = np.minimum(1.0, np.minimum(t / attack, (length - t) / 0.03))
        self.add(at, level * v * signal * np.clip(fade, 0, 1))

    def bass(self, at, note, length, v):
        self.partials(at, note, length, v, 0.35, 2.5, 6, 1.3)

    def piano(self, at, note, length, v):
        self.partials(at, note, length, v, 0.12, 2.0, 8, 1.1, stretch=0.0004)

    def pad(self, at, note, length, v):
        self.partials(at, note, length, v, 0.035, 0.0, 10, 1.0, attack=0.25)

    def voice(self, at, note, length, v, vowel):
        """A sung note: a glottal source whose harmonics are shaped by three vowel formants,
        with vibrato; the fundamental is weaker than the partials near the first formant."""
        t = np.arange(int(length * RATE)) / RATE
        f0 = midi_hz(note)
        vibrato = 1.0 + 0.012 * np.sin(2 * np.pi * 5.5 * t) * np.minimum(t / 0.3, 1.0)
        phase = 2 * np.pi * f0 * np.cumsum(vibrato) / RATE
        signal = np.zeros(len(t))
        for h in range(1, 40):
            f = h * f0
            if f > 5000:
                break
            gain = sum(1.0 / (1.0 + ((f - fc) / (0.06 * fc + 50)) ** 2) * (0.9 ** k)
                       for k, fc in enumerate(vowel))
            signal += (gain + 0.03) / h ** 0.7 * np.sin(h * phase)
        fade = np.clip(np.minimum(t / 0.05, (length - t) / 0.08), 0, 1)
        self.add(at, 0.12 * v * signal * fade)


def generate(style, bpm, root, mode, seed, seconds=24.0, drums=True, voice="male",
             piano="chords", accent13=False, limit=0.0, start=0.3, pad=True):
    rng = np.random.default_rng(seed)
    piece = Piece(seconds, rng)
    pattern = dict(PATTERNS[style])
    metre = STYLES[style][1]
    beat = 60.0 / bpm
    jitter = rng.uniform(0.005, 0.012)

    def when(position):
        return start + position * beat + rng.normal(0.0, jitter)

    def velocity(v):
        return v * rng.uniform(0.85, 1.15)

    progressions = MAJOR_PROGRESSIONS if mode == "major" else MINOR_PROGRESSIONS
    progression = progressions[rng.integers(len(progressions))]
    scale = MAJOR_SCALE if mode == "major" else MINOR_SCALE
    bars_per_chord = 2 if bpm > 150 else 1
    bar_count = int((seconds - start) / (metre * beat))
    # Sung register: male lines around the octave below middle C, female around the one above.
    voice_base = 48 + root if voice == "male" else 60 + root
    if voice_base > (58 if voice == "male" else 70):
        voice_base -= 12
    vowel = VOWELS[rng.integers(len(VOWELS))]
    melody_note = 0
    drums_pattern = {k: v for k, v in pattern.items() if k not in ("bass", "comp", "swing")}
    pattern_bars = max(1, int(max((p for hits in drums_pattern.values() for p, _ in hits),
                                  default=0) // metre) + 1)
    for bar in range(bar_count):
        chord_root, quality = progression[(bar // bars_per_chord) % len(progression)]
        chord = [chord_root + i for i in QUALITIES[quality]]
        bar_start = bar * metre
        bass_root = 36 + (root + chord_root) % 12
        if bass_root > 45:
            bass_root -= 12
        for index, (position, v) in enumerate(pattern.get("bass", [])):
            note = bass_root + (7 if index % 2 and len(pattern["bass"]) > 2 else 0)
            if accent13 and metre == 4 and position in (1, 3):
                v *= 0.55
            next_positions = [p for p, _ in pattern["bass"] if p > position] + [metre]
            length = 0.9 * (next_positions[0] - position) * beat
            piece.bass(when(bar_start + position), note, length, velocity(v))
        chord_notes = [60 + (root + c) % 12 + (12 if (root + c) % 12 < 5 else 0) - 12
                       for c in chord]
        chord_notes = sorted(n if n >= 55 else n + 12 for n in chord_notes)
        if pad:
            for note in chord_notes:
                piece.pad(start + bar_start * beat, note, metre * beat, 0.8)
        if piano == "eighths":
            for step in range(metre * 2):
                offset = (S if pattern.get("swing") else 0.5) if step % 2 else 0.0
                note = chord_notes[[0, 1, 2, 1][step % 4]] + 12
                piece.piano(when(bar_start + step // 2 + offset), note, 0.5 * beat,
                            velocity(0.6 if step % 2 else 0.8))
        else:
            for position, v in pattern.get("comp", []):
                if accent13 and metre == 4 and int(position) in (1, 3):
                    v *= 0.55
                for note in chord_notes:
                    piece.piano(when(bar_start + position), note, 0.6 * beat, velocity(v))
        if drums:
            cycle = bar % pattern_bars
            for name, hits in drums_pattern.items():
                for position, v in hits:
                    if not cycle * metre <= position < (cycle + 1) * metre:
                        continue
                    in_bar = position - cycle * metre
                    if accent13 and metre == 4 and in_bar in (1, 3):
                        v *= 0.5
                    piece.drum(name, when(bar_start + in_bar), velocity(v))
        if voice != "none" and bar >= 1:
            # A sung phrase on chord tones and steps of the scale, one note per beat or two.
            step = 1 if bpm < 110 else 2
            for position in range(0, metre, step):
                choice = rng.integers(3)
                if choice == 0:
                    degree = chord[rng.integers(len(chord))] % 12
                else:
                    melody_note = int(np.clip(melody_note + rng.choice([-1, 1]), 0, 6))
                    degree = scale[melody_note]
                piece.voice(when(bar_start + position), voice_base + degree,
                            0.9 * step * beat, velocity(0.9), vowel)
    out = piece.out[:int(seconds * RATE)]
    out = out / max(1e-9, float(np.max(np.abs(out)))) * 0.8
    if limit:
        out = brickwall(out * 10.0 ** (limit / 20.0))
    return out.astype(np.float32)


def brickwall(signal, ceiling=0.9, release=0.05):
    """A look-ahead peak limiter: the gain drops at once to what a peak needs and recovers
    exponentially over `release`. The reduction 1 - gain is a running maximum of the needed
    reductions decayed by their age, computed as a cumulative maximum in the log domain."""
    from scipy.ndimage import maximum_filter1d

    look = int(0.002 * RATE)
    peaks = maximum_filter1d(np.abs(signal), 2 * look + 1)
    needed = 1.0 - np.minimum(1.0, ceiling / np.maximum(peaks, 1e-9))
    age = np.arange(len(signal)) / (release * RATE)
    with np.errstate(divide="ignore"):
        reduction = np.exp(np.maximum.accumulate(np.log(needed) + age) - age)
    return np.clip(signal * (1.0 - reduction), -ceiling, ceiling)


def main(arguments):
    import soundfile

    out, style, bpm, root, mode, seed = arguments[1:7]
    options = dict(seconds=24.0, drums=True, voice="male", piano="chords", accent13=False,
                   limit=0.0, start=0.3)
    rest = arguments[7:]
    while rest:
        flag = rest.pop(0)
        if flag == "--seconds":
            options["seconds"] = float(rest.pop(0))
        elif flag == "--no-drums":
            options["drums"] = False
        elif flag == "--voice":
            options["voice"] = rest.pop(0)
        elif flag == "--piano":
            options["piano"] = rest.pop(0)
        elif flag == "--accent13":
            options["accent13"] = True
        elif flag == "--limit":
            options["limit"] = float(rest.pop(0))
        elif flag == "--start":
            options["start"] = float(rest.pop(0))
        else:
            print(f"unknown option {flag}", file=sys.stderr)
            return 2
    signal = generate(style, float(bpm), int(root), mode, int(seed), **options)
    soundfile.write(out, signal, RATE, subtype="PCM_16")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
