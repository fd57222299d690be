"""Reads the CSV file given (default data.csv) and writes summary.txt: for
each numeric column its count, minimum, maximum and mean. Run in the
sandbox with the CSV put into /work (files_in, --put) and summary.txt
brought back (files_out, --get)."""
import csv
import sys

source = sys.argv[1] if len(sys.argv) > 1 else "data.csv"
with open(source, newline="") as f:
    rows = list(csv.DictReader(f))

lines = [f"{source}: {len(rows)} rows"]
for column in rows[0].keys() if rows else []:
    try:
        values = [float(row[column]) for row in rows]
    except ValueError:
        continue
    mean = sum(values) / len(values)
    lines.append(f"{column}: count {len(values)}, min {min(values):g}, max {max(values):g}, mean {mean:.2f}")

with open("summary.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
print(f"wrote summary.txt ({len(lines) - 1} numeric columns)")
