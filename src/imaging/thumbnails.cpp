#include "imaging/thumbnails.h"

#include <system_error>

#include "cache/file_locks.h"
#include "cache/prune.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "exif/tiff.h"
#include "imaging/cache_keys.h"
#include "imaging/codec_bridge.h"
#include "imaging/codecs/codecs.h"
#include "imaging/containers.h"
#include "imaging/file_bytes.h"
#include "imaging/image_ops.h"
#include "imaging/jpeg_segments.h"
#include "imaging/production_gate.h"
#include "imaging/raw.h"
#include "imaging/scaled_jpeg.h"
#include "imaging/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThumbnailKeyTag = "thumbnail-v1-640";

std::span<const uint8_t> as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool turns_sideways(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

Thumbnail record(std::string path, uint32_t w, uint32_t h, uint32_t orientation) {
  if (turns_sideways(orientation)) std::swap(w, h);
  return Thumbnail{std::move(path), w, h};
}

fs::path with_extension(fs::path p, const char* ext) { return p.replace_extension(ext); }

std::optional<Thumbnail> cached_description(const fs::path& thumb) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(thumb, ec))) return std::nullopt;
  auto text = read_file(with_extension(thumb, "json"));
  if (!text) return std::nullopt;
  auto t = parse_thumbnail(*text);
  // A description written before the cache folder moved names the old
  // folder: it does not count.
  if (!t || t->path != path_text(thumb) || t->width == 0 || t->height == 0) return std::nullopt;
  return t;
}

// The source's colour information for the thumbnail: an ICC profile, and for
// PNG sources the chunks that describe its colour space.
struct ColourInfo {
  std::optional<std::vector<uint8_t>> icc;
  std::vector<PngChunk> png_chunks;  // gAMA, cHRM, sRGB, cICP as found
};

Result<ColourInfo> colour_info(codecs::ImageFormat format, std::span<const uint8_t> bytes) {
  ColourInfo info;
  switch (format) {
    case codecs::ImageFormat::jpeg: {
      auto segs = parse_jpeg_segments(bytes, false);  // the segments only: no copy of the picture data
      if (!segs) return fail(segs.error());
      info.icc = jpeg_icc_profile(*segs);
      break;
    }
    case codecs::ImageFormat::webp: {
      auto icc = webp_icc_profile(bytes);
      if (!icc) return fail(icc.error());
      info.icc = std::move(*icc);
      break;
    }
    case codecs::ImageFormat::png: {
      auto chunks = parse_png_chunks(bytes);
      if (!chunks) return fail(chunks.error());
      for (const char* type : {"gAMA", "cHRM", "sRGB", "cICP"}) {
        for (const auto& c : *chunks)
          if (c.type_text() == type) {
            info.png_chunks.push_back(c);
            break;
          }
      }
      for (const auto& c : *chunks)
        if (c.type_text() == "iCCP") {
          info.icc = png_iccp_profile(c);
          break;
        }
      break;
    }
    default:
      break;
  }
  return info;
}

// The encoded PNG with the source's colour information: each colour chunk
// goes directly after IHDR (so later ones end up first), then the profile.
Result<std::vector<uint8_t>> with_colour_info(const std::vector<uint8_t>& png, const ColourInfo& info) {
  if (info.png_chunks.empty() && !info.icc) return png;
  auto chunks = parse_png_chunks(png);
  if (!chunks) return fail(chunks.error());
  for (const auto& c : info.png_chunks) chunks->insert(chunks->begin() + 1, c);
  if (info.icc) {
    std::erase_if(*chunks, [](const PngChunk& c) { return c.type_text() == "iCCP"; });
    chunks->insert(chunks->begin() + 1 + ptrdiff_t(info.png_chunks.size()), make_iccp_chunk(*info.icc));
  }
  return serialize_png_chunks(*chunks);
}

struct Decoded {
  codecs::Image image;
  uint32_t width = 0;   // full size before any scaling, as stored
  uint32_t height = 0;
};

Status write_product(const fs::path& target, std::span<const uint8_t> bytes, std::string_view temp_ext) {
  AtomicWriteOptions opts;
  opts.flush = false;  // a cache product lost to a crash is made again
  opts.temp_extension = temp_ext;
  return write_file_atomic(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), opts);
}

}  // namespace

Json thumbnail_to_json(const Thumbnail& t) {
  Json j = Json::object();
  j["path"] = t.path;
  j["width"] = t.width;
  j["height"] = t.height;
  return j;
}

std::string thumbnail_text(const Thumbnail& t) { return thumbnail_to_json(t).dump(); }

std::optional<Thumbnail> parse_thumbnail(std::string_view text) {
  bool duplicate = false;
  std::vector<std::string> keys;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) duplicate = true;
      keys.push_back(k);
    }
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
  auto path = j.find("path");
  auto w = j.find("width");
  auto h = j.find("height");
  if (path == j.end() || w == j.end() || h == j.end() || !path->is_string()) return std::nullopt;
  auto u32 = [](const nlohmann::json& v) -> std::optional<uint32_t> {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return uint32_t(v.get<uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= UINT32_MAX)
      return uint32_t(v.get<int64_t>());
    return std::nullopt;
  };
  auto wv = u32(*w), hv = u32(*h);
  if (!wv || !hv) return std::nullopt;
  return Thumbnail{path->get<std::string>(), *wv, *hv};
}

