#include "imaging/embedded_preview.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "exif/tiff.h"
#include "exif/tiff_writer.h"
#include "imaging/codec_bridge.h"
#include "imaging/file_bytes.h"
#include "imaging/jpeg_segments.h"

namespace tarvilo {

namespace {

constexpr size_t kNone = SIZE_MAX;

// A set of byte positions: a hash set while it is small (real files fail a
// handful of walks), one bit per position of the file once it grows (crafted
// files), so memory stays bounded by the file size / 8.
class PositionBits {
 public:
  explicit PositionBits(size_t n) : n_(n) {}
  bool get(size_t i) const {
    if (!w_.empty()) return w_[i >> 6] >> (i & 63) & 1;
    return few_.count(i) != 0;
  }
  void set(size_t i) {
    if (w_.empty()) {
      few_.insert(i);
      if (few_.size() < kFewLimit) return;
      w_.assign((n_ + 63) / 64, 0);
      for (size_t k : few_) w_[k >> 6] |= uint64_t{1} << (k & 63);
      few_.clear();
    }
    w_[i >> 6] |= uint64_t{1} << (i & 63);
  }

 private:
  static constexpr size_t kFewLimit = 4096;
  size_t n_;
  std::unordered_set<size_t> few_;
  std::vector<uint64_t> w_;
};

void find_sois_scalar(std::span<const uint8_t> b, size_t k, size_t until, std::vector<size_t>& out) {
  for (; k < until && k + 2 < b.size(); ++k)
    if (b[k] == 0xFF && b[k + 1] == 0xD8 && b[k + 2] == 0xFF) out.push_back(k);
}

#if defined(__x86_64__)
// 32 pairs at a time where the processor has AVX2 (decided once at run
// time; the build targets plain x86-64).
__attribute__((target("avx2"))) void find_sois_avx2(std::span<const uint8_t> b, size_t k, size_t until,
                                                     std::vector<size_t>& out) {
  const __m256i ff = _mm256_set1_epi8(char(0xFF));
  const __m256i d8 = _mm256_set1_epi8(char(0xD8));
  while (k + 32 <= until && k + 34 <= b.size()) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + k));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + k + 1));
    uint32_t mask = uint32_t(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, ff), _mm256_cmpeq_epi8(c, d8))));
    while (mask) {
      const size_t at = k + size_t(__builtin_ctz(mask));
      if (b[at + 2] == 0xFF) out.push_back(at);
      mask &= mask - 1;
    }
    k += 32;
  }
  find_sois_scalar(b, k, until, out);
}

void find_sois_sse2(std::span<const uint8_t> b, size_t k, size_t until, std::vector<size_t>& out) {
  const __m128i ff = _mm_set1_epi8(char(0xFF));
  const __m128i d8 = _mm_set1_epi8(char(0xD8));
  while (k + 16 <= until && k + 18 <= b.size()) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + k));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + k + 1));
    unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, ff), _mm_cmpeq_epi8(c, d8))));
    while (mask) {
      const size_t at = k + size_t(__builtin_ctz(mask));
      if (b[at + 2] == 0xFF) out.push_back(at);
      mask &= mask - 1;
    }
    k += 16;
  }
  find_sois_scalar(b, k, until, out);
}
#endif

// Appends every k in [from, until) with FF D8 FF at k (k + 2 < b.size()).
// Real RAW data holds an FF every 256 bytes or so but FF D8 only every 65536:
// comparing many pairs at a time skips almost all of them.
void find_sois(std::span<const uint8_t> b, size_t from, size_t until, std::vector<size_t>& out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return find_sois_avx2(b, from, until, out);
  return find_sois_sse2(b, from, until, out);
#else
  find_sois_scalar(b, from, until, out);
#endif
}

uint16_t be16(std::span<const uint8_t> b, size_t i) { return uint16_t(b[i] << 8 | b[i + 1]); }

// The segment walk of one candidate start, with what earlier walks learnt.
//
// A walk's path through the file depends only on absolute positions, never
// on where the candidate began, so once a walk from some marker position has
// failed, every later walk that reaches that position fails the same way.
// Without remembering this, a run of markers (FF D8 FF D8 ...) makes each of
// its positions a candidate whose walk crosses the whole run: quadratic work
// while the photo's production lock is held. Two sets of positions record
// the two ways a walk ends without a picture: an invalid segment, or an end
// of image with no frame size after that position. Entropy-coded data is
// skipped through a map of the stretches already crossed, for the same
// reason. The answers are exactly those of restarting every walk afresh.
class JpegScanner {
 public:
  explicit JpegScanner(std::span<const uint8_t> b, LazyFile* lazy = nullptr)
      : b_(b), L_(b.size()), lazy_(lazy), dead_invalid_(L_), dead_sizeless_(L_) {}

