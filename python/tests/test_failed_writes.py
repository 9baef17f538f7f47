"""Every writing call under an I/O error. A short scripted workload (upserts, batches, deletes,
snapshot create, restore and delete, a collection created and deleted, with the compactions and
the promotion they trigger) runs in a child interpreter under strace, which fails the N-th call of
one system call with EIO, once (when=N) or from then on (when=N+), for every such call the
workload makes. Whatever the calls raised, what the child's live Client served must be what a new
process finds, and every acknowledged write must be there: a call that returned did its whole
effect, one that raised its effect or nothing (a batch: any of its entries), and nothing else.
bench/eio_soak.sh runs a longer form."""

import concurrent.futures
import copy
import gc
import inspect
import json
import multiprocessing
import os
import shutil
import subprocess

import pytest
import sorvel_vector_db as svdb

from conftest import SANITIZER
from test_crash_and_damage import (DIMS, QUERIES, child_state_code, eio_points, needs_strace,
                                   run_child, state)

# The calls that change the disk, as the table injects them.
CALLS = {"write", "rename", "renameat2", "link", "openat", "fsync", "unlink", "unlinkat"}
# AddressSanitizer probes memory with writes into a pipe and takes any error but EFAULT for its own
# fault, so under it the table leaves write out.
if SANITIZER:
    CALLS.discard("write")
# A longer run (bench/eio_soak.sh): the workload twice over, two more index kinds (the batch that
# goes entry by entry, the memory-mapped file) and ENOSPC beside EIO.
SOAK = os.environ.get("SORVEL_EIO_SOAK") == "1"
KINDS = {"flat": "flat", "hnsw": "hnsw", "hybrid": "flat"}
if SOAK:
    KINDS.update({"fp16": "fp16_flat", "mmap": "mmap_flat"})
ERRORS = ["EIO", "ENOSPC"] if SOAK else ["EIO"]
REPORT_BYTES = 1 << 16


def seccomp_filter():
    """["--seccomp-bpf"] where strace can have the kernel filter the calls for it, so that the
    child stops only at the traced call; else []."""
    if shutil.which("strace") is None:
        return []
    done = subprocess.run(["strace", "-f", "--seccomp-bpf", "-e", "trace=write", "-o", "/dev/null",
                           "true"], capture_output=True)
    return ["--seccomp-bpf"] if done.returncode == 0 else []


FILTERED = seccomp_filter()
WORKERS = max(1, min(6, (os.cpu_count() or 1) - 1))


def vector(i, version):
    return [float(i), float(version), float((i + version) % 3), 1.0]


def payload(version):
    return {"v": version} if version % 3 else None


def sparse(i, version):
    # One of the terms the state's sparse query weighs 1.0, so the score is the weight.
    return {i % 8: float(version + 1)}


def perform(client, op, args):
    """Runs one call of a workload on the collection "c" of `client`."""
    col = client.get_collection("c")
    if op == "upsert":
        col.upsert(args[0], vector(*args), payload(args[1]))
    elif op == "hybrid":
        col.upsert_hybrid(args[0], vector(*args), sparse(*args), payload(args[1]))
    elif op == "batch":
        col.upsert_batch([(i, vector(i, v), payload(v)) for i, v in args[0]])
    elif op == "delete":
        col.delete(args[0])
    elif op == "create_collection":
        client.create_collection(args[0], DIMS, "l2", "flat")
    elif op == "delete_collection":
        client.delete_collection(args[0])
    else:  # create_snapshot, restore_snapshot, delete_snapshot
        getattr(col, op)(args[0])


def run_workload(client, ops, out):
    """Runs `ops`, noting each call's outcome ("ok", the name of an OSError or KeyError, anything
    else in full), and writes the outcomes and the state that every collection serves into the
    shared mapping `out` (no system call an injection fails)."""
    outcomes = []
    for op, *args in ops:
        try:
            perform(client, op, args)
            outcomes.append("ok")
        except (OSError, KeyError) as e:
            outcomes.append(type(e).__name__)
        except BaseException as e:  # noqa: BLE001  (PanicException included)
            outcomes.append(f"{type(e).__name__}: {e}")
    served = {name: state(client.get_collection(name)) for name in client.list_collections()}
    text = json.dumps([outcomes, served]).encode()
    out[:len(text)] = text


def upsert_op(kind):
    return "hybrid" if kind == "hybrid" else "upsert"


def template_ops(kind):
    """What the template holds: ids 0-3, the snapshot "s0" of them, then id 4 added and 1
    deleted."""
    up = upsert_op(kind)
    return [[up, i, 0] for i in range(4)] + [["create_snapshot", "s0"], [up, 4, 0], ["delete", 1]]


