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
  loop_start    a downbeat-aligned region of 16, 32 or 64 beats inside the track, in seconds;
  loop_length   both left out when no such region fits
Everything else goes to standard error. The exit code is 0 only when the JSON was printed.
"""

import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np

ANALYSIS_RATE = 22050
ONSET_FFT = 1024
ONSET_HOP = 256
KEY_FFT = 8192
KEY_HOP = 4096

MIN_BPM = 40.0
MAX_BPM = 220.0
# Tempo prior: most dance music sits around 120 BPM; one octave either side is still likely.
PRIOR_CENTRE_BPM = 120.0
PRIOR_OCTAVES = 1.0

# Krumhansl–Kessler key profiles, tonic first.
MAJOR_PROFILE = np.array([6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88])
MINOR_PROFILE = np.array([6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17])
MAJOR_NAMES = ["C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]
MINOR_NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"]

# Voices whose median pitch lies below this are counted as male.
VOICE_SPLIT_HZ = 165.0


class AnalysisError(Exception):
    pass


def warn(message):
    print(message, file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Decoding


def decode(path):
    """Returns (mono float32 samples at ANALYSIS_RATE, duration in seconds)."""
    if not os.path.isfile(path):
        raise AnalysisError(f"Datei nicht gefunden: {path}")
    samples, rate = None, None
    try:
        import soundfile

        # Block by block, mixed to mono at once: a long multichannel file never sits in memory
        # whole.
        with soundfile.SoundFile(path) as audio:
            rate = audio.samplerate
            parts = [block.mean(axis=1) for block in
                     audio.blocks(blocksize=1 << 16, dtype="float32", always_2d=True)]
        samples = np.concatenate(parts) if parts else np.zeros(0, dtype=np.float32)
    except Exception as error:  # formats that libsndfile lacks (AAC/M4A, old MP3 support)
        warn(f"soundfile kann die Datei nicht lesen ({error}); versuche ffmpeg")
    if samples is None:
        return decode_with_ffmpeg(path)
    return resample(samples, rate), len(samples) / float(rate)


def decode_with_ffmpeg(path):
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise AnalysisError("Format nicht lesbar und ffmpeg nicht gefunden")
    arguments = [
        ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
        "-i", "file:" + os.path.abspath(path),
        "-map", "0:a:0", "-ac", "1", "-ar", str(ANALYSIS_RATE), "-f", "f32le", "pipe:1",
    ]
    result = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True)
    if result.returncode != 0:
        raise AnalysisError("ffmpeg konnte die Datei nicht lesen: "
                            + result.stderr.decode("utf-8", "replace").strip())
    samples = np.frombuffer(result.stdout, dtype="<f4").astype(np.float32)
    return samples, len(samples) / float(ANALYSIS_RATE)


def resample(samples, rate):
    if rate == ANALYSIS_RATE or len(samples) == 0:
        return samples.astype(np.float32, copy=False)
    from scipy.signal import resample_poly

    divisor = math.gcd(int(rate), ANALYSIS_RATE)
    return resample_poly(samples, ANALYSIS_RATE // divisor, int(rate) // divisor).astype(np.float32)


# ---------------------------------------------------------------------------------------------
# Spectra


def frames(samples, size, hop):
    if len(samples) < size:
        samples = np.pad(samples, (0, size - len(samples)))
    count = 1 + (len(samples) - size) // hop
    return np.lib.stride_tricks.as_strided(
        samples, shape=(count, size), strides=(samples.strides[0] * hop, samples.strides[0]))


def magnitudes(samples, size, hop, block=2048):
    """Yields magnitude spectra block by block, so a long track never holds its whole STFT."""
    window = np.hanning(size).astype(np.float32)
    framed = frames(np.ascontiguousarray(samples, dtype=np.float32), size, hop)
    for first in range(0, len(framed), block):
        yield np.abs(np.fft.rfft(framed[first:first + block] * window, axis=1)).astype(np.float32)


def onset_envelope(samples):
    """Spectral flux of the log-compressed spectrum, one value per ONSET_HOP samples."""
    flux = []
    previous = None
    for spectrum in magnitudes(samples, ONSET_FFT, ONSET_HOP):
        compressed = np.log1p(1000.0 * spectrum)
        # Each block continues from the last frame of the one before.
        head = compressed[:1] if previous is None else previous[None, :]
        rise = np.maximum(np.diff(np.vstack([head, compressed]), axis=0), 0.0).sum(axis=1)
        flux.append(rise)
        previous = compressed[-1]
    envelope = np.concatenate(flux) if flux else np.zeros(1, dtype=np.float32)
    envelope = envelope - envelope.mean()
    return np.maximum(envelope, 0.0)


# ---------------------------------------------------------------------------------------------
# Tempo and beats


def autocorrelation(envelope):
    size = 1 << int(math.ceil(math.log2(2 * len(envelope) + 1)))
    spectrum = np.fft.rfft(envelope, size)
    return np.fft.irfft(spectrum * np.conj(spectrum), size)[: len(envelope)]


def interpolate(values, position):
    index = int(math.floor(position))
    if index < 0 or index + 1 >= len(values):
        return 0.0
    fraction = position - index
    return (1.0 - fraction) * values[index] + fraction * values[index + 1]


def estimate_tempo(envelope, frame_rate):
    """Onset autocorrelation with a tempo prior, then refined over several beat multiples."""
    acf = autocorrelation(envelope.astype(np.float64))
    if acf[0] <= 0:
        raise AnalysisError("Kein Tempo erkennbar (Stille)")
    # Unbiased estimate: long lags overlap fewer frames.
    acf = acf / np.maximum(len(envelope) - np.arange(len(acf)), 1)
    min_lag = int(math.floor(60.0 * frame_rate / MAX_BPM))
    max_lag = min(int(math.ceil(60.0 * frame_rate / MIN_BPM)), len(acf) - 1)
    if max_lag <= min_lag + 1:
        raise AnalysisError("Titel zu kurz für eine Tempo-Erkennung")
    lags = np.arange(min_lag, max_lag + 1)
    bpms = 60.0 * frame_rate / lags
    prior = np.exp(-0.5 * (np.log2(bpms / PRIOR_CENTRE_BPM) / PRIOR_OCTAVES) ** 2)
    scores = acf[lags] * prior
    best_lag = float(lags[int(np.argmax(scores))])
    # An even eighth-note grid backs a period of one and a half beats as well as the beat. Such a
    # period splits into three strong parts rather than two; the beat is two thirds of it.
    faster = best_lag * 2.0 / 3.0
    if (faster >= min_lag and interpolate(acf, best_lag / 3.0) > interpolate(acf, best_lag / 2.0)
            and interpolate(acf, faster) >= 0.5 * interpolate(acf, best_lag)):
        best_lag = faster

    # A lag error of one frame is several per cent; the multiples of the period pin it down.
    def comb(lag):
        count = max(1, min(8, int((len(acf) - 2) // lag)))
        return sum(interpolate(acf, k * lag) for k in range(1, count + 1)) / count

    candidates = np.linspace(best_lag * 0.96, best_lag * 1.04, 161)
    refined = float(candidates[int(np.argmax([comb(lag) for lag in candidates]))])
    return 60.0 * frame_rate / refined, refined


def beat_grid(envelope, period, duration, frame_rate):
    """Beat times and downbeat times (s) of the best-fitting beat phase."""
    phases = np.arange(int(math.ceil(period)))
    best_phase, best_score = 0.0, -1.0
    for phase in phases:
        positions = np.arange(phase, len(envelope) - 1, period)
        score = float(np.sum(np.interp(positions, np.arange(len(envelope)), envelope)))
        if score > best_score:
            best_phase, best_score = float(phase), score
    positions = np.arange(best_phase, len(envelope) - 1, period)
    # The grid drifts with any error in the tempo; each beat snaps to the strongest onset near it.
    reach = max(1, int(0.15 * period))
    snapped = positions.copy()
    for index, position in enumerate(positions):
        low, high = max(0, int(position) - reach), min(len(envelope), int(position) + reach + 1)
        window = envelope[low:high]
        if len(window) and window.max() > 0:
            snapped[index] = low + int(np.argmax(window))
    # A frame's onset value belongs to the middle of its analysis window.
    beats = (snapped + 0.5 * ONSET_FFT / ONSET_HOP) / frame_rate
    beats = beats[beats < duration]
    strengths = np.interp(snapped, np.arange(len(envelope)), envelope)[: len(beats)]
    # Downbeats are accented: the one of four beat phases with the strongest onsets.
    accents = [float(np.sum(strengths[offset::4])) for offset in range(min(4, len(beats)))]
    first_downbeat = int(np.argmax(accents)) if accents else 0
    return beats, beats[first_downbeat::4]


def beats_with_beat_this(samples, rate):
    """Beat and downbeat times from the beat_this tracker; None when it is not installed."""
    try:
        from beat_this.inference import Audio2Beats
    except Exception:
        return None
    try:
        tracker = Audio2Beats(checkpoint_path="final0", device="cpu")
        beats, downbeats = tracker(samples, rate)
        beats = np.asarray(beats, dtype=np.float64)
        downbeats = np.asarray(downbeats, dtype=np.float64)
        if len(beats) < 4:
            return None
        return beats, downbeats
    except Exception as error:
        warn(f"beat_this fehlgeschlagen ({error}); verwende Schätzung")
        return None


def loop_region(beats, downbeats, duration, bpm):
    """A region of 64, 32 or 16 beats that starts on a downbeat and ends inside the track,
    centred in the track as far as the downbeats allow."""
    if len(beats) < 17 or len(downbeats) == 0:
        return None
    beat_length = 60.0 / bpm
    if not beat_length > 0:
        return None
    for count in (64, 32, 16):
        length = count * beat_length
        if length > 0.5 * duration:
            continue
        fitting = [d for d in downbeats if d >= 0 and d + length <= duration]
        if not fitting:
            continue
        target = (duration - length) / 2.0
        start = min(fitting, key=lambda d: abs(d - target))
        return float(start), float(length)
    return None


# ---------------------------------------------------------------------------------------------
# Key


def chroma(samples):
    frequencies = np.fft.rfftfreq(KEY_FFT, 1.0 / ANALYSIS_RATE)
    usable = (frequencies >= 60.0) & (frequencies <= 5000.0)
    pitch = 69.0 + 12.0 * np.log2(np.where(usable, frequencies, 440.0) / 440.0)
    nearest = np.round(pitch)
    # Only bins close to a semitone count, so that leakage between notes stays small.
    weight = np.where(usable, np.cos(np.pi * np.clip(pitch - nearest, -0.5, 0.5)) ** 2, 0.0)
    classes = (nearest.astype(int) % 12)
    total = np.zeros(12)
    for spectrum in magnitudes(samples, KEY_FFT, KEY_HOP, block=256):
        energy = np.sqrt(spectrum).sum(axis=0) * weight
        total += np.bincount(classes, weights=energy, minlength=12)
    return total


def camelot_code(root, mode):
    if mode == "minor":
        root = (root + 3) % 12  # its relative major shares the number
    number = (7 * root + 8) % 12
    return f"{12 if number == 0 else number}{'A' if mode == 'minor' else 'B'}"


def estimate_key(samples):
    profile = chroma(samples)
    if not np.any(profile > 0):
        raise AnalysisError("Keine Tonart erkennbar (Stille)")
    best = None
    for root in range(12):
        rotated = np.roll(profile, -root)
        for mode, template in (("major", MAJOR_PROFILE), ("minor", MINOR_PROFILE)):
            score = float(np.corrcoef(rotated, template)[0, 1])
            if best is None or score > best[0]:
                best = (score, root, mode)
    _, root, mode = best
    name = MAJOR_NAMES[root] if mode == "major" else MINOR_NAMES[root]
    return {"root": name, "mode": mode, "camelot": camelot_code(root, mode)}


# ---------------------------------------------------------------------------------------------
# Energy, mood, vocals


def frame_rms(samples, size=2048, hop=1024):
    framed = frames(np.ascontiguousarray(samples, dtype=np.float32), size, hop)
    return np.sqrt(np.mean(framed.astype(np.float64) ** 2, axis=1))


def estimate_energy(samples, envelope, frame_rate, bpm):
    rms = frame_rms(samples)
    loud = rms[rms > 1e-4]
    level_db = 20.0 * math.log10(float(np.sqrt(np.mean(loud ** 2)))) if len(loud) else -90.0
    loudness = min(max((level_db + 30.0) / 22.0, 0.0), 1.0)  # -30 dBFS .. -8 dBFS
    peaks = np.sum((envelope[1:-1] > envelope[:-2]) & (envelope[1:-1] >= envelope[2:])
                   & (envelope[1:-1] > 0.3 * (np.max(envelope) or 1.0)))
    onsets_per_second = peaks / max(len(envelope) / frame_rate, 1e-9)
    density = min(onsets_per_second / 6.0, 1.0)
    pace = min(max((bpm - 60.0) / 100.0, 0.0), 1.0)
    score = 0.55 * loudness + 0.25 * density + 0.20 * pace
    return int(min(5, max(1, 1 + round(4.0 * score))))


def estimate_mood(energy, envelope, period):
    if energy <= 2:
        return "ruhig"
    acf = autocorrelation(envelope.astype(np.float64))
    pulse = interpolate(acf, period) / acf[0] if acf[0] > 0 else 0.0
    return "rhythmisch" if pulse >= 0.5 else "lebendig"


def pitch_of_frames(framed, rate, low=60.0, high=500.0, threshold=0.15):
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


def analyse_vocals(vocals, mix):
    size, hop = 2048, 1024
    vocal_rms = frame_rms(vocals, size, hop)
    mix_level = float(np.sqrt(np.mean(mix.astype(np.float64) ** 2))) if len(mix) else 0.0
    # Separation leaves a faint residue in a silent vocals stem: ignore it in absolute terms and
    # relative to the loudness of the whole track.
    active = (vocal_rms > 0.01) & (vocal_rms > 0.15 * mix_level)
    share = float(np.mean(active)) if len(active) else 0.0
    if share < 0.05:
        return {"instrumental": True}
    indices = np.nonzero(active)[0]
    if len(indices) > 400:
        indices = indices[np.linspace(0, len(indices) - 1, 400).astype(int)]
    framed = frames(np.ascontiguousarray(vocals, dtype=np.float32), size, hop)[indices]
    pitches = pitch_of_frames(framed.astype(np.float64), ANALYSIS_RATE)
    pitches = pitches[np.isfinite(pitches)]
    result = {"instrumental": False}
    if len(pitches):
        result["voice"] = "male" if float(np.median(pitches)) < VOICE_SPLIT_HZ else "female"
    return result


# ---------------------------------------------------------------------------------------------


def analyse(audio_path, vocals_path=None):
    samples, duration = decode(audio_path)
    if len(samples) < ANALYSIS_RATE or duration <= 0:
        raise AnalysisError("Titel zu kurz für eine Analyse")
    frame_rate = ANALYSIS_RATE / float(ONSET_HOP)
    envelope = onset_envelope(samples)

    tracked = beats_with_beat_this(samples, ANALYSIS_RATE)
    fallback_period = None
    if tracked is not None:
        beats, downbeats = tracked
        bpm = 60.0 / float(np.median(np.diff(beats)))
        period = 60.0 * frame_rate / bpm
    else:
        bpm, period = estimate_tempo(envelope, frame_rate)
        fallback_period = period
        beats, downbeats = beat_grid(envelope, period, duration, frame_rate)
        if len(beats) >= 8:
            # The snapped beats average out the autocorrelation's lag quantisation.
            slope = float(np.polyfit(np.arange(len(beats)), beats, 1)[0])
            if slope > 0 and abs(60.0 / slope - bpm) <= 0.03 * bpm:
                bpm = 60.0 / slope
    if not (math.isfinite(bpm) and bpm > 0):
        raise AnalysisError("Kein Tempo erkennbar")

    result = {"bpm": round(bpm, 2), "key": estimate_key(samples)}
    energy = estimate_energy(samples, envelope, frame_rate, bpm)
    result["energy"] = energy
    result["mood"] = estimate_mood(energy, envelope, fallback_period or period)
    if vocals_path is not None:
        # Without a readable stem the vocal fields are left out; the rest still stands.
        try:
            vocals, _ = decode(vocals_path)
            result.update(analyse_vocals(vocals, samples))
        except AnalysisError as error:
            warn(f"Gesangs-Stem nicht lesbar: {error}")
    region = loop_region(beats, downbeats, duration, bpm)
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
