#include "index/ivf_pq/ivf_pq_index.h"

#include <algorithm>
#include <utility>

#include "check.h"
#include "encoding.h"
#include "index/ivf/inverted_file_index_impl.h"
#include "index/ivf/kmeans.h"
#include "index/row_scan.h"
#include "index/topk.h"
#include "posix_file.h"
#include "str_cat.h"

namespace sorvel {

template class InvertedFileIndex<CodeList, IvfPqConfig>;

namespace {

void residual_of(const float* vector, const float* centroid, std::size_t d, float* out) {
  for (std::size_t i = 0; i < d; ++i) out[i] = vector[i] - centroid[i];
}

// The scores of entries [begin, begin + count) of `list` into out[0 .. count): the table entries
// each code's bytes select, summed in byte order from -0.0. Four entries are summed side by side,
// each in its own order. Kept out of line, so that how fast its loop runs does not hang on how the
// caller around it is compiled.
[[gnu::noinline]] void score_codes(const CodeList& list, std::size_t begin, std::size_t count,
                                   const float* table, std::size_t m, std::size_t k, float* out) {
  const std::uint8_t* codes = list.codes.data() + begin * m;
  std::size_t e = 0;
  for (; e + 4 <= count; e += 4) {
    const std::uint8_t* c0 = codes + e * m;
    const std::uint8_t* c1 = c0 + m;
    const std::uint8_t* c2 = c1 + m;
    const std::uint8_t* c3 = c2 + m;
    float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
    const float* t = table;
    for (std::size_t j = 0; j < m; ++j, t += k) {
      s0 = s0 + t[c0[j]];
      s1 = s1 + t[c1[j]];
      s2 = s2 + t[c2[j]];
      s3 = s3 + t[c3[j]];
    }
    out[e] = s0;
    out[e + 1] = s1;
    out[e + 2] = s2;
    out[e + 3] = s3;
  }
  for (; e < count; ++e) {
    const std::uint8_t* c = codes + e * m;
    float s = -0.0f;
    for (std::size_t j = 0; j < m; ++j) s = s + table[j * k + c[j]];
    out[e] = s;
  }
}

// The entries of one list at a time, scored by their codes: select(c) builds the distance table of
// the query's residual against centroid c. Scratch of one search (the scorer of
// offer_listed_filtered).
class CodeScorer {
 public:
  CodeScorer(const ProductQuantizer& pq, const float* query, const float* centroids, std::size_t d,
             std::span<const CodeList> lists)
      : pq_(pq),
        query_(query),
        centroids_(centroids),
        d_(d),
        lists_(lists),
        m_(static_cast<std::size_t>(pq.m())),
        ks_(static_cast<std::size_t>(pq.k())),
        residual_(d),
        table_(m_ * ks_) {}

  void select(std::size_t c) {
    residual_of(query_, centroids_ + c * d_, d_, residual_.data());
    pq_.distance_table_into(residual_.data(), table_.data());
    list_ = &lists_[c];
  }
  float one(std::size_t e) const {
    float score;
    score_codes(*list_, e, 1, table_.data(), m_, ks_, &score);
    return score;
  }
  void block(std::size_t begin, std::size_t count, float* out) const {
    score_codes(*list_, begin, count, table_.data(), m_, ks_, out);
  }
  // Every entry of the selected list into `top`, a block of entries at a time.
  void scan(TopK& top) const {
    float scores[kScanBlockRows];
    const CodeList& list = *list_;
    for (std::size_t begin = 0; begin < list.ids.size(); begin += kScanBlockRows) {
      const std::size_t count = std::min(kScanBlockRows, list.ids.size() - begin);
      block(begin, count, scores);
      const std::uint64_t* ids = list.ids.data() + begin;
      top.offer(scores, count, [ids](std::size_t e) -> std::optional<std::uint64_t> {
        return ids[e];
      });
    }
  }

