// A small HNSW collection under a steady mix of writes, compactions (each reclaims the nodes of
// deleted and updated vectors), a snapshot and its restore: while it holds fewer vectors than
// ef_search, a search walks every node it can reach, so every live vector must be found by a
// search for itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "collection/collection_meta.h"
#include "collection/snapshot.h"
#include "random.h"
#include "str_cat.h"
#include "testing/temp_dir.h"

namespace sorvel {
namespace {

constexpr std::size_t kDims = 8;
constexpr std::size_t kEfSearch = 50;

TEST(HnswReachTest, EveryLiveVectorIsFoundByItsOwnSearchThroughCompactionsAndARestore) {
  constexpr int kSeeds = 6;
  constexpr int kWrites = 300;
  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(str_cat("seed ", seed));
    testing::TempDir tmp;
    CollectionMeta meta =
        CollectionMeta::for_new_collection("c", kDims, Metric::L2, IndexType::Hnsw);
    meta.hnsw_config = HnswConfig{32, kEfSearch, 4};
    meta.wal_compact_threshold = 10;
    std::unique_ptr<Collection> c = *Collection::create(tmp.file("c"), meta);
    seed_thread_random(100 + static_cast<std::uint64_t>(seed));
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    std::uniform_real_distribution<double> uniform(0, 1);
    std::normal_distribution<float> normal;
    const auto draw = [&] {
      std::vector<float> v(kDims);
      for (float& x : v) x = normal(rng);
      return v;
    };
    const auto any_live = [&](const std::map<std::uint64_t, std::vector<float>>& live) {
      auto it = live.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % live.size()));
      return it->first;
    };
    std::map<std::uint64_t, std::vector<float>> live;
    std::optional<std::map<std::uint64_t, std::vector<float>>> snapshot;
    std::uint64_t next = 0;
    std::size_t checked = 0;
    for (int w = 0; w < kWrites; ++w) {
      // Between 38 and 50 vectors: inserts, in-place updates and deletes; a snapshot a third of
      // the way, restored at two thirds.
      const double r = uniform(rng);
      if (w == kWrites / 3) {
        ASSERT_TRUE(create_snapshot(*c, "s"));
        snapshot = live;
      } else if (w == 2 * kWrites / 3) {
        ASSERT_TRUE(restore_snapshot(c, "s"));
        live = *snapshot;
      } else if (live.size() < 38 || (r < 0.35 && live.size() < kEfSearch)) {
        live[next] = draw();
        ASSERT_TRUE(c->upsert(next, live[next], std::nullopt));
        ++next;
      } else if (r < 0.7) {
        const std::uint64_t id = any_live(live);
        live[id] = draw();
        ASSERT_TRUE(c->upsert(id, live[id], std::nullopt));
      } else {
        const std::uint64_t id = any_live(live);
        live.erase(id);
        ASSERT_TRUE(c->remove(id));
      }
      ASSERT_EQ(c->len(), live.size());
      if (live.size() >= kEfSearch) continue;
      for (const auto& [id, vector] : live) {
        const std::vector<CollectionHit> hits = c->search(vector, 10).value();
        bool found = false;
        for (const CollectionHit& h : hits) found = found || h.id == id;
        EXPECT_TRUE(found) << "id " << id << " after write " << w;
        ++checked;
      }
    }
    EXPECT_GT(checked, 0u);
  }
}

}  // namespace
}  // namespace sorvel
