/*
 * IvfIndex keeps each listed vector whole, as ids plus a flat row-major float array per list, and
 * scores rows exactly against the query. file() keeps three structures in step: the lists,
 * id_to_list_ mapping an id to its list number, and order_, an arrival order of ids that can hold
 * removed or repeated ids until compact_order prunes it. listed_ counts rows over all lists.
 * Searches rank by squared distance and take square roots for L2 at the end. save_file writes
 * head, buffer and centroids, lists, the id map and the trained flag; load_file reads them in that
 * order, validates them, and rebuilds listed_ and order_.
 */
#include "index/ivf/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "distance/distance.h"
#include "encoding.h"
#include "index/ivf/inverted_file_index_impl.h"
#include "index/ivf/kmeans.h"
#include "index/topk.h"
#include "posix_file.h"
#include "str_cat.h"

namespace sorvel {

// Compiles the template members from the impl header for this kind in this translation unit.
template class InvertedFileIndex<PostingList, IvfConfig>;

namespace {

// The rows of one list at a time, scored by distance_squared (the scorer of
// offer_listed_filtered).
class RowScorer {
 public:
  RowScorer(Metric metric, const float* query, std::size_t d, std::span<const PostingList> lists)
      : metric_(metric), query_(query), d_(d), lists_(lists) {}

  // one() and block() read the rows of the last selected list, so select must come first; rows_ is
  // null until then.
  void select(std::size_t list) { rows_ = lists_[list].vectors.data(); }
  // Row r starts at float r * d_ of the list's flat array.
  float one(std::size_t r) const { return distance_squared(metric_, query_, rows_ + r * d_, d_); }
  void block(std::size_t begin, std::size_t count, float* out) const {
    distance_rows(metric_, query_, rows_ + begin * d_, d_, count, d_, out);
  }

