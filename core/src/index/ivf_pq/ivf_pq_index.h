#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/ivf/inverted_file.h"
#include "index/ivf/inverted_file_index.h"
#include "index/pq/product_quantizer.h"
#include "index/vector_index.h"

namespace sorvel {

// The parameters of an IVF-PQ index: the coarse k-means and the product quantizer. The member
// defaults are those of a collection that names no parameters; the standalone Python class uses
// max_iter 25.
struct IvfPqConfig {
  std::uint64_t n_lists = 256;      // upper bound on the coarse centroids; 0 acts as 1
  std::uint64_t nprobe = 16;        // nearest lists a search scans
  std::uint64_t train_size = 4096;  // buffered vectors at which an add trains
  std::uint64_t max_iter = 10;      // coarse k-means iteration limit
  PqConfig pq;
};

// One code list: entry e is ids[e] with the m code bytes codes[e * m .. e * m + m).
struct CodeList {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint8_t> codes;
};

// The inverted-file index with product-quantized residuals (InvertedFileIndex). Training follows
// the coarse k-means with a quantizer trained over every buffered vector's residual (vector minus
// its centroid); from then on every vector is filed as its id and m code bytes in the list of its
// centroid. A search scores a listed vector by table look-ups: the approximate squared Euclidean
// distance to the query, whatever the metric (the metric only ranks the lists); buffered vectors
// get the metric's exact distance. A full copy of every listed vector is kept for iteration and
// the file (searches never read it); remove() drops it with the entry.
class IvfPqIndex final : public InvertedFileIndex<CodeList, IvfPqConfig> {
 public:
  // An empty, untrained index. InvalidConfig (from check_pq_config) when the quantizer could not
  // be trained on vectors of `dimensions` floats: pq.m 0 or not dividing the dimensions, pq.k_sub
  // 0 or above 256. Any other values are accepted.
  static Result<IvfPqIndex> create(std::size_t dimensions, Metric metric,
                                   const IvfPqConfig& config);

  IvfPqIndex(IvfPqIndex&&) noexcept = default;
  IvfPqIndex& operator=(IvfPqIndex&&) noexcept = default;

  // `data` holds rows x cols floats row after row; row r gets id start_id + r (mod 2^64). The
  // outcome is that of add() per row in order: DimensionMismatch when cols differs from the
  // dimensions (nothing changes), zero rows do nothing, training may start inside the batch. Rows
  // after the training are assigned and encoded a chunk at a time on the calling thread (the
  // lists and codes add() gives them), then filed in order. With 0 dimensions and 0 columns,
  // `rows` empty vectors are added.
  Result<> add_matrix(std::span<const float> data, std::size_t rows, std::size_t cols,
                      std::uint64_t start_id);
  // DimensionMismatch first; then min(k, len()) hits, ascending: listed vectors of the nprobe
  // lists nearest to the query, and of further lists nearest first while those hold fewer than k
  // rows (lists_to_scan), scored by their codes; buffered vectors by the metric's distance.
  Result<std::vector<SearchHit>> search(std::span<const float> query, std::size_t k) const override;
  // DimensionMismatch first; then the k best held vectors whose id `accept` passes (all passing
  // ones when fewer pass), with search's values: every buffered row by the metric's distance, and
  // lists probed nearest first (or every id tested in the order it came in) as inverted_file.h
  // describes, scored by their codes. A filter that few ids pass gets the exact answer over the
  // codes.
  Result<std::vector<SearchHit>> search_filtered(std::span<const float> query, std::size_t k,
                                                 const IdFilter& accept) const override;
  // Absent until training; never changes after it.
  const std::optional<ProductQuantizer>& quantizer() const { return pq_; }

  // Writes the IVF-PQ file (below) through an AtomicFileWriter (posix_file.h), which replaces a
  // regular file safely. Io when the file cannot be created or committed, Serialization for a
  // failed write.
  Result<> save_file(const std::string& path) const;
  // Io when the file cannot be opened; Serialization when it cannot be decoded or does not describe
  // a consistent index (the text names the disagreement). No training runs on load.
  static Result<IvfPqIndex> load_file(const std::string& path);

