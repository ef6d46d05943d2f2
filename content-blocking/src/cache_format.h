#pragma once

// The cache's bytes: little-endian writing, bounds-checked reading, and the
// storage (in memory of its own) that an engine reads in place.


#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::content_blocking::detail {

// Where the payload begins in a sealed cache (after magic, version, length
// and hash): alignment is counted from the cache's first byte.
constexpr std::size_t kPayloadOffset = 8 + 4 + 8 + 8;

// The bytes an engine reads in place, always in memory of its own: a cache
// file is read, never mapped, since another program may rewrite or truncate
// it at any moment (a copy over it, a restored backup, rsync --inplace), and
// a mapping would show the engine the change, or fault once the file shrank.
class Storage {
 public:
  // Every table of the cache is aligned for its records counted from the
  // first byte, so the bytes are kept at an alignment none of them exceeds.
  static constexpr std::size_t kAlignment = 64;

  Storage() = default;
  // A copy of `head` followed by `rest`.
  explicit Storage(std::string_view head, std::string_view rest = {}) {
    const std::size_t size = head.size() + rest.size();
    if (size == 0) return;
    owned_ = allocate(size, mapped_);
    if (owned_ == nullptr) owned_ = static_cast<char*>(::operator new(size, std::align_val_t{kAlignment}));
    std::memcpy(owned_, head.data(), head.size());
    if (!rest.empty()) std::memcpy(owned_ + head.size(), rest.data(), rest.size());
    bytes_ = {owned_, size};
  }
  // `size` bytes to fill through data(); none when that much memory cannot
  // be had.
  [[nodiscard]] static std::optional<Storage> of_size(std::size_t size) {
    Storage s;
    if (size == 0) return s;
    s.owned_ = allocate(size, s.mapped_);
    if (s.owned_ == nullptr)
      s.owned_ = static_cast<char*>(::operator new(size, std::align_val_t{kAlignment}, std::nothrow));
    if (s.owned_ == nullptr) return std::nullopt;
    s.bytes_ = {s.owned_, size};
    return s;
  }
  Storage(Storage&& other) noexcept { *this = std::move(other); }
  Storage& operator=(Storage&& other) noexcept {
    if (this == &other) return *this;
    release();
    owned_ = std::exchange(other.owned_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    bytes_ = std::exchange(other.bytes_, {});
    return *this;
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() { release(); }
  [[nodiscard]] std::string_view bytes() const { return bytes_; }
  [[nodiscard]] char* data() { return owned_; }
  // Keeps only the first `n` bytes as the bytes (the memory stays).
  void keep_first(std::size_t n) { bytes_ = bytes_.substr(0, n); }

 private:
  // A cache's bytes are many megabytes, all of them written once as they
  // are read in, and a page fault for each 4 KiB page (some 3,500 of them)
  // costs a load more than reading the bytes does. So memory of 2 MiB or
  // more is mapped on its own, aligned for huge pages and asked to be
  // backed by them where the system allows it; `mapped` is then the length
  // mapped. Null (with `mapped` 0) for less, or when nothing could be mapped.
  static char* allocate(std::size_t size, std::size_t& mapped);
  static void unmap(char* at, std::size_t mapped);
  void release() {
    if (owned_ && mapped_) {
      unmap(owned_, mapped_);
    } else if (owned_) {
      ::operator delete(owned_, std::align_val_t{kAlignment});
    }
    owned_ = nullptr;
    mapped_ = 0;
  }
  char* owned_ = nullptr;
  std::size_t mapped_ = 0;
  std::string_view bytes_;
};

// Reads past the end give zeros and mark the reader failed.
class CacheReader {
 public:
  explicit CacheReader(std::string_view in) : in_(in) {}
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool done() const { return at_ == in_.size(); }
  // Whether `count` items of at least `each` bytes can still be there, so a
  // forged count cannot make a reader allocate without bound.
  [[nodiscard]] bool fits(std::uint64_t count, std::size_t each) {
    if (ok_ && count <= (in_.size() - at_) / each) return true;
    ok_ = false;
    return false;
  }
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  // A text in place: the view lives as long as the bytes read.
  std::string_view str() {
    const std::uint32_t n = u32();
    if (!fits(n, 1)) return {};
    const auto s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  // Past the writer's padding up to a multiple of `alignment`.
  bool skip_padding(std::size_t alignment) {
    const std::size_t pad = (alignment - (kPayloadOffset + at_) % alignment) % alignment;
    if (!fits(pad, 1)) return false;
    at_ += pad;
    return true;
  }
  // `count` items of a plain type: viewed where they lie when the bytes are
  // aligned for them, otherwise copied into `owned`.
  template <class T>
  bool array(std::uint32_t count, std::vector<T>& owned, std::span<const T>& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!fits(count, sizeof(T))) return false;
    const char* at = in_.data() + at_;
    if (reinterpret_cast<std::uintptr_t>(at) % alignof(T) == 0) {
      out = {reinterpret_cast<const T*>(at), count};
    } else {
      owned.resize(count);
      if (count > 0) std::memcpy(owned.data(), at, std::size_t{count} * sizeof(T));
      out = owned;
    }
    at_ += std::size_t{count} * sizeof(T);
    return true;
  }
  // A counted table of plain records where it lies, as `CacheWriter::table`
  // wrote it; refused when it runs past the end or is not aligned for them
  // (the storage is, so a sound cache always is).
  template <class T>
  bool table(std::span<const T>& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::uint32_t count = u32();
    if (!ok_ || !skip_padding(alignof(T)) || !fits(count, sizeof(T))) return ok_ = false;
    const char* at = in_.data() + at_;
    if (reinterpret_cast<std::uintptr_t>(at) % alignof(T) != 0) return ok_ = false;
    out = {reinterpret_cast<const T*>(at), count};
    at_ += std::size_t{count} * sizeof(T);
    return true;
  }

 private:
  template <class T>
  T fixed() {
    if (!ok_ || in_.size() - at_ < sizeof(T)) {
      ok_ = false;
      return 0;
    }
    T v;
    std::memcpy(&v, in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Little-endian writing and bounds-checked reading of the cache payload.
static_assert(std::endian::native == std::endian::little, "the cache is written in the machine's byte order");
// Writes a payload in storage aligned as the engine's, after room for the
// header, so that a build's payload becomes the engine's storage where it
// was written, not through a copy. Grows by doubling; `reserve` sizes it
// ahead when the payload's size is known.
class CacheWriter {
 public:
  void u8(std::uint8_t v) { raw(v); }
  void u32(std::uint32_t v) { raw(v); }
  void u64(std::uint64_t v) { raw(v); }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  void bytes(const void* data, std::size_t n) {
    if (n == 0) return;
    char* at = room(n);
    std::memcpy(at, data, n);
  }
  // A counted table of plain records, aligned for them, as a load views it.
  template <class T>
  void table(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    u32(static_cast<std::uint32_t>(items.size()));
    pad(alignof(T));
    bytes(items.data(), items.size() * sizeof(T));
  }
  template <class T>
  void table(const std::vector<T>& items) {
    table(std::span<const T>(items));
  }
  // Zeros up to the next multiple of `alignment`, counted in the sealed cache.
  void pad(std::size_t alignment) {
    const std::size_t n = (alignment - (kPayloadOffset + size_) % alignment) % alignment;
    if (n > 0) std::memset(room(n), 0, n);
  }
  // Room for `payload_bytes` in all, so that writing them moves nothing.
  void reserve(std::size_t payload_bytes) {
    if (kPayloadOffset + payload_bytes > capacity()) grow_to(kPayloadOffset + payload_bytes);
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::string_view payload() const {
    return size_ == 0 ? std::string_view{} : std::string_view(buffer_.bytes().data() + kPayloadOffset, size_);
  }
  [[nodiscard]] std::string take() {
    std::string out(payload());
    *this = CacheWriter{};
    return out;
  }
  // The header (kPayloadOffset bytes) written before the payload, and the
  // whole as storage; the writer is left empty.
  [[nodiscard]] Storage seal(std::string_view header) {
    reserve(0);
    std::memcpy(buffer_.data(), header.data(), kPayloadOffset);
    buffer_.keep_first(kPayloadOffset + size_);
    size_ = 0;
    return std::move(buffer_);
  }

 private:
  std::size_t capacity() const { return buffer_.bytes().size(); }
  char* room(std::size_t n) {
    if (kPayloadOffset + size_ + n > capacity())
      grow_to(std::max(kPayloadOffset + size_ + n, 2 * capacity() + 256));
    char* at = buffer_.data() + kPayloadOffset + size_;
    size_ += n;
    return at;
  }
  void grow_to(std::size_t bytes) {
    auto bigger = Storage::of_size(bytes);
    if (!bigger) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(bigger->data() + kPayloadOffset, buffer_.data() + kPayloadOffset, size_);
    buffer_ = std::move(*bigger);
  }
  template <class T>
  void raw(T v) {
    std::memcpy(room(sizeof v), &v, sizeof v);
  }
  Storage buffer_;  // the header's room, then the payload
  std::size_t size_ = 0;  // payload bytes written
};

// The size a payload takes, counted as a CacheWriter would write it (with
// its padding), from `start` bytes already written: run over the same
// writes first, it sizes the writer ahead.
class CacheSize {
 public:
  explicit CacheSize(std::size_t start = 0) : size_(start) {}
  void u8(std::uint8_t) { size_ += 1; }
  void u32(std::uint32_t) { size_ += 4; }
  void u64(std::uint64_t) { size_ += 8; }
  void str(std::string_view s) { size_ += 4 + s.size(); }
  void bytes(const void*, std::size_t n) { size_ += n; }
  template <class T>
  void table(std::span<const T> items) {
    u32(0);
    pad(alignof(T));
    size_ += items.size() * sizeof(T);
  }
  template <class T>
  void table(const std::vector<T>& items) {
    table(std::span<const T>(items));
  }
  void pad(std::size_t alignment) { size_ += (alignment - (kPayloadOffset + size_) % alignment) % alignment; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::size_t size_;
};

// The cache form of what `w` wrote (header, then the payload), in the
// storage it was written in.
Storage sealed_storage(CacheWriter&& w);

} // namespace vorn::content_blocking::detail
