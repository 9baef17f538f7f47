#include "collection/sparse_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "check.h"
#include "encoding.h"
#include "posix_file.h"

namespace sorvel {

namespace {

// Room one map entry takes, for the 1 MiB reservation rule: the node, its key and value, and the
// bucket pointer.
constexpr std::size_t kPostingNodeBytes = 64;
constexpr std::size_t kVectorNodeBytes = 80;

// Appends raw little-endian bytes at `p`; the caller sized the buffer.
template <class T>
std::uint8_t* put(std::uint8_t* p, const T& value) {
  std::memcpy(p, &value, sizeof(T));
  return p + sizeof(T);
}

std::size_t vector_bytes(const SparseVector& v) {
  return 16 + 4 * v.indices.size() + 4 * v.values.size();
}

std::uint8_t* put_vector(std::uint8_t* p, const SparseVector& v) {
  p = put<std::uint64_t>(p, v.indices.size());
  if (!v.indices.empty()) std::memcpy(p, v.indices.data(), 4 * v.indices.size());
  p += 4 * v.indices.size();
  p = put<std::uint64_t>(p, v.values.size());
  if (!v.values.empty()) std::memcpy(p, v.values.data(), 4 * v.values.size());
  return p + 4 * v.values.size();
}

Result<SparseVector> decode_vector(Decoder& in) {
  SparseVector v;
  SORVEL_ASSIGN_OR_RETURN(v.indices, in.u32_seq());
  SORVEL_ASSIGN_OR_RETURN(v.values, in.f32_seq());
  return v;
}

// The pairs of a vector: what its lists pair up.
std::size_t pair_count(const SparseVector& v) {
  return std::min(v.indices.size(), v.values.size());
}

// Whether the paired indices ascend strictly, as in every vector callers build: each term then has
// one pair, which a binary search finds.
bool ascending_pairs(const SparseVector& v) {
  const std::size_t pairs = pair_count(v);
  for (std::size_t i = 1; i < pairs; ++i) {
    if (v.indices[i - 1] >= v.indices[i]) return false;
  }
  return true;
}

// Fills `order` with the pair numbers of `v` by term, then by pair.
void sort_by_term(const SparseVector& v, std::uint32_t* order) {
  const std::size_t pairs = pair_count(v);
  std::iota(order, order + pairs, 0u);
  std::sort(order, order + pairs, [&](std::uint32_t a, std::uint32_t b) {
    return v.indices[a] != v.indices[b] ? v.indices[a] < v.indices[b] : a < b;
  });
}

// The heap order of a run: pair a below pair b when its entry lies higher up the list, a pair
// without entry (kNoPosition, which wraps to 0) lowest of all.
auto position_less(const std::uint32_t* positions) {
  return [positions](std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint32_t>(positions[a] + 1) <
           static_cast<std::uint32_t>(positions[b] + 1);
  };
}

}  // namespace

std::vector<std::uint8_t> SparseVector::encode() const {
  std::vector<std::uint8_t> out(vector_bytes(*this));
  put_vector(out.data(), *this);
  return out;
}

Result<SparseVector> SparseVector::decode(std::span<const std::uint8_t> bytes) {
  Decoder in = Decoder::from_memory(bytes);
  return decode_vector(in);
}

bool operator==(const SparseVector& a, const SparseVector& b) {
  return a.indices == b.indices && a.values.size() == b.values.size() &&
         (a.values.empty() ||
          std::memcmp(a.values.data(), b.values.data(), 4 * a.values.size()) == 0);
}

void SparseIndex::insert(std::uint64_t id, SparseVector vector) {
  if (const auto it = vectors_.find(id); it != vectors_.end() && holds(it->second, id, vector)) {
    return;
  }
  remove(id);
  const std::size_t pairs = pair_count(vector);
  Stored stored{std::move(vector), nullptr};
  if (pairs > 0) stored.positions = std::make_unique_for_overwrite<std::uint32_t[]>(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    PostingList& list = postings_[stored.vector.indices[i]];
    SORVEL_CHECK(list.size() < kNoPosition, "sparse posting list of 2^32 - 1 entries");
    stored.positions[i] = static_cast<std::uint32_t>(list.size());
    list.push_back(PostingEntry{id, stored.vector.values[i]});
  }
  RunOrder order = ascending_pairs(stored.vector) ? nullptr : run_order(stored);
  vectors_.insert_or_assign(id, std::move(stored));
  if (order != nullptr) runs_.insert_or_assign(id, std::move(order));
}

void SparseIndex::remove(std::uint64_t id) {
  const auto it = vectors_.find(id);
  if (it == vectors_.end()) return;
  const Stored stored = std::move(it->second);
  vectors_.erase(it);
  if (!runs_.empty()) {
    if (const auto run = runs_.find(id); run != runs_.end()) {
      const RunOrder order = std::move(run->second);
      runs_.erase(run);
      erase_runs(stored, order.get());
      return;
    }
  }
  // One pair per term: the entry moved into a freed slot is never one still to be taken out.
  const std::size_t pairs = pair_count(stored.vector);
  for (std::size_t i = 0; i < pairs; ++i) {
    ++removal_steps_;
    const std::uint32_t position = stored.positions[i];
    if (position == kNoPosition) continue;
    const auto list = postings_.find(stored.vector.indices[i]);
    SORVEL_CHECK(list != postings_.end() && position < list->second.size(),
                 "sparse entry position outside its list");
    erase_entry(list, position);
  }
}

void SparseIndex::erase_runs(const Stored& stored, std::uint32_t* order) {
  const std::vector<std::uint32_t>& indices = stored.vector.indices;
  const std::size_t pairs = pair_count(stored.vector);
  const auto lower = position_less(stored.positions.get());
  // Run by run, the pair whose entry lies furthest down the list first: the last entry, moved
  // into the freed slot, is then never one of those still to be taken out.
  for (std::size_t first = 0; first < pairs;) {
    const std::uint32_t term = indices[order[first]];
    std::size_t last = first + 1;
    while (last < pairs && indices[order[last]] == term) ++last;
    ListIterator list = postings_.find(term);
    for (std::size_t end = last; end > first; --end) {
      ++removal_steps_;
      const std::uint32_t position = stored.positions[order[first]];
      if (position == kNoPosition) break;  // the lowest: no pair left in the run has an entry
      SORVEL_CHECK(list != postings_.end() && position < list->second.size(),
                   "sparse entry position outside its list");
      if (!erase_entry(list, position)) list = postings_.end();
      std::pop_heap(order + first, order + end, lower);
    }
    first = last;
  }
}

bool SparseIndex::erase_entry(ListIterator list_it, std::uint32_t position) {
  PostingList& list = list_it->second;
  const auto last = static_cast<std::uint32_t>(list.size() - 1);
  if (position != last) {
    const PostingEntry moved = list[last];
    list[position] = moved;
    const std::uint64_t moved_id = moved.id;
    if (const auto owner = vectors_.find(moved_id); owner != vectors_.end()) {
      std::uint32_t* order = nullptr;
      if (!runs_.empty()) {
        if (const auto run = runs_.find(moved_id); run != runs_.end()) order = run->second.get();
      }
      if (order != nullptr) {
        run_entry_moved(owner->second, order, list_it->first, last, position);
      } else if (std::uint32_t* slot = ascending_slot(owner->second, list_it->first);
                 slot != nullptr && *slot == last) {
        *slot = position;
      }
    }
  }
  list.pop_back();
  if (!list.empty()) return true;
  postings_.erase(list_it);
  return false;
}

void SparseIndex::run_entry_moved(Stored& owner, std::uint32_t* order, std::uint32_t term,
                                  std::uint32_t from, std::uint32_t to) {
  const auto [first, last] = run_of(owner, order, term);
  // The entry came from the list's end, so a pair that accounts for it heads its run.
  if (first == last || owner.positions[order[first]] != from) return;
  owner.positions[order[first]] = to;
  const auto lower = position_less(owner.positions.get());
  std::pop_heap(order + first, order + last, lower);
  std::push_heap(order + first, order + last, lower);
}

bool SparseIndex::holds(const Stored& stored, std::uint64_t id, const SparseVector& vector) const {
  if (!(stored.vector == vector)) return false;
  const std::size_t pairs = pair_count(vector);
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::uint32_t position = stored.positions[i];
    if (position == kNoPosition) return false;
    const auto list = postings_.find(vector.indices[i]);
    if (list == postings_.end() || position >= list->second.size()) return false;
    const PostingEntry& entry = list->second[position];
    const float weight = entry.weight;  // a packed field: copied
    if (entry.id != id ||
        std::bit_cast<std::uint32_t>(weight) != std::bit_cast<std::uint32_t>(vector.values[i])) {
      return false;
    }
  }
  return true;
}

