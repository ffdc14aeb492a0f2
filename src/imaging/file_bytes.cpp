#include "imaging/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <mutex>
#include <vector>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/os_error.h"

namespace tarvilo {

namespace {

// At most this many spare buffers of at most this size each are kept: the
// memory held back stays bounded whatever the files and threads.
constexpr size_t kMaxSpares = 2;
constexpr size_t kMaxSpareBytes = size_t{128} << 20;
constexpr size_t kRound = size_t{4} << 20;

struct Spare {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
};

struct SparePool {
  std::mutex m;
  std::vector<Spare> spares;
};

SparePool& spare_pool() {
  static SparePool pool;
  return pool;
}

// A buffer of at least `want` bytes: the smallest fitting spare, else new
// (uninitialised: new[] of a scalar type writes nothing).
Spare take_buffer(size_t want) {
  {
    auto& pool = spare_pool();
    std::lock_guard lock(pool.m);
    auto best = pool.spares.end();
    for (auto it = pool.spares.begin(); it != pool.spares.end(); ++it)
      if (it->capacity >= want && (best == pool.spares.end() || it->capacity < best->capacity)) best = it;
    if (best != pool.spares.end()) {
      Spare s = std::move(*best);
      pool.spares.erase(best);
      return s;
    }
  }
  // Rounded up, so the next file of about the same size fits the buffer.
  const size_t capacity = (std::max<size_t>(want, 1) + kRound - 1) / kRound * kRound;
  return Spare{std::unique_ptr<uint8_t[]>(new uint8_t[capacity]), capacity};
}

void give_back(std::unique_ptr<uint8_t[]> data, size_t capacity) {
  if (!data || capacity > kMaxSpareBytes) return;
  auto& pool = spare_pool();
  std::lock_guard lock(pool.m);
  if (pool.spares.size() < kMaxSpares) {
    pool.spares.push_back(Spare{std::move(data), capacity});
    return;
  }
  // Keep the larger buffers: they serve more files.
  auto smallest = std::min_element(pool.spares.begin(), pool.spares.end(),
                                   [](const Spare& a, const Spare& b) { return a.capacity < b.capacity; });
  if (smallest->capacity < capacity) *smallest = Spare{std::move(data), capacity};
}

// Small enough to stay in a core's cache between the read and the caller's
// look at it, large enough to keep system calls rare.
constexpr size_t kChunk = size_t{512} << 10;

}  // namespace

Result<FileBytes> read_file_bytes(const std::filesystem::path& path, const ChunkFn& on_chunk) {
  auto opened = open_regular_file(path);  // a file that grows is read up to its size now
  if (!opened) return fail(opened.error());
  const int fd = opened->fd;
  const size_t want = size_t(opened->size);
  Spare buffer = take_buffer(want);
  std::unique_ptr<uint8_t[]>& data = buffer.data;
  size_t got = 0;
  while (got < want) {
    const size_t ask = on_chunk ? std::min(kChunk, want - got) : want - got;
    auto n = read_full(fd, data.get() + got, ask);
    if (!n) {
      ::close(fd);
      return fail(n.error());
    }
    if (*n == 0) break;
    got += *n;
    if (on_chunk) on_chunk(std::span<const uint8_t>(data.get(), got));
  }
  ::close(fd);
  return FileBytes(std::move(buffer.data), buffer.capacity, got);
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    capacity_ = other.capacity_;
    size_ = other.size_;
  }
  return *this;
}

FileBytes::~FileBytes() { release(); }

void FileBytes::release() {
  give_back(std::move(data_), capacity_);
  capacity_ = size_ = 0;
}

namespace {
constexpr size_t kBlock = size_t{64} << 10;
// 128 KiB: larger reads from the page cache run several times slower on
// the machines measured (the copy leaves the core's cache).
constexpr size_t kStreamChunk = size_t{128} << 10;
}  // namespace

Result<LazyFile> LazyFile::open(const std::filesystem::path& path, const StreamFn& on_chunk, const KeepFn& keep) {
  auto opened = open_regular_file(path);  // a file that grows is read up to its size now
  if (!opened) return fail(opened.error());
  LazyFile f;
  f.fd_ = opened->fd;
  const size_t want = size_t(opened->size);
  Spare buffer = take_buffer(want);
  f.data_ = std::move(buffer.data);
  f.capacity_ = buffer.capacity;
  f.loaded_.assign((want + kBlock - 1) / kBlock, false);
  // Chunks are whole blocks (but the file's last), so a kept chunk loads
  // exactly its blocks.
  static_assert(kStreamChunk % kBlock == 0);
  std::vector<uint8_t> chunk(kStreamChunk);
  size_t got = 0;
  while (got < want) {
    auto n = read_full(f.fd_, chunk.data(), std::min(chunk.size(), want - got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const std::span<const uint8_t> bytes(chunk.data(), *n);
    if (on_chunk) on_chunk(bytes, got);
    if (keep && keep(bytes, got)) {
      std::memcpy(f.data_.get() + got, bytes.data(), bytes.size());
      for (size_t b = got / kBlock; b * kBlock < got + bytes.size(); ++b) f.loaded_[b] = true;
    }
    got += *n;
  }
  f.size_ = got;
  return f;
}

LazyFile::LazyFile(LazyFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      data_(std::move(o.data_)),
      capacity_(std::exchange(o.capacity_, 0)),
      loaded_(std::move(o.loaded_)) {}

LazyFile& LazyFile::operator=(LazyFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    give_back(std::move(data_), capacity_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    data_ = std::move(o.data_);
    capacity_ = std::exchange(o.capacity_, 0);
    loaded_ = std::move(o.loaded_);
  }
  return *this;
}

LazyFile::~LazyFile() {
  if (fd_ >= 0) ::close(fd_);
  give_back(std::move(data_), capacity_);
}

size_t LazyFile::block_end(size_t pos) const { return std::min(size_, (pos / kBlock + 1) * kBlock); }

bool LazyFile::ensure(size_t lo, size_t hi) {
  hi = std::min(hi, size_);
  if (lo >= hi) return lo <= size_;
  for (size_t b = lo / kBlock; b * kBlock < hi; ++b) {
    if (loaded_[b]) continue;
    const size_t start = b * kBlock, len = std::min(kBlock, size_ - start);
    auto n = read_full(fd_, data_.get() + start, len, off_t(start));
    if (!n || *n < len) return false;
    loaded_[b] = true;
  }
  return true;
}

}  // namespace tarvilo
