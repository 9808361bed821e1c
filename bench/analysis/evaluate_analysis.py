#!/usr/bin/env python3
"""Measures the analysis script on a seeded set of generated dance pieces.

Usage: bench/analysis/evaluate_analysis.py SEED [PIECES_PER_STYLE] [--verbose]
(run with /usr/bin/python3: Debian's NumPy, SciPy and soundfile)

Counts pieces whose tempo lies within 4 % of the counted tempo, whose key (root and mode) is
right, whose loop starts on a bar's first beat, and whose loop start stays put in a brick-wall
limited copy. Tune on one seed, report on another.
"""

import importlib.util
import multiprocessing
import os
import sys
import tempfile

import numpy as np
import soundfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


material = load("dance_material", os.path.join(SOURCE, "tests", "processing", "dance_material.py"))
# ANALYZE_SCRIPT points at another copy of the script, for before/after figures.
analyze = load("analyze", os.environ.get("ANALYZE_SCRIPT",
                                         os.path.join(SOURCE, "resources", "analyze.py")))
# ANALYZE_SET="NAME=value,..." overrides the script's constants while tuning.
for assignment in filter(None, os.environ.get("ANALYZE_SET", "").split(",")):
    name, value = assignment.split("=")
    setattr(analyze, name, float(value))


# How far the limited copy is driven into its ceiling (a loud modern master).
LIMIT_DB = float(os.environ.get("LIMIT_DB", "9"))


def pieces(seed, per_style):
    rng = np.random.default_rng(seed)
    result = []
    for style, ((low, high), metre) in material.STYLES.items():
        for _ in range(per_style):
            result.append(dict(
                style=style, bpm=float(rng.uniform(low, high)), root=int(rng.integers(12)),
                mode=str(rng.choice(["major", "minor"])), seed=int(rng.integers(1 << 30)),
                drums=bool(rng.uniform() < 0.85), voice=str(rng.choice(["male", "female", "none"])),
                piano=str(rng.choice(["chords", "eighths"])),
                accent13=bool(metre == 4 and rng.uniform() < 0.25),
                start=float(rng.uniform(0.1, 0.8)), seconds=float(rng.uniform(24, 36)),
                metre=metre))
    return result


def run(piece):
    options = {k: v for k, v in piece.items() if k not in ("style", "bpm", "root", "mode", "seed",
                                                           "metre")}
    outcome = dict(piece)
    with tempfile.TemporaryDirectory() as folder:
        for limited in (False, True):
            path = os.path.join(folder, "piece.wav")
            signal = material.generate(piece["style"], piece["bpm"], piece["root"], piece["mode"],
                                       piece["seed"], limit=LIMIT_DB if limited else 0.0,
                                       **options)
            soundfile.write(path, signal, material.RATE, subtype="PCM_16")
            try:
                outcome["limited" if limited else "plain"] = analyze.analyse(path)
            except Exception as error:  # noqa: BLE001 - counted as a miss
                outcome["limited" if limited else "plain"] = {"error": str(error)}
    return outcome


def judge(outcome):
    result = outcome["plain"]
    beat = 60.0 / outcome["bpm"]
    tempo = "bpm" in result and abs(result["bpm"] / outcome["bpm"] - 1) < 0.04
    names = material_key_names(outcome["root"], outcome["mode"])
    key = result.get("key", {}).get("root") == names and result["key"]["mode"] == outcome["mode"]
    bar = False
    if "loop_start" in result:
        beats = (result["loop_start"] - outcome["start"]) / beat
        offset = (beats + 0.5 * outcome["metre"]) % outcome["metre"] - 0.5 * outcome["metre"]
        bar = abs(offset) < 0.2
    limited = outcome["limited"]
    steady = ((result.get("loop_start") is None and limited.get("loop_start") is None)
              or ("loop_start" in result and "loop_start" in limited
                  and abs(result["loop_start"] - limited["loop_start"]) < 0.1 * beat))
    steady = (steady
              and result.get("bpm") is not None
              and abs(result["bpm"] - outcome["limited"].get("bpm", 0)) < 0.5)
    return tempo, key, bar, steady


def material_key_names(root, mode):
    return analyze.MAJOR_NAMES[root] if mode == "major" else analyze.MINOR_NAMES[root]


def main(arguments):
    seed = int(arguments[1])
    per_style = int(arguments[2]) if len(arguments) > 2 and arguments[2].isdigit() else 2
    verbose = "--verbose" in arguments
    with multiprocessing.Pool(4) as pool:
        outcomes = pool.map(run, pieces(seed, per_style))
    counts = np.zeros(4, dtype=int)
    for outcome in outcomes:
        marks = judge(outcome)
        counts += np.array(marks, dtype=int)
        if verbose and not all(marks):
            result = outcome["plain"]
            print(f"{outcome['style']:15s} {outcome['bpm']:6.1f} -> {result.get('bpm')!s:7s} "
                  f"key {material_key_names(outcome['root'], outcome['mode'])} {outcome['mode']}"
                  f" -> {result.get('key', {}).get('root')} {result.get('key', {}).get('mode')}"
                  f" drums={outcome['drums']} voice={outcome['voice']} piano={outcome['piano']}"
                  f" a13={outcome['accent13']} marks={''.join('x' if m else '.' for m in marks)}"
                  f" energy={result.get('energy')}")
    total = len(outcomes)
    print(f"seed {seed}: tempo right {counts[0]}/{total}, key right {counts[1]}/{total}, "
          f"loop on a bar line {counts[2]}/{total}, same under limiting {counts[3]}/{total}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
