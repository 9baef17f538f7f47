/*
 * Default VectorIndex and IndexIterator operations built only on the virtual primitives. Filtered
 * search reruns search() with a growing fetch count until k hits pass or the search is exhausted.
 * remove_where tests every id through the iterator before removing any. add_new_rows calls add()
 * row by row, and nth steps through next().
 */
#include "index/vector_index.h"

#include <algorithm>
#include <limits>

namespace sorvel {

Result<std::vector<SearchHit>> VectorIndex::search_filtered(std::span<const float> query,
                                                            std::size_t k,
                                                            const IdFilter& accept) const {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Saturates instead of wrapping: a product past the size_t range becomes its maximum.
  auto widen = [](std::size_t n, std::size_t factor) {
    return n > kMax / factor ? kMax : n * factor;
  };
  const std::size_t live = len();
  // No search can return more than the live count, so asking for more only costs a larger heap.
  std::size_t fetch =
      std::min(std::max<std::size_t>(widen(k, 10), 1), std::max<std::size_t>(live, 1));
  std::vector<SearchHit> passing;
  for (;;) {
    SORVEL_ASSIGN_OR_RETURN(std::vector<SearchHit> hits, search(query, fetch));
    // With k of 0 the empty answer still comes after one search, so a wrong-length query still
    // gets search's error.
    if (k == 0) return passing;
    passing.clear();
    for (const SearchHit& h : hits) {
      if (!accept(h.id)) continue;
      passing.push_back(h);
      if (passing.size() == k) return passing;
    }
    // Fewer hits than asked: the search has reached all it can; a wider one finds nothing new.
    if (hits.size() < fetch || fetch >= live) return passing;
    // Each round asks four times more, capped at live; e.g. k=5 with live=1000 fetches 50, 200,
    // 800, then 1000.
    fetch = std::min(widen(fetch, 4), live);
  }
}

std::size_t VectorIndex::remove_where(const IdFilter& drop) {
  std::vector<std::uint64_t> gone;
  const std::unique_ptr<IndexIterator> it = iter();
  while (std::optional<IndexItem> item = it->next()) {
    if (drop(item->id)) gone.push_back(item->id);
  }
  for (const std::uint64_t id : gone) remove(id);
  return gone.size();
}

Result<> VectorIndex::add_new_rows(std::span<const std::uint64_t> ids, std::span<const float> rows,
                                   bool may_use_threads) {
  (void)may_use_threads;
  const std::size_t dims = header().dimensions;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SORVEL_TRY(add(ids[i], rows.subspan(i * dims, dims)));
  }
  return ok();
}

std::size_t IndexIterator::advance_by(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Returns the items not skipped; e.g. n=5 with 3 left fails at i=3, giving 2.
    if (!next()) return n - i;
  }
  return 0;
}

std::optional<IndexItem> IndexIterator::nth(std::size_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

}  // namespace sorvel
