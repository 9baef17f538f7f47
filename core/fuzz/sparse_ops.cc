// The sparse index under inserts, replacements, re-inserts and removals of vectors of any shape
// (repeated, unordered or out-of-range terms, lists of other lengths, NaN weights), with reloads
// from its own image, against a plain model: a map from id to the vector it holds. After every
// operation each pair of every stored vector has exactly one entry and no other entry is left;
// a reload keeps every list's order; re-inserting the stored vector (the replay of a compacted log
// on top of "sparse.bin") changes nothing. The input form is in sparse_fuzz.h.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "collection/sparse_index.h"
#include "fuzz_support.h"
#include "sparse_fuzz.h"

namespace sorvel::fuzz {
namespace {

using Model = std::map<std::uint64_t, SparseVector>;

void expect_model(const SparseIndex& index, const Model& model) {
  FUZZ_EXPECT(index.len() == model.size());
  for (const auto& [id, v] : model) {
    const SparseVector* stored = index.find(id);
    FUZZ_EXPECT(stored != nullptr && *stored == v);
  }
  expect_consistent(index);
}

// The lists in their own order, by term.
std::map<std::uint32_t, std::vector<std::uint8_t>> lists_of(const SparseIndex& index) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> out;
  for (const auto& [term, list] : index.posting_lists()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(list.data());
    out[term].assign(bytes, bytes + list.size() * sizeof(PostingEntry));
  }
  return out;
}

void fuzz_ops(std::span<const std::uint8_t> in) {
  SparseIndex index;
  Model model;
  std::size_t at = 0;
  const auto next = [&](std::uint8_t& b) {
    if (at == in.size()) return false;
    b = in[at++];
    return true;
  };
  std::uint8_t op = 0;
  while (next(op)) {
    std::uint8_t id_byte = 0;
    switch (static_cast<SparseOp>(op % 4)) {
      case SparseOp::kInsert: {
        std::uint8_t counts = 0;
        if (!next(id_byte) || !next(counts)) return;
        const std::size_t n = counts % 16;
        const std::size_t m = (op & kSparseOpUneven) != 0 ? counts / 16 : n;
        SparseVector v;
        std::uint8_t b = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (!next(b)) return;
          v.indices.push_back(sparse_op_term(b));
        }
        for (std::size_t i = 0; i < m; ++i) {
          if (!next(b)) return;
          v.values.push_back(sparse_op_weight(b));
        }
        model[sparse_op_id(id_byte)] = v;
        index.insert(sparse_op_id(id_byte), std::move(v));
        break;
      }
      case SparseOp::kRemove:
        if (!next(id_byte)) return;
        index.remove(sparse_op_id(id_byte));
        model.erase(sparse_op_id(id_byte));
        break;
      case SparseOp::kReload: {
        const auto lists = lists_of(index);
        Result<SparseIndex> back = SparseIndex::read_file(index.encode());
        FUZZ_EXPECT(back.has_value());
        index = std::move(back).value();
        FUZZ_EXPECT(lists_of(index) == lists);
        break;
      }
      case SparseOp::kReinsert: {
        if (!next(id_byte)) return;
        const SparseVector* stored = index.find(sparse_op_id(id_byte));
        if (stored == nullptr) break;
        const std::vector<std::uint8_t> before = index.encode();
        index.insert(sparse_op_id(id_byte), SparseVector(*stored));
        FUZZ_EXPECT(index.encode() == before);
        break;
      }
    }
    expect_model(index, model);
  }
}

}  // namespace
}  // namespace sorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sorvel::fuzz::run_input([&] { sorvel::fuzz::fuzz_ops({data, size}); });
}
