"""What a model might write for "summarise data.csv and chart it": reads
the CSV, asks the service's tools, writes summary.csv and chart.png.
Runs in the sandbox; the standard library only."""
import csv
import struct
import zlib

import ostrel

with open("data.csv", newline="") as f:
    rows = list(csv.DictReader(f))
print(f"read {len(rows)} rows", flush=True)

rate = ostrel.call("rate", currency="EUR")  # a plain tool of the service
print(f"rate EUR->USD {rate}", flush=True)
with open("summary.csv", "w", newline="") as f:
    out = csv.writer(f)
    out.writerow(["city", "population_k", "region"])
    for row in rows:
        region = ostrel.call("region", city=row["city"])  # an async tool of the service
        out.writerow([row["city"], row["population_k"], region])
        print(f"{row['city']}: {region}", flush=True)


def png(width, height, pixel):
    """A grey-scale PNG of pixel(x, y) in 0..255."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + bytes(pixel(x, y) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


values = [int(row["population_k"]) for row in rows]
top = max(values)
bar = 120 // len(values)
with open("chart.png", "wb") as f:
    f.write(png(120, 60, lambda x, y: 0 if 60 - y <= 60 * values[min(x // bar, len(values) - 1)] // top else 255))
print("wrote summary.csv and chart.png")
