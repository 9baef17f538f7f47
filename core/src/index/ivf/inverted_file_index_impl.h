/*
 * Defines the members shared by both inverted-file kinds. add() sends a vector to the buffer until
 * the index is trained and through the kind's file_trained afterwards. train() builds centroids
 * and empty lists, then hands the buffer to the kind's file_buffer. The iterator yields buffered
 * rows, then every list. The search helpers choose the lists to scan or run the filtered pass over
 * the listed rows, with the kind scoring rows through a scorer it supplies. The encode and decode
 * helpers must be called in the same field order as each other, and check_buffer_and_centroids
 * only after the kind has decoded its lists.
 */
#pragma once

// Member definitions of InvertedFileIndex; included only by the translation units that instantiate
// it for one kind (ivf_index.cc, ivf_pq_index.cc).

#include <algorithm>
#include <optional>
#include <utility>

#include "check.h"
#include "index/ivf/inverted_file_index.h"

namespace sorvel {

// Buffered rows first, then every list in order.
template <class List, class Config>
class InvertedFileIndex<List, Config>::Iter final : public IndexIterator {
 public:
  // Only a reference is kept, so the index must outlive the iterator and must not change while it
  // is used; rows are read by position at each call.
  explicit Iter(const InvertedFileIndex& index) : index_(index) {}

  // The buffer is drained first through buffer_row_; then list_ and row_ walk the lists, and an
  // exhausted or empty list just advances list_ and resets row_. yielded_ counts returned items
  // for size_hint.
  std::optional<IndexItem> next() override {
    if (buffer_row_ < index_.buffer_.size()) {
      ++yielded_;
      return index_.buffer_.item(buffer_row_++);
    }
    while (list_ < index_.lists_.size()) {
      if (row_ < index_.lists_[list_].ids.size()) {
        ++yielded_;
        return index_.listed_item(list_, row_++);
      }
      ++list_;
      row_ = 0;
    }
    return std::nullopt;
  }

  // The upper bound is what is left to yield: with len() 10 after 4 items it is (0, 6).
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
    return {0, index_.len() - yielded_};
  }

 private:
  const InvertedFileIndex& index_;
  std::size_t buffer_row_ = 0;
  std::size_t list_ = 0;
  std::size_t row_ = 0;
  std::size_t yielded_ = 0;
};

template <class List, class Config>
Result<> InvertedFileIndex<List, Config>::add(std::uint64_t id, std::span<const float> vector) {
  // A wrong length returns here before anything is removed or appended.
  SORVEL_TRY(check_length(vector));
  // file_trained replaces any buffered or listed entry of the id itself, so no removal is needed
  // on this path.
  if (trained_) {
    file_trained(id, vector.data());
    return ok();
  }
  (void)remove_held(id);  // replacing: an absent id is the usual case
  buffer_.append(id, vector.data());
  // The add that brings the buffer to train_size trains: with train_size 1000 it is the 1000th
  // distinct id, and with 0 or 1 the first add trains on a single vector.
  if (buffer_.size() >= config_.train_size) train();
  return ok();
}

template <class List, class Config>
Result<> InvertedFileIndex<List, Config>::add_batch(std::span<const IndexItem> items) {
  // SORVEL_TRY returns on the first failing item; nothing already added is undone.
  for (const IndexItem& item : items) SORVEL_TRY(add(item.id, item.vector));
  return ok();
}

template <class List, class Config>
std::unique_ptr<IndexIterator> InvertedFileIndex<List, Config>::iter() const {
  return std::make_unique<Iter>(*this);
}

template <class List, class Config>
void InvertedFileIndex<List, Config>::flush() {
  if (!trained_ && !buffer_.empty()) train();
}

template <class List, class Config>
Result<> InvertedFileIndex<List, Config>::load(const std::string& path) {
  (void)path;  // the index is rebuilt from the log; this hook only finishes it
  // The path is never read, so this always returns ok.
  flush();
  return ok();
}

template <class List, class Config>
void InvertedFileIndex<List, Config>::train() {
  // The guard makes repeated calls harmless once trained.
  if (trained_ || buffer_.empty()) return;
  KMeansResult kmeans =
      train_coarse(metric_, buffer_, dimensions_, config_.n_lists, config_.max_iter);
  // Centroids, n_centroids_ and k empty lists are all in place before file_buffer runs, which its
  // contract requires; clear() then resize() drops any earlier list contents.
  centroids_ = std::move(kmeans.centroids);
  n_centroids_ = kmeans.k;
  lists_.clear();
  lists_.resize(kmeans.k);
  file_buffer(kmeans.assignment);
  // Set last, so the index reports trained only after every buffered row is filed.
  trained_ = true;
}

template <class List, class Config>
Result<> InvertedFileIndex<List, Config>::check_length(std::span<const float> vector) const {
  if (vector.size() != dimensions_) {
    return DbError::dimension_mismatch(dimensions_, vector.size());
  }
  return ok();
}

template <class List, class Config>
Result<> InvertedFileIndex<List, Config>::check_matrix(std::span<const float> data,
                                                       std::size_t rows, std::size_t cols) const {
  // Width is checked before shape, so a wrong cols reports DimensionMismatch even if the data
  // length is also off.
  if (cols != dimensions_) return DbError::dimension_mismatch(dimensions_, cols);
  std::uint64_t floats = 0;
  // checked_product fails on overflow of rows x cols; otherwise rows 3 and cols 4 require exactly
  // 12 floats.
  SORVEL_CHECK(checked_product(rows, cols, floats) && floats == data.size(),
               "matrix shape does not match its data");
  return ok();
}

