#!/usr/bin/env python3
"""Draws the three GIF images of the example door directory (horse.gif, bkg4.gif, myrrbkg.gif).

GIF89a files written with the standard library only: a global colour table, one image, and the
pixels packed by a variable-width LZW encoder as the format defines it. Run it from anywhere:
    python3 tools/make_gifs.py [OUTPUT_DIR]        (default: examples/ beside tools/)
"""

import pathlib
import struct
import sys

MAX_CODE = 4095  # GIF codes are at most 12 bits wide

HORSE = [
    "................................",
    "......................##........",
    ".....................####.......",
    "....................######......",
    "...................#######......",
    "..................####.####.....",
    ".................####...###.....",
    "................####............",
    "..#.....########################",
    ".###..##########################",
    "..#############################.",
    "....##########################..",
    "....#########################...",
    ".....########################...",
    ".....###..###.......###..###....",
    ".....##....##.......##....##....",
    ".....##....##.......##....##....",
    ".....##....##.......##....##....",
    ".....##....##.......##....##....",
    ".....###...###......###...###...",
    "................................",
    "================================",
    "================================",
    "================================",
]


def lzw_encode(pixels, min_code_size):
    """Packs colour indices into GIF LZW data (the bytes before sub-blocking)."""
    clear = 1 << min_code_size
    end = clear + 1
    bits = bytearray()
    state = {"value": 0, "count": 0}

    def emit(code, width):
        state["value"] |= code << state["count"]
        state["count"] += width
        while state["count"] >= 8:
            bits.append(state["value"] & 0xFF)
            state["value"] >>= 8
            state["count"] -= 8

    def fresh_table():
        return {bytes([i]): i for i in range(clear)}

    table = fresh_table()
    width = min_code_size + 1
    emit(clear, width)
    current = b""
    for pixel in pixels:
        extended = current + bytes([pixel])
        if extended in table:
            current = extended
            continue
        emit(table[current], width)
        next_code = len(table) + 2
        if next_code <= MAX_CODE:
            table[extended] = next_code
            if next_code == (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table = fresh_table()
            width = min_code_size + 1
        current = bytes([pixel])
    emit(table[current], width)
    emit(end, width)
    if state["count"]:
        bits.append(state["value"] & 0xFF)
    return bytes(bits)


def sub_blocks(data):
    """Cuts data into the length-prefixed blocks of at most 255 bytes that GIF wants."""
    out = bytearray()
    for start in range(0, len(data), 255):
        chunk = data[start:start + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def gif(width, height, palette, pixels):
    """A whole GIF89a file: palette is a list of (r, g, b), pixels a flat list of indices."""
    table_bits = max(1, (len(palette) - 1).bit_length())
    padded = list(palette) + [(0, 0, 0)] * ((1 << table_bits) - len(palette))
    min_code_size = max(2, table_bits)
    header = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80 | (table_bits - 1), 0, 0)
    colours = b"".join(bytes(rgb) for rgb in padded)
    image = b"," + struct.pack("<HHHHB", 0, 0, width, height, 0)
    data = bytes([min_code_size]) + sub_blocks(lzw_encode(pixels, min_code_size))
    return header + colours + image + data + b";"


def horse():
    palette = [(0, 96, 160), (92, 52, 20), (40, 150, 40), (250, 250, 250)]
    rows = []
    for row in HORSE:
        for _ in range(2):
            rows.append([{".": 0, "#": 1, "=": 2}[c] for c in row for _ in range(2)])
    pixels = [pixel for row in rows for pixel in row]
    pixels[2 * 64 * 6 + 2 * 24] = 3  # the eye
    return gif(64, 48, palette, pixels)


def bkg4():
    palette = [(200, 200, 230), (180, 180, 220), (160, 160, 210), (140, 140, 200),
               (120, 120, 190), (100, 100, 180), (230, 230, 250), (255, 255, 255)]
    pixels = []
    for y in range(32):
        for x in range(32):
            diagonal = ((x + y) // 4) % 6
            pixels.append(7 if (x % 16 == 0 or y % 16 == 0) else diagonal)
    return gif(32, 32, palette, pixels)


def myrrbkg():
    palette = [(90 + 8 * i, 50 + 5 * i, 70 + 6 * i) for i in range(16)]
    seed = 12345
    pixels = []
    for y in range(48):
        for x in range(48):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            grain = (seed >> 16) % 4
            wave = ((x * 3 + y * 5) // 7 + (x * y) // 97) % 12
            pixels.append(min(15, wave + grain))
    return gif(48, 48, palette, pixels)


def main():
    here = pathlib.Path(__file__).resolve().parent
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "examples"
    output.mkdir(parents=True, exist_ok=True)
    for name, draw in (("horse.gif", horse), ("bkg4.gif", bkg4), ("myrrbkg.gif", myrrbkg)):
        (output / name).write_bytes(draw())
        print(f"wrote {output / name} ({(output / name).stat().st_size} bytes)")


if __name__ == "__main__":
    main()