 private:
  Metric metric_;
  const float* query_;
  std::size_t d_;
  std::span<const PostingList> lists_;
  const float* rows_ = nullptr;
};

// Rows are ranked by the squared distance, which orders like the Euclidean one; L2 hits report
// the Euclidean distance.
std::vector<SearchHit> metric_distances(Metric metric, std::vector<SearchHit> hits) {
  if (metric == Metric::L2) {
    // Squared distances rank like Euclidean ones, so only the reported value changes: 9 becomes 3.
    // Other metrics are reported as scored.
    for (SearchHit& hit : hits) hit.distance = std::sqrt(hit.distance);
  }
  return hits;
}

}  // namespace

Result<IvfIndex> IvfIndex::create(std::size_t dimensions, Metric metric, const IvfConfig& config) {
  // As written this always succeeds.
  return IvfIndex(dimensions, metric, config);
}

// Only the list and listed_ change; callers keep id_to_list_ and order_ in step.
void IvfIndex::list_append(std::size_t list, std::uint64_t id, const float* vector) {
  PostingList& l = lists_[list];
  l.ids.push_back(id);
  l.vectors.insert(l.vectors.end(), vector, vector + dimensions_);
  ++listed_;
}

bool IvfIndex::remove_from_list(std::size_t list, std::uint64_t id) {
  // An out-of-range list number yields false instead of indexing past lists_.
  if (list >= lists_.size()) return false;
  PostingList& l = lists_[list];
  if (!swap_remove_id(l.ids, l.vectors, static_cast<std::size_t>(l.dims), id)) return false;
  --listed_;
  return true;
}

bool IvfIndex::remove_listed(std::uint64_t id) {
  const auto listed = id_to_list_.find(id);
  if (listed == id_to_list_.end()) return false;
  const std::uint64_t list = listed->second;
  // The map entry is erased first; the result reports whether the row itself was found.
  id_to_list_.erase(listed);
  const bool removed = remove_from_list(static_cast<std::size_t>(list), id);
  // With 100 listed rows, compaction waits until order_ exceeds 200 + kMinOrderToCompact entries,
  // so it runs only after stale entries pile up.
  if (order_.size() > 2 * listed_ + kMinOrderToCompact) compact_order();
  return removed;
}

void IvfIndex::compact_order() {
  std::unordered_set<std::uint64_t> kept;
  kept.reserve(listed_);
  // Drops ids no longer mapped and every repeat after the first, keeping first-arrival order.
  std::erase_if(order_, [&](std::uint64_t id) {
    return !id_to_list_.contains(id) || !kept.insert(id).second;
  });
}

void IvfIndex::file(std::uint64_t id, std::size_t list, const float* vector) {
  (void)buffer_.remove(id);  // replacing: an absent id is the usual case
  // A new id is appended to order_; a known id has its old row removed and its map entry pointed
  // at the new list, so order_ is not extended again.
  const auto [entry, inserted] = id_to_list_.try_emplace(id, list);
  if (inserted) {
    order_.push_back(id);
  } else {
    (void)remove_from_list(static_cast<std::size_t>(entry->second), id);  // may be absent
    entry->second = list;
  }
  list_append(list, id, vector);
}

void IvfIndex::file_trained(std::uint64_t id, const float* vector) {
  file(id, sorvel::nearest_centroid(metric_, centroids_.data(), n_centroids(), dimensions_, vector),
       vector);
}

void IvfIndex::reserve_list(std::size_t list, std::size_t more) {
  reserve_more(lists_[list].ids, more);
  reserve_more(lists_[list].vectors, more * dimensions_);
}

void IvfIndex::file_buffer(const std::vector<std::size_t>& assignment) {
  const std::size_t n = buffer_.size();
  const std::size_t d = dimensions_;
  // Rows appended below rely on dims being set on every fresh list.
  for (PostingList& list : lists_) list.dims = d;
  reserve_lists(assignment);
  id_to_list_.reserve(id_to_list_.size() + n);
  // train() has just replaced lists_ with empty ones, so the count and the order start over.
  listed_ = 0;
  order_.clear();
  order_.reserve(n);
  const TrainingBuffer::Taken buffered = buffer_.take();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = assignment[i];
    // operator[] with no replacement step relies on the buffer holding each id once.
    id_to_list_[buffered.ids[i]] = c;
    order_.push_back(buffered.ids[i]);
    list_append(c, buffered.ids[i], buffered.vectors.data() + i * d);
  }
}

IndexItem IvfIndex::listed_item(std::size_t list, std::size_t row) const {
  const PostingList& l = lists_[list];
  const std::size_t dims = static_cast<std::size_t>(l.dims);
  const float* vector = l.vectors.data() + row * dims;
  // The row is copied out into the item's own vector.
  return IndexItem{l.ids[row], std::vector<float>(vector, vector + dims)};
}

Result<> IvfIndex::add_matrix(std::span<const float> data, std::size_t rows, std::size_t cols,
                              std::uint64_t start_id) {
  SORVEL_TRY(check_matrix(data, rows, cols));
  // Zero rows return only after the shape check.
  if (rows == 0) return ok();
  const std::size_t d = dimensions_;
  // Untrained rows go through add() one by one, so a row that fills the buffer trains and the rows
  // after it take add's trained path; an error leaves earlier rows added.
  if (!trained_) {
    for (std::size_t r = 0; r < rows; ++r) {
      SORVEL_TRY(add(start_id + r, data.subspan(r * d, d)));
    }
    return ok();
  }
  std::vector<std::size_t> assignment(rows);
  const std::size_t k = n_centroids();
  if (metric_ == Metric::L2) {
    assign_l2(data.data(), rows, centroids_.data(), k, d, assignment.data());
  } else {
    assign_nearest(metric_, data.data(), rows, centroids_.data(), k, d, assignment.data());
  }
  reserve_lists(assignment);
  reserve_more(id_to_list_, rows);
  reserve_more(order_, rows);
  // file() handles ids already held, so the reservations above may exceed the final growth.
  for (std::size_t r = 0; r < rows; ++r) file(start_id + r, assignment[r], data.data() + r * d);
  return ok();
}