  struct Walk {
    bool valid = false;
    size_t end = 0;
    uint32_t measure = 0;
  };

  Walk walk(size_t k) {
    chain_.clear();
    size_t x = k + 2;
    uint32_t d = 0;
    while (true) {
      if (dead_invalid_.get(x)) return fail_chain(dead_invalid_);
      // From here on the walk reaches an end of image without a frame size;
      // with none before either, the candidate has no size and fails.
      if (d == 0 && dead_sizeless_.get(x)) return fail_chain(dead_sizeless_);
      chain_.push_back(x);
      // Nine bytes cover every header field read below; a file that can no
      // longer be read there ends the walk like any bad segment.
      if (!have(x, x + 9)) return fail_chain(dead_invalid_);
      if (b_[x] != 0xFF || x + 1 >= L_) return fail_chain(dead_invalid_);
      const uint8_t m = b_[x + 1];
      if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
        x += 2;
        if (x + 1 >= L_) return fail_chain(dead_invalid_);
        continue;
      }
      if (m == 0xD9) {
        if (d > 0) return Walk{true, x + 2, d};
        return fail_chain(dead_sizeless_);
      }
      if (m == 0xDA) {
        if (x + 3 >= L_) return fail_chain(dead_invalid_);
        const size_t n = be16(b_, x + 2);
        if (n < 2 || x + 2 + n > L_) return fail_chain(dead_invalid_);
        const size_t next = skip_entropy(x + 2 + n);
        if (next == kNone) return fail_chain(dead_invalid_);
        x = next;
        continue;
      }
      if (x + 4 > L_) return fail_chain(dead_invalid_);
      const size_t n = be16(b_, x + 2);
      if (n < 2) return fail_chain(dead_invalid_);
      const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (sof && x + 9 <= L_) {
        // Lossless, hierarchical and arithmetic frames, and samples other
        // than 8 bits, are not displayable previews.
        if (m > 0xC2 || b_[x + 4] != 8) return fail_chain(dead_invalid_);
        d = std::max({d, uint32_t(be16(b_, x + 5)), uint32_t(be16(b_, x + 7))});
      }
      x += 2 + n;
      if (x > L_ || x + 1 >= L_) return fail_chain(dead_invalid_);
    }
  }

 private:
  Walk fail_chain(PositionBits& bits) {
    for (size_t x : chain_) bits.set(x);
    return Walk{};
  }

  // The next marker after entropy-coded data starting at q, or kNone when the
  // data runs off the end. Any start inside a stretch already crossed ends at
  // that stretch's marker: scans from different starts meet within one byte
  // (only the second byte of an FF 00 / FF Dn pair can be jumped, and it is
  // never FF), so they stop at the same place.
  size_t skip_entropy(size_t q) {
    auto it = skips_.upper_bound(q);
    if (it != skips_.begin()) {
      auto prev = std::prev(it);
      if (prev->second.stop >= q) return prev->second.marker;
    }
    const size_t limit = it == skips_.end() ? kNone : it->first;
    size_t i = q;
    while (i + 1 < L_) {
      if (i >= limit) {
        const Stretch joined = it->second;
        skips_.erase(it);
        skips_[q] = joined;
        return joined.marker;
      }
      if (!have(i, i + 2)) break;
      if (b_[i] != 0xFF) {
        size_t bound = std::min(limit, L_ - 1);
        if (lazy_) bound = std::min(bound, lazy_->block_end(i));
        const void* f = std::memchr(b_.data() + i, 0xFF, bound - i);
        i = f ? size_t(static_cast<const uint8_t*>(f) - b_.data()) : bound;
        continue;
      }
      const uint8_t n = b_[i + 1];
      if (n == 0x00 || (n >= 0xD0 && n <= 0xD7)) {
        i += 2;
        continue;
      }
      skips_[q] = Stretch{i, i};
      return i;
    }
    skips_[q] = Stretch{L_, kNone};
    return kNone;
  }

  struct Stretch {
    size_t stop;    // where the scan ended (L for running off the end)
    size_t marker;  // the marker found, or kNone
  };

  bool have(size_t lo, size_t hi) { return !lazy_ || lazy_->ensure(lo, hi); }

  std::span<const uint8_t> b_;
  size_t L_;
  LazyFile* lazy_;
  PositionBits dead_invalid_;
  PositionBits dead_sizeless_;
  std::map<size_t, Stretch> skips_;
  std::vector<size_t> chain_;
};

}  // namespace

