/*
 * Unpacks a gzip-compressed tar in a single forward pass. extract_tar_gz reads a 512-byte header,
 * checks it, splits the name into components, opens the parent folder step by step from the root's
 * descriptor and creates the entry there. The helpers share one GzReader and with it the stream
 * position, so each entry must consume its data and padding exactly before the next header is
 * read. Long-name records are kept in two strings until the entry they describe. The first error
 * ends the pass and leaves what was already written.
 */
#include "updater/tarball.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fd_io.h"
#include "core/os_error.h"

namespace tarvilo::updater {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxTotal = 8ull << 30;  // a package larger than this is not ours

// Owns the gzFile and closes it on each way out; it is passed by reference, since a copy would
// close it twice.
struct GzReader {
  gzFile file = nullptr;
  ~GzReader() {
    if (file) gzclose_r(file);
  }
  // Reads exactly n bytes; false at a clean end before the first byte.
  Result<bool> read(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      // gzread takes an unsigned count and returns an int, so large requests go in pieces of at
      // most 1 MiB.
      int r = gzread(file, buf + got, static_cast<unsigned>(std::min<size_t>(n - got, 1 << 20)));
      if (r < 0) {
        int code = 0;
        return fail(std::string("broken package: ") + gzerror(file, &code));
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    // A request for 0 bytes also returns false, which is why read_text reads only when size is not
    // zero.
    if (got == 0) return false;
    if (got < n) return fail("broken package: it ends in the middle of an entry");
    return true;
  }
};

// Reads octal digits, or big-endian binary when the top bit of the first byte is set. "0000644"
// gives 6*64 + 4*8 + 4 = 420. Eleven octal digits end just below 8 GiB, so larger sizes need the
// binary form.
uint64_t number_field(const char* field, size_t len) {
  if (static_cast<unsigned char>(field[0]) & 0x80) {  // base-256 for large values
    uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (size_t i = 1; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(field[i]);
    return v;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < len && field[i]; ++i) {
    if (field[i] == ' ') continue;
    if (field[i] < '0' || field[i] > '7') break;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  return v;
}

// A name that fills its field has no terminating null, so the length is bounded by the field.
std::string text_field(const char* field, size_t len) { return std::string(field, strnlen(field, len)); }

bool checksum_ok(const char* h) {
  uint64_t stored = number_field(h + 148, 8);
  uint64_t sum = 0;
  // The checksum's own eight bytes count as spaces, as they did when the sum was made.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == stored;
}

// Components of an entry name, refusing what could leave the folder.
Result<std::vector<std::string>> safe_components(const std::string& name) {
  if (name.starts_with("/")) return fail("the package names an absolute path: " + name);
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty and "." parts are dropped, so "./usr//bin/" gives usr and bin, and "./" gives an empty
  // list.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    // Refused even where the path would come back inside, as in "a/../b".
    if (part == "..") return fail("the package names a path outside its folder: " + name);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// A link target must stay inside the tree, judged from the link's folder.
bool link_stays_inside(const std::vector<std::string>& link_parts, const std::string& target) {
  if (target.empty() || target.starts_with("/")) return false;
  // The number of folders between the root and the link. For lib/x the depth is 1: target
  // "../bin/t" goes to 0, 1, 2 and passes, while "../../etc" goes to 0 and then -1 and is refused.
  long depth = static_cast<long>(link_parts.size()) - 1;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    std::string part = target.substr(start, end - start);
    if (part == "..") {
      // Tested at each step, so a target that climbs out and returns is refused too.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Owns a descriptor. The declared moves rule out copying, and a moved-from object holds -1, so
// each descriptor is closed once.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // Releases the folder held before; open_parent relies on this as it walks down.
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder holding the last component, creating missing folders and
// refusing a link anywhere on the way.
Result<Fd> open_parent(int root, const std::vector<std::string>& parts) {
  // A duplicate, because the returned Fd closes its descriptor and root must stay open for the
  // next entries.
  Fd dir(::dup(root));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each step is opened relative to the folder already held, and O_NOFOLLOW makes a symbolic
    // link fail here even when it points to a folder.
    int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error_text(errno));
      // Opened with the same flags again, so whatever now bears the name passes the same test.
      next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return fail("the package writes through something that is not a folder: " + parts[i]);
    dir = Fd(next);
  }
  return dir;
}

// Expects the stream at the first data byte and leaves it before the padding, which the caller
// skips.
Status write_entry_file(GzReader& in, int parent, const std::string& name, uint64_t size, unsigned mode) {
  // O_EXCL fails on a name that already exists, so a repeated file entry ends the unpacking
  // instead of overwriting. The mask drops the setuid, setgid and sticky bits.
  Fd out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (out.fd < 0) return fail("cannot unpack " + name + ": " + os_error_text(errno));
  std::vector<char> buf(1 << 16);
  uint64_t left = size;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto r = in.read(buf.data(), n);
    if (!r) return fail(r.error());
    if (!*r) return fail("broken package: it ends in the middle of " + name);
    if (auto w = write_all(out.fd, std::string_view(buf.data(), n)); !w)
      return fail("cannot unpack " + name + ": " + w.error());
    left -= n;
  }
  ::fchmod(out.fd, mode & 0777);  // the umask must not drop the executable bits
  return ok();
}

Status skip_bytes(GzReader& in, uint64_t n) {
  std::vector<char> buf(kBlock);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, kBlock));
    auto r = in.read(buf.data(), k);
    if (!r) return fail(r.error());
    if (!*r) return fail("broken package: it ends in the middle of an entry");
    n -= k;
  }
  return ok();
}

Result<std::string> read_text(GzReader& in, uint64_t size) {
  // The size comes from the header, so it is bounded before memory is reserved for it.
  if (size > (1u << 20)) return fail("broken package: an oversized header");
  std::string text(size, '\0');
  if (size) {
    auto r = in.read(text.data(), size);
    if (!r || !*r) return fail("broken package: it ends in a header");
  }
  // Data is padded to whole blocks: 700 bytes leave 188 in the last one, so 324 are skipped. The
  // outer modulo makes that 0 for an exact multiple.
  TRY_STATUS(skip_bytes(in, (kBlock - size % kBlock) % kBlock));
  return text;
}

// pax records "LEN key=value\n": only path and linkpath matter here.
void read_pax(const std::string& text, std::string& path, std::string& linkpath) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    if (space == std::string::npos) return;
    // LEN counts the whole record, including its own digits, the space and the newline.
    size_t len = std::strtoul(text.c_str() + pos, nullptr, 10);
    if (len == 0 || pos + len > text.size()) return;
    // In "16 path=usr/bin\n" the space is at offset 2, so the record starts at 3 and is 16 - 2 - 2
    // = 12 characters long: "path=usr/bin".
    std::string record = text.substr(space + 1, pos + len - space - 2);
    size_t eq = record.find('=');
    if (eq != std::string::npos) {
      if (record.substr(0, eq) == "path") path = record.substr(eq + 1);
      if (record.substr(0, eq) == "linkpath") linkpath = record.substr(eq + 1);
    }
    pos += len;
  }
}

}  // namespace

