#!/usr/bin/env python3
"""Writes the hostile seeds of fuzz_audio_file into corpus/audio_file: headers that claim
impossible rates, channel counts and lengths, files whose format changes midway, and frames cut
short. Each file starts with the target's extension byte (see README.md). The WAV and RF64
files are built here byte by byte; the joined and cut MP3, AAC and FLAC files need ffmpeg.

Usage: make_hostile_audio_seeds.py [corpus folder]   (default: corpus/audio_file beside it)
"""

import os
import struct
import subprocess
import sys
import tempfile

EXTENSIONS = ["mp3", "m4a", "wav", "flac", "aac", "aiff", "aif"]


def seed(extension, content):
    return bytes([EXTENSIONS.index(extension)]) + content


def samples(count, width=2):
    """A short ramp, so that the data is not all zero."""
    return bytes((index * 7) & 0xFF for index in range(count * width))


def fmt_chunk(channels, rate, bits=16, tag=1, block=None, byte_rate=None):
    block = (channels * bits // 8) & 0xFFFF if block is None else block
    byte_rate = (rate * block) & 0xFFFFFFFF if byte_rate is None else byte_rate
    body = struct.pack("<HHIIHH", tag, channels & 0xFFFF, rate & 0xFFFFFFFF, byte_rate, block,
                       bits)
    return b"fmt " + struct.pack("<I", len(body)) + body


def wav(channels, rate, data, bits=16, tag=1, claimed=None):
    claimed = len(data) if claimed is None else claimed
    chunks = fmt_chunk(channels, rate, bits, tag) + b"data" + struct.pack("<I", claimed) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def wav_list_info(channels, rate, entries, claimed):
    """A WAV without audio whose LIST chunk claims `claimed` bytes; its INFO entries are given as
    (key, declared size, bytes)."""
    info = b"INFO" + b"".join(key + struct.pack("<I", size) + body for key, size, body in entries)
    chunks = fmt_chunk(channels, rate) + b"LIST" + struct.pack("<I", claimed) + info
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def rf64(channels, rate, data, data_size, sample_count):
    ds64 = struct.pack("<QQQI", 0, data_size, sample_count, 0)
    chunks = (b"ds64" + struct.pack("<I", len(ds64)) + ds64 + fmt_chunk(channels, rate)
              + b"data" + struct.pack("<I", 0xFFFFFFFF) + data)
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + chunks


def encoded(arguments, folder, name):
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
                   + arguments + [path], check=True)
    with open(path, "rb") as file:
        return file.read()


def without_padding(flac):
    """The FLAC file without its padding block; returns (metadata with the stream marker, frames)."""
    blocks = []
    position = 4
    while True:
        header = flac[position]
        length = int.from_bytes(flac[position + 1:position + 4], "big")
        if header & 0x7F != 1:
            blocks.append(bytearray(flac[position:position + 4 + length]))
        position += 4 + length
        if header & 0x80:
            break
    for block in blocks:
        block[0] &= 0x7F
    blocks[-1][0] |= 0x80
    return flac[:4] + b"".join(blocks), flac[position:]


def tone(channels, rate, seconds):
    return ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={seconds}",
            "-ac", str(channels)]


def compressed_seeds(folder):
    mp3 = ["-c:a", "libmp3lame", "-b:a", "32k", "-write_xing", "0", "-id3v2_version", "0",
           "-f", "mp3"]
    aac = ["-c:a", "aac", "-b:a", "24k", "-f", "adts"]
    stereo_mp3 = encoded(tone(2, 44100, 0.3) + mp3, folder, "a.mp3")
    mono_mp3 = encoded(tone(1, 48000, 0.3) + mp3, folder, "b.mp3")
    stereo_aac = encoded(tone(2, 44100, 0.3) + aac, folder, "a.aac")
    mono_aac = encoded(tone(1, 48000, 0.3) + aac, folder, "b.aac")
    flac, frames = without_padding(
        encoded(tone(1, 8000, 0.2) + ["-c:a", "flac", "-f", "flac"], folder, "c.flac"))
    return {
        "joined-mp3-stereo44k-mono48k.bin": seed("mp3", stereo_mp3 + mono_mp3),
        "joined-aac-stereo44k-mono48k.bin": seed("aac", stereo_aac + mono_aac),
        "cut-mp3-mid-frame.bin": seed("mp3", stereo_mp3[: len(stereo_mp3) // 2 + 37]),
        "cut-flac-mid-frame.bin": seed("flac", flac + frames[: len(frames) // 2]),
    }


def header_seeds():
    return {
        # Rates far outside what any device plays, with a few frames of data.
        "wav-rate-536915012.bin": seed("wav", wav(1, 536915012, samples(50))),
        "wav-rate-788000000.bin": seed("wav", wav(2, 788000000, samples(185, 4))),
        "wav-rate-4294967295.bin": seed("wav", wav(1, 0xFFFFFFFF, samples(50))),
        "wav-rate-1.bin": seed("wav", wav(1, 1, samples(50))),
        "wav-float-rate-768001.bin": seed("wav", wav(2, 768001, samples(40, 8), 32, 3)),
        "wav-float-rate-999.bin": seed("wav", wav(2, 999, samples(40, 8), 32, 3)),
        # Channel counts of none and of more than any layout holds.
        "wav-channels-0.bin": seed("wav", wav(0, 44100, samples(50))),
        "wav-channels-65535.bin": seed("wav", wav(0xFFFF, 44100, samples(50))),
        # RF64 claiming 2^60 frames, and a data size near 2^63, for one short block of audio.
        "rf64-2pow60-frames.bin": seed("wav", rf64(1, 8000, samples(40), 1 << 61, 1 << 60)),
        "rf64-data-2pow63.bin": seed("wav", rf64(2, 44100, samples(40, 4), (1 << 63) - 1, 0)),
        # Data that ends inside a frame, and data shorter than its chunk claims.
        "wav-data-mid-frame.bin": seed("wav", wav(2, 44100, samples(50, 4)[:-3])),
        "wav-data-claims-more.bin": seed("wav", wav(2, 44100, samples(25, 4), claimed=10**9)),
        # An INFO entry far larger than the file, inside a LIST chunk that claims 1.2 GB.
        "wav-list-info-claims-1g.bin": seed("wav", wav_list_info(
            2, 8000, [(b"IART", 9, b"Orquesta\0\0"), (b"INAM", 0xF748F70C, samples(60))],
            0x4C4C4160)),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "audio_file")
    seeds = header_seeds()
    with tempfile.TemporaryDirectory() as folder:
        seeds.update(compressed_seeds(folder))
    for name, content in sorted(seeds.items()):
        with open(os.path.join(target, "hostile-" + name), "wb") as file:
            file.write(content)
        print(f"{len(content):6d}  hostile-{name}")


if __name__ == "__main__":
    main()
