#!/usr/bin/env python3
"""Velvora track analysis.

Usage: analyze.py <audio file> [<vocals stem>]

Prints exactly one JSON object on standard output:
  bpm           measured tempo (not folded into any dance style's window)
  key           {"root", "mode", "camelot"}
  energy        1 to 5
  mood          "ruhig", "lebendig" or "rhythmisch"
  instrumental  only with a vocals stem: true when the stem is (nearly) silent
  voice         only with a vocals stem that sings: "female" or "male"
  loop_start    a region of 16, 8 or 4 whole bars inside the track that starts on a bar's first
  loop_length   beat, in seconds; both left out when no such region fits
Everything else goes to standard error. The exit code is 0 only when the JSON was printed;
material without a regular beat (silence, noise) ends with exit code 1.

The audio is decoded and analysed block by block: only compact per-frame features are kept, so
memory does not grow with the whole signal. Everything works on the signal scaled to a fixed
average level, so a quiet and a loud master of one recording give the same result.
"""

import itertools
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np

try:
    # Transforms in single precision: about twice as fast as NumPy's, which always works in double.
    from scipy.fft import rfft as real_fft
except ImportError:  # pragma: no cover - SciPy is part of the environment
    real_fft = np.fft.rfft

ANALYSIS_RATE = 22050
ONSET_FFT = 1024
ONSET_HOP = 256
# Notes from A2 up: 186 ms frames resolve a semitone there and are short enough that a drum hit
# fills only a few frames in a row, which the harmonic/percussive split needs.
TONE_FFT = 4096
TONE_HOP = 2048
# The bass octaves need far finer frequency steps (a semitone at E1 is 2.4 Hz): the bass is read
# from the signal decimated to 2756 Hz, in 1.49 s frames with 0.67 Hz bins, one per 4 tone frames.
BASS_DECIMATION = 8
BASS_FFT = 4096
BASS_HOP = TONE_HOP * 4 // BASS_DECIMATION
BLOCK_SECONDS = 10
# The signal is scaled to this RMS level before any feature is taken.
REFERENCE_RMS = 0.1

MIN_BPM = 55.0
MAX_BPM = 225.0
# Slowest periodicity looked at when deciding whether there is a beat at all (seconds).
LONGEST_PERIOD = 4.0
# Below this normalised onset periodicity the material counts as having no beat (white noise
# stays far below it, a track with a steady pulse far above).
MIN_PULSE = 0.12
# The beat is the metrical level that dancers count. Each level's evidence is how strongly the
# accents at the positions it adds to the next slower level repeat, relative to that level's own
# (its "share"): a share above LEVEL_SHARE speaks for the faster level, one below for the slower,
# EVIDENCE_WEIGHT nats per unit of share. Against that stands a log-normal prior over the tempi
# dances are counted in: the eighteen dances' counted windows (58 to 210 BPM) have their
# geometric centre at 120 BPM and a spread of 0.43 octave; the prior is wider than that so that
# the rhythm, not the prior, decides between a slow dance and a fast one, while an ambiguous
# share (running eighths, beats 1 and 3 accented) falls to the octave dancers count in.
PRIOR_CENTRE_BPM = 120.0
PRIOR_SPREAD_OCTAVES = 0.8
EVIDENCE_WEIGHT = 4.0
LEVEL_SHARE = {2: 0.45, 3: 0.65}
LOW_SHARE_WEIGHT = 0.25
# The pace of a track for its energy: the fastest level whose added positions still carry this
# share of the slower level's accents, up to this many events per minute.
EVENT_SHARE = 0.25
FASTEST_EVENTS = 600.0
# Weights of all accents, kick and bass, and all onsets in the envelope the beat grid follows.
BEAT_GRID_WEIGHTS = (0.5, 0.25, 0.25)
# A bar of three beats needs this much clearer first beats than a bar of four.
BAR_CONTRAST = 0.1

# Onset bands (Hz): kick and bass; snare body and chords.
LOW_BAND = (30.0, 160.0)
MID_BAND = (160.0, 3000.0)

# Key profiles from pitch-class counts of a large corpus (Albrecht and Shanahan), tonic first:
# unlike listening-test profiles they keep the natural minor's seventh, common in dance music.
MAJOR_PROFILE = np.array([0.238, 0.006, 0.111, 0.006, 0.137, 0.094, 0.016, 0.214, 0.009, 0.080,
                          0.008, 0.081])
MINOR_PROFILE = np.array([0.220, 0.006, 0.104, 0.123, 0.019, 0.103, 0.012, 0.214, 0.062, 0.022,
                          0.061, 0.052])