void SoiPositions::feed_chunk(std::span<const uint8_t> chunk, size_t offset) {
  // Starts in the last two bytes of the previous chunk need this chunk's
  // first bytes.
  uint8_t tiny[4];
  size_t n = 0;
  for (uint8_t c : carry_) tiny[n++] = c;
  for (size_t i = 0; i < chunk.size() && i < 2; ++i) tiny[n++] = chunk[i];
  const size_t carry_start = offset - carry_.size();
  for (size_t j = 0; j < carry_.size() && j + 2 < n; ++j)
    if (tiny[j] == 0xFF && tiny[j + 1] == 0xD8 && tiny[j + 2] == 0xFF) positions_.push_back(carry_start + j);
  if (chunk.size() >= 3) {
    const size_t before = positions_.size();
    find_sois(chunk, 0, chunk.size() - 2, positions_);
    for (size_t i = before; i < positions_.size(); ++i) positions_[i] += offset;
  }
  // The last two bytes of everything so far.
  std::vector<uint8_t> joined(carry_.begin(), carry_.end());
  joined.insert(joined.end(), chunk.end() - ptrdiff_t(std::min<size_t>(chunk.size(), 2)), chunk.end());
  carry_.assign(joined.end() - ptrdiff_t(std::min<size_t>(joined.size(), 2)), joined.end());
}

void JpegStretches::take_marker(uint8_t m) {
  if (m == 0xFF) {
    state_ = State::marker_code;  // fill byte
  } else if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
    state_ = State::marker_ff;
  } else if (m == 0xD9) {
    state_ = State::idle;  // the JPEG is complete
  } else {
    after_sos_ = m == 0xDA;
    state_ = State::length_hi;
  }
}

bool JpegStretches::feed_chunk(std::span<const uint8_t> chunk, size_t offset, const std::vector<size_t>& sois) {
  bool touched = state_ != State::idle;
  size_t i = 0;  // position within the chunk
  const size_t n = chunk.size();
  while (i < n) {
    switch (state_) {
      case State::idle: {
        // The next start whose marker (two bytes after it) lies ahead.
        while (next_soi_ < sois.size() && sois[next_soi_] + 2 < offset + i) ++next_soi_;
        if (next_soi_ == sois.size() || sois[next_soi_] + 2 >= offset + n) return touched;
        i = sois[next_soi_] + 2 - offset;
        ++next_soi_;
        state_ = State::marker_ff;
        touched = true;
        break;
      }
      case State::marker_ff:
        state_ = chunk[i++] == 0xFF ? State::marker_code : State::idle;
        break;
      case State::marker_code:
        take_marker(chunk[i++]);
        break;
      case State::length_hi:
        length_ = uint32_t(chunk[i++]) << 8;
        state_ = State::length_lo;
        break;
      case State::length_lo:
        length_ |= chunk[i++];
        if (length_ < 2) {
          state_ = State::idle;
          break;
        }
        remaining_ = length_ - 2;
        state_ = State::skip;
        break;
      case State::skip: {
        const size_t step = size_t(std::min<uint64_t>(remaining_, n - i));
        i += step;
        remaining_ -= step;
        if (remaining_ == 0) state_ = after_sos_ ? State::entropy : State::marker_ff;
        break;
      }
      case State::entropy: {
        const void* ff = std::memchr(chunk.data() + i, 0xFF, n - i);
        if (!ff) return true;
        i = size_t(static_cast<const uint8_t*>(ff) - chunk.data()) + 1;
        state_ = State::entropy_ff;
        break;
      }
      case State::entropy_ff: {
        const uint8_t b = chunk[i++];
        if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) state_ = State::entropy;
        else take_marker(b);
        break;
      }
    }
  }
  return touched;
}

void SoiPositions::feed(std::span<const uint8_t> so_far) {
  // A start needs its two following bytes; the last two positions wait for
  // the next chunk (or stay unexamined at the end of the file, where k + 3
  // < L fails anyway).
  if (so_far.size() < 3) return;
  const size_t until = so_far.size() - 2;
  if (until <= next_) return;
  find_sois(so_far, next_, until, positions_);
  next_ = until;
}

