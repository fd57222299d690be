"""The everyday workloads of make bench: what programs that a code-execution
service runs spend their time on. Each is one command that starts in an
empty working directory which is also its HOME, as a run starts in /work,
and leaves its result on standard output."""
import textwrap

PY = "/usr/bin/python3"

NUMPY = textwrap.dedent(
    """
    import numpy as np
    a = np.random.default_rng(0).random((700, 700))
    for _ in range(6):
        b = a @ a
    u, s, vt = np.linalg.svd(a[:300, :300])
    print(np.__version__, round(float(s[0]), 3))
    """
)

PANDAS = textwrap.dedent(
    """
    import csv, random
    import pandas as pd
    random.seed(0)
    with open("data.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["city", "day", "temp", "rain"])
        for i in range(60000):
            w.writerow([random.choice("ABCDEFGH"), i % 365, round(random.gauss(15, 8), 2), random.random() < 0.3])
    df = pd.read_csv("data.csv")
    summary = df.groupby("city").agg(temp=("temp", "mean"), rain=("rain", "mean"), days=("day", "nunique"))
    summary.to_csv("summary.csv")
    print(summary.round(2).to_string())
    """
)

MATPLOTLIB = textwrap.dedent(
    """
    import matplotlib
    import matplotlib.pyplot as plt
    xs = list(range(200))
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(xs, [x * x % 97 for x in xs], label="series")
    ax.set_title("everyday"); ax.legend()
    fig.savefig("plot.png", dpi=100)
    print(matplotlib.__version__)
    """
)

SQLITE = textwrap.dedent(
    """
    import sqlite3
    db = sqlite3.connect("data.db")
    print(db.execute("PRAGMA journal_mode=WAL").fetchone()[0])
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT, v REAL)")
    for batch in range(100):
        with db:
            db.executemany("INSERT INTO t (k, v) VALUES (?, ?)",
                           [(f"k{i % 50}", i * 0.5) for i in range(batch * 200, batch * 200 + 200)])
    db.execute("CREATE INDEX tk ON t (k)")
    print(db.execute("SELECT k, count(*), sum(v) FROM t GROUP BY k ORDER BY k LIMIT 3").fetchall())
    db.close()
    """
)

MULTIPROCESSING = textwrap.dedent(
    """
    import multiprocessing as mp

    def work(n):
        return sum(i * i for i in range(n))

    if __name__ == "__main__":
        with mp.Pool(4) as pool:
            print(sum(pool.map(work, [60000] * 32)))
    """
)

C_SOURCE = r"""
#include <stdio.h>
#include <string.h>
static unsigned long fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
int main(void) {
    char line[64];
    snprintf(line, sizeof line, "%lu", fib(25));
    printf("%s %zu\n", line, strlen(line));
    return 0;
}
"""
GCC = f"cat > t.c <<'EOF'\n{C_SOURCE}\nEOF\ngcc -O2 -Wall -o t t.c && ./t"

NODE = textwrap.dedent(
    """
    const fs = require("fs");
    const rows = [];
    for (let i = 0; i < 100000; i++) rows.push({ id: i, key: "k" + (i % 50), v: Math.sqrt(i) });
    fs.writeFileSync("rows.json", JSON.stringify(rows));
    const back = JSON.parse(fs.readFileSync("rows.json", "utf8"));
    const sums = {};
    for (const r of back) sums[r.key] = (sums[r.key] || 0) + r.v;
    console.log(Object.keys(sums).length, Math.round(sums.k0));
    """
)

PIPELINE = textwrap.dedent(
    """
    set -e
    mkdir src
    for i in $(seq 1 40); do seq "$i" 3 60000 > "src/part$i.txt"; done
    tar cf - src | gzip -6 > src.tar.gz
    mkdir back && gzip -dc src.tar.gz | tar xf - -C back
    cat back/src/*.txt | sort -n | uniq | wc -l
    """
)

# name -> (argv, variables beyond the fixed ones). MPLBACKEND as a service
# would set it: no display.
WORKLOADS = {
    "numpy (OpenBLAS)": ([PY, "-c", NUMPY], {}),
    "pandas CSV summary": ([PY, "-c", PANDAS], {}),
    "matplotlib PNG": ([PY, "-c", MATPLOTLIB], {"MPLBACKEND": "Agg"}),
    "sqlite3 WAL": ([PY, "-c", SQLITE], {}),
    "multiprocessing pool 4": ([PY, "-c", MULTIPROCESSING], {}),
    "gcc small C file": (["/bin/sh", "-c", GCC], {}),
    "node": (["/usr/bin/node", "-e", NODE], {}),
    "bash tar gzip pipeline": (["/bin/bash", "-c", PIPELINE], {}),
}

# A warm cache, prepared once on the host and read-only in every run: the
# font list matplotlib otherwise builds afresh in each new HOME. matplotlib
# keeps its cache only in a directory it can write, so a run links the
# prepared files into its own cache directory before the import.
WARM_CACHE = "/usr/local/share/ostrel-bench-warm/matplotlib"
PREPARE_WARM = [PY, "-c", "import matplotlib.font_manager"]  # with MPLCONFIGDIR=WARM_CACHE, as root
LINK_WARM = textwrap.dedent(
    f"""
    import os
    cache = os.path.expanduser("~/.cache/matplotlib")
    os.makedirs(cache, exist_ok=True)
    for name in os.listdir("{WARM_CACHE}"):
        os.symlink(os.path.join("{WARM_CACHE}", name), os.path.join(cache, name))
    """
)
MATPLOTLIB_WARM = ([PY, "-c", LINK_WARM + MATPLOTLIB], {"MPLBACKEND": "Agg"})
