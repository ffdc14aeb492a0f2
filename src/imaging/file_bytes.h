// Whole-file reads for the preview producers. RAW files run to tens of
// megabytes and a preview costs about the time of reading one, so the bytes
// go straight from the kernel into their final buffer, with no zero-filling
// and no intermediate copy, and a few large buffers are kept for reuse: fresh
// memory of that size costs page faults and the kernel's zeroing, about as
// much again as the read itself.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"

namespace tarvilo {

class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(std::unique_ptr<uint8_t[]> data, size_t capacity, size_t size)
      : data_(std::move(data)), capacity_(capacity), size_(size) {}
  FileBytes(FileBytes&&) noexcept = default;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  void release();
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Called after each chunk arrives with the bytes read so far, so a scan can
// look at the new bytes while they are still in the processor's cache.
using ChunkFn = std::function<void(std::span<const uint8_t> so_far)>;

// The OS error text ("... (os error N)") on failure. A file that grows while
// it is read is read up to its size at the start; one that shrinks, to its end.
Result<FileBytes> read_file_bytes(const std::filesystem::path& path, const ChunkFn& on_chunk = {});

}  // namespace tarvilo

namespace tarvilo {

// A file read once from start to end through a small reused buffer (each
// chunk handed to `on_chunk` with its offset), whose bytes are then loaded
// again only where asked for. The embedded-preview scan needs every byte
// once (to find where JPEGs may start) but keeps only a few megabytes (the
// JPEGs themselves); copying a whole RAW file into memory would cost more
// than reading it.
class LazyFile {
 public:
  using StreamFn = std::function<void(std::span<const uint8_t> chunk, size_t offset)>;
  // Asked after on_chunk: true keeps the chunk, whose bytes then count as
  // loaded without a second read.
  using KeepFn = std::function<bool(std::span<const uint8_t> chunk, size_t offset)>;
  static Result<LazyFile> open(const std::filesystem::path& path, const StreamFn& on_chunk, const KeepFn& keep = {});
  LazyFile(LazyFile&&) noexcept;
  LazyFile& operator=(LazyFile&&) noexcept;
  ~LazyFile();

  size_t size() const { return size_; }
  // The file's bytes at their offsets; only ranges that ensure() answered
  // true for hold file data.
  const uint8_t* data() const { return data_.get(); }
  // Loads the blocks covering [lo, hi) (hi clamped to the size); false when
  // the file can no longer be read there (it shrank or failed).
  bool ensure(size_t lo, size_t hi);
  // The end of the block holding `pos`: ranges up to it need one ensure.
  size_t block_end(size_t pos) const;

 private:
  LazyFile() = default;
  int fd_ = -1;
  size_t size_ = 0;
  // A spare buffer of the pool that FileBytes uses: a fresh one per file
  // would cost a page fault per page touched.
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  std::vector<bool> loaded_;
};

}  // namespace tarvilo