namespace {

std::optional<JpegCandidate> scan_with(std::span<const uint8_t> b, LazyFile* lazy, size_t start,
                                       const std::vector<size_t>& sois) {
  const size_t L = b.size();
  std::optional<JpegCandidate> best;
  if (!(start + 3 < L)) return best;
  JpegScanner scanner(b, lazy);
  // Positions that cannot start a candidate are invalid and the scan moves
  // on by one; the list of starts lets it jump to the next one directly.
  auto next = std::lower_bound(sois.begin(), sois.end(), start);
  while (next != sois.end()) {
    const size_t k = *next;
    if (k + 3 >= L) break;
    const auto w = scanner.walk(k);
    if (!w.valid) {
      ++next;
      continue;
    }
    if (!best || w.measure > best->measure) best = JpegCandidate{k, w.end - k, w.measure};
    // Resume after the JPEG: thumbnails nested in its own metadata are
    // never candidates.
    next = std::lower_bound(next, sois.end(), w.end);
  }
  return best;
}

}  // namespace

std::optional<JpegCandidate> scan_embedded_jpegs(std::span<const uint8_t> b, size_t start,
                                                 const std::vector<size_t>& sois) {
  return scan_with(b, nullptr, start, sois);
}

std::optional<JpegCandidate> scan_embedded_jpegs(LazyFile& file, size_t start, const std::vector<size_t>& sois) {
  auto best = scan_with(std::span<const uint8_t>(file.data(), file.size()), &file, start, sois);
  // The walk read headers and scans, not every segment's contents.
  if (best && !file.ensure(best->offset, best->offset + best->length)) return std::nullopt;
  return best;
}

std::optional<JpegCandidate> scan_embedded_jpegs(std::span<const uint8_t> b, size_t start) {
  SoiPositions sois;
  sois.feed(b);
  return scan_embedded_jpegs(b, start, sois.positions());
}

