// Whole-file reads for the preview producers. RAW files run to tens of
// megabytes and a preview costs about the time of reading one, so the bytes
// go straight from the kernel into their final buffer, with no zero-filling
// and no intermediate copy.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "core/result.h"

namespace tarvilo {

class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(std::unique_ptr<uint8_t[]> data, size_t size) : data_(std::move(data)), size_(size) {}
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// Called after each chunk arrives with the bytes read so far, so a scan can
// look at the new bytes while they are still in the processor's cache.
using ChunkFn = std::function<void(std::span<const uint8_t> so_far)>;

// The OS error text ("... (os error N)") on failure. A file that grows while
// it is read is read up to its size at the start; one that shrinks, to its end.
Result<FileBytes> read_file_bytes(const std::filesystem::path& path, const ChunkFn& on_chunk = {});

}  // namespace tarvilo