Result<fs::path> thumbnail_path(std::string_view image_path, const fs::path& source) {
  auto photo = file_stamp(fs::path(std::string(image_path)));
  if (!photo) return fail(photo.error());
  auto src = file_stamp(source);
  if (!src) return fail(src.error());
  CacheKey key;
  key.text(kThumbnailKeyTag);
  key.text(image_path);
  key.stamp(*photo);
  key.text(source.native());
  key.stamp(*src);
  auto dir = ensure_cache_root();
  if (!dir) return fail(dir.error());
  return *dir / ("thumb-" + key.hex() + ".png");
}

Result<Thumbnail> load_or_create_thumbnail(const fs::path& thumb, bool regenerate, const fs::path& source) {
  // The cache's own previews must decode cleanly (a torn one fails, and the
  // window's retry with regenerate makes it anew); a photo of the user's
  // that was cut short shows what is readable, the rest grey.
  const bool cache_product = source.parent_path() == thumb.parent_path();
  if (!regenerate)
    if (auto cached = cached_description(thumb)) return *cached;
  const ProductionSlot slot;  // the photo and its pixels are held from here on
  // Uninitialised and from the pool of spare buffers: a photo-sized string
  // would be zero-filled before the read.
  auto file = read_file_bytes(source);
  if (!file) return fail(file.error());
  const auto bytes = file->span();
  const uint32_t orientation = exif::read_exif_orientation(bytes);
  const auto format = codecs::sniff_format(bytes);
  if (format == codecs::ImageFormat::unknown) return fail(std::string(texts::kUnknownFormat));

  Decoded d;
  if (format == codecs::ImageFormat::jpeg) {
    auto header = codecs::probe_jpeg(bytes);
    if (!header) return fail(header.error());
    auto segs = parse_jpeg_segments(bytes, false);
    if (!segs) return fail(segs.error());
    // CMYK and YCCK: the web view shows the file itself; nothing is written.
    if (has_four_components(*segs)) return record(path_text(source), header->width, header->height, orientation);
    d.width = header->width;
    d.height = header->height;
    if (auto scaled = decode_jpeg_scaled(bytes, kThumbnailSize)) {
      d.image = codec_image(std::move(*scaled));
    } else {
      codecs::JpegDecodeOptions fallback;  // stops after the last line: a missing end marker is no fault
      if (!cache_product) {
        fallback.cover_size = kThumbnailSize;
        fallback.pad_truncated = true;
      }
      auto full = codecs::decode_jpeg(bytes, fallback);
      if (!full) return fail(full.error());
      d.image = std::move(*full);
    }
  } else {
    auto img = codecs::decode_image(bytes);
    if (!img) return fail(img.error());
    d.width = img->width;
    d.height = img->height;
    d.image = std::move(*img);
  }
  d.image.icc.clear();  // the profile is carried as the source states it, below
  codecs::Image upright = apply_orientation(fit_within(d.image, kThumbnailSize), orientation);

  codecs::PngEncodeOptions png_opts;
  png_opts.compression_level = 1;  // speed over size
  png_opts.sub_filter_only = true;
  auto png = codecs::encode_png(upright, png_opts);
  if (!png) return fail(png.error());
  auto colour = colour_info(format, bytes);
  if (!colour) return fail(colour.error());
  auto final_png = with_colour_info(*png, *colour);
  if (!final_png) return fail(final_png.error());

  Thumbnail t = record(path_text(thumb), d.width, d.height, orientation);
  TRY_STATUS(write_product(thumb, *final_png, "tmp"));
  const std::string text = thumbnail_text(t);
  TRY_STATUS(write_product(with_extension(thumb, "json"), as_bytes(text), "json.tmp"));
  return t;
}

Result<Thumbnail> get_thumbnail_task(std::string_view image_path, const CacheLimits& limits, bool regenerate) {
  PreviewOptions preview;
  preview.limits = limits;
  preview.prune_after = true;
  // Asked again after a picture failed to load: a torn preview is made anew.
  preview.revalidate = regenerate;
  const fs::path image{std::string(image_path)};
  auto source = raw_preview(image, preview);
  if (!source) return fail(source.error());
  auto thumb = thumbnail_path(image_path, *source);
  if (!thumb) return fail(thumb.error());
  // Requests to make one thumbnail anew that arrive together share one
  // production; the others take what it wrote.
  auto t = regenerate ? with_shared_remake(thumb->native(),
                                           [&](bool anew) { return load_or_create_thumbnail(*thumb, anew, *source); })
                      : with_cache_file_lock(thumb->native(),
                                             [&] { return load_or_create_thumbnail(*thumb, false, *source); });
  if (!t) return t;
  throttled_prune(limits);
  return t;
}

}  // namespace tarvilo
