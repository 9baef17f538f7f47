#!/usr/bin/python3
"""Filtered search of the inverted-file collections (ivf, ivf_pq) against the flat collection's
filtered search over the same data, side by side in one run, at every share of passing vectors
and over several trainings.

Data: Gaussian vectors (queries from the same distribution), L2. Every vector gets the payload
{"r": rank} with the ranks a random permutation, so the filter {"r": {"$lt": P}} passes P vectors
spread over the whole collection. Settings (n vectors x d dimensions, lists, nprobe; training on
the first 4,096 vectors, max_iter 10, PQ m 8, k_sub 256):
  100,000 x 64, 1264 lists, nprobe 8;  100,000 x 64, 64 lists, nprobe 2;
  50,000 x 32, 256 lists, nprobe 16 (the defaults);  20,000 x 16, 256 lists, nprobe 16.
Passing: 1, 10, 50, 100, 250, 500, 1000, 5000 and 10 % (those up to 10 % of n). Each training is
a new draw of the data, filled by upsert_batch into new collections, 10,000 vectors
to each kind in turn. k = 10, one query per call;
the times are the fastest of five rounds taken in turn with the flat collection's.

The table gives, per setting x kind x passing count, the ratio of the collection's time per query
to the flat collection's in the same training (goal: at most 1.5), for each training and the
worst, the flat time of the first training, recall@10 against the exact filtered answer (numpy;
IVF-PQ ranks by its codes) and the queries that came back with fewer than min(k, P) hits.

The constants of the inverted files' choice between probing and testing every id in order
(core/src/index/ivf/inverted_file.h: kBatchedTestCost, kListOrderTestCost, kRowCostPerDimension,
kFilterResampleBelow, kFilterResampleFactor, kSmallIndexIds) were fitted with this benchmark; their
unit, one test of a payload filter in the order the index keeps its ids, came to about 25 ns.

Usage: /usr/bin/python3 bench/ivf_filtered_share_bench.py [--build build] [--trainings 3]
           [--queries 100] [--only 0,1,2,3] [--fill-chunk 10000 (0: each kind whole, flat first)]
"""

import argparse
import gc
import json
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the thread setting)

from bench_env import bench_lock  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
K = 10
KINDS = ("ivf", "ivf_pq")
SETTINGS = [(100000, 64, 1264, 8), (100000, 64, 64, 2), (50000, 32, 256, 16),
            (20000, 16, 256, 16)]
PASSING = (1, 10, 50, 100, 250, 500, 1000, 5000)
ROUNDS = 5
FILL_CHUNK = 10000


def new_collection(data_dir, name, dims, kind, n_lists, nprobe):
    """A collection directory whose meta.json names the list settings and keeps the log from
    compacting during the fill."""
    meta = {"name": name, "dimensions": dims, "metric": "l2", "index_type": kind,
            "wal_compact_threshold": 10**12}
    lists = {"n_lists": n_lists, "nprobe": nprobe, "train_size": 4096, "max_iter": 10}
    if kind == "ivf":
        meta["ivf_config"] = lists
    elif kind == "ivf_pq":
        meta["ivf_pq_config"] = dict(lists, pq={"m": 8, "k_sub": 256, "max_iter": 10})
    os.makedirs(os.path.join(data_dir, name))
    with open(os.path.join(data_dir, name, "meta.json"), "w") as f:
        json.dump(meta, f)


def exact_filtered(data, passing, queries, k):
    sub = data[passing]
    d = (sub * sub).sum(1)[None, :] - 2.0 * queries @ sub.T
    top = np.argsort(d, axis=1)[:, :k]
    return [passing[row].tolist() for row in top]


def timed(col, queries, flt):
    col.search(queries[0], K, flt)  # warm
    t = time.perf_counter()
    hits = [col.search(q, K, flt) for q in queries]
    return (time.perf_counter() - t) / len(queries), [[h["id"] for h in hs] for hs in hits]


