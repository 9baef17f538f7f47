#!/usr/bin/python3
"""An HNSW collection under steady churn against a fresh build of what it holds and against hnswlib
under the same churn, live and after every reopening, for one or two builds of the module side by
side (--before, e.g. the main branch's build, and --build).

N rows (clustered: 100 Gaussian clusters; gaussian: i.i.d.; fashion: Fashion-MNIST training images
with a little noise, queries from its test images), L2, HNSW with the collection's defaults
(ef_construction 200, ef_search 50, m 12; --m and the others change them) and the default
compaction threshold, loaded with upsert_batch, each row with the payload {"tag": id % 100}. Each
round deletes C live ids one by one, inserts C new ids and updates C other live ids in place with
new rows (both by upsert_batch), C = --share of N, so the count stays N. Every few rounds the table
gives the process's resident memory, the collection directory's size on disk, recall@10 of
--queries queries against numpy's exact answer over the live rows, the time of the round's writes
and the mean time of a search filtered to 1 % of the rows (tag 7). After the last round:
  fresh     a new collection with the same settings, loaded with the live rows by upsert_batch
  reopen i  the collection closed and opened again, --reopens times in a row (the first opening
            finds the writes since the last compaction in the log, the later ones the graph the
            first one saved)
  rebuilt   opened once more with "hnsw.graph" removed, so the opening builds the graph anew
With --reopen-every R the collection is also closed and opened every R rounds during the churn,
and recall before the closing and after the opening are reported side by side. With --reach, the
own-vector reach (each live row searched with itself, k 10 at the collection's ef_search: the
share that finds its own id) is measured beside each recall after the last round.
hnswlib (bench/build_hnswlib_native.sh) takes the same rows and the same churn with the same
settings (M, ef_construction, ef = ef_search): deleted labels marked, new and updated rows through
add_items; its live recall, a fresh build of the live rows and the index after save_index and
load_index. Each side runs in a process of its own, with a fixed malloc mmap threshold
(MALLOC_MMAP_THRESHOLD_=131072) so that the benchmark's own temporaries go back to the system.
Goals: recall within 0.02 of the fresh build, live and at every reopening; a reopening at most
0.005 below the recall served before it; memory after the last round within 1.5 x the start.

Usage: /usr/bin/python3 bench/hnsw_churn_bench.py [--build build] [--before DIR] [--peer-path DIR]
           [--no-peer] [--data clustered|gaussian|fashion] [--rows 50000] [--dims 64]
           [--rounds 20] [--share 0.05] [--queries 400] [--reopens 3] [--reopen-every 0]
           [--every 5] [--m 12] [--ef-construction 200] [--ef-search 50] [--reach] [--seed 1]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the thread setting)

from bench_env import bench_lock, fashion_images, peer_dir  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
K = 10
CHUNK = 10000
FILTERED_QUERIES = 50
PEER_THREADS = 4


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def dir_bytes(path):
    return sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file())


class Rows:
    """Rows drawn from one seeded generator: clustered, i.i.d. Gaussian or Fashion-MNIST images."""

    def __init__(self, kind, dims, seed):
        self.kind = kind
        self.rng = np.random.default_rng(seed)
        if kind == "fashion":
            self.images = fashion_images("train-images-idx3-ubyte.gz")
            self.test = fashion_images("t10k-images-idx3-ubyte.gz")
        elif kind == "clustered":
            self.centers = self.rng.normal(size=(100, dims)).astype(np.float32) * 3
        self.dims = dims if kind != "fashion" else 784

    def draw(self, n):
        if self.kind == "fashion":
            # Images come back more than once over the rounds; the noise keeps rows distinct, so
            # the exact answer has no ties.
            pick = self.images[self.rng.integers(0, len(self.images), n)]
            return pick + self.rng.normal(scale=0.01, size=pick.shape).astype(np.float32)
        noise = self.rng.normal(size=(n, self.dims)).astype(np.float32)
        if self.kind == "gaussian":
            return noise
        return self.centers[self.rng.integers(0, len(self.centers), n)] + noise

    def queries(self, n):
        if self.kind == "fashion":
            return self.test[self.rng.choice(len(self.test), size=n, replace=False)]
        return self.draw(n)


class Churn:
    """The rows, the queries and every round's writes, the same for every side."""

    def __init__(self, args):
        self.n, self.c = args.rows, max(1, int(round(args.rows * args.share)))
        self.gen = Rows(args.data, args.dims, args.seed)
        self.queries = self.gen.queries(args.queries)
        self.rows = self.gen.draw(self.n)
        self.ids = np.arange(self.n, dtype=np.int64)
        self.next_id = self.n
        self.rng = np.random.default_rng(args.seed + 1)

    def round(self):
        """One round: (ids deleted, new ids and rows, updated ids and rows); the live set follows."""
        pick = self.rng.choice(self.n, size=2 * self.c, replace=False)
        gone, changed = pick[:self.c], pick[self.c:]
        fresh = self.gen.draw(self.c)
        new_ids = np.arange(self.next_id, self.next_id + self.c, dtype=np.int64)
        self.next_id += self.c
        moved = self.gen.draw(self.c)
        gone_ids, changed_ids = self.ids[gone].copy(), self.ids[changed].copy()
        self.ids[gone] = new_ids
        self.rows[gone] = fresh
        self.rows[changed] = moved
        return gone_ids, (new_ids, fresh), (changed_ids, moved)

    def truth(self):
        norms = (self.rows ** 2).sum(1)
        out = []
        for at in range(0, len(self.queries), 50):
            block = self.queries[at:at + 50]
            d = norms[None, :] - 2 * block @ self.rows.T
            top = np.argpartition(d, K, axis=1)[:, :K]
            out.extend(set(t.tolist()) for t in self.ids[top])
        return out