 private:
  const ProductQuantizer& pq_;
  const float* query_;
  const float* centroids_;
  std::size_t d_;
  std::span<const CodeList> lists_;
  std::size_t m_;
  std::size_t ks_;
  std::vector<float> residual_;
  std::vector<float> table_;
  const CodeList* list_ = nullptr;
};

// Rows of a matrix insert assigned and encoded together: their residuals stay in the second-level
// cache (64 KiB at 128 dimensions).
constexpr std::size_t kEncodeChunkRows = 128;

}  // namespace

Result<IvfPqIndex> IvfPqIndex::create(std::size_t dimensions, Metric metric,
                                      const IvfPqConfig& config) {
  SORVEL_TRY(check_pq_config(dimensions, config.pq));
  return IvfPqIndex(dimensions, metric, config);
}

std::size_t IvfPqIndex::nearest_centroid(const float* vector) const {
  return sorvel::nearest_centroid(metric_, centroids_.data(), n_centroids(), dimensions_, vector);
}

void IvfPqIndex::encode_vector(const float* vector, float* residual, std::size_t& list,
                               std::uint8_t* code) const {
  const std::size_t d = dimensions_;
  list = nearest_centroid(vector);
  residual_of(vector, centroids_.data() + list * d, d, residual);
  pq_->encode_into(residual, code);
}

bool IvfPqIndex::remove_from_list(std::size_t list, std::uint64_t id) {
  if (list >= lists_.size()) return false;
  CodeList& l = lists_[list];
  return swap_remove_id(l.ids, l.codes, code_bytes(), id);
}

void IvfPqIndex::remove_full_copy(std::size_t slot) {
  swap_remove_row(full_ids_, full_vectors_, dimensions_, slot);
  if (slot < full_ids_.size()) locations_.find(full_ids_[slot])->second.slot = slot;
}

bool IvfPqIndex::remove_listed(std::uint64_t id) {
  const auto where = locations_.find(id);
  if (where == locations_.end()) return false;
  const Location location = where->second;
  locations_.erase(where);
  remove_full_copy(location.slot);
  return remove_from_list(static_cast<std::size_t>(location.list), id);
}

void IvfPqIndex::file(std::uint64_t id, const float* vector, std::size_t list,
                      const std::uint8_t* code) {
  const std::size_t d = dimensions_;
  (void)buffer_.remove(id);  // replacing: an absent id is the usual case
  const auto [where, inserted] = locations_.try_emplace(id, Location{list, full_ids_.size()});
  if (inserted) {
    full_ids_.push_back(id);
    full_vectors_.insert(full_vectors_.end(), vector, vector + d);
  } else {
    // Replacing: the old entry leaves its list; the full copy keeps its slot.
    (void)remove_from_list(static_cast<std::size_t>(where->second.list), id);  // may be absent
    where->second.list = list;
    std::copy_n(vector, d,
                full_vectors_.begin() + static_cast<std::ptrdiff_t>(where->second.slot * d));
  }
  CodeList& l = lists_[list];
  l.ids.push_back(id);
  l.codes.insert(l.codes.end(), code, code + code_bytes());
}

void IvfPqIndex::file_trained(std::uint64_t id, const float* vector) {
  residual_scratch_.resize(dimensions_);
  std::uint8_t code[ProductQuantizer::kMaxSubCentroids];
  std::vector<std::uint8_t> long_code;
  std::uint8_t* code_out = code;
  if (code_bytes() > sizeof code) {
    long_code.resize(code_bytes());
    code_out = long_code.data();
  }
  std::size_t list = 0;
  encode_vector(vector, residual_scratch_.data(), list, code_out);
  file(id, vector, list, code_out);
}

void IvfPqIndex::reserve_list(std::size_t list, std::size_t more) {
  reserve_more(lists_[list].ids, more);
  reserve_more(lists_[list].codes, more * code_bytes());
}

std::vector<std::uint8_t> IvfPqIndex::train_quantizer(const std::vector<std::size_t>& assignment) {
  const std::size_t n = buffer_.size();
  const std::size_t d = dimensions_;
  std::vector<float> residuals(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    residual_of(buffer_.row(i), centroids_.data() + assignment[i] * d, d,
                residuals.data() + i * d);
  }
  {
    std::vector<std::span<const float>> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = {residuals.data() + i * d, d};
    pq_ = ProductQuantizer::train(rows, config_.pq);
  }
  const std::size_t m = code_bytes();
  std::vector<std::uint8_t> codes(n * m);
  for (std::size_t i = 0; i < n; ++i) {
    pq_->encode_into(residuals.data() + i * d, codes.data() + i * m);
  }
  return codes;
}

void IvfPqIndex::file_buffer(const std::vector<std::size_t>& assignment) {
  const std::size_t n = buffer_.size();
  const std::vector<std::uint8_t> codes = train_quantizer(assignment);
  const std::size_t m = code_bytes();
  reserve_lists(assignment);
  locations_.reserve(n);
  // The buffer becomes the full-copy store: slot i is buffered row i.
  TrainingBuffer::Taken buffered = buffer_.take();
  full_ids_ = std::move(buffered.ids);
  full_vectors_ = std::move(buffered.vectors);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = assignment[i];
    locations_.emplace(full_ids_[i], Location{c, i});
    lists_[c].ids.push_back(full_ids_[i]);
    lists_[c].codes.insert(lists_[c].codes.end(),
                           codes.begin() + static_cast<std::ptrdiff_t>(i * m),
                           codes.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
  }
}

IndexItem IvfPqIndex::listed_item(std::size_t list, std::size_t row) const {
  const std::uint64_t id = lists_[list].ids[row];
  const auto where = locations_.find(id);
  SORVEL_CHECK(where != locations_.end(), "listed id without a full copy");
  const float* vector = full_vectors_.data() + where->second.slot * dimensions_;
  return IndexItem{id, std::vector<float>(vector, vector + dimensions_)};
}

void IvfPqIndex::assign_and_encode(const float* rows, std::size_t n, std::size_t* lists,
                                   std::uint8_t* codes) const {
  const std::size_t d = dimensions_;
  const std::size_t m = code_bytes();
  // Every row's list and code are pure functions of the row (the values add() computes per row).
  const std::size_t chunk = std::min(n, kEncodeChunkRows);
  std::vector<float> residuals(chunk * d);
  for (std::size_t start = 0; start < n; start += chunk) {
    const std::size_t here = std::min(chunk, n - start);
    const float* rows_here = rows + start * d;
    assign_nearest(metric_, rows_here, here, centroids_.data(), n_centroids(), d, lists + start);
    for (std::size_t i = 0; i < here; ++i) {
      residual_of(rows_here + i * d, centroids_.data() + lists[start + i] * d, d,
                  residuals.data() + i * d);
    }
    pq_->encode_rows(residuals.data(), here, codes + start * m);
  }
}

Result<> IvfPqIndex::add_matrix(std::span<const float> data, std::size_t rows, std::size_t cols,
                                std::uint64_t start_id) {
  SORVEL_TRY(check_matrix(data, rows, cols));
  const std::size_t d = dimensions_;
  std::size_t r = 0;
  for (; r < rows && !trained_; ++r) SORVEL_TRY(add(start_id + r, data.subspan(r * d, d)));
  if (r == rows) return ok();

  // Trained: the remaining rows are assigned and encoded first, then filed in row order.
  const std::size_t left = rows - r;
  const std::size_t m = code_bytes();
  std::vector<std::size_t> assigned(left);
  std::vector<std::uint8_t> codes(left * m);
  assign_and_encode(data.data() + r * d, left, assigned.data(), codes.data());
  reserve_lists(assigned);
  reserve_more(locations_, left);
  reserve_more(full_ids_, left);
  reserve_more(full_vectors_, left * d);
  for (std::size_t i = 0; i < left; ++i) {
    file(start_id + r + i, data.data() + (r + i) * d, assigned[i], codes.data() + i * m);
  }
  return ok();
}

Result<std::vector<SearchHit>> IvfPqIndex::search(std::span<const float> query,
                                                  std::size_t k) const {
  SORVEL_TRY(check_length(query));
  if (k == 0) return std::vector<SearchHit>{};
  const std::size_t d = dimensions_;
  const UnfilteredLists probed = unfiltered_lists(query.data(), k);
  TopK top(std::min(k, probed.candidates));
  if (!probed.lists.empty()) {
    CodeScorer scorer(*pq_, query.data(), centroids_.data(), d, lists_);
    for (const auto& probe : probed.lists) {
      if (lists_[probe.second].ids.empty()) continue;
      scorer.select(probe.second);
      scorer.scan(top);
    }
  }
  // Buffered rows carry the metric's own distance: for L2 the square root of the squared one.
  if (metric_ == Metric::L2) {
    scan_rows_root(metric_, query.data(), buffer_.vectors().data(), buffer_.ids().data(),
                   buffer_.size(), d, top);
  } else {
    scan_rows(metric_, query.data(), buffer_.vectors().data(), buffer_.ids().data(), buffer_.size(),
              d, top);
  }
  return top.take_sorted();
}

Result<std::vector<SearchHit>> IvfPqIndex::search_filtered(std::span<const float> query,
                                                           std::size_t k,
                                                           const IdFilter& accept) const {
  SORVEL_TRY(check_length(query));
  if (k == 0) return std::vector<SearchHit>{};
  TopK top(std::min(k, len()));
  // Buffered rows carry the metric's own distance, as in search.
  offer_buffer(metric_, query.data(), buffer_, dimensions_, /*root=*/metric_ == Metric::L2, top,
               accept);
  if (has_lists()) {
    CodeScorer scorer(*pq_, query.data(), centroids_.data(), dimensions_, lists_);
    // Every id of full_ids_ is listed.
    const auto list_of = [this](std::uint64_t id) -> std::optional<std::size_t> {
      return static_cast<std::size_t>(locations_.find(id)->second.list);
    };
    offer_listed_filtered(query.data(), k, accept, full_ids_, list_of, scorer, top);
  }
  return top.take_sorted();
}

Result<> IvfPqIndex::save_file(const std::string& path) const {
  SORVEL_ASSIGN_OR_RETURN(AtomicFileWriter writer, AtomicFileWriter::create(path));
  Encoder out = Encoder::to_fd(writer.fd());
  encode_head(out);
  encode_pq_config(out);
  encode_buffer_and_centroids(out);
  encode_quantizer(out);
  encode_lists_and_copies(out);
  out.boolean(trained_);
  SORVEL_TRY(out.finish());
  return writer.commit();
}

void IvfPqIndex::encode_pq_config(Encoder& out) const {
  out.u64(config_.pq.m);
  out.u64(config_.pq.k_sub);
  out.u64(config_.pq.max_iter);
}

void IvfPqIndex::encode_quantizer(Encoder& out) const {
  out.option_tag(pq_.has_value());
  if (pq_) {
    out.u64(pq_->m());
    out.u64(pq_->k());
    out.u64(pq_->subspace_dims());
    out.f32_seq(pq_->codebook());
  }
}

// The lists, the full copies and id_to_list.
void IvfPqIndex::encode_lists_and_copies(Encoder& out) const {
  const std::size_t m = code_bytes();
  out.length(lists_.size());
  for (const CodeList& list : lists_) {
    out.length(list.ids.size());
    for (std::size_t e = 0; e < list.ids.size(); ++e) {
      out.u64(list.ids[e]);
      out.byte_string(std::span<const std::uint8_t>(list.codes.data() + e * m, m));
    }
  }
  const std::size_t d = dimensions_;
  out.length(full_ids_.size());
  for (std::size_t slot = 0; slot < full_ids_.size(); ++slot) {
    out.u64(full_ids_[slot]);
    out.f32_seq(std::span<const float>(full_vectors_.data() + slot * d, d));
  }
  out.length(locations_.size());
  for (const auto& [id, where] : locations_) {
    out.u64(id);
    out.u64(where.list);
  }
}

Result<IvfPqIndex> IvfPqIndex::load_file(const std::string& path) {
  SORVEL_ASSIGN_OR_RETURN(UniqueFd fd, open_read(path));
  Decoder in = Decoder::from_fd(fd.get());
  SORVEL_ASSIGN_OR_RETURN(Head head, decode_head(in));
  SORVEL_TRY(decode_pq_config(in, head.dimensions, head.config.pq));
  IvfPqIndex index(static_cast<std::size_t>(head.dimensions), head.metric, head.config);
  SORVEL_TRY(index.decode_buffer_and_centroids(in));
  SORVEL_TRY(index.decode_quantizer(in));
  SORVEL_ASSIGN_OR_RETURN(const std::size_t listed, index.decode_lists(in));
  std::unordered_map<std::uint64_t, std::size_t> slots;
  SORVEL_TRY(index.decode_full_copies(in, slots));
  std::unordered_map<std::uint64_t, std::uint64_t> id_to_list;
  SORVEL_TRY(decode_id_to_list(in, id_to_list));
  SORVEL_ASSIGN_OR_RETURN(index.trained_, in.boolean());

  // The record decoded; now it must describe an index whose operations stay inside its data.
  SORVEL_TRY(index.check_state());
  SORVEL_TRY(index.locate_listed(id_to_list, slots, listed));
  return index;
}

Result<> IvfPqIndex::decode_pq_config(Decoder& in, std::uint64_t dimensions, PqConfig& pq) {
  SORVEL_ASSIGN_OR_RETURN(pq.m, in.u64());
  SORVEL_ASSIGN_OR_RETURN(pq.k_sub, in.u64());
  SORVEL_ASSIGN_OR_RETURN(pq.max_iter, in.u64());
  if (const Result<> valid = check_pq_config(dimensions, pq); !valid) {
    return DbError::serialization(str_cat("configuration refused: ", valid.error().text()));
  }
  return ok();
}

Result<> IvfPqIndex::decode_quantizer(Decoder& in) {
  SORVEL_ASSIGN_OR_RETURN(const bool has_pq, in.option_tag());
  if (!has_pq) return ok();
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t m, in.u64());
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t k, in.u64());
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t subspace_dims, in.u64());
  SORVEL_ASSIGN_OR_RETURN(std::vector<float> codebook, in.f32_seq());
  if (m != config_.pq.m) {
    return DbError::serialization(
        str_cat("quantizer has ", m, " subspaces, the configuration ", config_.pq.m));
  }
  const std::uint64_t dimensions = dimensions_;
  std::uint64_t covered = 0;
  if (!checked_product(m, subspace_dims, covered) || covered != dimensions) {
    return DbError::serialization(str_cat("quantizer covers ", m, " x ", subspace_dims,
                                          " floats of ", dimensions, " dimensions"));
  }
  SORVEL_ASSIGN_OR_RETURN(ProductQuantizer pq,
                          ProductQuantizer::from_parts(m, k, subspace_dims, std::move(codebook)));
  pq_ = std::move(pq);
  return ok();
}

