/*
 * Encodes Add and Delete log records and writes them to a log file: WalWriter appends them through
 * a buffer, and WalRewriter writes a whole replacement log and then swaps it in. Each writer sizes
 * a record first, with wal_add_body_size or kDeleteBody, and checks the size against
 * kMaxWalRecordBody. A Cursor then composes the record in place, either in the writer's buffer or,
 * for a record too large for it, in a vector of its own. WalWriter keeps its own count of the
 * file's size and truncates the file back to the end of the last whole record when a write lands
 * only partly. torn_ marks a truncation still owed, and repair retries it before later appends and
 * flushes. WalEntry::encode and decode convert one body to and from an owned entry.
 */
#include "collection/wal.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "check.h"
#include "encoding.h"
#include "str_cat.h"

namespace sorvel {

namespace {

// Variant indices written as the body's first u32; decode accepts only these two.
constexpr std::uint32_t kAddVariant = 0;
constexpr std::uint32_t kDeleteVariant = 1;
// A Delete body is a u32 variant plus a u64 id, 4 + 8 = 12 bytes.
constexpr std::uint64_t kDeleteBody = 12;

// Writes fields at a position the caller has sized.
class Cursor {
 public:
  // No bounds are checked: the caller must have sized the destination for every field the compose
  // functions put.
  explicit Cursor(std::uint8_t* p) : p_(p) {}
  template <class T>
  void put(T value) {
    // memcpy copies the value's in-memory bytes and needs no alignment at p_, so fields can sit at
    // any offset such as 4 or 20.
    std::memcpy(p_, &value, sizeof(T));
    p_ += sizeof(T);
  }
  void bytes(const void* data, std::size_t n) {
    // An empty vector or string may hand over a null data pointer, and memcpy from null is
    // undefined even with a count of 0.
    if (n > 0) std::memcpy(p_, data, n);
    p_ += n;
  }

 private:
  std::uint8_t* p_;
};

// Reduces the views to their lengths so the single formula in wal_add_body_size sizes every Add
// record.
std::uint64_t add_body_size(std::span<const float> vector, std::optional<std::string_view> payload,
                            std::optional<std::span<const std::uint8_t>> sparse) {
  return wal_add_body_size(vector.size(), payload ? std::optional(payload->size()) : std::nullopt,
                           sparse ? std::optional(sparse->size()) : std::nullopt);
}

// The field order here must match wal_add_body_size and WalEntry::decode. For example, 3 floats,
// payload "ab" and no sparse bytes give 20 + 12 + (9 + 2) + 1 = 44 bytes.
void compose_add_body(Cursor& c, std::uint64_t id, std::span<const float> vector,
                      std::optional<std::string_view> payload,
                      std::optional<std::span<const std::uint8_t>> sparse) {
  c.put<std::uint32_t>(kAddVariant);
  c.put<std::uint64_t>(id);
  c.put<std::uint64_t>(vector.size());
  c.bytes(vector.data(), vector.size_bytes());
  c.put<std::uint8_t>(payload ? 1 : 0);
  if (payload) {
    c.put<std::uint64_t>(payload->size());
    c.bytes(payload->data(), payload->size());
  }
  c.put<std::uint8_t>(sparse ? 1 : 0);
  if (sparse) {
    c.put<std::uint64_t>(sparse->size());
    c.bytes(sparse->data(), sparse->size());
  }
}

// A whole record: the length prefix `body`, then the body.
void compose_add_record(Cursor& c, std::uint64_t body, std::uint64_t id,
                        std::span<const float> vector, std::optional<std::string_view> payload,
                        std::optional<std::span<const std::uint8_t>> sparse) {
  // The narrowing cast cannot lose bits, because every caller first keeps body within
  // kMaxWalRecordBody (2^28).
  c.put<std::uint32_t>(static_cast<std::uint32_t>(body));
  compose_add_body(c, id, vector, payload, sparse);
}

void compose_delete_body(Cursor& c, std::uint64_t id) {
  c.put<std::uint32_t>(kDeleteVariant);
  c.put<std::uint64_t>(id);
}

void compose_delete_record(Cursor& c, std::uint64_t id) {
  c.put<std::uint32_t>(static_cast<std::uint32_t>(kDeleteBody));
  compose_delete_body(c, id);
}

// The view borrows the entry's string, so the entry must outlive any use of it.
std::optional<std::string_view> payload_view(const WalEntry& e) {
  if (!e.payload) return std::nullopt;
  return std::string_view(*e.payload);
}

std::optional<std::span<const std::uint8_t>> sparse_view(const WalEntry& e) {
  if (!e.sparse) return std::nullopt;
  return std::span<const std::uint8_t>(*e.sparse);
}

DbError write_stalled() {
  return DbError::io(IoError::with_message("failed to write the buffered data"));
}

// Writes all of `bytes` at the file's end, retrying interrupted and partial writes. `written`
// receives the bytes that reached the file, also on failure.
Result<> write_fully(int fd, std::span<const std::uint8_t> bytes, std::size_t& written) {
  // Reset first, so a caller reading `written` after an early failure sees only this call's bytes.
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DbError::io_from_errno(errno);
    }
    // A write that accepts nothing would otherwise loop forever.
    if (n == 0) return write_stalled();
    written += static_cast<std::size_t>(n);
  }
  return ok();
}