def recall_of(found, truth):
    return sum(len(set(f) & t) for f, t in zip(found, truth)) / (len(truth) * K)


class Ours:
    def __init__(self, module_dir, work, args):
        sys.path.insert(0, module_dir)
        import sorvel_vector_db as svdb
        self.svdb, self.work, self.args = svdb, work, args
        self.client, self.col = self.make(work)
        self.fresh_client = None

    def make(self, work):
        """A client of `work` holding the empty collection "c" with the benchmark's settings."""
        client = self.svdb.Client(work)
        client.create_collection("c", self.args.dims if self.args.data != "fashion" else 784,
                                 "l2", "hnsw")
        meta_path = os.path.join(work, "c", "meta.json")
        with open(meta_path) as f:
            meta = json.load(f)
        cfg = {"ef_construction": self.args.ef_construction, "ef_search": self.args.ef_search,
               "m": self.args.m}
        if meta["hnsw_config"] != cfg:
            meta["hnsw_config"] = cfg
            with open(meta_path, "w") as f:
                json.dump(meta, f)
            client = None
            client = self.svdb.Client(work)
        return client, client.get_collection("c")

    def upsert(self, col, ids, rows):
        for at in range(0, len(ids), CHUNK):
            col.upsert_batch([(int(i), r, {"tag": int(i) % 100})
                              for i, r in zip(ids[at:at + CHUNK], rows[at:at + CHUNK])])

    def delete(self, ids):
        for i in ids:
            self.col.delete(int(i))

    def search(self, queries, col=None):
        col = col or self.col
        return [[h["id"] for h in col.search(q, K)] for q in queries]

    def reach(self, ids, rows, col=None):
        col = col or self.col
        return sum(any(h["id"] == i for h in col.search(r, K))
                   for i, r in zip(ids.tolist(), rows)) / len(ids)

    def reopen(self):
        self.col = None
        self.client = None
        t = time.perf_counter()
        self.client = self.svdb.Client(self.work)
        opened = time.perf_counter() - t
        self.col = self.client.get_collection("c")
        return opened

    def fresh(self, ids, rows):
        """A collection in a data directory of its own, loaded with the live rows."""
        self.fresh_client, col = self.make(os.path.join(self.work, "fresh"))
        t = time.perf_counter()
        self.upsert(col, ids, rows)
        return col, time.perf_counter() - t

    def drop_fresh(self):
        self.fresh_client = None
        shutil.rmtree(os.path.join(self.work, "fresh"))


