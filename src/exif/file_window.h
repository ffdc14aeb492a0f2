// Positioned reads of a file through one small window, for walks over the
// structure of large files (TIFF directories, container chunks and boxes)
// that must touch a few pages and never the image data between them.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tarvilo::exif {

class FileWindow {
 public:
  // Only a regular file opens: a FIFO put in a photo's place must not hang
  // the caller.
  explicit FileWindow(const std::filesystem::path& p, size_t window = 8192);
  ~FileWindow();
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The size the file had when it was opened.
  uint64_t size() const { return size_; }

  // Exactly n bytes at off, or false; moves the window to off when they are
  // not in it (reads longer than the window go straight to the caller).
  bool read(uint64_t off, void* dst, size_t n);
  // Exactly n bytes at off without moving the window: a value far from its
  // directory must not make the next entry read the directory again.
  bool read_aside(uint64_t off, void* dst, size_t n);

 private:
  bool in_window(uint64_t off, size_t n) const { return off >= start_ && off - start_ <= len_ && n <= len_ - (off - start_); }
  size_t pread_all(uint64_t off, void* dst, size_t n);
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

}  // namespace tarvilo::exif
