#pragma once

// What the sparse fuzz targets share with the seed generator: the operation form the sparse_ops
// target reads (make_seeds.cc writes its seeds in it), and the check that a sparse index built by
// inserts and removals alone holds exactly the entries its stored vectors' pairs call for.
//
// sparse_ops input: operations one after the other, each an operation byte `op` and its operands;
// one cut short by the end of the input is dropped.
//   op % 4 == 0  insert: u8 id, u8 counts c, then n = c % 16 term bytes and m weight bytes, where
//                m = n, or c / 16 when op has bit 2 set (lists of other lengths)
//   op % 4 == 1  remove: u8 id
//   op % 4 == 2  reload: the index replaced by what read_file makes of its image
//   op % 4 == 3  re-insert the stored vector of u8 id (nothing when it has none)
// An id byte names id % 32; a term byte names term % 8, or one of the eight largest terms when
// its top bit is set; a weight byte is a multiple of 0.5 (int8 / 2), 0xFF a NaN.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "collection/sparse_index.h"
#include "fuzz_support.h"

namespace sorvel::fuzz {

enum class SparseOp : std::uint8_t { kInsert = 0, kRemove = 1, kReload = 2, kReinsert = 3 };
inline constexpr std::uint8_t kSparseOpUneven = 4;

inline std::uint64_t sparse_op_id(std::uint8_t b) { return b % 32; }
inline std::uint32_t sparse_op_term(std::uint8_t b) {
  return (b & 0x80) != 0 ? std::numeric_limits<std::uint32_t>::max() - (b & 7) : b % 8;
}
inline float sparse_op_weight(std::uint8_t b) {
  return b == 0xFF ? std::numeric_limits<float>::quiet_NaN()
                   : static_cast<float>(static_cast<std::int8_t>(b)) * 0.5f;
}

// Writes operations in the form above.
struct SparseOpWriter {
  std::vector<std::uint8_t> bytes;

  void insert(std::uint8_t id, const std::vector<std::uint8_t>& terms,
              const std::vector<std::uint8_t>& weights) {
    const bool uneven = terms.size() != weights.size();
    bytes.push_back(static_cast<std::uint8_t>(SparseOp::kInsert) | (uneven ? kSparseOpUneven : 0));
    bytes.push_back(id);
    bytes.push_back(static_cast<std::uint8_t>(terms.size() | (uneven ? weights.size() << 4 : 0)));
    bytes.insert(bytes.end(), terms.begin(), terms.end());
    bytes.insert(bytes.end(), weights.begin(), weights.end());
  }
  void remove(std::uint8_t id) { bytes.insert(bytes.end(), {std::uint8_t(SparseOp::kRemove), id}); }
  void reload() { bytes.push_back(static_cast<std::uint8_t>(SparseOp::kReload)); }
  void reinsert(std::uint8_t id) {
    bytes.insert(bytes.end(), {std::uint8_t(SparseOp::kReinsert), id});
  }
};

// (term, id, weight bits) of every posting entry, sorted.
using SparseEntries = std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>>;

inline SparseEntries posting_entries(const SparseIndex& index) {
  SparseEntries out;
  for (const auto& [term, list] : index.posting_lists()) {
    for (const PostingEntry& e : list) {
      const std::uint64_t id = e.id;  // a packed field: copied, never bound to a reference
      out.emplace_back(term, id, std::bit_cast<std::uint32_t>(float{e.weight}));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One entry per pair of every stored vector, sorted.
inline SparseEntries pair_entries(const SparseIndex& index) {
  SparseEntries out;
  index.for_each_vector([&](std::uint64_t id, const SparseVector& v) {
    for (std::size_t i = 0; i < std::min(v.indices.size(), v.values.size()); ++i) {
      out.emplace_back(v.indices[i], id, std::bit_cast<std::uint32_t>(v.values[i]));
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

// An index that only inserts and removals built: its entries are its pairs, no list is empty.
inline void expect_consistent(const SparseIndex& index) {
  FUZZ_EXPECT(posting_entries(index) == pair_entries(index));
  for (const auto& [term, list] : index.posting_lists()) FUZZ_EXPECT(!list.empty());
}

}  // namespace sorvel::fuzz
