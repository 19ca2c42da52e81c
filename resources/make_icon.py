#!/usr/bin/env python3
"""Writes Tarvonix.ico: a green circle with a white upward arrow, 48, 32 and 16 pixels, 32 bpp."""
import struct
import sys


def pixel(x, y, size):
    # Coordinates in the unit square, y growing upwards.
    u = (x + 0.5) / size
    v = 1.0 - (y + 0.5) / size
    dx, dy = u - 0.5, v - 0.5
    if dx * dx + dy * dy > 0.47 * 0.47:
        return (0, 0, 0, 0)
    in_head = v >= 0.48 and v <= 0.82 and abs(dx) <= (0.82 - v) * 0.9
    in_shaft = v >= 0.18 and v < 0.50 and abs(dx) <= 0.09
    if in_head or in_shaft:
        return (255, 255, 255, 255)
    return (0x2e, 0x8b, 0x57, 255)  # RGBA


def image(size):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):  # bottom-up
        row = b''
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            row += bytes((b, g, r, a))
        rows.append(row)
    mask_row = ((size + 31) // 32) * 4
    return header + b''.join(rows) + b'\0' * (mask_row * size)


def main(path):
    sizes = (48, 32, 16)
    images = [image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'Tarvonix.ico')