def one_training(svdb, tmp, setting, seed, n_queries, fill_chunk):
    """{(kind, P): (ratio, flat seconds, recall, short)} for one draw of the data."""
    n, d, n_lists, nprobe = setting
    rng = np.random.default_rng(seed)
    data = rng.standard_normal((n, d), dtype=np.float32)
    queries = rng.standard_normal((n_queries, d), dtype=np.float32)
    rank = rng.permutation(n)
    path = os.path.join(tmp, f"{n}x{d}x{n_lists}-{seed}")
    for kind in ("flat",) + KINDS:
        new_collection(path, kind, d, kind, n_lists, nprobe)
    client = svdb.Client(path)
    cols = {kind: client.get_collection(kind) for kind in ("flat",) + KINDS}
    # The kinds are filled a chunk each in turn: where a collection's payloads land in the heap
    # depends on what was freed before them, and the collection filled first in a process scans
    # its payloads up to 1.4 times faster than the next, whatever its kind.
    # --fill-chunk 0 fills each kind whole, the flat collection first.
    if fill_chunk == 0:
        for kind in ("flat",) + KINDS:
            cols[kind].upsert_batch([(i, data[i], {"r": int(rank[i])}) for i in range(n)])
    for start in range(0, n if fill_chunk else 0, fill_chunk or 1):
        chunk = range(start, min(n, start + fill_chunk))
        for kind in ("flat",) + KINDS:
            cols[kind].upsert_batch([(i, data[i], {"r": int(rank[i])}) for i in chunk])
    out = {}
    for p in [p for p in PASSING if p <= n // 10] + [n // 10]:
        flt = {"r": {"$lt": p}}
        passing = np.flatnonzero(rank < p)
        truth = exact_filtered(data, passing, queries, K)
        # Rounds taken in turn, the fastest of each kind kept: a machine shared with other work
        # slows single rounds at random.
        best = {}
        for _ in range(ROUNDS):
            for kind in ("flat",) + KINDS:
                t, got = timed(cols[kind], queries, flt)
                if kind not in best or t < best[kind][0]:
                    best[kind] = (t, got)
        t_flat = best["flat"][0]
        for kind in KINDS:
            t, got = best[kind]
            want = min(K, p)
            short = sum(len(g) < want for g in got)
            rec = sum(len(set(g) & set(w)) for g, w in zip(got, truth)) / sum(map(len, truth))
            out[kind, p] = (t / t_flat, t_flat, rec, short)
    del cols, client
    gc.collect()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("SORVEL_BUILD_DIR", "build"))
    parser.add_argument("--trainings", type=int, default=3)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--only", default="")
    parser.add_argument("--fill-chunk", type=int, default=FILL_CHUNK)
    args = parser.parse_args()
    sys.path.insert(0, str(REPO / args.build / "python"))
    import sorvel_vector_db as svdb

    chosen = [SETTINGS[int(i)] for i in args.only.split(",")] if args.only else SETTINGS
    worst_all = 0.0
    with bench_lock(), tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
        for setting in chosen:
            n, d, n_lists, nprobe = setting
            runs = [one_training(svdb, tmp, setting, 100 + t, args.queries, args.fill_chunk)
                    for t in range(args.trainings)]
            print(f"Gaussian {n} x {d}, {n_lists} lists, nprobe {nprobe}, {args.queries} queries, "
                  f"k = {K}, {args.trainings} trainings, load average "
                  f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
            print(f"  {'kind':6s} {'passing':>7s}  ratio ours / flat per training"
                  f"{'':{max(0, 8 * args.trainings - 30)}s}  {'worst':>5s} {'flat ms':>7s} "
                  f"{'recall':>6s} {'short':>5s}")
            for kind in KINDS:
                for key in [k for k in runs[0] if k[0] == kind]:
                    ratios = [r[key][0] for r in runs]
                    worst = max(ratios)
                    worst_all = max(worst_all, worst)
                    rec = min(r[key][2] for r in runs)
                    short = sum(r[key][3] for r in runs)
                    print(f"  {kind:6s} {key[1]:7d}  {' '.join(f'{x:7.2f}' for x in ratios):30s}"
                          f"  {worst:5.2f} {runs[0][key][1] * 1e3:7.3f} {rec:6.3f} {short:5d}",
                          flush=True)
    print(f"worst ratio {worst_all:.2f} (goal at most 1.50)")


if __name__ == "__main__":
    main()