class Peer:
    def __init__(self, peer_path, work, args, capacity):
        sys.path.insert(0, peer_path)
        import hnswlib_native
        self.mod, self.work, self.args, self.capacity = hnswlib_native, work, args, capacity
        self.index = self.make()

    def make(self):
        dims = self.args.dims if self.args.data != "fashion" else 784
        index = self.mod.Index("l2", dims)
        index.init_index(self.capacity, self.args.m, self.args.ef_construction, 100)
        index.set_ef(self.args.ef_search)
        return index

    def upsert(self, index, ids, rows):
        index.add_items(np.ascontiguousarray(rows), PEER_THREADS,
                        np.ascontiguousarray(ids, dtype=np.uint64))

    def delete(self, ids):
        for i in ids:
            self.index.mark_deleted(int(i))

    def search(self, queries, index=None):
        labels, _ = (index or self.index).knn_query(queries, K)
        return [[int(x) for x in row] for row in labels]

    def reach(self, ids, rows, index=None):
        labels, _ = (index or self.index).knn_query(rows, K)
        return float(np.mean((labels.astype(np.int64) == ids[:, None]).any(axis=1)))


def run_ours(args, module_dir, work):
    churn = Churn(args)
    own_kib = (churn.rows.nbytes + churn.ids.nbytes + churn.queries.nbytes) // 1024
    ours = Ours(module_dir, work, args)
    col_dir = os.path.join(work, "c")
    t = time.perf_counter()
    ours.upsert(ours.col, churn.ids, churn.rows)
    load_s = time.perf_counter() - t
    flt = {"tag": {"$eq": 7}}

    def filtered_ms():
        t = time.perf_counter()
        for q in churn.queries[:FILTERED_QUERIES]:
            ours.col.search(q, K, filter=flt)
        return (time.perf_counter() - t) / FILTERED_QUERIES * 1e3

    report, reopens_during = [], []

    def recall():
        return recall_of(ours.search(churn.queries), churn.truth())

    def note(r, write_s):
        line = {"round": r, "rss": status_kib("VmRSS") / 1024,
                "anon": (status_kib("RssAnon") - own_kib) / 1024,
                "disk": dir_bytes(col_dir) / 2 ** 20, "recall": recall(), "write": write_s,
                "filtered": filtered_ms()}
        report.append(line)
        print(json.dumps({"progress": line}), file=sys.stderr, flush=True)

    note(0, 0.0)
    writes = []
    for r in range(1, args.rounds + 1):
        gone, (new_ids, fresh), (changed_ids, moved) = churn.round()
        t = time.perf_counter()
        ours.delete(gone)
        ours.upsert(ours.col, new_ids, fresh)
        ours.upsert(ours.col, changed_ids, moved)
        write_s = time.perf_counter() - t
        writes.append(write_s)
        if r % args.every == 0 or r == args.rounds:
            note(r, write_s)
        if args.reopen_every and r % args.reopen_every == 0 and r != args.rounds:
            before = report[-1]["recall"] if report[-1]["round"] == r else recall()
            ours.reopen()
            reopens_during.append({"round": r, "before": before, "after": recall()})
            print(json.dumps({"progress": reopens_during[-1]}), file=sys.stderr, flush=True)

    out = {"rounds": report, "load_s": load_s, "write_s": sum(writes) / len(writes),
           "reopens_during": reopens_during, "live": report[-1]["recall"]}
    truth = churn.truth()
    if args.reach:
        out["live_reach"] = ours.reach(churn.ids, churn.rows)
    col, fresh_s = ours.fresh(churn.ids, churn.rows)
    out["fresh"] = recall_of(ours.search(churn.queries, col), truth)
    out["fresh_s"] = fresh_s
    if args.reach:
        out["fresh_reach"] = ours.reach(churn.ids, churn.rows, col)
    del col
    ours.drop_fresh()
    out["reopened"], out["reopened_reach"], out["open_s"] = [], [], []
    for _ in range(args.reopens):
        out["open_s"].append(ours.reopen())
        out["reopened"].append(recall_of(ours.search(churn.queries), truth))
        if args.reach:
            out["reopened_reach"].append(ours.reach(churn.ids, churn.rows))
        print(json.dumps({"progress": {"reopened": out["reopened"][-1]}}), file=sys.stderr,
              flush=True)
    ours.col = None
    ours.client = None
    os.remove(os.path.join(col_dir, "hnsw.graph"))
    out["rebuild_s"] = ours.reopen()
    out["rebuilt"] = recall_of(ours.search(churn.queries), truth)
    return out