std::optional<std::vector<uint8_t>> dng_first_image_preview(std::span<const uint8_t> file) {
  auto reader = exif::TiffReader::open(file);
  if (!reader) return std::nullopt;
  auto ifd0 = reader->read_ifd(reader->first_ifd_offset());
  if (!ifd0) return std::nullopt;
  auto number = [&](uint16_t tag, uint32_t index = 0) -> std::optional<uint32_t> {
    const auto* e = ifd0->find(tag);
    return e ? reader->unsigned_value(*e, index) : std::nullopt;
  };
  const auto w = number(exif::kTagImageWidth), h = number(exif::kTagImageLength);
  if (!w || !h || *w < 1 || *w > 2048 || *h < 1 || *h > 2048) return std::nullopt;
  // 8-bit RGB: three samples of eight bits, photometric RGB. BitsPerSample
  // holds one value per sample, or (as TIFF readers accept) a single value
  // for all of them; without the field a sample has one bit.
  if (number(exif::kTagPhotometric) != 2u || number(exif::kTagSamplesPerPixel).value_or(1) != 3) return std::nullopt;
  const auto* bits_entry = ifd0->find(exif::kTagBitsPerSample);
  const auto bits = bits_entry ? reader->unsigned_values(*bits_entry, 4) : std::vector<uint32_t>{};
  const bool eight_bits = std::all_of(bits.begin(), bits.end(), [](uint32_t b) { return b == 8; });
  if ((bits.size() != 1 && bits.size() != 3) || !eight_bits) return std::nullopt;
  const auto* sub = ifd0->find(exif::kTagSubIfds);
  if (!sub || reader->unsigned_values(*sub).empty()) return std::nullopt;
  auto image = decode_tiff_rgb8(file);
  if (!image || image->width != *w || image->height != *h) return std::nullopt;
  auto jpeg = encode_jpeg_rgb8(*image, 90);
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

namespace {

bool is_unsigned_integer_type(uint16_t type) {
  return type == exif::kByte || type == exif::kShort || type == exif::kLong;
}

// IFD0's Orientation as stored, 1 when the file states none; nothing when
// the bytes end before the directory or the value, so that a head of the
// file can tell whether the rest is needed.
std::optional<uint32_t> stated_raw_orientation(std::span<const uint8_t> bytes) {
  auto reader = exif::TiffReader::open(bytes);
  if (!reader) return 1;
  auto ifd0 = reader->read_ifd(reader->first_ifd_offset());
  if (!ifd0) return std::nullopt;
  const auto* e = ifd0->find(exif::kTagOrientation);
  // A value that is not an unsigned integer (BYTE, SHORT, LONG) says nothing.
  if (!e || !is_unsigned_integer_type(e->type)) return 1;
  if (!e->in_bounds) return std::nullopt;
  return reader->unsigned_value(*e).value_or(1);
}

}  // namespace

uint32_t read_raw_orientation(std::span<const uint8_t> file) { return stated_raw_orientation(file).value_or(1); }

uint32_t read_raw_orientation(LazyFile& file) {
  // IFD0 and its Orientation entry sit near the start of every TIFF-based
  // RAW file; the whole file is read only when they do not.
  size_t head = 0;
  for (const size_t tried : {kRawHeadBytes, size_t{1} << 20}) {
    head = std::min(file.size(), tried);
    if (!file.ensure(0, head)) break;
    if (auto v = stated_raw_orientation(std::span<const uint8_t>(file.data(), head))) return *v;
    if (head == file.size()) return 1;
  }
  if (head == file.size() || !file.ensure(0, file.size())) return 1;
  return read_raw_orientation(std::span<const uint8_t>(file.data(), file.size()));
}

namespace {

// The orientation the EXIF block itself states (BYTE, SHORT or LONG, 1..8).
bool states_orientation(const exif::TiffReader& reader, const exif::TiffIfd& ifd0) {
  const auto* e = ifd0.find(exif::kTagOrientation);
  if (!e || (e->type != exif::kByte && e->type != exif::kShort && e->type != exif::kLong)) return false;
  auto v = reader.unsigned_value(*e);
  return v && *v >= 1 && *v <= 8;
}

// Where a new EXIF segment goes: after a leading JFIF APP0, else first.
size_t new_exif_position(const JpegMarkerSegments& jpeg) {
  return !jpeg.segments.empty() && jpeg.segments[0].marker == 0xE0 ? 1 : 0;
}

}  // namespace

Result<std::vector<uint8_t>> embed_orientation(std::span<const uint8_t> jpeg, uint32_t orientation) {
  auto parts = embed_orientation_parts(jpeg, orientation);
  if (!parts) return fail(parts.error());
  parts->head.insert(parts->head.end(), jpeg.begin() + ptrdiff_t(parts->rest_offset), jpeg.end());
  return std::move(parts->head);
}

Result<OrientedJpeg> embed_orientation_parts(std::span<const uint8_t> jpeg, uint32_t orientation) {
  if (orientation < 2 || orientation > 8) return OrientedJpeg{{}, 0};
  auto parsed = parse_jpeg_segments(jpeg, false);
  if (!parsed) return fail(parsed.error());
  auto head = [&](Result<std::vector<uint8_t>> bytes) -> Result<OrientedJpeg> {
    if (!bytes) return fail(bytes.error());
    return OrientedJpeg{std::move(*bytes), parsed->tail_offset};
  };
  const auto exif_index = find_exif_segment(*parsed);
  std::vector<exif::WriterIfd> chain;
  if (exif_index) {
    const auto& content = parsed->segments[*exif_index].content;
    std::span<const uint8_t> block(content.data() + 6, content.size() - 6);
    if (auto reader = exif::TiffReader::open(block)) {
      if (auto ifd0 = reader->read_ifd(reader->first_ifd_offset())) {
        if (states_orientation(*reader, *ifd0)) return head(serialize_jpeg(*parsed));
        if (auto copied = exif::copy_tiff_tree(*reader)) chain = std::move(*copied);
      }
    }
  }
  if (chain.empty()) chain.emplace_back();
  chain[0].remove(exif::kTagOrientation);
  chain[0].add_short(exif::kTagOrientation, {uint16_t(orientation)});
  auto block = exif::write_tiff(chain, exif::ByteOrder::little);
  if (!block) return fail(block.error());
  JpegMarkerSegment seg{0xE1, std::vector<uint8_t>(std::begin(kExifSignature), std::end(kExifSignature))};
  seg.content.insert(seg.content.end(), block->begin(), block->end());
  if (exif_index) {
    parsed->segments[*exif_index] = std::move(seg);
  } else {
    parsed->segments.insert(parsed->segments.begin() + ptrdiff_t(new_exif_position(*parsed)), std::move(seg));
  }
  return head(serialize_jpeg(*parsed));
}

}  // namespace tarvilo
