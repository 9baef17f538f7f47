"""Opening an HNSW collection after the events of ordinary use (writer processes that exit or are
killed before any compaction, a snapshot restore): the first opening saves "hnsw.graph" holding
every live vector, the next one uses it as it stands and writes nothing. A "hnsw.graph" that cannot
be trusted (zero-filled, another collection's, saved for other settings) is built anew, as good as
a fresh build."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import BUILD_DIR, SANITIZER_ENV

F32 = np.float32
DIMS = 16
CONFIG = {"ef_construction": 64, "ef_search": 16, "m": 8}
TRAILER_MAGIC = b"HNSWSUM3"

# Writes rows [start, stop) of a .npy file into collection "c", then exits, or reports the last
# acknowledged write and waits to be killed.
WRITER = """
    import sys, time
    import numpy as np
    import sorvel_vector_db as svdb
    data, rows_path, start, stop, mode = sys.argv[1:6]
    rows = np.load(rows_path)
    col = svdb.Client(data).get_collection("c")
    col.upsert_batch([(i, rows[i]) for i in range(int(start), int(stop))])
    if mode == "kill":
        print("acknowledged", flush=True)
        time.sleep(120)
"""


def new_collection(data, config=CONFIG, dims=DIMS, metric="l2"):
    """Collection "c" in `data`, written by hand so that its HNSW settings can be chosen."""
    os.makedirs(os.path.join(data, "c"))
    meta = {"name": "c", "dimensions": dims, "metric": metric, "index_type": "hnsw",
            "hnsw_config": config}
    with open(os.path.join(data, "c", "meta.json"), "w") as f:
        json.dump(meta, f)


def write_in_process(data, rows_path, start, stop, kill=False):
    env = {"PYTHONPATH": str(BUILD_DIR / "python"), "PATH": "/usr/bin:/bin", **SANITIZER_ENV}
    args = [sys.executable, "-c", textwrap.dedent(WRITER), data, rows_path, str(start), str(stop),
            "kill" if kill else "exit"]
    if not kill:
        subprocess.run(args, env=env, check=True, timeout=120)
        return
    child = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "acknowledged"
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait()


def graph_path(data):
    return os.path.join(data, "c", "hnsw.graph")


def graph_file(data):
    """(inode, modification time, content) of "hnsw.graph"."""
    st = os.stat(graph_path(data))
    with open(graph_path(data), "rb") as f:
        return st.st_ino, st.st_mtime_ns, f.read()


def opened(svdb, data, queries):
    """Opens the data directory: the count of "c" and its answers to `queries`."""
    col = svdb.Client(data).get_collection("c")
    return col.count, [col.search(q, 5) for q in queries]


@pytest.fixture
def rows(tmp_path):
    """(the rows, the path of their .npy file, queries)."""
    rng = np.random.default_rng(3)
    data = rng.standard_normal((2000, DIMS), dtype=F32)
    path = str(tmp_path / "rows.npy")
    np.save(path, data)
    return data, path, rng.standard_normal((20, DIMS), dtype=F32)


def writers_that_exit(svdb, data, rows):
    write_in_process(data, rows[1], 0, 1500)
    write_in_process(data, rows[1], 1500, 2000)


def writer_killed(svdb, data, rows):
    write_in_process(data, rows[1], 0, 1000)
    write_in_process(data, rows[1], 1000, 2000, kill=True)


def restore(svdb, data, rows):
    col = svdb.Client(data).get_collection("c")
    col.upsert_batch([(i, rows[0][i]) for i in range(2000)])
    col.create_snapshot("s")
    for i in range(0, 2000, 3):
        col.delete(i)
    col.restore_snapshot("s")


@pytest.mark.parametrize("event", [writers_that_exit, writer_killed, restore])
def test_the_opening_after_an_event_saves_the_graph_the_next_one_uses(svdb, data, rows, event):
    new_collection(data)
    event(svdb, data, rows)
    first = opened(svdb, data, rows[2])
    assert first[0] == 2000
    saved = graph_file(data)
    content = saved[2]
    assert int.from_bytes(content[:8], "little") == 2000  # one node record per live vector
    assert content[-24:-16] == TRAILER_MAGIC
    # The next opening loads that graph as it stands: the same answers, no file written.
    assert opened(svdb, data, rows[2]) == first
    assert graph_file(data) == saved


def recall(svdb, data, rows, queries, k=10):
    col = svdb.Client(data).get_collection("c")
    q, r = queries.astype(np.float64), rows.astype(np.float64)
    d = (q * q).sum(axis=1)[:, None] - 2.0 * q @ r.T + (r * r).sum(axis=1)[None, :]
    truth = np.argsort(d, axis=1, kind="stable")[:, :k]
    found = sum(len({h["id"] for h in col.search(q, k)} & set(t.tolist()))
                for q, t in zip(queries, truth))
    return found / truth.size


def foreign_graph(tmp_path, svdb, rows, **meta):
    """The "hnsw.graph" of another collection holding other vectors under the same ids."""
    other = str(tmp_path / "other")
    new_collection(other, **meta)
    col = svdb.Client(other).get_collection("c")
    col.upsert_batch([(i, row[::-1].copy()) for i, row in enumerate(rows)])
    del col
    svdb.Client(other)  # the opening builds the graph and saves it
    return graph_file(other)[2]


def flip_a_vector_bit(content):
    """One bit of the first node's vector (after N, the id and the vector's length): the file
    still parses."""
    return content[:28] + bytes([content[28] ^ 0x40]) + content[29:]


@pytest.mark.parametrize("graph", ["zero-filled", "foreign", "foreign of m 2",
                                   "foreign of another metric", "damaged"])
def test_a_graph_that_cannot_be_trusted_is_built_anew(svdb, data, rows, tmp_path, graph):
    base, _, _ = rows
    # Two parallel builds differ. Over 500 queries the recall of one build varies by a standard
    # deviation of about 0.003 (measured over 40 builds; 0.01 over 20 queries), so a margin of
    # 0.03 is about eight deviations of the difference, while a graph of other vectors, or one
    # that misses a part of them, falls far below it.
    queries = np.random.default_rng(4).standard_normal((500, DIMS), dtype=F32)
    new_collection(data)
    col = svdb.Client(data).get_collection("c")
    col.upsert_batch([(i, base[i]) for i in range(len(base))])
    del col
    fresh = recall(svdb, data, base, queries)  # the opening builds the graph
    content = {
        "zero-filled": lambda: bytes(41),
        "foreign": lambda: foreign_graph(tmp_path, svdb, base),
        "foreign of m 2": lambda: foreign_graph(tmp_path, svdb, base, config=dict(CONFIG, m=2)),
        "foreign of another metric": lambda: foreign_graph(tmp_path, svdb, base, metric="cosine"),
        "damaged": lambda: flip_a_vector_bit(graph_file(data)[2]),
    }[graph]()
    with open(graph_path(data), "wb") as f:
        f.write(content)
    assert recall(svdb, data, base, queries) >= fresh - 0.03
    assert fresh > 0.5
    # The graph built at that opening replaced the one that could not be trusted.
    assert graph_file(data)[2][-24:-16] == TRAILER_MAGIC
    assert int.from_bytes(graph_file(data)[2][:8], "little") == len(base)


def test_largest_accepted_settings_save_and_load_the_graph(svdb, data, rows):
    base, _, queries = rows
    new_collection(data, config={"ef_construction": 2**32 - 1, "ef_search": 50, "m": 32767})
    col = svdb.Client(data).get_collection("c")
    col.upsert_batch([(i, base[i]) for i in range(40)])
    del col
    first = opened(svdb, data, queries)
    saved = graph_file(data)
    assert opened(svdb, data, queries) == first
    assert graph_file(data) == saved