// Codes are m bytes in a consistent file; with m known from the configuration every entry is
// checked as it is read, before its bytes are stored.
Result<std::size_t> IvfPqIndex::decode_lists(Decoder& in) {
  const std::uint64_t m = config_.pq.m;
  const std::uint64_t ks = pq_ ? pq_->k() : 0;
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t n_lists_in_file, in.length());
  lists_.reserve(Decoder::reserve_count(n_lists_in_file, sizeof(CodeList)));
  std::size_t listed = 0;
  for (std::uint64_t l = 0; l < n_lists_in_file; ++l) {
    CodeList list;
    SORVEL_ASSIGN_OR_RETURN(const std::uint64_t entries, in.length());
    if (entries > 0 && !pq_) {
      return DbError::serialization(str_cat("list ", l, " holds codes but there is no quantizer"));
    }
    const std::size_t room = Decoder::reserve_count(entries, sizeof(std::uint64_t) + m);
    list.ids.reserve(room);
    list.codes.reserve(room * static_cast<std::size_t>(m));
    for (std::uint64_t e = 0; e < entries; ++e) {
      SORVEL_ASSIGN_OR_RETURN(const std::uint64_t id, in.u64());
      SORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> code, in.byte_string());
      if (code.size() != m) {
        return DbError::serialization(str_cat("code of id ", id, " in list ", l, " has ",
                                              code.size(), " bytes, expected ", m));
      }
      for (const std::uint8_t byte : code) {
        if (byte >= ks) {
          return DbError::serialization(
              str_cat("code byte ", byte, " of id ", id, " in list ", l, " is not below ", ks));
        }
      }
      list.ids.push_back(id);
      list.codes.insert(list.codes.end(), code.begin(), code.end());
    }
    listed += list.ids.size();
    lists_.push_back(std::move(list));
  }
  return listed;
}

