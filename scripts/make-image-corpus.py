#!/usr/bin/env python3
"""Writes the seed corpus of fuzz/image_decode_fuzz.cpp: tiny JPEG, PNG,
GIF and raw-pixel inputs, each behind the harness's five header bytes
(declared format, layout, channel order, width, height).

    scripts/make-image-corpus.py fuzz/corpus/image_decode

Needs ImageMagick's convert for the encoded files (imagemagick)."""
import os
import subprocess
import sys
import tempfile


def encoded(fmt, size, extra=()):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "x." + fmt)
        subprocess.run(["convert", "-size", size, "gradient:red-blue", *extra, out], check=True)
        with open(out, "rb") as f:
            return f.read()


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "jpeg": bytes([1, 0, 0, 0, 0]) + encoded("jpg", "8x6", ["-quality", "80"]),
        "jpeg-progressive": bytes([1, 0, 0, 0, 0]) + encoded("jpg", "9x7", ["-interlace", "Plane"]),
        "png": bytes([2, 0, 0, 0, 0]) + encoded("png", "5x4"),
        "png-alpha": bytes([2, 0, 0, 0, 0]) + encoded("png", "4x4", ["-alpha", "set", "-channel", "A",
                                                                         "-evaluate", "set", "50%"]),
        "png-declared-jpeg": bytes([1, 0, 0, 0, 0]) + encoded("png", "3x3"),
        "gif": bytes([1, 0, 0, 0, 0]) + encoded("gif", "4x3"),
        "raw-8888": bytes([3, 1, 2, 2, 2]) + bytes(range(16)),
        "raw-4444": bytes([3, 2, 1, 3, 1]) + bytes(range(6)),
        "raw-565-short": bytes([3, 3, 0, 4, 2]) + bytes([0x00, 0xf8] * 3),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