// Allocates the blocks of `length` bytes at `offset`, the file's end, without changing its size.
// Blocks allocated in one step ahead of a large write spare the write the file system's delayed
// allocation page by page. Only a hint: false when the file system refuses.
bool preallocate(int fd, std::uint64_t offset, std::size_t length) {
  // FALLOC_FL_KEEP_SIZE leaves st_size alone, so the file_size_ bookkeeping is unaffected whether
  // or not the call succeeds.
  int rc;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

// ---- WalEntry ----

WalEntry WalEntry::add(std::uint64_t id, std::vector<float> vector,
                       std::optional<std::string> payload,
                       std::optional<std::vector<std::uint8_t>> sparse) {
  WalEntry e;
  e.kind = Kind::Add;
  e.id = id;
  e.vector = std::move(vector);
  e.payload = std::move(payload);
  e.sparse = std::move(sparse);
  return e;
}

WalEntry WalEntry::delete_of(std::uint64_t id) {
  WalEntry e;
  e.kind = Kind::Delete;
  e.id = id;
  return e;
}

std::uint64_t WalEntry::body_size() const {
  // Delete bodies have a fixed size and need no field lengths.
  if (kind == Kind::Delete) return kDeleteBody;
  return add_body_size(vector, payload_view(*this), sparse_view(*this));
}

std::vector<std::uint8_t> WalEntry::encode() const {
  // The vector is sized exactly and the compose step fills every byte, so no trailing zeros
  // remain.
  std::vector<std::uint8_t> body(body_size());
  Cursor c(body.data());
  if (kind == Kind::Delete) {
    compose_delete_body(c, id);
  } else {
    compose_add_body(c, id, vector, payload_view(*this), sparse_view(*this));
  }
  return body;
}

Result<WalEntry> WalEntry::decode(std::span<const std::uint8_t> body) {
  Decoder in = Decoder::from_memory(body);
  // Both variants begin with the u64 id, so it is read before branching on the variant.
  SORVEL_ASSIGN_OR_RETURN(const std::uint32_t variant, in.variant(2));
  WalEntry e;
  SORVEL_ASSIGN_OR_RETURN(e.id, in.u64());
  if (variant == kDeleteVariant) {
    e.kind = Kind::Delete;
    return e;
  }
  e.kind = Kind::Add;
  SORVEL_ASSIGN_OR_RETURN(e.vector, in.f32_seq());
  SORVEL_ASSIGN_OR_RETURN(const bool has_payload, in.option_tag());
  if (has_payload) {
    SORVEL_ASSIGN_OR_RETURN(std::vector<std::uint8_t> text, in.byte_string());
    // The byte string is copied into a std::string without any check of its content.
    e.payload.emplace(text.begin(), text.end());
  }
  SORVEL_ASSIGN_OR_RETURN(const bool has_sparse, in.option_tag());
  if (has_sparse) {
    SORVEL_ASSIGN_OR_RETURN(e.sparse, in.byte_string());
  }
  return e;
}

std::uint64_t wal_add_body_size(std::size_t components, std::optional<std::size_t> payload_bytes,
                                std::optional<std::size_t> sparse_bytes) {
  // For example, 4 components, no payload and 5 sparse bytes give 20 + 16 + 1 + (9 + 5) = 51. Each
  // present field costs a tag byte plus a u64 length; an absent one costs only its tag.
  return kWalAddVectorOffset + 4 * static_cast<std::uint64_t>(components) +
         (payload_bytes ? 9 + static_cast<std::uint64_t>(*payload_bytes) : 1) +
         (sparse_bytes ? 9 + static_cast<std::uint64_t>(*sparse_bytes) : 1);
}

Result<> check_wal_record_size(std::uint64_t body_size) {
  if (body_size > kMaxWalRecordBody) {
    return DbError::invalid_config(str_cat(
        "log record of ", body_size, " bytes exceeds the limit of ", kMaxWalRecordBody, " bytes"));
  }
  return ok();
}

// ---- WalWriter ----

Result<WalWriter> WalWriter::open(std::string path) {
  WalWriter w;
  SORVEL_ASSIGN_OR_RETURN(w.fd_, open_append(path));
  struct stat st {};
  if (::fstat(w.fd_.get(), &st) != 0) return DbError::io_from_errno(errno);
  // The size is read from the file rather than assumed to be 0, because appending resumes an
  // existing log; a negative st_size is taken as 0.
  w.file_size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  w.path_ = std::move(path);
  // Kept so the destructor and close_descriptor can tell a forked child from the opener.
  w.opener_ = ::getpid();
  w.buffer_.reserve(kBufferSize);
  return w;
}

bool WalWriter::close_descriptor() {
  if (!fd_) return true;
  // A flush that fails, or a child process, keeps the descriptor so buffered bytes are not
  // stranded without a file.
  if (::getpid() != opener_ || !flush()) return false;
  // A failed close still leaves the descriptor closed; every byte reached the file before it.
  (void)fd_.close();
  return true;
}

Result<> WalWriter::reopen() {
  if (fd_) return ok();
  // fd_ and file_size_ change only after open and fstat both succeed, so a failure leaves the
  // writer as it was.
  SORVEL_ASSIGN_OR_RETURN(UniqueFd fd, open_append(path_));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return DbError::io_from_errno(errno);
  fd_ = std::move(fd);
  file_size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  opener_ = ::getpid();
  return ok();
}

WalWriter::WalWriter(WalWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      file_size_(other.file_size_),
      last_begin_(std::exchange(other.last_begin_, kNoRecord)),
      torn_(std::exchange(other.torn_, false)),
      appended_(other.appended_),
      opener_(other.opener_) {
  // An emptied buffer makes the moved-from writer's destructor return at once without writing.
  other.buffer_.clear();
}

WalWriter& WalWriter::operator=(WalWriter&& other) noexcept {
  if (this != &other) {
    WalWriter released(std::move(*this));  // flushed and closed when it goes out of scope
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    // Emptied so that `other`'s destructor finds nothing to write.
    other.buffer_.clear();
    file_size_ = other.file_size_;
    last_begin_ = std::exchange(other.last_begin_, kNoRecord);
    torn_ = std::exchange(other.torn_, false);
    appended_ = other.appended_;
    opener_ = other.opener_;
  }
  return *this;
}

WalWriter::~WalWriter() {
  // A forked child drops the writer it inherited without touching the opener's file.
  if (!fd_ || buffer_.empty() || ::getpid() != opener_) return;
  // Release: write out what is buffered, ignoring errors, unless the file still ends in a
  // partial record (bytes behind it would be lost to replay anyway).
  if (!repair()) return;
  // Only used to satisfy write_out's signature; a partial write-out is left as it is on release.
  std::size_t written = 0;
  (void)write_out(written);  // errors are ignored on release
}

template <class Compose>
Result<> WalWriter::append_record(std::uint64_t body_size, const Compose& compose) {
  // The size is checked before repair and the write-out, so an oversized record fails with
  // InvalidConfig before any byte moves.
  SORVEL_TRY(check_wal_record_size(body_size));
  SORVEL_TRY(repair());
  // Cleared before anything can fail, so flush_taking_back never takes back a record this call did
  // not buffer.
  last_begin_ = kNoRecord;
  const std::size_t total = kWalLengthBytes + static_cast<std::size_t>(body_size);
  // The buffer is written out only when it already holds bytes and the record would push it past
  // kBufferSize. For example, 8000 buffered plus 300 gives 8300, which is over 8192. A failed
  // write-out returns before the record is composed.
  if (!buffer_.empty() && buffer_.size() + total > kBufferSize) {
    std::size_t written = 0;
    SORVEL_TRY(write_out(written));
  }
  // For example, 2048 floats with no payload or sparse bytes give a body of 20 + 8192 + 1 + 1 =
  // 8214, so 8218 bytes in total go straight to the file.
  if (total >= kBufferSize) {
    // Too large for the buffer, which is empty now: compose it whole and write it directly.
    std::vector<std::uint8_t> record(total);
    Cursor c(record.data());
    compose(c);
    const std::uint64_t before = file_size_;
    std::size_t written = 0;
    Result<> r = write_direct(record, written);
    if (!r) {
      // Truncating only when bytes landed avoids an ftruncate when the file is untouched.
      if (written > 0) cut_back(before);
      return r;
    }
    // Marks that the last record is not in the buffer, so flush_taking_back has nothing to remove.
    last_begin_ = kDirect;
    return ok();
  }
  last_begin_ = buffer_.size();
  // The allocator leaves the new bytes uninitialised, and compose overwrites all of them.
  buffer_.resize(last_begin_ + total);
  Cursor c(buffer_.data() + last_begin_);
  compose(c);
  return ok();
}

Result<> WalWriter::append_add(std::uint64_t id, std::span<const float> vector,
                               std::optional<std::string_view> payload,
                               std::optional<std::span<const std::uint8_t>> sparse) {
  const std::uint64_t body = add_body_size(vector, payload, sparse);
  // The lambda captures by reference, which is valid because append_record calls it before
  // returning.
  return append_record(
      body, [&](Cursor& c) { compose_add_record(c, body, id, vector, payload, sparse); });
}

Result<> WalWriter::append_delete(std::uint64_t id) {
  return append_record(kDeleteBody, [&](Cursor& c) { compose_delete_record(c, id); });
}

Result<> WalWriter::append_entry(const WalEntry& entry) {
  if (entry.kind == WalEntry::Kind::Delete) return append_delete(entry.id);
  return append_add(entry.id, entry.vector, payload_view(entry), sparse_view(entry));
}

Result<> WalWriter::append_adds(std::span<const WalAddRecord> records) {
  std::size_t total = 0;
  for (const WalAddRecord& r : records) {
    // Batch records carry no sparse vector, hence std::nullopt in both sizing and composing.
    const std::uint64_t body = add_body_size(r.vector, r.payload, std::nullopt);
    SORVEL_CHECK(body <= kMaxWalRecordBody, "append_adds: record body beyond the replay limit");
    total += kWalLengthBytes + static_cast<std::size_t>(body);
  }
  last_begin_ = kNoRecord;
  // One resize for the chunk: it either fails before anything changed or holds every record.
  const std::size_t start = buffer_.size();
  // If this resize throws, the buffer and last_begin_ are untouched, except that last_begin_ was
  // already cleared above.
  buffer_.resize(start + total);
  Cursor c(buffer_.data() + start);
  for (const WalAddRecord& r : records) {
    compose_add_record(c, add_body_size(r.vector, r.payload, std::nullopt), r.id, r.vector,
                       r.payload, std::nullopt);
  }
  // A chunk that fits stays buffered like ordinary appends and goes out with the next flush.
  if (buffer_.size() <= kBufferSize) return ok();

  SORVEL_TRY(repair());
  const std::uint64_t before = file_size_;
  // Preallocates from the current end for the whole buffer, which includes the earlier buffered
  // records.
  const bool preallocated = preallocate(fd_.get(), before, buffer_.size());
  std::size_t written = 0;
  Result<> r = write_fully(fd_.get(), buffer_, written);
  if (!r) {
    // Taken back whole: the bytes stay buffered and the file returns to where it was (the cut
    // also releases blocks allocated beyond the end).
    if (written > 0 || preallocated) cut_back(before);
    return r;
  }
  // Reached only after a complete write, so written equals the buffer's size.
  file_size_ += written;
  buffer_.clear();
  return ok();
}

void WalWriter::take_back_to(std::uint64_t size) {
  // Earlier buffered records are dropped too, not just the last one.
  buffer_.clear();
  last_begin_ = kNoRecord;
  // Only shrinks the file; a size at or beyond file_size_ leaves the file alone.
  if (file_size_ > size) cut_back(size);
}

Result<> WalWriter::write_add(std::uint64_t id, std::span<const float> vector,
                              std::optional<std::string_view> payload,
                              std::optional<std::span<const std::uint8_t>> sparse) {
  SORVEL_TRY(append_add(id, vector, payload, sparse));
  return flush_taking_back();
}

Result<> WalWriter::write_delete(std::uint64_t id) {
  SORVEL_TRY(append_delete(id));
  return flush_taking_back();
}

Result<> WalWriter::flush() {
  SORVEL_TRY(repair());
  last_begin_ = kNoRecord;
  std::size_t written = 0;
  SORVEL_TRY(write_out(written));
  if (buffer_.capacity() > kBufferSize) {
    // A batch grew it: give the memory back rather than keep megabytes per idle collection.
    Buffer fresh;
    fresh.reserve(kBufferSize);
    buffer_.swap(fresh);
  }
  return ok();
}

Result<> WalWriter::flush_taking_back() {
  // Captured before the reset, since write_out may fail and the position is still needed.
  const std::size_t begin = last_begin_;
  last_begin_ = kNoRecord;
  std::size_t written = 0;
  Result<> r = write_out(written);
  // Success, or no buffered record of this call, leaves the buffer as write_out left it.
  if (r || begin == kNoRecord || begin == kDirect) return r;
  // The record is the tail of the buffer as it was: [begin, old size).
  if (written <= begin) {
    buffer_.resize(begin - written);
  } else {
    // Every earlier record reached the file and the buffer holds only the rest of this one. For
    // example, with begin 100 and written 130, 30 bytes of the record are cut off the file.
    const std::uint64_t reached_file = written - begin;
    buffer_.clear();
    cut_back(file_size_ - reached_file);
  }
  return r;
}

Result<> WalWriter::write_out(std::size_t& written) {
  Result<> r = write_fully(fd_.get(), buffer_, written);
  file_size_ += written;
  // Only the written prefix leaves, so the unwritten rest stays in order for the next flush.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return r;
}

Result<> WalWriter::write_direct(std::span<const std::uint8_t> bytes, std::size_t& written) {
  Result<> r = write_fully(fd_.get(), bytes, written);
  file_size_ += written;
  return r;
}

void WalWriter::cut_back(std::uint64_t size) {
  // file_size_ is set before the truncation, so a failed truncation is retried by repair at the
  // same size.
  file_size_ = size;
  torn_ = true;
  (void)repair();  // a failure is retried before the next write
}

Result<> WalWriter::repair() {
  if (!torn_) return ok();
  int rc;
  do {
    // Truncates to the writer's own count of the file's size, the end of the last whole record.
    rc = ::ftruncate(fd_.get(), static_cast<off_t>(file_size_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return DbError::io_from_errno(errno);
  torn_ = false;
  return ok();
}

// ---- rewrite ----

std::string wal_temp_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // With no slash the whole path is the name.
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  // A leading dot starts a name, not an extension.
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot) + ".log.tmp";
  return path + ".log.tmp";
}

Result<WalRewriter> WalRewriter::create(std::string path) {
  WalRewriter w;
  w.temp_ = wal_temp_path(path);
  SORVEL_ASSIGN_OR_RETURN(w.fd_, create_anew(w.temp_));
  w.path_ = std::move(path);
  // The buffer is sized, not reserved; used_ marks how much of it holds records.
  w.buffer_.resize(kBufferSize);
  return w;
}

Result<> WalRewriter::reserve(std::size_t bytes) {
  // If the write-out fails, used_ stays as it was and the buffered records remain.
  if (buffer_.size() - used_ >= bytes) return ok();
  std::size_t written = 0;
  SORVEL_TRY(write_fully(fd_.get(), std::span(buffer_.data(), used_), written));
  used_ = 0;
  // A record larger than the whole buffer gets a buffer of its own size, for this record only.
  if (bytes > kBufferSize) buffer_.resize(bytes);
  return ok();
}

template <class Compose>
Result<> WalRewriter::append_record(std::uint64_t body_size, const Compose& compose) {
  SORVEL_TRY(check_wal_record_size(body_size));
  const std::size_t total = kWalLengthBytes + static_cast<std::size_t>(body_size);
  SORVEL_TRY(reserve(total));
  Cursor c(buffer_.data() + used_);
  compose(c);
  used_ += total;
  ++records_;
  // Only reserve grows the buffer past kBufferSize, for a single record, so this writes out just
  // that record.
  if (buffer_.size() > kBufferSize && used_ > 0) {
    // The buffer grew for one large record: write it out and shrink back.
    std::size_t written = 0;
    SORVEL_TRY(write_fully(fd_.get(), std::span(buffer_.data(), used_), written));
    used_ = 0;
    buffer_.resize(kBufferSize);
    // shrink_to_fit returns the grown capacity instead of keeping it for the rest of the rewrite.
    buffer_.shrink_to_fit();
  }
  return ok();
}

Result<> WalRewriter::add(std::uint64_t id, std::span<const float> vector,
                          std::optional<std::string_view> payload,
                          std::optional<std::span<const std::uint8_t>> sparse) {
  const std::uint64_t body = add_body_size(vector, payload, sparse);
  return append_record(
      body, [&](Cursor& c) { compose_add_record(c, body, id, vector, payload, sparse); });
}

Result<> WalRewriter::add_entry(const WalEntry& entry) {
  if (entry.kind == WalEntry::Kind::Add) {
    return add(entry.id, entry.vector, payload_view(entry), sparse_view(entry));
  }
  return append_record(kDeleteBody, [&](Cursor& c) { compose_delete_record(c, entry.id); });
}

Result<> WalRewriter::add_live(std::uint64_t id, std::span<const float> vector,
                               const Payload* payload, const SparseVector* sparse) {
  // Cleared and refilled for each record, so its capacity is reused.
  text_.clear();
  if (payload != nullptr) payload->append_compact_text(text_);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (sparse != nullptr) bytes = sparse->encode();
  // text_ stays unchanged through add, so the view into it remains valid while the record is
  // composed.
  return add(id, vector, payload != nullptr ? std::optional<std::string_view>(text_) : std::nullopt,
             bytes ? std::optional<std::span<const std::uint8_t>>(*bytes) : std::nullopt);
}

Result<> WalRewriter::commit() {
  std::size_t written = 0;
  SORVEL_TRY(write_fully(fd_.get(), std::span(buffer_.data(), used_), written));
  used_ = 0;
  // Swapping with an empty vector releases the megabyte buffer before the slower steps.
  std::vector<std::uint8_t>().swap(buffer_);
  // The data is synced before the rename, so the name never points at a file whose records are not
  // on stable storage.
  SORVEL_TRY(sync_fd(fd_.get()));
  SORVEL_TRY(fd_.close());
  SORVEL_TRY(rename_path(temp_, path_));
  // Set before the directory sync, so a failing sync still reports that `path` names the new file.
  replaced_ = true;
  return sync_parent_dir(path_);
}

}  // namespace sorvel
