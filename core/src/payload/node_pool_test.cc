#include "payload/node_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "payload/payload_map.h"

namespace sorvel {
namespace {

// The reason for the pool: ids stored in order get nodes in ascending memory, whatever the heap
// held before, so a filtered scan in store order reads its payloads front to back.
TEST(PayloadMapPool, NodesOfIdsStoredInOrderLieInOrder) {
  // Scatter the heap first, as an earlier collection's freed buffers would.
  std::vector<std::unique_ptr<char[]>> holes;
  for (int i = 0; i < 2000; ++i) holes.push_back(std::make_unique<char[]>(48 + (i % 7) * 16));
  for (std::size_t i = 0; i < holes.size(); i += 2) holes[i].reset();

  PayloadMap map;
  map.reserve(5000);
  for (std::uint64_t id = 0; id < 5000; ++id) map.emplace(id, Payload::integer(std::int64_t(id)));
  std::size_t ascending = 0;
  for (std::uint64_t id = 1; id < 5000; ++id) {
    if (&map.find(id)->second > &map.find(id - 1)->second) ++ascending;
  }
  // Only a step to a new slab may go backwards.
  EXPECT_GE(ascending, 4999u - 16u);
}

TEST(PayloadMapPool, ErasedNodesAreReusedAndCopiesOwnTheirNodes) {
  auto original = std::make_unique<PayloadMap>();
  for (std::uint64_t id = 0; id < 300; ++id) {
    original->emplace(id, Payload::string("value " + std::to_string(id)));
  }
  const Payload* erased_at = &original->find(7)->second;
  original->erase(7);
  original->emplace(1000, Payload::integer(1));
  EXPECT_EQ(&original->find(1000)->second, erased_at);

  // A copy gets a pool of its own and outlives the original; a moved map keeps its nodes.
  PayloadMap copy = *original;
  PayloadMap moved = std::move(*original);
  original.reset();
  ASSERT_EQ(copy.size(), 300u);
  EXPECT_EQ(copy.at(299), Payload::string("value 299"));
  EXPECT_EQ(moved.at(1000), Payload::integer(1));
  copy.emplace(2000, Payload::integer(2));
  moved.clear();
  EXPECT_EQ(copy.at(2000), Payload::integer(2));

  PayloadMap assigned;
  assigned = copy;
  copy.clear();
  EXPECT_EQ(assigned.at(5), Payload::string("value 5"));
}

TEST(PayloadMapPool, BothSidesOfACopyMoveOrSwapStayUsable) {
  // Each way of making a second map from a first (a holding 0..299): afterwards both are erased
  // from, filled again (past a slab, so each pool grows) and read, then dropped in either order.
  using Make = std::unique_ptr<PayloadMap> (*)(PayloadMap&);
  const struct {
    const char* name;
    Make make;
    bool source_keeps;  // whether `a` still holds 0..299 (a moved-from map is cleared first)
  } cases[] = {
      {"copy construct", [](PayloadMap& a) { return std::make_unique<PayloadMap>(a); }, true},
      {"copy assign",
       [](PayloadMap& a) {
         auto b = std::make_unique<PayloadMap>();
         b->emplace(5000, Payload::integer(1));
         *b = a;
         return b;
       },
       true},
      {"move construct", [](PayloadMap& a) { return std::make_unique<PayloadMap>(std::move(a)); },
       false},
      {"move assign",
       [](PayloadMap& a) {
         auto b = std::make_unique<PayloadMap>();
         b->emplace(5000, Payload::integer(1));
         *b = std::move(a);
         return b;
       },
       false},
      {"swap",
       [](PayloadMap& a) {
         auto b = std::make_unique<PayloadMap>();
         std::swap(a, *b);
         return b;
       },
       false},
  };
  const auto holds_range = [](const PayloadMap& map, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t id = first; id < last; ++id) {
      const auto it = map.find(id);
      if (it == map.end() || it->second != Payload::integer(std::int64_t(id))) return false;
    }
    return true;
  };
  for (const auto& c : cases) {
    for (const bool source_dies_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (source_dies_first ? ", source dropped first" : ""));
      auto a = std::make_unique<PayloadMap>();
      for (std::uint64_t id = 0; id < 300; ++id) a->emplace(id, Payload::integer(std::int64_t(id)));
      std::unique_ptr<PayloadMap> b = c.make(*a);
      ASSERT_EQ(b->size(), 300u);
      EXPECT_TRUE(holds_range(*b, 0, 300));
      if (c.source_keeps) {
        EXPECT_TRUE(holds_range(*a, 0, 300));
      } else {
        a->clear();
      }
      for (PayloadMap* map : {a.get(), b.get()}) {
        map->erase(7);
        for (std::uint64_t id = 1000; id < 1200; ++id) {
          map->emplace(id, Payload::integer(std::int64_t(id)));
        }
        EXPECT_TRUE(holds_range(*map, 1000, 1200));
      }
      EXPECT_EQ(a->size(), c.source_keeps ? 499u : 200u);
      EXPECT_EQ(b->size(), 499u);
      if (source_dies_first) a.reset();
      b->emplace(2000, Payload::integer(2000));
      EXPECT_TRUE(holds_range(*b, 1000, 1200) && holds_range(*b, 2000, 2001));
      b.reset();
      if (a != nullptr) {
        EXPECT_TRUE(holds_range(*a, 1000, 1200));
      }
    }
  }
}

}  // namespace
}  // namespace sorvel