Status extract_tar_gz(const fs::path& archive, const fs::path& dest) {
  GzReader in;
  in.file = gzopen(archive.c_str(), "rb");
  if (!in.file) return fail("cannot open the package: " + os_error_text(errno));
  // A plain mkdir fails on an existing folder, so unpacking starts from an empty tree; the parent
  // must exist.
  if (::mkdir(dest.c_str(), 0755) != 0) return fail("cannot create " + dest.string() + ": " + os_error_text(errno));
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return fail(os_error_text(errno));

  // Names from long-name records, waiting for the next ordinary entry.
  std::string long_name, long_link;
  uint64_t total = 0;
  bool ended = false;
  char header[kBlock];
  for (;;) {
    auto r = in.read(header, kBlock);
    if (!r) return fail(r.error());
    if (!*r) break;
    // One zero block is taken as the end of the archive; what follows it is not read.
    if (std::all_of(header, header + kBlock, [](char c) { return c == 0; })) {
      ended = true;
      break;
    }
    if (!checksum_ok(header)) return fail("broken package: a header does not check");
    char type = header[156];
    uint64_t size = number_field(header + 124, 12);
    // Adds up the declared sizes, records included, before the entry's data is read, so a small
    // compressed file cannot fill the disk with huge entries.
    if ((total += size) > kMaxTotal) return fail("broken package: it is too large");
    // L and K carry a long name and a long link target, x carries pax records for the next entry.
    // The global records of g are read to move the stream on and then dropped.
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto text = read_text(in, size);
      if (!text) return fail(text.error());
      // c_str cuts the text at the null that ends such a record.
      if (type == 'L') long_name = text->c_str();
      if (type == 'K') long_link = text->c_str();
      if (type == 'x') read_pax(*text, long_name, long_link);
      continue;
    }
    std::string name = long_name;
    if (name.empty()) {
      // Names too long for the 100-byte field are split: prefix "lib/app" and name "x" become
      // "lib/app/x".
      std::string prefix = std::memcmp(header + 257, "ustar", 5) == 0 ? text_field(header + 345, 155) : "";
      name = text_field(header, 100);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::string link = long_link.empty() ? text_field(header + 157, 100) : long_link;
    // They apply to one entry only; kept, they would rename the following ones.
    long_name.clear();
    long_link.clear();
    unsigned mode = static_cast<unsigned>(number_field(header + 100, 8));
    // Rounded up to whole blocks: 700 becomes 1024, 512 stays 512 and 0 stays 0.
    uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;

    auto parts = safe_components(name);
    if (!parts) return fail(parts.error());
    if (parts->empty()) {  // the tree's own folder
      TRY_STATUS(skip_bytes(in, padded));
      continue;
    }
    auto parent = open_parent(root.fd, *parts);
    if (!parent) return fail(parent.error());
    const std::string& leaf = parts->back();
    // The null type is the old mark for a regular file, and 7 is unpacked like one.
    if (type == '0' || type == '\0' || type == '7') {
      TRY_STATUS(write_entry_file(in, parent->fd, leaf, size, mode));
      TRY_STATUS(skip_bytes(in, padded - size));
    } else if (type == '5') {
      // An existing folder is accepted, since open_parent may have created it for an earlier
      // entry.
      if (::mkdirat(parent->fd, leaf.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot unpack " + name + ": " + os_error_text(errno));
      struct stat st {};
      // The existing name may also be a file or a link, so its kind is checked without following
      // it. The mode set next keeps the owner's access, or later entries could not be written
      // inside.
      if (::fstatat(parent->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return fail("the package writes through something that is not a folder: " + name);
      ::fchmodat(parent->fd, leaf.c_str(), (mode & 0777) | 0700, 0);
      TRY_STATUS(skip_bytes(in, padded));
    } else if (type == '2') {
      if (!link_stays_inside(*parts, link)) return fail("the package holds a link that leaves its folder: " + name);
      if (::symlinkat(link.c_str(), parent->fd, leaf.c_str()) != 0)
        return fail("cannot unpack " + name + ": " + os_error_text(errno));
      TRY_STATUS(skip_bytes(in, padded));
    } else {
      // Hard links and devices end up here.
      return fail("the package holds an entry of an unsupported kind: " + name);
    }
  }
  // A stream cut exactly between two entries reads like a clean end; only the missing zero block
  // reveals it.
  if (!ended) return fail("broken package: the end of the archive is missing");
  return ok();
}

}  // namespace tarvilo::updater