Result<std::vector<SearchHit>> IvfIndex::search(std::span<const float> query, std::size_t k) const {
  SORVEL_TRY(check_length(query));
  // k 0 returns before any list is chosen or scanned.
  if (k == 0) return std::vector<SearchHit>{};
  const std::size_t d = dimensions_;
  const UnfilteredLists probed = unfiltered_lists(query.data(), k);
  TopK top(std::min(k, probed.candidates));
  for (const auto& probe : probed.lists) {
    const PostingList& list = lists_[probe.second];
    scan_rows(metric_, query.data(), list.vectors.data(), list.ids.data(), list.ids.size(), d, top);
  }
  scan_rows(metric_, query.data(), buffer_.vectors().data(), buffer_.ids().data(), buffer_.size(),
            d, top);
  // take_sorted yields squared distances; the L2 square roots come after ranking.
  return metric_distances(metric_, top.take_sorted());
}

Result<std::vector<SearchHit>> IvfIndex::search_filtered(std::span<const float> query,
                                                         std::size_t k,
                                                         const IdFilter& accept) const {
  SORVEL_TRY(check_length(query));
  if (k == 0) return std::vector<SearchHit>{};
  // Sized by len(), as the filtered pass may reach any listed or buffered row.
  TopK top(std::min(k, len()));
  offer_buffer(metric_, query.data(), buffer_, dimensions_, /*root=*/false, top, accept);
  if (has_lists()) {
    RowScorer scorer(metric_, query.data(), dimensions_, lists_);
    // order_ may name ids no longer listed.
    const auto list_of = [this](std::uint64_t id) -> std::optional<std::size_t> {
      const auto listed = id_to_list_.find(id);
      if (listed == id_to_list_.end()) return std::nullopt;
      return static_cast<std::size_t>(listed->second);
    };
    offer_listed_filtered(query.data(), k, accept, order_, list_of, scorer, top);
  }
  return metric_distances(metric_, top.take_sorted());
}

std::size_t IvfIndex::nearest_centroid(std::span<const float> vector) const {
  return sorvel::nearest_centroid(metric_, centroids_.data(), n_centroids(), dimensions_,
                                  vector.data());
}

std::vector<std::size_t> IvfIndex::assign_batch(const float* rows, std::size_t n) const {
  std::vector<std::size_t> out(n, 0);
  assign_l2(rows, n, centroids_.data(), n_centroids(), dimensions_, out.data());
  return out;
}

Result<> IvfIndex::save_file(const std::string& path) const {
  // The file becomes visible only through commit(), reached after finish() succeeds.
  SORVEL_ASSIGN_OR_RETURN(AtomicFileWriter writer, AtomicFileWriter::create(path));
  Encoder out = Encoder::to_fd(writer.fd());
  encode_head(out);
  encode_buffer_and_centroids(out);
  out.length(lists_.size());
  for (const PostingList& list : lists_) {
    out.u64_seq(list.ids);
    out.f32_seq(list.vectors);
    out.u64(list.dims);
  }
  // Pairs are written in the map's iteration order.
  out.length(id_to_list_.size());
  for (const auto& [id, list] : id_to_list_) {
    out.u64(id);
    out.u64(list);
  }
  out.boolean(trained_);
  SORVEL_TRY(out.finish());
  return writer.commit();
}