Result<> IvfPqIndex::decode_full_copies(Decoder& in,
                                        std::unordered_map<std::uint64_t, std::size_t>& slots) {
  const std::size_t d = dimensions_;
  const std::uint64_t dimensions = dimensions_;
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t pairs, in.length());
  slots.reserve(Decoder::reserve_count(pairs, 2 * sizeof(std::uint64_t)));
  for (std::uint64_t p = 0; p < pairs; ++p) {
    SORVEL_ASSIGN_OR_RETURN(const std::uint64_t id, in.u64());
    SORVEL_ASSIGN_OR_RETURN(const std::vector<float> vector, in.f32_seq());
    if (vector.size() != dimensions) {
      return DbError::serialization(str_cat("full copy of id ", id, " has ", vector.size(),
                                            " floats, expected ", dimensions));
    }
    const auto [slot, inserted] = slots.try_emplace(id, full_ids_.size());
    if (inserted) {
      full_ids_.push_back(id);
      full_vectors_.insert(full_vectors_.end(), vector.begin(), vector.end());
    } else {
      // A later pair for the same id replaces the earlier one.
      std::copy(vector.begin(), vector.end(),
                full_vectors_.begin() + static_cast<std::ptrdiff_t>(slot->second * d));
    }
  }
  return ok();
}

