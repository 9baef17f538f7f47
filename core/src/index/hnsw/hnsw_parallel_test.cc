/*
 * Tests the HNSW index's parallel batch insert and parallel reclaim against their one-thread
 * counterparts, along with the worker pool they run on. Most tests seed the calling thread's
 * generator before each build, so that a parallel build and a sequential add_matrix build draw the
 * same levels; they then compare graph snapshots. Other tests check that rows of one micro-batch
 * past the first never link to each other, and that a launcher that cannot start threads still
 * gives the sequential graph. The reclaim test compares the pool's result with a loop that runs
 * each task in turn, then checks reachability, list limits and recall.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "distance/distance.h"
#include "index/hnsw/hnsw_index.h"
#include "index/hnsw/worker_pool.h"
#include "random.h"
#include "testing/test_data.h"

namespace sorvel {
namespace {

constexpr std::size_t kDims = 8;

// Every test builds with the same parameters, so snapshots of two separate builds can be compared.
HnswIndex make_index() { return HnswIndex(kDims, Metric::L2, 48, 20, 6); }

// The graph that sequential insertion builds with the levels of `seed`.
HnswGraphSnapshot sequential(const std::vector<float>& data, std::size_t rows,
                             std::uint64_t seed) {
  HnswIndex index = make_index();
  // Seeded just before the insert, so that the levels drawn match those of a parallel build seeded
  // the same way.
  seed_thread_random(seed);
  EXPECT_TRUE(index.add_matrix(data, rows, kDims, 0));
  return index.graph().to_snapshot();
}

TEST(HnswParallelTest, SingleRowMicroBatchesBuildTheSequentialGraph) {
  const std::vector<float> data = testing::random_vectors(600, kDims, 1);
  HnswIndex index = make_index();
  seed_thread_random(9);
  // Micro-batches of one row insert each row after all earlier ones, so the graph must equal the
  // sequential graph for the same seed.
  ASSERT_TRUE(index.add_batch_parallel(data, 600, kDims, 0, 4, 1));
  EXPECT_EQ(index.graph().to_snapshot(), sequential(data, 600, 9));
}

TEST(HnswParallelTest, OneMicroBatchIsASequentialInsert) {
  const std::vector<float> data = testing::random_vectors(256, kDims, 2);
  HnswIndex index = make_index();
  seed_thread_random(10);
  // micro_batch_size 0 means 256, and 256 rows fit in the first micro-batch.
  ASSERT_TRUE(index.add_batch_parallel(data, 256, kDims, 0, 0, 0));
  EXPECT_EQ(index.graph().to_snapshot(), sequential(data, 256, 10));
}

TEST(HnswParallelTest, GivenIdsBuildWhatConsecutiveIdsBuild) {
  constexpr std::size_t kRows = 700;
  const std::vector<float> data = testing::random_vectors(kRows, kDims, 4);
  std::vector<std::uint64_t> ids(kRows);
  for (std::size_t i = 0; i < kRows; ++i) ids[i] = 1000 + i;
  HnswIndex by_start = make_index();
  seed_thread_random(11);
  // Rows numbered from 1000 by a start id, and the same ids passed explicitly, must give identical
  // graphs under the same seed.
  ASSERT_TRUE(by_start.add_batch_parallel(data, kRows, kDims, 1000, 4, 1));
  HnswIndex by_ids = make_index();
  seed_thread_random(11);
  ASSERT_TRUE(by_ids.add_batch_parallel(ids, data, kDims, 4, 1));
  EXPECT_EQ(by_ids.graph().to_snapshot(), by_start.graph().to_snapshot());
  const std::vector<std::uint64_t> none;
  // An empty id list with empty data succeeds and adds nothing.
  EXPECT_TRUE(by_ids.add_batch_parallel(none, {}, kDims, 4, 1));
  EXPECT_FALSE(by_ids.add_batch_parallel(ids, data, kDims + 1, 4, 1));
  // The call refused for width kDims + 1 left the index unchanged.
  EXPECT_EQ(by_ids.len(), kRows);
}

TEST(HnswParallelTest, RowsOfOneMicroBatchNeverLinkToEachOther) {
  constexpr std::size_t kRows = 3000;
  constexpr std::size_t kMicro = 100;
  const std::vector<float> data = testing::random_vectors(kRows, kDims, 3);
  HnswIndex index = make_index();
  ASSERT_TRUE(index.add_batch_parallel(data, kRows, kDims, 0, 8, kMicro));
  ASSERT_EQ(index.len(), kRows);
  const HnswGraph& g = index.graph();
  std::size_t links_across_batches = 0;
  for (HnswNode n = 0; n < g.node_count(); ++n) {
    // With start id 0, ids equal row numbers, so id / kMicro is the micro-batch number: id 250
    // lies in batch 2.
    const std::uint64_t batch = g.id_of(n) / kMicro;
    for (std::size_t l = 0; l <= g.level(n); ++l) {
      for (const HnswNode v : g.neighbors(n, l)) {
        if (v == n) continue;
        // The first micro-batch is inserted one row at a time, so its rows link freely.
        if (batch > 0) {
          EXPECT_NE(g.id_of(v) / kMicro, batch) << g.id_of(n) << " -> " << g.id_of(v);
        }
        // Links out of batch 0 count too; more than kRows such links shows that the batches are
        // joined to each other.
        links_across_batches += g.id_of(v) / kMicro != batch;
      }
    }
  }
  EXPECT_GT(links_across_batches, kRows);

  // The graph still finds every row as its own nearest neighbour most of the time.
  std::size_t self = 0;
  // Every tenth row gives 300 queries; at least 290 of them must return the row itself first.
  for (std::size_t q = 0; q < kRows; q += 10) {
    const auto hits = index.search({data.data() + q * kDims, kDims}, 1);
    self += (*hits)[0].id == q;
  }
  EXPECT_GE(self, 290u);
}

TEST(HnswParallelTest, WithoutThreadsTheRestIsInsertedOnTheCallingThread) {
  const std::vector<float> data = testing::random_vectors(700, kDims, 4);
  std::atomic<int> attempts{0};
  // Each launch attempt throws and is counted, so the pool can never start a thread.
  const WorkerPool::Launcher refuse = [&](std::function<void()>) -> std::thread {
    ++attempts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  HnswIndex index = make_index();
  seed_thread_random(12);
  ASSERT_TRUE(index.add_batch_parallel(data, 700, kDims, 0, 3, 50, refuse));
  EXPECT_EQ(attempts.load(), 2);  // the requested pool, then the default one
  // With every row inserted on the calling thread, the graph equals the sequential one seeded with
  // 12.
  EXPECT_EQ(index.graph().to_snapshot(), sequential(data, 700, 12));
  // The index's own scratch covers the graph: searches work.
  EXPECT_EQ((*index.search({data.data(), kDims}, 1))[0].id, 0u);
}

TEST(HnswParallelTest, OverwritesLiveIdsAndChecksTheWidth) {
  const std::vector<float> data = testing::random_vectors(500, kDims, 5);
  HnswIndex index = make_index();
  ASSERT_TRUE(index.add_batch_parallel(data, 500, kDims, 0, 2, 64));
  // Starting at id 250, the second batch overwrites ids 250..499 and adds 500..749, which gives
  // 750 ids.
  ASSERT_TRUE(index.add_batch_parallel(data, 500, kDims, 250, 2, 64));
  EXPECT_EQ(index.len(), 750u);
  EXPECT_EQ(index.add_batch_parallel(data, 250, 2 * kDims, 0, 2, 64).error().display(),
            "dimension mismatch: expected 8, got 16");
  // Zero rows succeed and change nothing, whatever the start id.
  EXPECT_TRUE(index.add_batch_parallel({}, 0, kDims, 99, 2, 64));
  EXPECT_EQ(index.len(), 750u);
}

// A graph above the parallel threshold, after deletes and updates: reclaim() runs its steps on a
// pool and leaves the graph that the same steps leave on one thread; every list then names live
// nodes only, within its limit, every node is reached from the entry point at layer 0, and
// searches still find the rows.
TEST(HnswParallelTest, AParallelReclaimLeavesWhatOneThreadLeaves) {
  constexpr std::size_t kDims2 = 2;  // cheap distances keep the test fast under ThreadSanitizer
  constexpr std::size_t kRows = 18000;
  constexpr std::size_t kGone = 4500;
  constexpr std::size_t kMoved = 1500;
  const std::vector<float> data = testing::random_vectors(kRows + kMoved, kDims2, 7);
  HnswIndex index(kDims2, Metric::L2, 24, 16, 4);
  seed_thread_random(13);
  ASSERT_TRUE(index.add_batch_parallel({data.data(), kRows * kDims2}, kRows, kDims2, 0, 4, 0));
  // Every third row deleted, the next ones updated with rows beyond the first kRows; the number of
  // dropped nodes stays below the one that makes remove() reclaim.
  std::vector<std::size_t> row_of(kRows);
  for (std::size_t i = 0; i < kRows; ++i) row_of[i] = i;
  // Removes ids 0, 3, ..., 13497.
  for (std::size_t i = 0; i < kGone; ++i) ASSERT_TRUE(index.remove(3 * i));
  for (std::size_t i = 0; i < kMoved; ++i) {
    const std::uint64_t id = 3 * i + 1;
    // Ids 1, 4, ..., 4498 are removed and added again with rows 18000 onward; their old nodes stay
    // in the graph until a reclaim, which is why node_count is kRows + kMoved.
    ASSERT_TRUE(index.remove(id));
    row_of[id] = kRows + i;
    ASSERT_TRUE(index.add(id, {data.data() + row_of[id] * kDims2, kDims2}));
  }
  ASSERT_GE(index.graph().node_count(), HnswIndex::kParallelReclaimNodes);
  ASSERT_EQ(index.graph().node_count(), kRows + kMoved);

  // A copy of the graph, reclaimed with a runner that calls every task in order on one scratch
  // sized to the node count.
  HnswGraph one_thread = index.graph();
  HnswSearchScratch scratch;
  scratch.cover(one_thread.node_count());
  EXPECT_EQ(one_thread.reclaim([&](std::size_t count, const HnswGraph::Task& task) {
    for (std::size_t t = 0; t < count; ++t) task(t, scratch);
  }), kGone + kMoved);
  EXPECT_EQ(index.reclaim(), kGone + kMoved);
  EXPECT_EQ(index.graph().to_snapshot(), one_thread.to_snapshot());

  const HnswGraph& g = index.graph();
  // 18000 - 4500 = 13500 live nodes remain.
  ASSERT_EQ(g.node_count(), kRows - kGone);
  std::vector<bool> reached(g.node_count(), false);
  // Depth-first walk over layer 0 from the entry point; each node is pushed at most once.
  std::vector<HnswNode> stack = {*g.entry_point()};
  reached[*g.entry_point()] = true;
  while (!stack.empty()) {
    const HnswNode n = stack.back();
    stack.pop_back();
    for (const HnswNode v : g.neighbors(n, 0)) {
      if (!reached[v]) stack.push_back(v);
      reached[v] = true;
    }
  }
  for (HnswNode n = 0; n < g.node_count(); ++n) {
    ASSERT_TRUE(g.is_live(n));
    EXPECT_TRUE(reached[n]) << g.id_of(n);
    for (std::size_t l = 0; l <= g.upper_list_count(n); ++l) {
      const std::span<const HnswNode> list = g.neighbors(n, l);
      // Layer 0 may hold up to m_max0 neighbours; the upper layers hold up to m.
      EXPECT_LE(list.size(), l == 0 ? g.m_max0() : g.m());
      for (const HnswNode v : list) ASSERT_LT(v, g.node_count());
    }
  }
  // Own-vector reach, on every seventh live row.
  std::size_t searched = 0;
  std::size_t found = 0;
  for (std::uint64_t id = 0; id < kRows; id += 7) {
    // Skips the deleted ids, which are the multiples of 3 up to 13497.
    if (id % 3 == 0 && id / 3 < kGone) continue;
    ++searched;
    const auto hits = *index.search({data.data() + row_of[id] * kDims2, kDims2}, 10);
    for (const SearchHit& h : hits) found += h.id == id;
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(searched), 0.99);
  // Recall@10 against the exact answer over the live rows.
  const std::vector<float> queries = testing::random_vectors(50, kDims2, 8);
  std::size_t hits_found = 0;
  for (std::size_t q = 0; q < 50; ++q) {
    const std::span<const float> query(queries.data() + q * kDims2, kDims2);
    std::vector<std::pair<float, std::uint64_t>> exact;
    for (std::uint64_t id = 0; id < kRows; ++id) {
      if (id % 3 == 0 && id / 3 < kGone) continue;
      const std::span<const float> v(data.data() + row_of[id] * kDims2, kDims2);
      exact.push_back({distance(Metric::L2, query, v), id});
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    const std::vector<SearchHit> hits = index.search(query, 10).value();
    for (const SearchHit& h : hits) {
      hits_found += std::any_of(exact.begin(), exact.begin() + 10,
                                [&](const auto& e) { return e.second == h.id; });
    }
  }
  // 50 queries with 10 hits each make 500 possible matches against the exact top 10.
  EXPECT_GE(static_cast<double>(hits_found) / 500.0, 0.95);
}

TEST(WorkerPoolTest, RunsEveryTaskOnceAndRethrowsTheFirstFailure) {
  WorkerPool pool(4);
  std::vector<std::atomic<int>> runs(1000);
  pool.run(1000, [&](std::size_t i, std::size_t worker) {
    // Worker numbers passed to tasks stay below the pool size.
    ASSERT_LT(worker, 4u);
    ++runs[i];
  });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

  EXPECT_THROW(pool.run(1000,
                        [&](std::size_t i, std::size_t) {
                          // A single failing task makes run() throw the exception it raised.
                          if (i == 17) throw std::runtime_error("task 17 failed");
                        }),
               std::runtime_error);
  // The pool stays usable after a failed batch.
  std::atomic<int> after{0};
  pool.run(10, [&](std::size_t, std::size_t) { ++after; });
  EXPECT_EQ(after.load(), 10);
}

TEST(WorkerPoolTest, AFailedStartStopsTheStartedWorkers) {
  int started = 0;
  const WorkerPool::Launcher third_fails = [&](std::function<void()> body) {
    if (++started == 3) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    return std::thread(std::move(body));
  };
  // The third of five launches fails, and the constructor passes the error on.
  EXPECT_THROW(WorkerPool(5, third_fails), std::system_error);
  EXPECT_GE(available_processors(), 1u);
}

}  // namespace
}  // namespace sorvel