def workload(kind):
    """The calls: a restore first, while the collection holds no log descriptor yet, and a second
    one after writes; two compactions (the log compacts at 6 records), one before and one after
    the second restore; in the flat kind the promotion to HNSW at 9 vectors. The soak runs a
    second round of the same calls on other ids, versions and names."""
    up = upsert_op(kind)

    def one_round(ids, version, old, new, extra):
        return [
            ["restore_snapshot", old], [up, ids + 5, version + 1],
            ["batch", [[ids + 6, version + 1], [ids + 7, version + 1], [ids + 8, version + 1]]],
            ["delete", ids + 2], ["create_snapshot", new], [up, ids + 3, version + 2],
            ["delete", ids + 0], ["restore_snapshot", new], [up, ids + 9, version + 1],
            ["delete_snapshot", old], ["create_collection", extra], ["delete_collection", extra],
            ["batch", [[ids + 10, version + 1], [ids + 11, version + 1]]],
            [up, ids + 0, version + 3], [up, ids + 12, version + 1], ["delete", ids + 5],
        ]

    ops = one_round(0, 0, "s0", "s1", "x")
    if SOAK:
        ops += one_round(20, 10, "s1", "s2", "y")
    return ops


def child_source(kind, report):
    """The child's prelude (the report mapping, made before the workload starts) and operation."""
    prelude = (f"import json, mmap\n_report = open({report!r}, 'r+b')\n"
               f"out = mmap.mmap(_report.fileno(), 0)\n")
    operation = (child_state_code() + f"DIMS = {DIMS}\n" +
                 "".join(inspect.getsource(f)
                         for f in (vector, payload, sparse, perform, run_workload)) +
                 f"run_workload(client, {workload(kind)!r}, out)\n")
    return prelude, operation


@pytest.fixture(scope="module")
def templates(tmp_path_factory):
    """A data directory per kind holding the collection "c" as template_ops leave it: flat with
    promotion, HNSW with a small graph, flat with sparse vectors."""
    made = {}
    for kind, index_type in KINDS.items():
        data = str(tmp_path_factory.mktemp(kind) / "data")
        svdb.Client(data).create_collection("c", DIMS, "l2", index_type)
        gc.collect()
        meta_path = os.path.join(data, "c", "meta.json")
        with open(meta_path) as f:
            meta = json.load(f)
        meta["wal_compact_threshold"] = 6
        if kind == "flat":
            meta["auto_promote_threshold"] = 9
        if kind == "hnsw":
            meta["hnsw_config"] = {"ef_construction": 16, "ef_search": 16, "m": 4}
        with open(meta_path, "w") as f:
            json.dump(meta, f)
        client = svdb.Client(data)
        for op, *args in template_ops(kind):
            perform(client, op, args)
        del client
        gc.collect()
        made[kind] = data
    return made


# ---- what a state may be ----

def fingerprint(value):
    """What state() shows of one id's value (vector, payload, sparse score): the squared distances
    to the queries, the payload's text and the sparse score."""
    vec, text, score = value
    return (tuple(round(sum((a - b) ** 2 for a, b in zip(vec, q))) for q in QUERIES), text, score)


def served_fingerprints(served):
    """{id: fingerprint} of a state() result."""
    _, _, dense, sparse_hits = served
    scores = dict((i, s) for i, s in sparse_hits)
    out = {}
    for hits in dense:
        for i, distance, p in hits:
            out.setdefault(i, [[], json.dumps(p, sort_keys=True) if p is not None else None,
                               scores.get(i, 0.0)])[0].append(round(distance * distance))
    return {i: (tuple(d), text, score) for i, (d, text, score) in out.items()}


def written(i, version, old, sparse_score):
    """The value an upsert of (i, version) leaves over `old`: its own sparse score, or old's."""
    p = payload(version)
    text = json.dumps(p, sort_keys=True) if p is not None else None
    if sparse_score is None:
        sparse_score = old[2] if old is not None else 0.0
    return (tuple(vector(i, version)), text, sparse_score)