def run_peer(args, peer_path, work):
    churn = Churn(args)
    capacity = churn.n + args.rounds * 2 * churn.c
    peer = Peer(peer_path, work, args, capacity)
    peer.upsert(peer.index, churn.ids, churn.rows)
    report = [{"round": 0, "recall": recall_of(peer.search(churn.queries), churn.truth())}]
    for r in range(1, args.rounds + 1):
        gone, (new_ids, fresh), (changed_ids, moved) = churn.round()
        peer.delete(gone)
        peer.upsert(peer.index, new_ids, fresh)
        peer.upsert(peer.index, changed_ids, moved)
        if r % args.every == 0 or r == args.rounds:
            report.append({"round": r,
                           "recall": recall_of(peer.search(churn.queries), churn.truth())})
    truth = churn.truth()
    out = {"rounds": report, "live": report[-1]["recall"], "nodes": peer.index.element_count()}
    if args.reach:
        out["live_reach"] = peer.reach(churn.ids, churn.rows)
    fresh = peer.make()
    peer.upsert(fresh, churn.ids, churn.rows)
    out["fresh"] = recall_of(peer.search(churn.queries, fresh), truth)
    if args.reach:
        out["fresh_reach"] = peer.reach(churn.ids, churn.rows, fresh)
    del fresh
    path = os.path.join(work, "peer.bin")
    peer.index.save_index(path)
    peer.index = peer.make()
    peer.index.load_index(path, capacity)
    peer.index.set_ef(args.ef_search)
    out["reopened"] = [recall_of(peer.search(churn.queries), truth)]
    if args.reach:
        out["reopened_reach"] = [peer.reach(churn.ids, churn.rows)]
    return out


