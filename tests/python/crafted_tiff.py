"""Classic little-endian TIFFs written byte by byte, so a test can state exactly
what a file claims (sizes, byte counts, predictor, sample format) whether or
not any writer would produce it."""
import struct

SHORT, LONG, ASCII = 3, 4, 2
DEFLATE, LZW, PACKBITS, ZSTD = 8, 5, 32773, 50000


def tiff(width, height, blocks, *, tile=None, rows_per_strip=None, bits=8, sample_format=1,
         compression=1, predictor=None, samples=1, planar=1, nodata=None, byte_counts=None):
    """A TIFF holding `blocks` (bytes, in TIFF block order) as its tiles (`tile` =
    (width, height)) or strips. `byte_counts` overrides the counts it lists."""
    data = b"".join(blocks)
    offsets, at = [], 8
    for block in blocks:
        offsets.append(at)
        at += len(block)
    counts = byte_counts if byte_counts is not None else [len(b) for b in blocks]
    tags = {256: (LONG, [width]), 257: (LONG, [height]), 258: (SHORT, [bits] * samples),
            259: (SHORT, [compression]), 262: (SHORT, [1]), 277: (SHORT, [samples]),
            284: (SHORT, [planar]), 339: (SHORT, [sample_format] * samples)}
    if predictor is not None:
        tags[317] = (SHORT, [predictor])
    if nodata is not None:
        tags[42113] = (ASCII, nodata.encode() + b"\0")
    if tile:
        tags.update({322: (LONG, [tile[0]]), 323: (LONG, [tile[1]]), 324: (LONG, offsets),
                     325: (LONG, counts)})
    else:
        tags.update({273: (LONG, offsets), 278: (LONG, [rows_per_strip or height]),
                     279: (LONG, counts)})
    data += b"\0" * (len(data) & 1)
    directory_at = 8 + len(data)
    extra_at = directory_at + 2 + 12 * len(tags) + 4
    directory, extra = struct.pack("<H", len(tags)), b""
    for tag, (kind, values) in sorted(tags.items()):
        payload = values if kind == ASCII else b"".join(
            struct.pack("<H" if kind == SHORT else "<I", v) for v in values)
        if len(payload) <= 4:
            directory += struct.pack("<HHI", tag, kind, len(values)) + payload.ljust(4, b"\0")
        else:
            directory += struct.pack("<HHII", tag, kind, len(values), extra_at + len(extra))
            extra += payload + b"\0" * (len(payload) & 1)
    return b"II" + struct.pack("<HI", 42, directory_at) + data + directory + b"\0" * 4 + extra
