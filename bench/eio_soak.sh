#!/bin/sh
# Runs the table of writing calls under injected I/O errors (python/tests/test_failed_writes.py) in
# its long form: the workload twice over, the fp16 and memory-mapped kinds beside flat, HNSW and
# hybrid, and ENOSPC beside EIO, each at every call of every kind of system call the workload makes
# that changes the disk, once and from then on. Needs strace.
#
#   bench/eio_soak.sh [build-dir]        e.g. bench/eio_soak.sh build
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
if [ ! -f "$build/python/sorvel_vector_db.abi3.so" ]; then
  echo "no module in $build/python (build the target sorvel_vector_db first)" >&2
  exit 2
fi
SORVEL_EIO_SOAK=1 SORVEL_BUILD_DIR="$build" exec /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "$here/python/tests/test_failed_writes.py"