def child(args):
    side, path = args.child.split(":", 1)
    work = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        run = run_ours if side == "ours" else run_peer
        print(json.dumps(run(args, path, work)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


OPTIONS = ("data", "rows", "dims", "rounds", "share", "queries", "reopens", "reopen_every",
           "every", "m", "ef_construction", "ef_search", "seed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("SORVEL_BUILD_DIR", "build"))
    parser.add_argument("--before", default="")
    parser.add_argument("--peer-path", default=str(peer_dir("hnswlib-native")))
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--data", default="clustered", choices=("clustered", "gaussian", "fashion"))
    parser.add_argument("--rows", type=int, default=50000)
    parser.add_argument("--dims", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--share", type=float, default=0.05)
    parser.add_argument("--queries", type=int, default=400)
    parser.add_argument("--reopens", type=int, default=3)
    parser.add_argument("--reopen-every", type=int, default=0)
    parser.add_argument("--every", type=int, default=5)
    parser.add_argument("--m", type=int, default=12)
    parser.add_argument("--ef-construction", type=int, default=200)
    parser.add_argument("--ef-search", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--reach", action="store_true")
    parser.add_argument("--child", default="")
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    def module_dir(build):
        return str((REPO / build / "python") if not os.path.isabs(build) else Path(build) / "python")

    sides = ([("before", f"ours:{module_dir(args.before)}")] if args.before else []) + [
        ("after" if args.before else "ours", f"ours:{module_dir(args.build)}")]
    if not args.no_peer:
        sides.append(("hnswlib", f"peer:{args.peer_path}"))
    results = {}
    with bench_lock():
        for name, spec in sides:
            cmd = [sys.executable, __file__, "--child", spec] + [
                f"--{k.replace('_', '-')}={getattr(args, k)}" for k in OPTIONS] + (
                ["--reach"] if args.reach else [])
            env = {**os.environ, "MALLOC_MMAP_THRESHOLD_": "131072"}
            out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True,
                                 env=env).stdout
            results[name] = json.loads(out.strip().splitlines()[-1])

    churn = max(1, int(round(args.rows * args.share)))
    dims = args.dims if args.data != "fashion" else 784
    print(f"{args.rows} x {dims} {args.data} rows, {args.rounds} rounds of {churn} deletes +"
          f" {churn} inserts + {churn} updates; ef_construction {args.ef_construction},"
          f" ef_search {args.ef_search}, m {args.m}; recall@10 of {args.queries} queries")
    for name, res in results.items():
        if name == "hnswlib":
            print(f"\nhnswlib ({args.peer_path}): {res['nodes']} nodes for {args.rows} live rows")
            print("  round  recall")
            for r in res["rounds"]:
                print(f"  {r['round']:5d} {r['recall']:7.3f}")
            continue
        print(f"\n{name} ({spec_of(sides, name)}): load {res['load_s']:.2f} s,"
              f" mean round's writes {res['write_s']:.2f} s, fresh build {res['fresh_s']:.2f} s")
        print(f"  {'round':>5s} {'RSS MiB':>8s} {'anon-own':>8s} {'disk MiB':>8s} {'recall':>7s}"
              f" {'write s':>8s} {'1% filt ms':>10s}")
        for r in res["rounds"]:
            print(f"  {r['round']:5d} {r['rss']:8.0f} {r['anon']:8.0f} {r['disk']:8.0f}"
                  f" {r['recall']:7.3f} {r['write']:8.2f} {r['filtered']:10.2f}")
        first, last = res["rounds"][0], res["rounds"][-1]
        print(f"  RSS last / start {last['rss'] / first['rss']:.2f} (goal <= 1.5)")
        for d in res["reopens_during"]:
            print(f"  reopened after round {d['round']}: {d['before']:.3f} -> {d['after']:.3f}"
                  f" ({d['after'] - d['before']:+.3f}; goal >= -0.005)")
        print(f"  openings {', '.join(f'{s:.2f}' for s in res['open_s'])} s; rebuilt recall"
              f" {res['rebuilt']:.3f} in {res['rebuild_s']:.2f} s")

    print(f"\n{'':10s} {'live':>6s} {'fresh':>6s} " +
          " ".join(f"{'open ' + str(i + 1):>7s}" for i in range(args.reopens)) +
          "   worst gap to fresh")
    for what, key in (("recall", ""), ("reach", "_reach")):
        if key and not args.reach:
            continue
        print(what)
        for name, res in results.items():
            live, fresh, reopened = res["live" + key], res["fresh" + key], res["reopened" + key]
            worst = min([live] + reopened) - fresh
            print(f"{name:10s} {live:6.3f} {fresh:6.3f} " +
                  " ".join(f"{x:7.3f}" for x in reopened) +
                  " " * (8 * (args.reopens - len(reopened))) + f"   {worst:+.3f}")


def spec_of(sides, name):
    return dict(sides)[name].split(":", 1)[1]


if __name__ == "__main__":
    main()
