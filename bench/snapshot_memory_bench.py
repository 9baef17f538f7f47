#!/usr/bin/python3
"""What a snapshot of a large collection adds to the process's peak memory: a collection of
--rows Gaussian vectors of --dims dimensions (upsert_batch in chunks of 50,000, default settings),
then create_snapshot, with the peak resident set (VmHWM, reset through /proc/self/clear_refs just
before the call) read before and after. Also prints a digest of the snapshot's files, so that two
builds can be shown to write the same bytes.

  --payloads     every vector gets the payload {"i": id}
  --sparse N     the first N ids also get a sparse vector of 8 terms (upsert_hybrid)

The goal: a snapshot adds a few MiB of buffers whatever the collection's size. Measured here with
500,000 x 128 vectors, while the snapshot gathered every live record (and the "sparse.bin" image)
in memory before writing them, and since it streams both:
  flat                                  +270.6 MiB   ->  +0.1 MiB
  hnsw                                  +240.7 MiB   ->  +0.0 MiB
  flat, payloads, --sparse 200000       +324.2 MiB   ->  +1.1 MiB

Usage: /usr/bin/python3 bench/snapshot_memory_bench.py [--build build] [--rows 500000]
       [--dims 128] [--index flat|hnsw] [--payloads] [--sparse N]
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the thread setting)

from bench_env import bench_lock  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
CHUNK = 50_000


def status_kib(field):
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith(field + ":")).split()[1])


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def digest(directory):
    out = {}
    for name in ("wal.log", "sparse.bin", "meta.json"):
        path = Path(directory) / name
        out[name] = hashlib.sha256(path.read_bytes()).hexdigest()[:16] if path.exists() else "-"
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("SORVEL_BUILD_DIR", str(REPO / "build")))
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--dims", type=int, default=128)
    parser.add_argument("--index", choices=["flat", "hnsw"], default="flat")
    parser.add_argument("--payloads", action="store_true")
    parser.add_argument("--sparse", type=int, default=0)
    args = parser.parse_args()
    sys.path.insert(0, str(Path(args.build) / "python"))
    import sorvel_vector_db as svdb
    print(f"ours: {svdb.__file__}")

    rng = np.random.default_rng(33)
    rows = rng.standard_normal((args.rows, args.dims), dtype=np.float32)
    terms = rng.integers(0, 10_000, size=(max(args.sparse, 1), 8))
    work = tempfile.mkdtemp(prefix="snapshot-memory-bench-")
    try:
        with bench_lock():
            client = svdb.Client(work)
            client.create_collection("c", args.dims, "l2", args.index)
            col = client.get_collection("c")
            for at in range(0, args.rows, CHUNK):
                stop = min(args.rows, at + CHUNK)
                if args.payloads:
                    col.upsert_batch([(i, rows[i], {"i": i}) for i in range(at, stop)])
                else:
                    col.upsert_batch([(i, rows[i]) for i in range(at, stop)])
            for i in range(args.sparse):
                weights = {int(t): 0.5 for t in terms[i]}
                col.upsert_hybrid(i, rows[i], weights, {"i": i} if args.payloads else None)
            vectors_mib = rows.nbytes / 2**20
            del rows
            reset_peak()
            before = status_kib("VmHWM")
            start = time.perf_counter()
            col.create_snapshot("s")
            seconds = time.perf_counter() - start
            after = status_kib("VmHWM")
            print(f"{args.index}, {args.rows} x {args.dims} ({vectors_mib:.0f} MiB of vectors), "
                  f"payloads {'yes' if args.payloads else 'no'}, sparse {args.sparse}")
            print(f"create_snapshot {seconds:6.2f} s, peak RSS {before / 1024:7.1f} -> "
                  f"{after / 1024:7.1f} MiB: +{(after - before) / 1024:.1f} MiB")
            print("snapshot files:", digest(Path(work) / "c" / "snapshots" / "s"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