template <class List, class Config>
typename InvertedFileIndex<List, Config>::UnfilteredLists
InvertedFileIndex<List, Config>::unfiltered_lists(const float* query, std::size_t k) const {
  UnfilteredLists out;
  if (has_lists()) {
    // Only the hits the buffer cannot supply are asked of the lists: k 10 with 3 buffered gives 7,
    // with 12 buffered gives 0.
    const std::size_t needed = k > buffer_.size() ? k - buffer_.size() : 0;
    out.lists = lists_to_scan(metric_, query, centroids_.data(), dimensions_, config_.nprobe,
                              std::span<const List>(lists_), needed);
  }
  // Buffer rows plus the rows of each chosen list; search sizes its TopK by min(k, candidates).
  out.candidates = buffer_.size();
  for (const auto& probe : out.lists) out.candidates += lists_[probe.second].ids.size();
  return out;
}

template <class List, class Config>
template <class ListOf, class Scorer>
void InvertedFileIndex<List, Config>::offer_listed_filtered(const float* query, std::size_t k,
                                                            const IdFilter& accept,
                                                            std::span<const std::uint64_t> order,
                                                            const ListOf& list_of, Scorer& scorer,
                                                            TopK& top) const {
  const std::span<const List> lists(lists_);
  const std::size_t total = listed();
  // The sampled pass counts and the expected number of probed rows decide between the two
  // strategies below.
  const std::pair<std::size_t, std::size_t> sample = sample_passing(lists, total, accept);
  const std::size_t probe_rows = expected_probe_rows(config_.nprobe, lists_.size(), sample, total);
  if (prefer_in_order_pass(total, dimensions_, k, sample, probe_rows)) {
    std::vector<std::pair<std::size_t, std::uint64_t>> passing;
    // Ids that pass the filter but are no longer listed are dropped here through list_of.
    for_each_passing(order, accept, [&](std::uint64_t id) {
      if (const std::optional<std::size_t> list = list_of(id)) passing.emplace_back(*list, id);
    });
    // Only the passing rows are scored: the rest of a list's rows would only push the payloads
    // the next search tests out of the cache.
    for_each_list_run(passing, [&](std::size_t c, std::span<const std::uint64_t> ids) {
      const List& list = lists_[c];
      scorer.select(c);
      for (std::size_t r = 0; r < list.ids.size(); ++r) {
        // binary_search needs each run's ids in ascending order; because the list's rows drive the
        // loop, a row is pushed at most once even when order names its id twice.
        if (!std::binary_search(ids.begin(), ids.end(), list.ids[r])) continue;
        top.push(list.ids[r], scorer.one(r));
      }
    });
    return;
  }
  probe_filtered(metric_, query, centroids_.data(), dimensions_, config_.nprobe, lists, sample,
                 total, top, [&](std::size_t c, TopK& into) {
                   const List& list = lists_[c];
                   // Empty lists return before select, so the scorer is only pointed at lists with
                   // rows.
                   if (list.ids.empty()) return;
                   scorer.select(c);
                   offer_filtered(
                       list.ids.data(), list.ids.size(), into, accept,
                       [&](std::size_t r) { return scorer.one(r); },
                       [&](std::size_t begin, std::size_t count, float* out) {
                         scorer.block(begin, count, out);
                       });
                 });
}

template <class List, class Config>
void InvertedFileIndex<List, Config>::reserve_lists(const std::vector<std::size_t>& assignment) {
  // For example assignment {2, 0, 2} over 3 lists gives incoming {1, 0, 2}; list 1 is not
  // reserved.
  const std::vector<std::size_t> incoming = count_per_list(assignment, lists_.size());
  for (std::size_t c = 0; c < lists_.size(); ++c) {
    if (incoming[c] != 0) reserve_list(c, incoming[c]);
  }
}

template <class List, class Config>
void InvertedFileIndex<List, Config>::encode_head(Encoder& out) const {
  // This order must stay identical to decode_head.
  out.u64(dimensions_);
  encode_metric(out, metric_);
  encode_list_params(out, config_);
}

template <class List, class Config>
Result<typename InvertedFileIndex<List, Config>::Head> InvertedFileIndex<List, Config>::decode_head(
    Decoder& in) {
  // Default-constructed so config fields the head does not carry keep their defaults; each read
  // returns the decoder's error on failure.
  Head head;
  SORVEL_ASSIGN_OR_RETURN(head.dimensions, in.u64());
  SORVEL_ASSIGN_OR_RETURN(head.metric, decode_metric(in));
  SORVEL_TRY(decode_list_params(in, head.config));
  return head;
}

template <class List, class Config>
void InvertedFileIndex<List, Config>::encode_buffer_and_centroids(Encoder& out) const {
  buffer_.encode(out);
  out.f32_seq(centroids_);
  out.u64(n_centroids_);
}

template <class List, class Config>
Result<> InvertedFileIndex<List, Config>::decode_buffer_and_centroids(Decoder& in) {
  // Nothing read here is validated yet; the checks need lists_, so they run after the kind decodes
  // its lists.
  SORVEL_TRY(buffer_.decode(in));
  SORVEL_ASSIGN_OR_RETURN(centroids_, in.f32_seq());
  SORVEL_ASSIGN_OR_RETURN(n_centroids_, in.u64());
  return ok();
}

template <class List, class Config>
Result<> InvertedFileIndex<List, Config>::check_buffer_and_centroids() const {
  // lists_.size() is passed, so this is meaningful only once the lists are decoded.
  return sorvel::check_buffer_and_centroids(buffer_, centroids_, n_centroids_, lists_.size(),
                                            dimensions_);
}

}  // namespace sorvel
