#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoding.h"
#include "index/ivf/inverted_file.h"
#include "index/vector_index.h"

namespace sorvel {

// The frame of both inverted-file indexes (IvfIndex, IvfPqIndex). Until it is trained an index only
// buffers vectors and answers searches exactly over the buffer; the add that fills the buffer to
// train_size, a flush, or the load hook trains once (coarse k-means over the buffer, then the
// kind's filing of every buffered vector), after which every vector goes straight into the list of
// its nearest centroid and a search scans the lists nearest to the query plus anything still
// buffered. Centroids never change after training. An id is held at most once: adding an id that
// is already held replaces the old entry.
//
// `List` has a member `ids` (a vector of u64, one per row) beside the kind's own rows; `Config` has
// the u64 members n_lists, nprobe, train_size and max_iter. A kind stores and scores its rows
// itself, through the private hooks below; its searches use the protected steps.
//
// Thread rule: no lock of its own. Changing operations (add, add_batch, add_matrix, remove, train,
// flush, load) need exclusive access; searches, iteration, len and save_file only read and may run
// on many threads at once.
template <class List, class Config>
class InvertedFileIndex : public VectorIndex {
 public:
  // DimensionMismatch (nothing changes). Otherwise any entry of `id` is removed and the vector is
  // filed: into the list of its nearest centroid once trained, else into the buffer, training when
  // the buffer reaches train_size.
  Result<> add(std::uint64_t id, std::span<const float> vector) override;
  // add() for each item in order; the first error is returned and the items before it stay added.
  Result<> add_batch(std::span<const IndexItem> items) override;
  // True when `id` was held (buffered or listed); its row is replaced by the last row of the same
  // buffer or list.
  bool remove(std::uint64_t id) override { return remove_held(id); }
  std::size_t len() const override { return buffer_.size() + listed(); }
  IndexHeader header() const override { return {dimensions_, metric_}; }
  // Buffered rows in buffer order, then list 0 to the last, each list in row order.
  std::unique_ptr<IndexIterator> iter() const override;
  // Trains when untrained with a non-empty buffer; otherwise does nothing.
  void flush() override;
  // The collection's hook after its log replay: ignores the path and does what flush() does.
  Result<> load(const std::string& path) override;

  // Coarse k-means over the buffer (train_coarse: k = min(buffered, max(n_lists, 1)) centroids),
  // then every buffered vector is filed into the list of its last assignment (the kind may train
  // more on the way, see file_buffer) and the buffer is emptied. Does nothing when already trained
  // or when the buffer is empty. Draws from the calling thread's generator.
  void train();

  bool trained() const { return trained_; }
  std::size_t n_centroids() const { return static_cast<std::size_t>(n_centroids_); }
  const Config& config() const { return config_; }
  std::span<const float> centroids() const { return centroids_; }
  std::span<const List> lists() const { return lists_; }

 protected:
  InvertedFileIndex(std::size_t dimensions, Metric metric, const Config& config)
      : buffer_(dimensions), dimensions_(dimensions), metric_(metric), config_(config) {}
  InvertedFileIndex(InvertedFileIndex&&) noexcept = default;
  InvertedFileIndex& operator=(InvertedFileIndex&&) noexcept = default;

  // DimensionMismatch unless `vector` holds `dimensions` floats.
  Result<> check_length(std::span<const float> vector) const;
  // The checks of add_matrix, in this order: DimensionMismatch when cols differs from the
  // dimensions; an invariant failure when `data` does not hold rows x cols floats.
  Result<> check_matrix(std::span<const float> data, std::size_t rows, std::size_t cols) const;
  // Trained with at least one centroid: there are lists to search.
  bool has_lists() const { return trained_ && n_centroids_ > 0; }

  // The lists an unfiltered search for k hits scans (lists_to_scan for the hits the buffer cannot
  // give; none without lists), and the rows they and the buffer hold.
  struct UnfilteredLists {
    std::vector<std::pair<float, std::size_t>> lists;
    std::size_t candidates = 0;
  };
  UnfilteredLists unfiltered_lists(const float* query, std::size_t k) const;

  // The listed rows' part of a filtered search for k hits (has_lists() must hold), pushed into
  // `top`, as inverted_file.h describes: a sample of the lists' ids decides between probing the
  // lists nearest first and testing every id of `order` (each listed id at least once, ids no
  // longer listed allowed) in turn. list_of(id) gives the list of a listed id, or nullopt. The
  // kind scores rows through `scorer`: select(c) before the rows of list c are scored, then
  // one(r) for row r of it, or block(begin, count, out) for rows [begin, begin + count).
  template <class ListOf, class Scorer>
  void offer_listed_filtered(const float* query, std::size_t k, const IdFilter& accept,
                             std::span<const std::uint64_t> order, const ListOf& list_of,
                             Scorer& scorer, TopK& top) const;

  // Room in every list for the rows `assignment` (one list number per row) is about to file into
  // it, through reserve_list, so filing them moves each list at most once.
  void reserve_lists(const std::vector<std::size_t>& assignment);

  // The fields every file begins with: dimensions (u64), metric (u32), the list parameters
  // (encode_list_params).
  struct Head {
    std::uint64_t dimensions = 0;
    Metric metric = Metric::L2;
    Config config;
  };
  void encode_head(Encoder& out) const;
  // The head with the kind's other parameters at their defaults; the decoder's error when it
  // cannot be read.
  static Result<Head> decode_head(Decoder& in);
  // The fields after the kind's own configuration: the buffer (TrainingBuffer::encode), the
  // centroids (u64 count of floats, f32s) and n_centroids (u64).
  void encode_buffer_and_centroids(Encoder& out) const;
  Result<> decode_buffer_and_centroids(Decoder& in);
  // check_buffer_and_centroids over what decode_buffer_and_centroids read and the lists decoded.
  Result<> check_buffer_and_centroids() const;

  TrainingBuffer buffer_;
  std::vector<float> centroids_;
  std::vector<List> lists_;
  std::size_t dimensions_;
  Metric metric_;
  Config config_;
  std::uint64_t n_centroids_ = 0;
  bool trained_ = false;

 private:
  class Iter;

  // Removes the entry of `id` from the buffer, else from its list; false when it holds none.
  bool remove_held(std::uint64_t id) { return buffer_.remove(id) || remove_listed(id); }

  // The hooks of a kind.
  // add() of a trained index: files `vector` (dimensions floats) under `id` into the list of its
  // nearest centroid, replacing any entry of `id` (buffered or listed).
  virtual void file_trained(std::uint64_t id, const float* vector) = 0;
  // Removes the listed entry of `id`; false when none is listed.
  virtual bool remove_listed(std::uint64_t id) = 0;
  // The second step of train(): lists_ holds n_centroids empty lists, the centroids are final, and
  // buffered row r belongs to list assignment[r]. Files every buffered row and empties the buffer.
  virtual void file_buffer(const std::vector<std::size_t>& assignment) = 0;
  // Room in list `list` for `more` rows (reserve_more).
  virtual void reserve_list(std::size_t list, std::size_t more) = 0;
  // Rows over all lists.
  virtual std::size_t listed() const = 0;
  // Row `row` of list `list` as iteration yields it.
  virtual IndexItem listed_item(std::size_t list, std::size_t row) const = 0;
};

}  // namespace sorvel
