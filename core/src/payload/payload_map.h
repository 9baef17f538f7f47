#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "payload/node_pool.h"
#include "payload/payload.h"

namespace sorvel {

// The payload store of a collection: vector id -> payload. An id without an entry has no payload; a
// stored null is a payload. Its nodes come from a pool (node_pool.h), so the payloads of ids stored
// in order lie in order whatever the heap held before, and a filtered scan, which tests them in
// that order, reads them front to back.
using PayloadMap = std::unordered_map<std::uint64_t, Payload, std::hash<std::uint64_t>,
                                      std::equal_to<std::uint64_t>,
                                      PoolAllocator<std::pair<const std::uint64_t, Payload>>>;

// The payload stored for `id`, or null when it has none.
inline const Payload* find_payload(const PayloadMap& payloads, std::uint64_t id) {
  const auto it = payloads.find(id);
  return it == payloads.end() ? nullptr : &it->second;
}

}  // namespace sorvel
