/*
 * Implements the non-template inverted-file helpers: the training buffer's bookkeeping and its
 * file form, the ranking of lists by centroid distance, exact row scans, coarse training, the
 * decoding and checking of shared file fields, and the cost model for filtered search. The buffer
 * keeps ids_, vectors_ and the rows_ map in step; append, removal and decode each update rows_ so
 * that rows_[id] is always the row of that id. The check functions are meant to run on freshly
 * decoded fields, and they report every problem as a serialization error.
 */
#include "index/ivf/inverted_file.h"

#include <algorithm>
#include <cmath>

#include "distance/distance.h"
#include "str_cat.h"

namespace sorvel {

namespace {

// kRoot is fixed at compile time, so the square-root choice costs nothing per row.
template <bool kRoot>
void scan_rows_impl(Metric metric, const float* query, const float* rows, const std::uint64_t* ids,
                    std::size_t count, std::size_t d, TopK& top) {
  // r counts rows from `rows`, so `ids` must hold `count` entries.
  for_each_distance(metric, query, rows, count, d, [&](std::size_t r, float squared) {
    top.push(ids[r], kRoot ? std::sqrt(squared) : squared);
  });
}

}  // namespace

void TrainingBuffer::append(std::uint64_t id, const float* vector) {
  // Set before the push, so the row is the old size: a buffer of 3 rows gives the new id row 3.
  rows_[id] = ids_.size();
  ids_.push_back(id);
  vectors_.insert(vectors_.end(), vector, vector + dims_);
}

bool TrainingBuffer::remove_if_held(std::uint64_t id) {
  const auto found = rows_.find(id);
  if (found == rows_.end()) return false;
  const std::size_t row = found->second;
  rows_.erase(found);
  swap_remove_row(ids_, vectors_, dims_, row);
  // When the removed row was the last one, row now equals ids_.size() and nothing moved. Removing
  // row 0 of [a, b, c] moves c to row 0, so rows_[c] becomes 0.
  if (row < ids_.size()) rows_[ids_[row]] = row;  // the row moved into the hole
  return true;
}

TrainingBuffer::Taken TrainingBuffer::take() {
  Taken taken{std::move(ids_), std::move(vectors_)};
  // Each member is reset explicitly, so the buffer ends up empty whatever state the moves left it
  // in.
  ids_ = {};
  vectors_ = {};
  rows_ = {};
  return taken;
}

void TrainingBuffer::encode(Encoder& out) const {
  out.u64_seq(ids_);
  out.f32_seq(vectors_);
}

Result<> TrainingBuffer::decode(Decoder& in) {
  SORVEL_ASSIGN_OR_RETURN(ids_, in.u64_seq());
  SORVEL_ASSIGN_OR_RETURN(vectors_, in.f32_seq());
  rows_.clear();
  rows_.reserve(ids_.size());
  // A duplicate id in the file maps to its later row; check_held_once is what refuses such a file.
  for (std::size_t r = 0; r < ids_.size(); ++r) rows_[ids_[r]] = r;
  return ok();
}

Result<> TrainingBuffer::check_shape() const {
  std::uint64_t expected = 0;
  // The product is overflow-checked before it is compared: 3 ids of 8 dimensions need exactly 24
  // floats.
  if (!checked_product(ids_.size(), dims_, expected) || expected != vectors_.size()) {
    return DbError::serialization(str_cat("buffer holds ", vectors_.size(), " floats for ",
                                          ids_.size(), " ids of ", dims_, " dimensions"));
  }
  return ok();
}

std::vector<std::pair<float, std::size_t>> nearest_lists(Metric metric, const float* query,
                                                         const float* centroids, std::size_t n,
                                                         std::size_t d, std::uint64_t nprobe) {
  std::vector<std::pair<float, std::size_t>> ranked(n);
  for_each_distance(metric, query, centroids, n, d,
                    [&](std::size_t c, float dist) { ranked[c] = {dist, c}; });
  // Clamped to n, so n = 10 with nprobe = 50 ranks all 10 lists, and either n or nprobe being 0
  // gives an empty result.
  const std::size_t probes = static_cast<std::size_t>(std::min<std::uint64_t>(nprobe, n));
  const auto closer = [](const auto& a, const auto& b) { return distance_less(a.first, b.first); };
  // Only the first `probes` entries are sorted; the rest are dropped by the resize.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(probes),
                    ranked.end(), closer);
  ranked.resize(probes);
  return ranked;
}

void scan_rows(Metric metric, const float* query, const float* rows, const std::uint64_t* ids,
               std::size_t count, std::size_t d, TopK& top) {
  scan_rows_impl<false>(metric, query, rows, ids, count, d, top);
}

void scan_rows_root(Metric metric, const float* query, const float* rows, const std::uint64_t* ids,
                    std::size_t count, std::size_t d, TopK& top) {
  scan_rows_impl<true>(metric, query, rows, ids, count, d, top);
}

KMeansResult train_coarse(Metric metric, const TrainingBuffer& buffer, std::size_t dims,
                          std::uint64_t n_lists, std::uint64_t max_iter) {
  // n_lists 0 is passed on as 1 list.
  const std::size_t max_lists = static_cast<std::size_t>(std::max<std::uint64_t>(n_lists, 1));
  return train_kmeans(metric, buffer.vectors().data(), buffer.size(), dims, max_lists,
                      static_cast<std::size_t>(max_iter));
}