class Model:
    """What the collection "c" may hold after the calls and their outcomes: per id the set of
    values it may have (None: absent), per snapshot and per other collection whether it exists
    (None: either). A call that returned did its effect, one that raised its effect or nothing
    (for each id apart)."""

    def __init__(self, kind):
        self.values = {}
        self.snapshots = {}
        self.collections = {}
        self.problems = []
        for op, *args in template_ops(kind):
            self.apply(op, args, "ok")

    def change(self, i, done, new_of):
        """Applies new_of(old) to the id's values: only those when the call returned, both when
        it raised."""
        old = self.values.get(i, {None})
        new = {new_of(v) for v in old}
        self.values[i] = new if done else old | new

    def apply(self, op, args, outcome):
        done = outcome == "ok"
        if outcome not in ("ok", "OSError", "KeyError"):
            self.problems.append(f"{op} {args}: {outcome}")
            return
        may_miss = op in ("restore_snapshot", "delete_snapshot") and \
            self.snapshots.get(args[0], [False])[0] is not True
        if outcome == "KeyError" and not may_miss:
            self.problems.append(f"{op} {args}: KeyError")
            return
        if op in ("upsert", "hybrid"):
            score = float(args[1] + 1) if op == "hybrid" else None
            self.change(args[0], done, lambda old: written(*args, old, score))
        elif op == "batch":
            for i, v in args[0]:
                self.change(i, done, lambda old: written(i, v, old, None))
        elif op == "delete":
            self.change(args[0], done, lambda old: None)
        elif op == "create_snapshot":
            self.snapshots[args[0]] = [done, copy.deepcopy(self.values) if done else None]
        elif op == "restore_snapshot":
            exists, content = self.snapshots.get(args[0], [False, None])
            if exists is False or outcome == "KeyError":
                return
            ids = set(self.values) | set(content)
            restored = {i: content.get(i, {None}) for i in ids}
            self.values = restored if done else {
                i: self.values.get(i, {None}) | restored[i] for i in ids}
        elif op == "delete_snapshot":
            if outcome != "KeyError":
                self.snapshots[args[0]][0] = False if done else None
        elif op == "create_collection":
            self.collections[args[0]] = done
        elif op == "delete_collection":
            exists = self.collections.get(args[0], False)
            self.collections[args[0]] = False if done or exists is False else None

    def check(self, served, snapshot_names, collections):
        """The problems of a state (served by state()), its snapshots and its collections."""
        problems = list(self.problems)
        got = served_fingerprints(served)
        for i in set(self.values) | set(got):
            allowed = {fingerprint(v) if v is not None else None
                       for v in self.values.get(i, {None})}
            if got.get(i) not in allowed:
                problems.append(f"id {i}: {got.get(i)} not in {allowed}")
        for name, (exists, _) in self.snapshots.items():
            if exists is not None and (name in snapshot_names) != exists:
                problems.append(f"snapshot {name}: listed {name in snapshot_names}")
        for name, exists in self.collections.items():
            if exists is not None and (name in collections) != exists:
                problems.append(f"collection {name}: listed {name in collections}")
        return problems


def as_json(value):
    return json.loads(json.dumps(value))


def run_case(kind, template, work, call, error, when):
    """One injection: the workload under `error` at `call` `when`, then the checks. Returns the
    problems found (empty when none)."""
    inject = f"{call}:error={error}:when={when}"
    point = f"{kind} {inject}"
    data = os.path.join(work, "data")
    report = os.path.join(work, "report")
    shutil.copytree(template, data, symlinks=True)
    with open(report, "wb") as f:
        f.write(b"\0" * REPORT_BYTES)
    prelude, operation = child_source(kind, report)
    traced = ["-o", "/dev/null", *FILTERED, "-e", f"trace={call}", "-e", f"inject={inject}"]
    done = run_child(data, operation, traced, prelude)
    if done.returncode != 0:
        return [f"{point}: child failed: {done.stderr[-2000:]}"]
    with open(report, "rb") as f:
        outcomes, live = json.loads(f.read().rstrip(b"\0"))
    model = Model(kind)
    for (op, *args), outcome in zip(workload(kind), outcomes):
        model.apply(op, args, outcome)

    problems = []
    client = svdb.Client(data)
    collections = sorted(client.list_collections())
    if collections != sorted(live):
        problems.append(f"collections: live {sorted(live)}, restart {collections}")
    for name in collections:
        if name in live and as_json(state(client.get_collection(name))) != live[name]:
            problems.append(f"collection {name}: the restart serves another state")
    col = client.get_collection("c")
    restarted = state(col)
    problems += model.check(restarted, [s["name"] for s in col.list_snapshots()], collections)
    # The collection goes on: a write now reaches the log the next opening reads.
    col.upsert(99, [9.0] * DIMS)
    del col, client
    gc.collect()
    if svdb.Client(data).get_collection("c").count != restarted[0] + 1:
        problems.append("a write after the restart is lost")
    gc.collect()
    shutil.rmtree(work)
    return [f"{point}: {p} (outcomes {outcomes})" for p in problems]


@needs_strace
@pytest.mark.parametrize("kind", KINDS)
def test_every_writing_call_under_eio_serves_what_a_restart_finds(templates, tmp_path, kind):
    template = templates[kind]
    report = str(tmp_path / "trace-report")
    with open(report, "wb") as f:
        f.write(b"\0" * REPORT_BYTES)
    prelude, operation = child_source(kind, report)
    points = eio_points(tmp_path, template, operation, CALLS, prelude)
    with open(report, "rb") as f:
        outcomes, _ = json.loads(f.read().rstrip(b"\0"))
    assert outcomes == ["ok"] * len(workload(kind))  # undisturbed, every call succeeds
    assert {"rename", "renameat2", "link", "openat", "fsync", "unlink", "unlinkat"} <= points.keys()

    cases = [(call, error, f"{n}{mode}") for call, (first, last) in sorted(points.items())
             for n in range(first + 1, last + 1) for mode in ("", "+") for error in ERRORS]
    # Worker processes, each checking its cases with an interpreter lock of its own.
    with concurrent.futures.ProcessPoolExecutor(
            WORKERS, mp_context=multiprocessing.get_context("fork")) as pool:
        futures = [pool.submit(run_case, kind, template, str(tmp_path / f"case{k}"), *case)
                   for k, case in enumerate(cases)]
        problems = [p for future in futures for p in future.result()]
    assert not problems, "\n".join(problems[:20])