Result<> IvfPqIndex::check_state() const {
  SORVEL_TRY(check_buffer_and_centroids());
  if (trained_ && !pq_) {
    return DbError::serialization("a trained index has no quantizer");
  }
  if (trained_ && n_centroids_ == 0) {
    return DbError::serialization("a trained index has no centroids");
  }
  if (!trained_ && (n_centroids_ != 0 || pq_)) {
    return DbError::serialization("an untrained index holds centroids or a quantizer");
  }
  return ok();
}

Result<> IvfPqIndex::locate_listed(
    const std::unordered_map<std::uint64_t, std::uint64_t>& id_to_list,
    const std::unordered_map<std::uint64_t, std::size_t>& slots, std::size_t listed) {
  SORVEL_TRY(check_list_numbers(id_to_list, lists_.size()));
  std::vector<std::uint64_t> held(buffer_.ids());
  held.reserve(held.size() + listed);
  locations_.reserve(listed);
  for (std::size_t l = 0; l < lists_.size(); ++l) {
    for (const std::uint64_t id : lists_[l].ids) {
      const auto list = id_to_list.find(id);
      if (list == id_to_list.end() || list->second != l) {
        return DbError::serialization(str_cat("id ", id, " of list ", l, " is not mapped to it"));
      }
      const auto slot = slots.find(id);
      if (slot == slots.end()) {
        return DbError::serialization(str_cat("id ", id, " of list ", l, " has no full copy"));
      }
      locations_[id] = Location{l, slot->second};
      held.push_back(id);
    }
  }
  if (id_to_list.size() != listed || slots.size() != listed) {
    return DbError::serialization(str_cat(id_to_list.size(), " list entries and ", slots.size(),
                                          " full copies for ", listed, " listed ids"));
  }
  return check_held_once(std::move(held));
}

}  // namespace sorvel