std::vector<std::size_t> count_per_list(const std::vector<std::size_t>& assignment,
                                        std::size_t n_lists) {
  std::vector<std::size_t> counts(n_lists, 0);
  // Every entry indexes counts directly and must be below n_lists.
  for (const std::size_t c : assignment) ++counts[c];
  return counts;
}

Result<> decode_id_to_list(Decoder& in,
                           std::unordered_map<std::uint64_t, std::uint64_t>& id_to_list) {
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t pairs, in.length());
  // The count read from the file goes through reserve_count, at 16 bytes per pair, instead of
  // being reserved directly.
  id_to_list.reserve(Decoder::reserve_count(pairs, 2 * sizeof(std::uint64_t)));
  for (std::uint64_t p = 0; p < pairs; ++p) {
    SORVEL_ASSIGN_OR_RETURN(const std::uint64_t id, in.u64());
    SORVEL_ASSIGN_OR_RETURN(const std::uint64_t list, in.u64());
    // A repeated id overwrites its earlier list number.
    id_to_list[id] = list;
  }
  return ok();
}

Result<> check_buffer_and_centroids(const TrainingBuffer& buffer,
                                    const std::vector<float>& centroids, std::uint64_t n_centroids,
                                    std::size_t n_lists, std::uint64_t dimensions) {
  SORVEL_TRY(buffer.check_shape());
  std::uint64_t expected = 0;
  // The centroid count times the dimensions, checked for overflow, must equal the number of floats
  // held.
  if (!checked_product(n_centroids, dimensions, expected) || expected != centroids.size()) {
    return DbError::serialization(str_cat(centroids.size(), " centroid floats for ", n_centroids,
                                          " centroids of ", dimensions, " dimensions"));
  }
  if (n_lists != n_centroids) {
    return DbError::serialization(str_cat(n_lists, " lists for ", n_centroids, " centroids"));
  }
  return ok();
}

Result<> check_list_numbers(const std::unordered_map<std::uint64_t, std::uint64_t>& id_to_list,
                            std::size_t n_lists) {
  for (const auto& [id, list] : id_to_list) {
    if (list >= n_lists) {
      return DbError::serialization(str_cat("id ", id, " names list ", list, " of ", n_lists));
    }
  }
  return ok();
}

// Taken by value, so the sort leaves the caller's ids untouched; after sorting, adjacent_find
// reports the smallest repeated id.
Result<> check_held_once(std::vector<std::uint64_t> held) {
  std::sort(held.begin(), held.end());
  const auto twice = std::adjacent_find(held.begin(), held.end());
  if (twice != held.end()) {
    return DbError::serialization(str_cat("id ", *twice, " is held twice"));
  }
  return ok();
}

std::size_t filtered_probe_rows(std::size_t unfiltered_rows,
                                std::pair<std::size_t, std::size_t> sample, std::size_t total) {
  const auto [passing, sampled] = sample;
  // With no passing id in the sample the share is unknown, so the search may scan every row.
  if (passing == 0) return total;
  // Rows scale by the inverse of the share: 1000 unfiltered rows with 40 of 400 sampled passing
  // give 10000, capped at total.
  const double rows = static_cast<double>(unfiltered_rows) * static_cast<double>(sampled) /
                      static_cast<double>(passing);
  return rows >= static_cast<double>(total) ? total : static_cast<std::size_t>(rows);
}

bool prefer_in_order_pass(std::size_t total, std::size_t dims, std::size_t k,
                          std::pair<std::size_t, std::size_t> sample, std::size_t probe_rows) {
  const auto [passing, sampled] = sample;
  // One passing id in the sample tells too little: a probe that meets fewer passing ids than
  // expected tests every row it scans, while the in-order pass costs the same at every share.
  if (passing <= 1) return true;
  // Probing scores every row it scans and tests every row it meets until k passed, about
  // k / share rows; after that only the rows that would enter the top k: over r rows met in
  // random order about k / (share r) of the next ones, so (k / share) ln(rows share / k) in all.
  // The in-order pass tests every id and scores the passing ones.
  const double share = static_cast<double>(passing) / static_cast<double>(sampled);
  const double row = kRowCostPerDimension * static_cast<double>(dims);
  const double rows = static_cast<double>(probe_rows);
  const double until_k = std::min(rows, static_cast<double>(k) / share);
  // The max keeps the logarithm at or above zero when fewer rows are met than k / share.
  const double spread = std::log(std::max(1.0, rows * share / static_cast<double>(k)));
  const double after_k = std::min(rows - until_k, until_k * spread);
  // For example, dims 8 (row 0.08), share 0.01, k 10 and 50000 probe rows give until_k 1000,
  // spread ln 50 ≈ 3.91, after_k ≈ 3912 and probing ≈ 4000 + 1000 + 5868 = 10868, while 1000000
  // ids in order cost ≈ 1000800, so probing wins.
  const double probing = rows * row + until_k * kBatchedTestCost + after_k * kListOrderTestCost;
  const double in_order = static_cast<double>(total) * (1.0 + share * row);
  return in_order < probing;
}

}  // namespace sorvel