MAJOR_NAMES = ["C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]
MINOR_NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"]
# MIDI range of the semitone spectrum used for the key; notes below BASS_TOP count as bass, notes
# below TONE_LOWEST_NOTE come from the decimated bass stream.
KEY_LOWEST_NOTE = 28
KEY_HIGHEST_NOTE = 100
TONE_LOWEST_NOTE = 45
BASS_TOP = 52
HARMONICS = 8
BASS_IN_PROFILE = 0.5
BASS_TONIC_WEIGHT = 0.5
# How much of the weaker octave partial a note's other partials are taken to have.
SERIES_SHARE = 0.25

# Sung lines whose median pitch lies below this are counted as male: baritones and tenors sing
# mostly below it, altos and sopranos above.
VOICE_SPLIT_HZ = 240.0


class AnalysisError(Exception):
    pass


def warn(message):
    print(message, file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Decoding, block by block


def native_blocks(path):
    """Yields (rate, mono float32 block) pairs; prefers libsndfile, falls back to ffmpeg."""
    if not os.path.isfile(path):
        raise AnalysisError(f"Datei nicht gefunden: {path}")
    try:
        import soundfile

        audio = soundfile.SoundFile(path)
    except Exception as error:  # formats that libsndfile lacks (AAC/M4A, old MP3 support)
        warn(f"soundfile kann die Datei nicht lesen ({error}); versuche ffmpeg")
        audio = None
    if audio is not None:
        with audio:
            rate = audio.samplerate
            for block in audio.blocks(blocksize=BLOCK_SECONDS * rate, dtype="float32",
                                      always_2d=True):
                yield rate, block.mean(axis=1)
        return
    yield from ffmpeg_blocks(path)


def ended_with_this_process():
    """For Popen's preexec_fn: on Linux the child is killed when this process ends, also when it is
    killed itself (the program that runs this script ends its process group, but a script killed
    on its own would leave its decoder running). None elsewhere or without prctl."""
    if not sys.platform.startswith("linux"):
        return None
    import ctypes
    import signal
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    set_death_signal = 1  # PR_SET_PDEATHSIG
    kill = int(signal.SIGKILL)
    parent = os.getpid()

    def arm():
        prctl(set_death_signal, kill)
        # The parent may have died before the signal was armed; then nobody reads the output.
        if os.getppid() != parent:
            os._exit(1)

    return arm


def ffmpeg_blocks(path):
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise AnalysisError("Format nicht lesbar und ffmpeg nicht gefunden")
    arguments = [
        ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
        "-i", "file:" + os.path.abspath(path),
        "-map", "0:a:0", "-ac", "1", "-ar", str(ANALYSIS_RATE), "-f", "f32le", "pipe:1",
    ]
    process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=ended_with_this_process())
    try:
        chunk = BLOCK_SECONDS * ANALYSIS_RATE * 4
        while True:
            data = process.stdout.read(chunk)
            if not data:
                break
            usable = len(data) - len(data) % 4
            yield ANALYSIS_RATE, np.frombuffer(data[:usable], dtype="<f4").astype(np.float32)
        errors = process.stderr.read()
        if process.wait() != 0:
            raise AnalysisError("ffmpeg konnte die Datei nicht lesen: "
                                + errors.decode("utf-8", "replace").strip())
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def analysis_blocks(path):
    """Mono float32 blocks at ANALYSIS_RATE. Resampling runs on overlapping segments cut at
    multiples of the decimation factor, so the blocks join without seams."""
    up = down = pad = None
    history = buffer = None
    for rate, block in native_blocks(path):
        if rate == ANALYSIS_RATE:
            yield block.astype(np.float32, copy=False)
            continue
        if up is None:
            # Imported only here: SciPy's signal module takes long to load.
            from scipy.signal import resample_poly

            divisor = math.gcd(int(rate), ANALYSIS_RATE)
            up, down = ANALYSIS_RATE // divisor, int(rate) // divisor
            pad = down * int(math.ceil(512.0 / down))
            history = np.zeros(0, dtype=np.float32)
            buffer = np.zeros(0, dtype=np.float32)
        buffer = np.concatenate([buffer, block])
        usable = ((len(buffer) - pad) // down) * down
        if usable <= 0:
            continue
        segment = np.concatenate([history, buffer[:usable + pad]])
        out = resample_poly(segment, up, down)
        skip = len(history) * up // down
        yield out[skip:skip + usable * up // down].astype(np.float32)
        history = np.concatenate([history, buffer[:usable]])[-pad:]
        buffer = buffer[usable:]
    if up is not None and len(buffer):
        out = resample_poly(np.concatenate([history, buffer]), up, down)
        skip = len(history) * up // down
        yield out[skip:skip + int(math.ceil(len(buffer) * up / down))].astype(np.float32)


def signal_level(path):
    """(RMS, duration in seconds) of the whole file in one pass at its own sample rate."""
    total, count, rate = 0.0, 0, ANALYSIS_RATE
    for rate, block in native_blocks(path):
        total += float(np.dot(block, block))
        count += len(block)
    return (math.sqrt(total / count) if count else 0.0), count / float(rate)


class Framer:
    """Cuts a stream of blocks into overlapping frames of `size` samples every `hop` samples;
    the first frame starts at sample 0."""

    def __init__(self, size, hop):
        self.size, self.hop = size, hop
        self.rest = np.zeros(0, dtype=np.float32)

    def push(self, block, final=False):
        data = np.concatenate([self.rest, block])
        if final and len(data) > 0:
            # The last frames run past the end; they are zero-filled like a padded signal.
            tail = (-(len(data) - self.size)) % self.hop if len(data) >= self.size else \
                self.size - len(data)
            data = np.concatenate([data, np.zeros(tail, dtype=np.float32)])
        if len(data) < self.size:
            self.rest = data
            return np.zeros((0, self.size), dtype=np.float32)
        count = 1 + (len(data) - self.size) // self.hop
        framed = np.lib.stride_tricks.as_strided(
            data, shape=(count, self.size), strides=(data.strides[0] * self.hop, data.strides[0]))
        self.rest = data[count * self.hop:].copy()
        # `data` is a fresh array that nothing else holds: the frames may stay a view of it.
        return framed


# ---------------------------------------------------------------------------------------------
# Features, block by block


def semitone_matrix(size, lowest, highest, rate=ANALYSIS_RATE):
    """Maps the magnitudes of an rfft of `size` samples onto MIDI notes lowest..highest; only bins
    close to a semitone count, so that leakage between notes stays small."""
    frequencies = np.fft.rfftfreq(size, 1.0 / rate)
    matrix = np.zeros((len(frequencies), highest - lowest + 1), dtype=np.float32)
    low = 440.0 * 2.0 ** ((lowest - 0.5 - 69) / 12.0)
    high = 440.0 * 2.0 ** ((highest + 0.5 - 69) / 12.0)
    for index, frequency in enumerate(frequencies):
        if frequency < low or frequency > high:
            continue
        pitch = 69.0 + 12.0 * math.log2(frequency / 440.0)
        nearest = int(round(pitch))
        if lowest <= nearest <= highest:
            matrix[index, nearest - lowest] = math.cos(math.pi * (pitch - nearest)) ** 2
    return matrix


def trimmed(matrix):
    """The rows up to the highest used bin: the spectrum is cut there before the product."""
    return matrix[:int(np.max(np.nonzero(matrix.any(axis=1))[0])) + 1]


def median3(a, b, c):
    return np.maximum(np.minimum(a, b), np.minimum(np.maximum(a, b), c))


def running_median(values, span, axis):
    """An approximate running median over `span` (3, 9 or 27) neighbours along an axis, built
    from medians of three (a ninther): far cheaper than an exact median filter, and as robust
    against a minority of outliers, which is all that the harmonic/percussive split needs."""
    result = values
    step = 1
    while step * 3 <= span:
        padded = np.concatenate([np.take(result, [0] * step, axis=axis), result,
                                 np.take(result, [-1] * step, axis=axis)], axis=axis)
        size = result.shape[axis]
        before = np.take(padded, range(0, size), axis=axis)
        after = np.take(padded, range(2 * step, 2 * step + size), axis=axis)
        result = median3(before, result, after)
        step *= 3
    return result


def without_harmonics(notes):
    """Takes from each note the overtones that the notes below it explain, lowest note first, so
    that a note's fifth and third above (its 3rd and 5th harmonics) do not count as notes.

    A note's strength is judged from its whole series, not from its fundamental alone: a sung
    vowel puts more into the partials near its first formant than into the fundamental, so the
    partials are taken out up to what the weaker of the octave partials (the 2nd and 4th, which
    share the note's pitch class) shows, and at least 1/h of the fundamental."""
    residual = notes.copy()
    count = residual.shape[1]
    steps = [int(round(12.0 * math.log2(h))) for h in range(2, HARMONICS + 1)]
    for note in range(count):
        base = residual[:, note]
        octaves = [note + 12, note + 24]
        if octaves[1] < count:
            series = np.minimum(residual[:, octaves[0]], residual[:, octaves[1]])
        else:
            series = np.zeros_like(base)
        for harmonic, step in enumerate(steps, start=2):
            target = note + step
            if target >= count:
                break
            explained = np.maximum(base / harmonic, SERIES_SHARE * series)
            residual[:, target] = np.maximum(residual[:, target] - explained, 0.0)
    return residual



class Decimator:
    """Low-pass (three cascaded 8-sample averages, more than 60 dB down where aliases would reach
    the bass notes) and keeps every 8th sample, seamlessly across blocks."""

    def __init__(self):
        kernel = np.ones(BASS_DECIMATION)
        kernel = np.convolve(np.convolve(kernel, kernel), kernel)
        self.kernel = (kernel / kernel.sum()).astype(np.float32)
        self.rest = np.zeros(0, dtype=np.float32)

    def push(self, block, final=False):
        data = np.concatenate([self.rest, block])
        if final:
            data = np.concatenate([data, np.zeros(len(self.kernel), dtype=np.float32)])
        size = len(self.kernel)
        count = (len(data) - size) // BASS_DECIMATION + 1 if len(data) >= size else 0
        if count <= 0:
            self.rest = data
            return np.zeros(0, dtype=np.float32)
        framed = np.lib.stride_tricks.as_strided(
            data, shape=(count, size),
            strides=(data.strides[0] * BASS_DECIMATION, data.strides[0]))
        out = framed @ self.kernel
        self.rest = data[count * BASS_DECIMATION:].copy()
        return out.astype(np.float32)


class Features:
    """Compact per-frame features of the whole track, collected block by block."""

    def __init__(self):
        self.onset_framer = Framer(ONSET_FFT, ONSET_HOP)
        self.tone_framer = Framer(TONE_FFT, TONE_HOP)
        self.decimator = Decimator()
        self.bass_framer = Framer(BASS_FFT, BASS_HOP)
        self.onset_window = np.hanning(ONSET_FFT).astype(np.float32)
        self.tone_window = np.hanning(TONE_FFT).astype(np.float32)
        self.bass_window = np.hanning(BASS_FFT).astype(np.float32)
        frequencies = np.fft.rfftfreq(ONSET_FFT, 1.0 / ANALYSIS_RATE)
        self.bands = [(frequencies >= low) & (frequencies < high)
                      for low, high in (LOW_BAND, MID_BAND)]
        chroma_notes = semitone_matrix(ONSET_FFT, 55, 96)  # 196 Hz .. 2 kHz
        self.onset_chroma = np.zeros((chroma_notes.shape[0], 12), dtype=np.float32)
        for offset in range(chroma_notes.shape[1]):
            self.onset_chroma[:, (55 + offset) % 12] += chroma_notes[:, offset]
        self.tone_notes = trimmed(semitone_matrix(TONE_FFT, TONE_LOWEST_NOTE, KEY_HIGHEST_NOTE))
        self.bass_notes = trimmed(semitone_matrix(BASS_FFT, KEY_LOWEST_NOTE, TONE_LOWEST_NOTE - 1,
                                                  ANALYSIS_RATE / BASS_DECIMATION))
        self.previous = None
        self.previous_linear = None
        self.parts = {"flux": [], "low": [], "mid": [], "chroma": [], "tone": [],
                      "tone_percussive": [], "bass": []}

    def push(self, block, final=False):
        framed = self.onset_framer.push(block, final)
        if len(framed):
            spectrum = np.abs(real_fft(framed * self.onset_window, axis=1))
            compressed = np.log1p(100.0 * spectrum)
            head = compressed[:1] if self.previous is None else self.previous[None, :]
            rise = np.maximum(np.diff(np.vstack([head, compressed]), axis=0), 0.0)
            self.previous = compressed[-1]
            self.parts["flux"].append(rise.sum(axis=1))
            # The bands follow the magnitudes themselves: faint cymbal noise that spreads into
            # the lower bands hardly counts there.
            head = spectrum[:1] if self.previous_linear is None else self.previous_linear[None, :]
            linear = np.maximum(np.diff(np.vstack([head, spectrum]), axis=0), 0.0)
            self.previous_linear = spectrum[-1]
            for name, band in zip(("low", "mid"), self.bands):
                self.parts[name].append(linear[:, band].sum(axis=1))
            self.parts["chroma"].append(np.sqrt(spectrum) @ self.onset_chroma)
        framed = self.tone_framer.push(block, final)
        if len(framed):
            spectrum = np.abs(real_fft(framed * self.tone_window, axis=1))
            spectrum = spectrum[:, :self.tone_notes.shape[0]].astype(np.float32)
            self.parts["tone"].append(spectrum @ self.tone_notes)
            # Percussion spreads over the spectrum, a tone is a narrow peak: the running median
            # across about 150 Hz is what a drum hit puts into the notes there.
            spread = running_median(spectrum, 27, axis=1)
            self.parts["tone_percussive"].append(spread @ self.tone_notes)
        framed = self.bass_framer.push(self.decimator.push(block, final), final)
        if len(framed):
            spectrum = np.abs(real_fft(framed * self.bass_window, axis=1))
            spectrum = spectrum[:, :self.bass_notes.shape[0]].astype(np.float32)
            # A kick's short, gliding thump is a broad hump next to a bass note's line; only
            # what stands above the local median (about 6 Hz wide) counts as a note.
            floor = running_median(spectrum, 9, axis=1)
            self.parts["bass"].append(np.maximum(spectrum - floor, 0.0) @ self.bass_notes)

    def finish(self):
        self.push(np.zeros(0, dtype=np.float32), final=True)
        widths = {"chroma": 12, "tone": self.tone_notes.shape[1],
                  "tone_percussive": self.tone_notes.shape[1], "bass": self.bass_notes.shape[1]}
        return {name: (np.concatenate(parts) if parts else
                       np.zeros((0, widths[name]) if name in widths else 0, dtype=np.float32))
                for name, parts in self.parts.items()}


def extract(path, gain):
    features = Features()
    for block in analysis_blocks(path):
        features.push(block * np.float32(gain))
    return features.finish()


def note_profiles(features):
    """(treble, bass): pitch-class sums of the harmonic part of the notes, overtones taken out.

    The harmonic part of a tone frame is what lasts (the running median over nine frames, about
    0.8 s) against what spreads over the spectrum (the percussive estimate), as a soft mask; each
    bass frame then meets the harmonic notes of the four tone frames at its centre."""
    tone = features["tone"]
    bass = features["bass"]
    if len(tone) == 0 or len(bass) == 0:
        return np.zeros(12), np.zeros(12)
    lasting = running_median(tone, 9, axis=0)
    percussive = features["tone_percussive"]
    harmonic = tone * lasting ** 2 / np.maximum(lasting ** 2 + percussive ** 2, 1e-12)
    # Tone frames i with 4 j + offset - 2 <= i < 4 j + offset + 2 share their centre with bass
    # frame j.
    groups = []
    offset = (BASS_FFT * BASS_DECIMATION - TONE_FFT) // (2 * TONE_HOP)
    for j in range(len(bass)):
        first = 4 * j + offset - 2
        chunk = harmonic[max(0, first):max(0, first + 4)]
        groups.append(chunk.mean(axis=0) if len(chunk) else np.zeros(tone.shape[1]))
    combined = np.hstack([bass, np.array(groups, dtype=np.float32)])
    notes = np.sqrt(without_harmonics(combined))
    totals = notes.sum(axis=0)
    treble, low = np.zeros(12), np.zeros(12)
    for offset, total in enumerate(totals):
        note = KEY_LOWEST_NOTE + offset
        (low if note < BASS_TOP else treble)[note % 12] += float(total)
    return treble, low


# ---------------------------------------------------------------------------------------------
# Tempo, beats and bars


def autocorrelation(envelope):
    size = 1 << int(math.ceil(math.log2(2 * len(envelope) + 1)))
    spectrum = np.fft.rfft(envelope, size)
    return np.fft.irfft(spectrum * np.conj(spectrum), size)[: len(envelope)]


def normalised_acf(envelope):
    """Autocorrelation of the mean-free envelope, 1 at lag 0, unbiased for long lags."""
    centred = envelope.astype(np.float64) - float(np.mean(envelope))
    acf = autocorrelation(centred)
    if acf[0] <= 0:
        return None
    acf = acf / np.maximum(len(centred) - np.arange(len(acf)), 1) * len(centred)
    return acf / acf[0]


def interpolate(values, position):
    index = int(math.floor(position))
    if index < 0 or index + 1 >= len(values):
        return 0.0
    fraction = position - index
    return (1.0 - fraction) * values[index] + fraction * values[index + 1]


def salience(acf, lag, multiples=4):
    """How strongly the envelope repeats at a lag and its first multiples."""
    # Beyond half the envelope too few frames overlap for a trustworthy value.
    count = max(1, min(multiples, int(0.5 * len(acf) // lag)))
    return sum(interpolate(acf, k * lag) for k in range(1, count + 1)) / count


def between(acf, period, ratio):
    """How strongly the envelope repeats at the positions that a faster level of `ratio` times
    the period adds to the slower one: the off-beats of a halved period, or the beats of a 3/4
    bar that a period of two beats skips."""
    lag = period * ratio
    steps = [k for k in range(1, int(round(2.0 / ratio)) + 1)
             if abs(k * ratio - round(k * ratio)) > 1e-6]
    steps = [k for k in steps if k * lag <= 0.5 * len(acf)] or steps[:1]
    return sum(interpolate(acf, k * lag) for k in steps) / len(steps)


def detrended(envelope, frame_rate):
    """The envelope minus its local mean over half a second, without negative values."""
    width = max(1, int(0.5 * frame_rate))
    local = np.convolve(envelope, np.ones(width) / width, mode="same")
    return np.maximum(envelope - local, 0.0)


def scaled(envelope):
    top = float(np.percentile(envelope, 99)) if len(envelope) else 0.0
    return envelope / top if top > 0 else envelope


def log_prior(period, frame_rate):
    octaves = math.log2(60.0 * frame_rate / period / PRIOR_CENTRE_BPM)
    return -0.5 * (octaves / PRIOR_SPREAD_OCTAVES) ** 2


def level_evidence(acfs, slow, ratio):
    """Nats for the level `ratio` times faster than `slow` against `slow` itself. The share is
    read from the accents of all bands and, with LOW_SHARE_WEIGHT, from the kick and bass alone:
    softer beats 2 and 4 of the same instruments still carry bass, off-beat cymbals or running
    eighths on top of a beat do not."""
    shares = []
    for acf in acfs:
        level = salience(acf, slow)
        # Beyond these bounds a share tells nothing more (a mean-free autocorrelation can go
        # below 0).
        shares.append(min(max(between(acf, slow, 1.0 / ratio) / level, 0.0), 1.25)
                      if level > 0 else 0.0)
    share = (1.0 - LOW_SHARE_WEIGHT) * shares[0] + LOW_SHARE_WEIGHT * shares[-1]
    return EVIDENCE_WEIGHT * (share - LEVEL_SHARE[ratio])


def counted_level(acf, low_acf, period, shortest, longest, frame_rate):
    """The metrical level dancers count: of the strongest periodicity times 2^a (a doubling or
    halving at a time) and then, at most once, times 3 or a third (a bar of three against its
    beats), the level within the tempo range with the best sum of the prior and the evidence of
    the steps that lead there."""
    acfs = (acf, low_acf)
    best = None
    for octave_steps in range(-3, 4):
        level, total = period, 0.0
        for _ in range(abs(octave_steps)):
            if octave_steps > 0:
                total -= level_evidence(acfs, level * 2.0, 2)
                level *= 2.0
            else:
                total += level_evidence(acfs, level, 2)
                level /= 2.0
        for triple in (-1, 0, 1):
            slow = level * 3.0 if triple == 1 else level
            # A bar of three shows in the accents repeating more strongly after three beats than
            # after two; elsewhere a level of three beats is no level at all.
            if triple and salience(acf, slow) <= salience(acf, slow * 2.0 / 3.0):
                continue
            if triple == 1:
                candidate, score = level * 3.0, total - level_evidence(acfs, level * 3.0, 3)
            elif triple == -1:
                candidate, score = level / 3.0, total + level_evidence(acfs, level, 3)
            else:
                candidate, score = level, total
            if shortest <= candidate <= longest:
                score += log_prior(candidate, frame_rate)
                if best is None or score > best[0]:
                    best = (score, candidate)
    return best[1] if best is not None else period


def estimate_tempo(features, frame_rate):
    """Beat period (frames) from the accents of kicks, bass, snares and chords: the strongest
    periodicity, then the fastest metrical level at which these accents still repeat nearly as
    strongly. Cymbals on the off-beats or in swung eighths do not set the beat."""
    # Smoothed over a few frames, so that peaks of the autocorrelation do not fall between the
    # lags at which it is read.
    kernel = np.exp(-0.5 * (np.arange(-6, 7) / 2.0) ** 2)
    kernel /= kernel.sum()
    full = np.convolve(detrended(features["flux"], frame_rate), kernel, mode="same")
    full_acf = normalised_acf(full)
    if full_acf is None:
        raise AnalysisError("Kein Tempo erkennbar (Stille)")
    # Both bands on one scale: the faint share of off-beat cymbals in the middle band stays
    # faint next to kicks and snares.
    accent = scaled(detrended(features["low"] + features["mid"], frame_rate))
    accent_acf = normalised_acf(np.convolve(accent, kernel, mode="same"))
    if accent_acf is None:
        accent_acf = full_acf
    acf = 0.75 * accent_acf + 0.25 * full_acf
    shortest = 60.0 * frame_rate / MAX_BPM
    longest = 60.0 * frame_rate / MIN_BPM
    slowest = min(LONGEST_PERIOD * frame_rate, (len(acf) - 2) / 2.0)
    if slowest <= shortest + 1:
        raise AnalysisError("Titel zu kurz für eine Tempo-Erkennung")
    lags = np.arange(int(math.ceil(shortest)), int(slowest) + 1, dtype=np.float64)
    saliences = np.array([salience(acf, lag) for lag in lags])
    pulse = max(float(np.max(saliences)), max(salience(full_acf, lag, 3) for lag in lags))
    if pulse < MIN_PULSE:
        raise AnalysisError("Kein Takt erkennbar (kein regelmäßiger Schlag)")
    # Sharp peaks at long lags need a finer grid than whole frames.
    fine = np.arange(math.ceil(shortest), longest, 0.25)
    fine_saliences = np.array([salience(acf, lag) for lag in fine])
    if len(fine) and float(np.max(fine_saliences)) >= MIN_PULSE:
        period = float(fine[int(np.argmax(fine_saliences))])
    else:
        # Only a slow pulse (chord changes, say) repeats: count it in halves.
        period = float(lags[int(np.argmax(saliences))])
        while period > longest:
            period /= 2.0
    low_acf = normalised_acf(np.convolve(scaled(detrended(features["low"], frame_rate)), kernel,
                                         mode="same"))
    period = counted_level(acf, acf if low_acf is None else low_acf, period, shortest, longest,
                           frame_rate)

    # A lag error of one frame is several per cent; the multiples of the period pin it down.
    candidates = np.linspace(max(period * 0.96, shortest), min(period * 1.04, longest), 161)
    refined = float(candidates[int(np.argmax([salience(acf, lag, 8) for lag in candidates]))])
    return 60.0 * frame_rate / refined, refined, accent, pulse, event_rate(acf, refined,
                                                                           frame_rate)


def event_rate(acf, period, frame_rate):
    """Events per minute of the fastest level at which the accents still repeat regularly, found
    from four beats down by halves or (swung or triplet subdivisions) thirds: the same whichever
    octave was taken for the beat."""
    level = 4.0 * period
    while True:
        strength = salience(acf, level)
        if strength <= 0:
            break
        faster = [(between(acf, level, 1.0 / ratio), level / ratio) for ratio in (2, 3)
                  if level / ratio >= 60.0 * frame_rate / FASTEST_EVENTS]
        faster = [(share, lag) for share, lag in faster if share >= EVENT_SHARE * strength]
        if not faster:
            break
        level = max(faster)[1]
    return 60.0 * frame_rate / level


def beat_grid(envelope, period, frame_rate):
    """Frame positions of the beats of the best-fitting phase, each snapped to the strongest onset
    near it."""
    phases = np.arange(int(math.ceil(period)))
    frames_axis = np.arange(len(envelope))
    best_phase, best_score = 0.0, -1.0
    for phase in phases:
        positions = np.arange(phase, len(envelope) - 1, period)
        score = float(np.sum(np.interp(positions, frames_axis, envelope)))
        if score > best_score:
            best_phase, best_score = float(phase), score
    positions = np.arange(best_phase, len(envelope) - 1, period)
    reach = max(1, int(0.1 * period))
    snapped = positions.copy()
    for index, position in enumerate(positions):
        low, high = max(0, int(position) - reach), min(len(envelope), int(position) + reach + 1)
        window = envelope[low:high]
        if len(window) and window.max() > 0:
            snapped[index] = low + int(np.argmax(window))
    return snapped


def frames_to_seconds(positions, frame_rate):
    # A frame's onset value belongs to the middle of its analysis window.
    return (np.asarray(positions, dtype=np.float64) + 0.5 * ONSET_FFT / ONSET_HOP) / frame_rate


def bars(features, beat_frames, period):
    """(beats per bar, index of the first bar's first beat): a bar starts where the bass and kick
    are strongest and the harmony changes; 3 beats when that pattern repeats every three beats."""
    if len(beat_frames) < 8:
        return 4, 0
    low = scaled(features["low"])
    chroma = features["chroma"]
    reach = max(1, int(0.1 * period))
    count = len(beat_frames)
    bass = np.zeros(count)
    harmony = np.zeros((count, 12))
    for index, frame in enumerate(beat_frames.astype(int)):
        bass[index] = float(np.max(low[max(0, frame - reach):frame + reach + 1], initial=0.0))
        end = int(beat_frames[index + 1]) if index + 1 < count else int(frame + period)
        harmony[index] = chroma[frame:max(frame + 1, end)].sum(axis=0)
    # Harmony of the two beats before against the two beats from here: high where a chord
    # starts, low inside a chord even when the bass moves or a snare adds noise.
    cumulative = np.vstack([np.zeros((1, 12)), np.cumsum(harmony, axis=0)])
    change = np.zeros(count)
    for index in range(count):
        before = cumulative[index] - cumulative[max(0, index - 2)]
        after = cumulative[min(count, index + 2)] - cumulative[index]
        norms = float(np.linalg.norm(before) * np.linalg.norm(after))
        change[index] = 1.0 - float(np.dot(before, after)) / norms if norms > 0 else 0.0
    change[0] = float(np.max(change))  # the first chord is new
    # Both on an absolute scale: among equal beats (a click track) no phase stands out.
    # The harmony counts twice: a bass note on the third beat can be as loud as on the first.
    strength = bass / max(float(np.max(bass)), 1e-12) + 2.0 * change / max(float(np.max(change)),
                                                                          0.2)
    best = {}
    for metre in (4, 3):
        for phase in range(metre):
            chosen = np.zeros(count, dtype=bool)
            chosen[phase::metre] = True
            contrast = float(np.mean(strength[chosen]) - np.mean(strength[~chosen]))
            if metre not in best or contrast > best[metre][0]:
                best[metre] = (contrast, phase)
    metre = 3 if best[3][0] > max(best[4][0], 0.0) + BAR_CONTRAST else 4
    return metre, best[metre][1]


def beats_with_beat_this(path):
    """Beat and downbeat times from the beat_this tracker; None when it is not installed."""
    try:
        from beat_this.inference import Audio2Beats
    except Exception:
        return None
    try:
        samples = np.concatenate(list(analysis_blocks(path)) or [np.zeros(0, dtype=np.float32)])
        tracker = Audio2Beats(checkpoint_path="final0", device="cpu")
        beats, downbeats = tracker(samples, ANALYSIS_RATE)
        beats = np.asarray(beats, dtype=np.float64)
        downbeats = np.asarray(downbeats, dtype=np.float64)
        if len(beats) < 4:
            return None
        return beats, downbeats
    except Exception as error:
        warn(f"beat_this fehlgeschlagen ({error}); verwende Schätzung")
        return None


def loop_region(downbeats, metre, duration, bpm, nominal=None):
    """A region of 16, 8 or 4 bars that starts on a bar's first beat and ends inside the track,
    at most half the track long, centred in the track as far as the bars allow. The bar is picked
    by its `nominal` time on a steady grid when one is given: the snapped beats wander by a few
    milliseconds between copies of the same music, enough to tip the choice between two bars."""
    beat_length = 60.0 / bpm if bpm > 0 else 0.0
    if not beat_length > 0 or len(downbeats) == 0:
        return None
    nominal = downbeats if nominal is None else nominal
    for bar_count in (16, 8, 4):
        length = bar_count * metre * beat_length
        if length > 0.5 * duration:
            continue
        fitting = [i for i, d in enumerate(downbeats) if d >= 0 and d + length <= duration]
        if not fitting:
            continue
        target = (duration - length) / 2.0
        start = downbeats[min(fitting, key=lambda i: abs(nominal[i] - target))]
        return float(start), float(length)
    return None


# ---------------------------------------------------------------------------------------------
# Key


def camelot_code(root, mode):
    if mode == "minor":
        root = (root + 3) % 12  # its relative major shares the number
    number = (7 * root + 8) % 12
    return f"{12 if number == 0 else number}{'A' if mode == 'minor' else 'B'}"


def estimate_key(treble, bass):
    """Profile correlation of the chroma of the notes themselves (overtones taken out), with the
    bass as a cue for the tonic."""
    profile = treble + BASS_IN_PROFILE * bass
    if not np.any(profile > 0):
        raise AnalysisError("Keine Tonart erkennbar (Stille)")
    bass_share = bass / float(bass.sum()) if bass.sum() > 0 else np.zeros(12)
    best = None
    for root in range(12):
        rotated = np.roll(profile, -root)
        for mode, template in (("major", MAJOR_PROFILE), ("minor", MINOR_PROFILE)):
            score = (float(np.corrcoef(rotated, template)[0, 1])
                     + BASS_TONIC_WEIGHT * float(bass_share[root]))
            if best is None or score > best[0]:
                best = (score, root, mode)
    _, root, mode = best
    name = MAJOR_NAMES[root] if mode == "major" else MINOR_NAMES[root]
    return {"root": name, "mode": mode, "camelot": camelot_code(root, mode)}


# ---------------------------------------------------------------------------------------------
# Energy, mood, vocals


def estimate_energy(features, frame_rate, events, pulse):
    """1 to 5 from how dense the onsets are, the pace of the regular events and how clear the
    beat is; the signal was brought to a fixed level first, so the master level does not count.
    The pace is that of the fastest regular level, not the beat: a tempo read in half does not
    halve the energy."""
    envelope = detrended(features["flux"], frame_rate)
    threshold = 0.3 * float(np.percentile(envelope, 99.5)) if len(envelope) else 0.0
    peaks = np.sum((envelope[1:-1] > envelope[:-2]) & (envelope[1:-1] >= envelope[2:])
                   & (envelope[1:-1] > threshold)) if threshold > 0 else 0
    onsets_per_second = peaks / max(len(envelope) / frame_rate, 1e-9)
    density = min(onsets_per_second / 6.0, 1.0)
    # 0 at 75 events a minute (a slow beat and nothing between), 1 from 255 (a fast dance's
    # beat, or running eighths at 128 BPM).
    pace = min(max((events - 75.0) / 180.0, 0.0), 1.0)
    clarity = min(max(pulse, 0.0), 1.0)
    score = 0.45 * density + 0.35 * pace + 0.20 * clarity
    return int(min(5, max(1, 1 + math.floor(4.0 * score + 0.5))))


def estimate_mood(energy, pulse):
    if energy <= 2:
        return "ruhig"
    return "rhythmisch" if pulse >= 0.5 else "lebendig"


def pitch_of_frames(framed, rate, low=60.0, high=1000.0, threshold=0.15):
    """YIN fundamental per frame (Hz), NaN where no periodicity is found."""
    size = framed.shape[1]
    window = size // 2
    min_lag, max_lag = max(2, int(rate / high)), min(int(rate / low), window - 2)
    head = np.zeros_like(framed)
    head[:, :window] = framed[:, :window]
    length = 2 * size
    cross = np.fft.irfft(np.conj(np.fft.rfft(head, length, axis=1))
                         * np.fft.rfft(framed, length, axis=1), length, axis=1)[:, :window]
    prefix = np.concatenate([np.zeros((len(framed), 1)), np.cumsum(framed ** 2, axis=1)], axis=1)
    lags = np.arange(window)
    shifted_energy = prefix[:, lags + window] - prefix[:, lags]
    difference = np.maximum(prefix[:, window:window + 1] + shifted_energy - 2.0 * cross, 0.0)
    running = np.cumsum(difference[:, 1:], axis=1) / np.arange(1, window)
    normalised = np.ones_like(difference)
    normalised[:, 1:] = difference[:, 1:] / np.maximum(running, 1e-12)
    result = np.full(len(framed), np.nan)
    for row in range(len(framed)):
        candidates = np.nonzero(normalised[row, min_lag:max_lag] < threshold)[0]
        if len(candidates) == 0:
            continue
        lag = min_lag + int(candidates[0])
        while lag + 1 < max_lag and normalised[row, lag + 1] < normalised[row, lag]:
            lag += 1
        left, centre, right = normalised[row, lag - 1], normalised[row, lag], normalised[row, lag + 1]
        bend = left - 2.0 * centre + right
        offset = 0.5 * (left - right) / bend if bend > 0 else 0.0
        result[row] = rate / (lag + offset)
    return result


def analyse_vocals(path, mix_level):
    """Two passes over the stem: the level of every frame, then the pitch of up to 400 frames
    where the voice is active."""
    size, hop = 2048, 1024
    framer, levels = Framer(size, hop), []
    for block in analysis_blocks(path):
        framed = framer.push(block)
        levels.append(np.sqrt(np.mean(framed.astype(np.float64) ** 2, axis=1)))
    framed = framer.push(np.zeros(0, dtype=np.float32), final=True)
    levels.append(np.sqrt(np.mean(framed.astype(np.float64) ** 2, axis=1)) if len(framed)
                  else np.zeros(0))
    vocal_rms = np.concatenate(levels)
    # Separation leaves a faint residue in a silent vocals stem: ignore it in absolute terms and
    # relative to the loudness of the whole track.
    active = (vocal_rms > 0.01) & (vocal_rms > 0.15 * mix_level)
    share = float(np.mean(active)) if len(active) else 0.0
    if share < 0.05:
        return {"instrumental": True}
    indices = np.nonzero(active)[0]
    if len(indices) > 400:
        indices = indices[np.linspace(0, len(indices) - 1, 400).astype(int)]
    wanted = set(int(i) for i in indices)
    framer, chosen, index = Framer(size, hop), [], 0
    stream = ((False, block) for block in analysis_blocks(path))
    for final, block in itertools.chain(stream, [(True, np.zeros(0, dtype=np.float32))]):
        for frame in framer.push(block, final):
            if index in wanted:
                chosen.append(frame.astype(np.float64))
            index += 1
    result = {"instrumental": False}
    if chosen:
        pitches = pitch_of_frames(np.array(chosen), ANALYSIS_RATE)
        pitches = pitches[np.isfinite(pitches)]
        if len(pitches):
            result["voice"] = "male" if float(np.median(pitches)) < VOICE_SPLIT_HZ else "female"
    return result


# ---------------------------------------------------------------------------------------------


def analyse(audio_path, vocals_path=None):
    level, duration = signal_level(audio_path)
    if duration < 1.0:
        raise AnalysisError("Titel zu kurz für eine Analyse")
    if not level > 1e-5:
        raise AnalysisError("Kein Tempo erkennbar (Stille)")
    frame_rate = ANALYSIS_RATE / float(ONSET_HOP)
    features = extract(audio_path, REFERENCE_RMS / level)

    bpm, period, accent, pulse, events = estimate_tempo(features, frame_rate)
    tracked = beats_with_beat_this(audio_path)
    if tracked is not None:
        beats, downbeats = tracked
        bpm = 60.0 / float(np.median(np.diff(beats)))
        per_bar = np.diff(np.searchsorted(beats, downbeats - 0.05))
        metre = 3 if len(per_bar) and float(np.median(per_bar)) == 3 else 4
        steady = None
    else:
        # The kick and bass mark the beats: off-beat chords and snares (an oom-pah) do not draw
        # the grid onto the "and".
        grid = (BEAT_GRID_WEIGHTS[0] * accent
                + BEAT_GRID_WEIGHTS[1] * scaled(detrended(features["low"], frame_rate))
                + BEAT_GRID_WEIGHTS[2] * scaled(detrended(features["flux"], frame_rate)))
        beat_frames = beat_grid(grid, period, frame_rate)
        beats = frames_to_seconds(beat_frames, frame_rate)
        steady = None
        if len(beats) >= 8:
            # The snapped beats average out the autocorrelation's lag quantisation.
            slope, intercept = (float(v) for v in np.polyfit(np.arange(len(beats)), beats, 1))
            steady = intercept + slope * np.arange(len(beats))
            if (slope > 0 and abs(60.0 / slope - bpm) <= 0.03 * bpm
                    and MIN_BPM <= 60.0 / slope <= MAX_BPM):
                bpm = 60.0 / slope
        metre, first = bars(features, beat_frames, period)
        keep = beats[first::metre] < duration
        downbeats = beats[first::metre][keep]
        if steady is not None:
            steady = steady[first::metre][keep]
    if not (math.isfinite(bpm) and bpm > 0):
        raise AnalysisError("Kein Tempo erkennbar")

    result = {"bpm": round(bpm, 2), "key": estimate_key(*note_profiles(features))}
    energy = estimate_energy(features, frame_rate, events, pulse)
    result["energy"] = energy
    result["mood"] = estimate_mood(energy, pulse)
    if vocals_path is not None:
        # Without a readable stem the vocal fields are left out; the rest still stands.
        try:
            result.update(analyse_vocals(vocals_path, level))
        except AnalysisError as error:
            warn(f"Gesangs-Stem nicht lesbar: {error}")
    region = loop_region(downbeats, metre, duration, bpm, steady)
    if region is not None:
        result["loop_start"] = round(region[0], 3)
        result["loop_length"] = round(region[1], 3)
    return result


def main(arguments):
    if len(arguments) not in (2, 3):
        warn("Aufruf: analyze.py <Audiodatei> [<Gesangs-Stem>]")
        return 2
    try:
        result = analyse(arguments[1], arguments[2] if len(arguments) == 3 else None)
    except AnalysisError as error:
        warn(f"Analyse fehlgeschlagen: {error}")
        return 1
    except Exception as error:  # an unexpected fault must still never print half a result
        warn(f"Analyse fehlgeschlagen: {type(error).__name__}: {error}")
        return 1
    sys.stdout.write(json.dumps(result, ensure_ascii=False, allow_nan=False) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