std::uint32_t* SparseIndex::ascending_slot(Stored& stored, std::uint32_t term) {
  const std::vector<std::uint32_t>& indices = stored.vector.indices;
  const std::size_t pairs = pair_count(stored.vector);
  std::size_t lo = 0;
  std::size_t hi = pairs;
  while (lo < hi) {
    ++removal_steps_;
    const std::size_t mid = lo + (hi - lo) / 2;
    if (indices[mid] < term) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < pairs && indices[lo] == term ? &stored.positions[lo] : nullptr;
}

std::pair<std::size_t, std::size_t> SparseIndex::run_of(const Stored& stored,
                                                        const std::uint32_t* order,
                                                        std::uint32_t term) {
  const std::vector<std::uint32_t>& indices = stored.vector.indices;
  const std::size_t pairs = pair_count(stored.vector);
  // The first pair of the term, then the first of a later term.
  const auto first_not_below = [&](std::uint32_t bound, std::size_t lo) {
    std::size_t hi = pairs;
    while (lo < hi) {
      ++removal_steps_;
      const std::size_t mid = lo + (hi - lo) / 2;
      if (indices[order[mid]] < bound) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  const std::size_t first = first_not_below(term, 0);
  if (first == pairs || indices[order[first]] != term) return {first, first};
  return {first, term == std::numeric_limits<std::uint32_t>::max()
                     ? pairs
                     : first_not_below(term + 1, first)};
}

SparseIndex::RunOrder SparseIndex::run_order(const Stored& stored) {
  const std::size_t pairs = pair_count(stored.vector);
  RunOrder order = std::make_unique_for_overwrite<std::uint32_t[]>(pairs);
  sort_by_term(stored.vector, order.get());
  heapify_runs(stored, order.get());
  return order;
}

void SparseIndex::heapify_runs(const Stored& stored, std::uint32_t* order) {
  const std::vector<std::uint32_t>& indices = stored.vector.indices;
  const std::size_t pairs = pair_count(stored.vector);
  const auto lower = position_less(stored.positions.get());
  for (std::size_t first = 0; first < pairs;) {
    std::size_t last = first + 1;
    while (last < pairs && indices[order[last]] == indices[order[first]]) ++last;
    std::make_heap(order + first, order + last, lower);
    first = last;
  }
}

const SparseVector* SparseIndex::find(std::uint64_t id) const {
  const auto it = vectors_.find(id);
  return it == vectors_.end() ? nullptr : &it->second.vector;
}

const SparseIndex::PostingList* SparseIndex::postings(std::uint32_t term) const {
  const auto it = postings_.find(term);
  return it == postings_.end() ? nullptr : &it->second;
}

void SparseIndex::encode_to(Encoder& out) const {
  out.length(postings_.size());
  for (const auto& [term, list] : postings_) {
    out.u32(term);
    out.length(list.size());
    out.raw(list.data(), sizeof(PostingEntry) * list.size());
  }
  out.length(vectors_.size());
  for (const auto& [id, stored] : vectors_) {
    out.u64(id);
    // The SparseVector byte form.
    out.u32_seq(stored.vector.indices);
    out.f32_seq(stored.vector.values);
  }
}

std::vector<std::uint8_t> SparseIndex::encode() const {
  Encoder out = Encoder::to_memory();
  encode_to(out);
  return out.take_bytes();
}

Result<> SparseIndex::write_file(const std::string& path) const {
  SORVEL_ASSIGN_OR_RETURN(AtomicFileWriter file, AtomicFileWriter::create(path));
  Encoder out = Encoder::to_fd(file.fd());
  encode_to(out);
  SORVEL_TRY(out.finish_io());
  return file.commit();
}

Result<SparseIndex> SparseIndex::read_file(std::span<const std::uint8_t> bytes) {
  Decoder in = Decoder::from_memory(bytes);
  SparseIndex index;
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t list_count, in.length());
  index.postings_.reserve(Decoder::reserve_count(list_count, kPostingNodeBytes));
  for (std::uint64_t l = 0; l < list_count; ++l) {
    SORVEL_ASSIGN_OR_RETURN(const std::uint32_t term, in.u32());
    SORVEL_ASSIGN_OR_RETURN(const std::uint64_t entries, in.length());
    // The entries are stored exactly as they lie in memory: read them in chunks that never run
    // more than the reservation ahead of the bytes actually present.
    PostingList list;
    const std::size_t chunk = Decoder::reserve_count(entries, sizeof(PostingEntry));
    list.reserve(chunk);
    for (std::uint64_t left = entries; left > 0;) {
      const std::size_t n = left < chunk ? static_cast<std::size_t>(left) : chunk;
      const std::size_t old = list.size();
      list.resize(old + n);
      SORVEL_TRY(in.raw(list.data() + old, n * sizeof(PostingEntry)));
      left -= n;
    }
    if (list.size() >= kNoPosition) {
      return DbError::serialization("sparse posting list of 2^32 - 1 entries or more");
    }
    index.postings_.insert_or_assign(term, std::move(list));
  }
  SORVEL_ASSIGN_OR_RETURN(const std::uint64_t vector_count, in.length());
  index.vectors_.reserve(Decoder::reserve_count(vector_count, kVectorNodeBytes));
  for (std::uint64_t v = 0; v < vector_count; ++v) {
    SORVEL_ASSIGN_OR_RETURN(const std::uint64_t id, in.u64());
    SORVEL_ASSIGN_OR_RETURN(SparseVector vector, decode_vector(in));
    index.vectors_.insert_or_assign(id, Stored{std::move(vector), nullptr});
  }

  // Each pair takes the first entry of its id in its term's list that no other pair took, as a
  // removal that scanned the list would find it; the pairs of a vector with a run order are given
  // theirs afterwards.
  for (auto& [id, stored] : index.vectors_) {
    const std::size_t pairs = pair_count(stored.vector);
    if (pairs == 0) continue;
    stored.positions = std::make_unique_for_overwrite<std::uint32_t[]>(pairs);
    std::fill_n(stored.positions.get(), pairs, kNoPosition);
    if (!ascending_pairs(stored.vector)) {
      RunOrder order = std::make_unique_for_overwrite<std::uint32_t[]>(pairs);
      sort_by_term(stored.vector, order.get());
      index.runs_.emplace(id, std::move(order));
    }
  }
  for (const auto& [term, list] : index.postings_) {
    for (std::size_t p = 0; p < list.size(); ++p) {
      const std::uint64_t id = list[p].id;  // a packed field: copied, never bound to a reference
      const auto found = index.vectors_.find(id);
      if (found == index.vectors_.end()) continue;
      if (!index.runs_.empty() && index.runs_.contains(id)) continue;
      if (std::uint32_t* slot = index.ascending_slot(found->second, term);
          slot != nullptr && *slot == kNoPosition) {
        *slot = static_cast<std::uint32_t>(p);
      }
    }
  }
  index.assign_run_positions();
  index.removal_steps_ = 0;
  return index;
}

void SparseIndex::assign_run_positions() {
  if (runs_.empty()) return;
  // The entries of those vectors, by id, term and position.
  struct Found {
    std::uint64_t id;
    std::uint32_t term;
    std::uint32_t position;
    auto operator<=>(const Found&) const = default;
  };
  std::vector<Found> found;
  for (const auto& [term, list] : postings_) {
    for (std::size_t p = 0; p < list.size(); ++p) {
      const std::uint64_t id = list[p].id;  // a packed field: copied
      if (runs_.contains(id)) found.push_back({id, term, static_cast<std::uint32_t>(p)});
    }
  }
  std::sort(found.begin(), found.end());

  // (weight bits, position) of the entries a run takes, and (weight bits, pair) of its pairs.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::uint32_t> spare_positions;
  std::vector<std::uint32_t> spare_pairs;
  for (std::size_t g = 0; g < found.size();) {
    const std::uint64_t id = found[g].id;
    const std::uint32_t term = found[g].term;
    std::size_t h = g;
    while (h < found.size() && found[h].id == id && found[h].term == term) ++h;
    Stored& stored = vectors_.find(id)->second;
    const std::uint32_t* order = runs_.find(id)->second.get();
    const auto [first, last] = run_of(stored, order, term);
    // The id's first entries in the list, as many as the run has pairs; a pair takes an entry of
    // its own weight where one is left, so that the stored vector is found whole in its entries.
    const PostingList& list = postings_.find(term)->second;
    entries.clear();
    for (std::size_t k = g; k < h && k - g < last - first; ++k) {
      const float weight = list[found[k].position].weight;  // a packed field: copied
      entries.emplace_back(std::bit_cast<std::uint32_t>(weight), found[k].position);
    }
    pairs.clear();
    for (std::size_t k = first; k < last; ++k) {
      pairs.emplace_back(std::bit_cast<std::uint32_t>(stored.vector.values[order[k]]), order[k]);
    }
    std::sort(entries.begin(), entries.end());
    std::sort(pairs.begin(), pairs.end());
    spare_positions.clear();
    spare_pairs.clear();
    std::size_t e = 0;
    std::size_t q = 0;
    while (e < entries.size() && q < pairs.size()) {
      if (entries[e].first == pairs[q].first) {
        stored.positions[pairs[q++].second] = entries[e++].second;
      } else if (entries[e].first < pairs[q].first) {
        spare_positions.push_back(entries[e++].second);
      } else {
        spare_pairs.push_back(pairs[q++].second);
      }
    }
    for (; e < entries.size(); ++e) spare_positions.push_back(entries[e].second);
    for (; q < pairs.size(); ++q) spare_pairs.push_back(pairs[q].second);
    // Entries of another weight go to the pairs left, in list order and pair order.
    std::sort(spare_positions.begin(), spare_positions.end());
    std::sort(spare_pairs.begin(), spare_pairs.end());
    for (std::size_t k = 0; k < spare_positions.size(); ++k) {
      stored.positions[spare_pairs[k]] = spare_positions[k];
    }
    g = h;
  }
  for (auto& [id, order] : runs_) heapify_runs(vectors_.find(id)->second, order.get());
}

}  // namespace sorvel