Result<IvfIndex> IvfIndex::load_file(const std::string& path) {
  SORVEL_ASSIGN_OR_RETURN(UniqueFd fd, open_read(path));
  Decoder in = Decoder::from_fd(fd.get());
  SORVEL_ASSIGN_OR_RETURN(const Head head, decode_head(in));
  IvfIndex index(static_cast<std::size_t>(head.dimensions), head.metric, head.config);
  SORVEL_TRY(index.decode_buffer_and_centroids(in));
  // Fields are read in save_file's order; a failure at any step returns before the index is used.
  SORVEL_TRY(index.decode_lists(in));
  SORVEL_TRY(decode_id_to_list(in, index.id_to_list_));
  SORVEL_ASSIGN_OR_RETURN(index.trained_, in.boolean());
  // Validation precedes restore_counts_and_order, which takes the map size as the row count.
  SORVEL_TRY(index.check_decoded());
  index.restore_counts_and_order();
  return index;
}

Result<> IvfIndex::decode_lists(Decoder& in) {
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t n_lists_in_file, in.length());
  lists_.reserve(Decoder::reserve_count(n_lists_in_file, sizeof(PostingList)));
  for (std::uint64_t l = 0; l < n_lists_in_file; ++l) {
    PostingList list;
    SORVEL_ASSIGN_OR_RETURN(list.ids, in.u64_seq());
    SORVEL_ASSIGN_OR_RETURN(list.vectors, in.f32_seq());
    SORVEL_ASSIGN_OR_RETURN(list.dims, in.u64());
    lists_.push_back(std::move(list));
  }
  return ok();
}

// The record decoded; now it must describe an index whose operations stay inside its data.
Result<> IvfIndex::check_decoded() const {
  SORVEL_TRY(check_buffer_and_centroids());
  // Centroids and the trained flag must agree in both directions.
  if (!trained_ && n_centroids_ != 0) {
    return DbError::serialization("an untrained index holds centroids");
  }
  if (trained_ && n_centroids_ == 0) {
    return DbError::serialization("a trained index has no centroids");
  }
  // Every mapped list number must be below lists_.size().
  SORVEL_TRY(check_list_numbers(id_to_list_, lists_.size()));
  const std::uint64_t dimensions = dimensions_;
  std::uint64_t expected = 0;
  std::size_t listed = 0;
  std::vector<std::uint64_t> held(buffer_.ids());
  for (std::size_t l = 0; l < lists_.size(); ++l) {
    const PostingList& list = lists_[l];
    if (list.dims != dimensions) {
      return DbError::serialization(
          str_cat("list ", l, " has rows of ", list.dims, " floats, expected ", dimensions));
    }
    // 3 ids with dims 4 must come with exactly 12 floats; overflow of the product also fails.
    if (!checked_product(list.ids.size(), list.dims, expected) || expected != list.vectors.size()) {
      return DbError::serialization(str_cat("list ", l, " holds ", list.vectors.size(),
                                            " floats for ", list.ids.size(), " ids"));
    }
    for (const std::uint64_t id : list.ids) {
      const auto entry = id_to_list_.find(id);
      // Each id of a list must map to that very list.
      if (entry == id_to_list_.end() || entry->second != l) {
        return DbError::serialization(str_cat("id ", id, " of list ", l, " is not mapped to it"));
      }
    }
    listed += list.ids.size();
    held.insert(held.end(), list.ids.begin(), list.ids.end());
  }
  // With every listed id mapped to its own list, equal sizes leave no map entry without a row.
  if (id_to_list_.size() != listed) {
    return DbError::serialization(str_cat("id_to_list holds ", id_to_list_.size(),
                                          " entries for ", listed, " listed ids"));
  }
  // held gathers buffered and listed ids, so an id held twice anywhere is rejected here.
  return check_held_once(std::move(held));
}

// The file keeps no order of arrival; ascending ids are as a rule that order.
void IvfIndex::restore_counts_and_order() {
  // check_decoded has already equated the map size with the rows listed.
  listed_ = id_to_list_.size();
  order_.reserve(listed_);
  for (const auto& entry : id_to_list_) order_.push_back(entry.first);
  // Map iteration order is arbitrary; sorting gives a deterministic ascending order.
  std::sort(order_.begin(), order_.end());
}

}  // namespace sorvel