  // The IVF-PQ file, in the binary encoding (little-endian, u64 lengths, no header or checksum):
  //   offset  size       field
  //   0       8          dimensions (u64)
  //   8       4          metric (u32: 0 L2, 1 Cosine, 2 DotProduct)
  //   12      8 x 7      n_lists, nprobe, train_size, max_iter, pq.m, pq.k_sub, pq.max_iter
  //   68      8 + 8B     buffer_ids: count B, B u64
  //   then    8 + 4V     buffer_vectors: count V of floats, V f32
  //   then    8 + 4C     centroids: count C of floats, C f32
  //   then    8          n_centroids (u64)
  //   then    1 (+ ...)  quantizer: tag 0 absent, or 1 then m, k, subspace_dims (u64 each) and the
  //                      codebook (u64 count of floats, f32s)
  //   then    8 + ...    lists: count L, per list a count E, per entry u64 id, u64 code length c,
  //                      c code bytes
  //   then    8 + ...    vectors: count P, per pair u64 id, u64 count n of floats, n f32
  //   then    8 + 16Q    id_to_list: count Q, Q pairs (u64 id, u64 list number)
  //   then    1          trained (0 or 1)
  static constexpr std::size_t kFixedHeaderBytes = 68;
  // A new index: the header, three empty sequences, n_centroids, tag 0, three empty counts and the
  // trained byte.
  static constexpr std::size_t kEmptyFileBytes =
      kFixedHeaderBytes + 8 + 8 + 8 + 8 + 1 + 8 + 8 + 8 + 1;

 private:
  // Where a listed id lives: its list number and the slot of its full copy.
  struct Location {
    std::uint64_t list;
    std::size_t slot;
  };

  IvfPqIndex(std::size_t dimensions, Metric metric, const IvfPqConfig& config)
      : InvertedFileIndex(dimensions, metric, config) {}

  void file_trained(std::uint64_t id, const float* vector) override;
  bool remove_listed(std::uint64_t id) override;
  void file_buffer(const std::vector<std::size_t>& assignment) override;
  void reserve_list(std::size_t list, std::size_t more) override;
  std::size_t listed() const override { return locations_.size(); }
  IndexItem listed_item(std::size_t list, std::size_t row) const override;

  std::size_t code_bytes() const { return static_cast<std::size_t>(config_.pq.m); }
  std::size_t nearest_centroid(const float* vector) const;
  // The list and code of a vector of a trained index; `residual` holds `dimensions` floats.
  void encode_vector(const float* vector, float* residual, std::size_t& list,
                     std::uint8_t* code) const;
  // The first step of file_buffer: trains the quantizer over the residuals of the buffered rows
  // against their centroids and returns their codes, m bytes per buffered row.
  std::vector<std::uint8_t> train_quantizer(const std::vector<std::size_t>& assignment);
  // The lists and codes of `n` rows of a trained index (add_matrix), a chunk of rows at a time.
  void assign_and_encode(const float* rows, std::size_t n, std::size_t* lists,
                         std::uint8_t* codes) const;
  // Files an encoded vector of a trained index, replacing any entry of the id.
  void file(std::uint64_t id, const float* vector, std::size_t list, const std::uint8_t* code);
  // Removes entry `id` from list `list`; false when the list does not hold it.
  bool remove_from_list(std::size_t list, std::uint64_t id);
  void remove_full_copy(std::size_t slot);

  // The steps of save_file and load_file, field by field (see the table above). The decoders
  // check what can be checked as a field is read; the checks of the whole record come after.
  void encode_pq_config(Encoder& out) const;
  void encode_quantizer(Encoder& out) const;
  void encode_lists_and_copies(Encoder& out) const;
  static Result<> decode_pq_config(Decoder& in, std::uint64_t dimensions, PqConfig& pq);
  Result<> decode_quantizer(Decoder& in);
  // Returns the entries over all lists.
  Result<std::size_t> decode_lists(Decoder& in);
  // Fills full_ids_, full_vectors_ (a later copy of an id replaces an earlier one) and `slots`,
  // the slot of every id.
  Result<> decode_full_copies(Decoder& in, std::unordered_map<std::uint64_t, std::size_t>& slots);
  // The buffer's and the centroids' shapes, then the centroids and the quantizer against the
  // trained flag.
  Result<> check_state() const;
  // Fills locations_ from the lists, checking them against `id_to_list` and `slots`, then that
  // every id is held once.
  Result<> locate_listed(const std::unordered_map<std::uint64_t, std::uint64_t>& id_to_list,
                         const std::unordered_map<std::uint64_t, std::size_t>& slots,
                         std::size_t listed);

  std::optional<ProductQuantizer> pq_;
  // Full copies of the listed vectors, slot after slot; full_ids_[slot] owns slot. A delete moves
  // the last slot into the hole. full_ids_ is also the order a filtered search tests ids in when
  // it tests them all: as a rule the order they came in.
  std::vector<float> full_vectors_;
  std::vector<std::uint64_t> full_ids_;
  // The list number (not position) and full-copy slot of every listed id.
  std::unordered_map<std::uint64_t, Location> locations_;
  // Scratch of the changing operations (exclusive access): one residual.
  std::vector<float> residual_scratch_;
};

extern template class InvertedFileIndex<CodeList, IvfPqConfig>;

}  // namespace sorvel
