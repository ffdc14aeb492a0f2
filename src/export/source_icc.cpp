/*
 * Finds the ICC profile that a photo's pixels are to be read with, and converts pixels to sRGB
 * through Little CMS. resolve_source_icc_bytes picks a rule set by container, which answers with a
 * profile, with an empty optional when nothing in the file contradicts sRGB, or with a refusal
 * text. The conversions for RGB, grey and CMYK share srgb_transform and differ only in pixel
 * layout. Around them stand the layout steps: to_rgb16 prepares the input that convert_to_srgb
 * needs, and decode_heif_for_export yields 16-bit RGB still in the file's own colour space. Little
 * CMS errors travel through a per-thread string that is emptied when read.
 */
#include "export/source_icc.h"

#include <lcms2.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "exif/tiff.h"
#include "export/texts.h"
#include "imaging/codecs/codecs.h"
#include "imaging/codecs/texts.h"
#include "imaging/containers.h"
#include "imaging/jpeg_segments.h"

namespace tarvilo {

namespace fs = std::filesystem;
namespace T = export_texts;

namespace {

// Little CMS reports through one process-wide handler; each thread keeps the
// last message of its own calls.
thread_local std::string t_lcms_message;

// Runs inside the failing Little CMS call, on the caller's own thread. The text is copied because
// the pointer need not stay valid after the handler returns.
void on_lcms_error(cmsContext, cmsUInt32Number, const char* text) { t_lcms_message = text ? text : ""; }

// Sets the handler of the global context, the one selected by the null context in the calls below.
// It has to run before the first call whose message is wanted; repeated calls cost next to
// nothing.
void install_lcms_handler() {
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(on_lcms_error); });
}

// Reading also clears the message, so an old failure cannot be reported for a later one that
// logged nothing; that one gets `fallback`.
std::string lcms_message(std::string_view fallback) {
  std::string m = t_lcms_message.empty() ? std::string(fallback) : t_lcms_message;
  t_lcms_message.clear();
  return m;
}

// Opens a profile from memory; the refusal text on empty or bad data.
Result<cmsHPROFILE> open_profile(std::span<const uint8_t> icc) {
  // On success the caller owns the handle and must pass it to cmsCloseProfile on every path, since
  // no wrapper does it.
  install_lcms_handler();
  if (icc.empty()) return fail(std::string(T::kBadIcc) + "Requested data is empty or does not exist.");
  t_lcms_message.clear();
  cmsHPROFILE p = cmsOpenProfileFromMemTHR(nullptr, icc.data(), cmsUInt32Number(icc.size()));
  if (!p) return fail(std::string(T::kBadIcc) + "Could not create the object. " + lcms_message("corrupted profile"));
  return p;
}

Result<IccBytes> save_profile(cmsHPROFILE p) {
  // The first call, with a null buffer, only reports the size needed; the second fills a buffer of
  // that size. `size` then holds the length written, to which the buffer is trimmed.
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(p, nullptr, &size) || size == 0) return fail(lcms_message("cannot write the profile"));
  IccBytes out(size);
  if (!cmsSaveProfileToMem(p, out.data(), &size)) return fail(lcms_message("cannot write the profile"));
  out.resize(size);
  return out;
}

Status check_rgb_profile(std::span<const uint8_t> icc) {
  auto p = open_profile(icc);
  if (!p) return fail(p.error());
  // The colour space is read into a local so that the handle can be closed before either return.
  const bool rgb = cmsGetColorSpace(*p) == cmsSigRgbData;
  cmsCloseProfile(*p);
  if (!rgb) return fail(std::string(T::kNotRgbIcc));
  return {};
}

// The gate for profiles taken from containers: the bytes are opened on trial and, if they are RGB,
// passed on unchanged. Success is a filled optional, since an empty one tells the caller that the
// file has no profile.
Result<std::optional<IccBytes>> with_profile(IccBytes icc) {
  if (auto ok = check_rgb_profile(icc); !ok) return fail(ok.error());
  return std::optional<IccBytes>(std::move(icc));
}

// The camera file standard's "Adobe RGB" option: ColorSpace uncalibrated
// with the interoperability index "R03" and no profile of its own.
bool declares_adobe_rgb(const exif::ExifFields& fields, uint32_t colour_space) {
  if (colour_space != 0xFFFF || !fields.exif) return false;
  // Tag 40965 of the EXIF IFD points to the interoperability IFD, whose entry 1 is the index text.
  // A break anywhere in this chain answers false, and the caller then refuses the colour space.
  auto interop = fields.reader.pointed_ifd(*fields.exif, 40965);
  if (!interop) return false;
  const exif::TiffEntry* index = interop->find(1);
  if (!index) return false;
  auto text = fields.reader.ascii_value(*index);
  return text && *text == "R03";
}

// Step 10: no profile in the container; a ColorSpace other than sRGB in the
// EXIF cannot be honoured unless it names Adobe RGB the standard way.
Result<std::optional<IccBytes>> without_profile(std::span<const uint8_t> file) {
  auto block = exif::find_exif_block(file);
  // Missing or unreadable EXIF declares nothing, so it counts as no profile and not as an error.
  if (!block) return std::optional<IccBytes>();
  auto fields = exif::read_exif_fields(*block);
  if (!fields) return std::optional<IccBytes>();
  // ColorSpace is looked up in the EXIF IFD first and in the main IFD only when it is absent
  // there.
  const exif::TiffEntry* cs = fields->exif_field(0xA001);
  if (!cs) cs = fields->tiff_field(0xA001);
  if (cs) {
    auto v = fields->reader.unsigned_value(*cs);
    // The value 1 is sRGB, and an unreadable value counts as absent. 0xFFFF with "R03" yields a
    // built Adobe RGB profile; 0xFFFF without it, or a value such as 2, is refused.
    if (v && *v != 1) {
      if (!declares_adobe_rgb(*fields, *v)) return fail(std::string(T::kExifColourSpace));
      auto icc = adobe_rgb_profile_bytes();
      if (!icc) return fail(icc.error());
      return std::optional<IccBytes>(std::move(*icc));
    }
  }
  return std::optional<IccBytes>();
}

Result<std::optional<IccBytes>> jpeg_rules(std::span<const uint8_t> file) {
  auto jpeg = parse_jpeg_segments(file);
  if (!jpeg) return fail(jpeg.error());
  // Only the outcome of the probe matters here: a header the codec rejects is reported in the
  // codec's own words before any colour rule applies.
  if (auto header = codecs::probe_jpeg(file); !header) return fail(header.error());
  if (has_four_components(*jpeg)) return fail(std::string(T::kCmykJpeg));
  struct Piece {
    uint8_t seq, count;
    std::span<const uint8_t> payload;
  };
  std::vector<Piece> pieces;
  for (const auto& s : jpeg->segments) {
    // APP2 also carries other data, so segments without the 12-byte label, its closing zero
    // included, are skipped.
    if (s.marker != 0xE2 || s.content.size() < 12 || std::memcmp(s.content.data(), "ICC_PROFILE\0", 12) != 0) continue;
    // Two bytes follow the label, the piece's number and the total. A labelled segment too short
    // for them is refused, not skipped, because part of a profile would be missing.
    if (s.content.size() < 14) return fail(std::string(T::kJpegIccHeader));
    pieces.push_back({s.content[12], s.content[13], std::span(s.content).subspan(14)});
  }
  if (pieces.empty()) return without_profile(file);
  // A profile too large for one segment is split, and the pieces are joined by number, whatever
  // their order in the file.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.seq < b.seq; });
  IccBytes icc;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The numbers must run from 1 without gap or repeat, and every piece must state the true
    // total. Pieces numbered 1 and 1 fail at i = 1; a lone piece saying 1 of 3 fails on the total.
    // As numbers are single bytes, more than 255 pieces cannot pass.
    if (pieces[i].seq != i + 1 || pieces[i].count != pieces.size()) return fail(std::string(T::kJpegIccPieces));
    icc.insert(icc.end(), pieces[i].payload.begin(), pieces[i].payload.end());
  }
  return with_profile(std::move(icc));
}

// Compares all four letters exactly, case included, since case is significant in PNG chunk types.
bool chunk_is(const PngChunk& c, const char* type) { return std::memcmp(c.type.data(), type, 4) == 0; }

Result<std::optional<IccBytes>> png_rules(std::span<const uint8_t> file) {
  auto chunks = parse_png_chunks(file);
  if (!chunks) return fail(chunks.error());
  const PngChunk* iccp = nullptr;
  const PngChunk* gama = nullptr;
  const PngChunk* chrm = nullptr;
  bool cicp_seen = false, srgb = false;
  // The loop mostly gathers, because iCCP outranks sRGB, gAMA and cHRM wherever they stand in the
  // file. The pointers refer into `chunks`, which must stay unchanged until the end.
  for (const auto& c : *chunks) {
    if (chunk_is(c, "cICP") && !cicp_seen) {
      cicp_seen = true;
      // Primaries 1 (BT.709), transfer 13 (sRGB), matrix 0 (RGB) and full range. Anything else is
      // refused even beside an iCCP chunk, while a match only lets the search go on. Later cICP
      // chunks are not looked at.
      static constexpr uint8_t kSrgbCicp[4] = {1, 13, 0, 1};
      if (c.data.size() != 4 || std::memcmp(c.data.data(), kSrgbCicp, 4) != 0) return fail(std::string(T::kPngCicp));
    } else if (chunk_is(c, "iCCP")) {
      // Two profiles would leave it open which one describes the pixels.
      if (iccp) return fail(std::string(T::kPngIccTwice));
      iccp = &c;
    } else if (chunk_is(c, "sRGB")) {
      srgb = true;
    } else if (chunk_is(c, "gAMA") && !gama) {
      gama = &c;
    } else if (chunk_is(c, "cHRM") && !chrm) {
      chrm = &c;
    }
  }
  if (iccp) {
    auto icc = png_iccp_payload(iccp->data);
    if (!icc) return fail(icc.error());
    return with_profile(std::move(*icc));
  }
  // An sRGB chunk overrides gAMA and cHRM, so those are compared only when it is absent.
  if (!srgb) {
    // Big-endian 45455, which is 1/2.2 in PNG's units of 1/100000. The match must be exact.
    static constexpr uint8_t kGamma[4] = {0, 0, 0xB1, 0x8F};
    if (gama && (gama->data.size() != 4 || std::memcmp(gama->data.data(), kGamma, 4) != 0))
      return fail(std::string(T::kPngGamma));
    if (chrm) {
      // White point, red, green and blue as x and y in units of 1/100000, so 31270 stands for
      // 0.3127. A chunk that is not 32 bytes long makes `same` false at once, and the loop then
      // reads nothing.
      static constexpr uint32_t kBt709[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
      bool same = chrm->data.size() == 32;
      for (size_t i = 0; same && i < 8; ++i) {
        const uint8_t* p = &chrm->data[i * 4];
        same = ((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]) == kBt709[i];
      }
      if (!same) return fail(std::string(T::kPngChrm));
    }
  }
  // EXIF is still consulted, even after an sRGB chunk, so a ColorSpace other than sRGB there can
  // decide the result.
  return without_profile(file);
}

Result<std::optional<IccBytes>> webp_rules(std::span<const uint8_t> file) {
  auto icc = webp_icc_profile(file);
  if (!icc) return fail(icc.error());
  // The outer result reports a container that cannot be read; the optional inside it is empty when
  // the file simply has no profile.
  if (*icc) return with_profile(std::move(**icc));
  return without_profile(file);
}

Result<std::optional<IccBytes>> tiff_rules(std::span<const uint8_t> file) {
  auto reader = exif::TiffReader::open(file);
  if (!reader) return fail(reader.error());
  auto ifd0 = reader->read_ifd(reader->first_ifd_offset());
  if (!ifd0) return fail(ifd0.error());
  const exif::TiffEntry* bits = ifd0->find(exif::kTagBitsPerSample);
  // An entry can be present while its values lie outside the file, so being found is not enough.
  if (!bits || !bits->in_bounds) return fail("TIFF: BitsPerSample is missing or unreadable");
  const auto bit_values = reader->unsigned_values(*bits);
  if (bit_values.empty()) return fail("TIFF: BitsPerSample is missing or unreadable");
  // There is one value per channel, and a single large one is enough: 8, 8, 8, 32 is refused for
  // the last.
  for (uint32_t b : bit_values)
    if (b > 16) return fail(std::string(T::kFloatTiff));
  const exif::TiffEntry* photometric = ifd0->find(exif::kTagPhotometric);
  if (!photometric) return fail("TIFF: PhotometricInterpretation is missing");
  auto pi = reader->unsigned_value(*photometric);
  if (!pi) return fail("TIFF: PhotometricInterpretation is unreadable");
  // Photometric value 5 means separated inks. It is refused before the profile is looked at, so a
  // CMYK TIFF gets this text and not the one for a profile that is not RGB.
  if (*pi == 5) return fail(std::string(T::kCmykTiff));
  // Tag 34675 is the ICC profile. Only a missing tag leads to the EXIF rules; a damaged one is an
  // error, since the file does claim a profile.
  const exif::TiffEntry* tag = ifd0->find(34675);
  if (!tag) return without_profile(file);
  if (!tag->in_bounds) return fail("TIFF: the ICC profile lies outside the file");
  IccBytes icc;
  // Byte types are taken as they lie in the file. SHORT and LONG arrays are accepted as well, with
  // one profile byte in each value.
  if (tag->type == exif::kByte || tag->type == exif::kUndefined || tag->type == exif::kSByte) {
    auto bytes = reader->value_bytes(*tag);
    icc.assign(bytes.begin(), bytes.end());
  } else if (tag->type == exif::kShort || tag->type == exif::kLong) {
    for (uint32_t v : reader->unsigned_values(*tag, size_t(1) << 24)) {
      // Cutting a larger value down to a byte would silently alter the profile.
      if (v > 255) return fail("TIFF: an ICC profile value does not fit in a byte");
      icc.push_back(uint8_t(v));
    }
  } else {
    return fail("TIFF: the ICC profile has a type that is not an integer");
  }
  return with_profile(std::move(icc));
}

// ---- HEIF ----

void init_heif() {
  // One heif_init serves the whole process and has no matching heif_deinit here, so libheif stays
  // ready for later files.
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

std::string heif_code_text(const heif_error& e) {
  return std::string(T::kHeifCodePrefix) + std::to_string(int(e.code)) + std::string(T::kHeifCodeSuffix);
}

// Members are destroyed in reverse order, so the handle is released before the context it came
// from. Keep `ctx` declared first.
struct HeifPrimary {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx{nullptr, heif_context_free};
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle{nullptr, heif_image_handle_release};
};

Result<HeifPrimary> open_heif_primary(std::span<const uint8_t> file) {
  init_heif();
  HeifPrimary h;
  h.ctx.reset(heif_context_alloc());
  if (!h.ctx) return fail(std::string(T::kHeifAlloc));
  // libheif reads straight from `file` without a copy, so those bytes must outlive the returned
  // HeifPrimary, decoding included.
  heif_error e = heif_context_read_from_memory_without_copy(h.ctx.get(), file.data(), file.size(), nullptr);
  if (e.code != heif_error_Ok) return fail(heif_code_text(e));
  heif_image_handle* handle = nullptr;
  e = heif_context_get_primary_image_handle(h.ctx.get(), &handle);
  if (e.code != heif_error_Ok) return fail(heif_code_text(e));
  if (!handle) return fail(std::string(T::kHeifNoPrimary));
  h.handle.reset(handle);
  return h;
}

// `size` must be the value libheif reported for this same handle: the call below writes the whole
// profile without being told how long the buffer is.
Result<IccBytes> heif_raw_icc(const heif_image_handle* handle, size_t size) {
  IccBytes icc(size);
  heif_error e = heif_image_handle_get_raw_color_profile(handle, icc.data());
  if (e.code != heif_error_Ok) return fail(heif_code_text(e));
  return icc;
}

Result<std::optional<IccBytes>> heif_rules(std::span<const uint8_t> file) {
  if (auto probe = codecs::probe_heif(file); !probe) return fail(probe.error());
  auto h = open_heif_primary(file);
  if (!h) return fail(h.error());
  const heif_image_handle* handle = h->handle.get();
  heif_color_profile_nclx* nclx = nullptr;
  // A HEIF image can carry nclx numbers, an ICC profile or both. The numbers are asked for first
  // because an HDR transfer refuses the file even when a profile is present.
  heif_error e = heif_image_handle_get_nclx_color_profile(handle, &nclx);
  const size_t raw_size = heif_image_handle_get_raw_color_profile_size(handle);
  // This error is the ordinary answer for an image without nclx, so the ICC profile has to decide.
  // With neither, the file is refused, whereas the other containers fall back to the EXIF rules.
  if (e.code == heif_error_Color_profile_does_not_exist) {
    if (raw_size == 0) return fail(std::string(T::kHeifNoColourSpace));
    auto icc = heif_raw_icc(handle, raw_size);
    if (!icc) return fail(icc.error());
    return with_profile(std::move(*icc));
  }
  if (e.code != heif_error_Ok) return fail(heif_code_text(e));
  if (!nclx) return fail(std::string(T::kHeifBadNclx));
  // The two numbers are copied out so that the nclx block can be freed at once, and none of the
  // returns below has to do it.
  const int primaries = int(nclx->color_primaries);
  const int transfer = int(nclx->transfer_characteristics);
  heif_nclx_color_profile_free(nclx);
  // 16 is the PQ transfer and 18 is HLG.
  if (transfer == 16 || transfer == 18) return fail(std::string(T::kHeifHdr));
  Result<IccBytes> icc = fail(std::string());
  // An ICC profile outranks the numbers. Without one, only the sRGB curve (13) with BT.709
  // primaries (1) or Display P3 primaries (12) has a profile to stand for it; other pairs are
  // refused with both numbers in the text.
  if (raw_size > 0) {
    icc = heif_raw_icc(handle, raw_size);
  } else if (transfer == 13 && primaries == 1) {
    icc = srgb_profile_bytes();
  } else if (transfer == 13 && primaries == 12) {
    icc = display_p3_profile_bytes();
  } else {
    return fail(std::string(T::kHeifNclxPrefix) + std::to_string(primaries) + std::string(T::kHeifNclxMiddle) +
                std::to_string(transfer) + std::string(T::kHeifCodeSuffix));
  }
  if (!icc) return fail(icc.error());
  return with_profile(std::move(*icc));
}

// AVIF as the rules recognise it: an ftyp box of 28 or 32 bytes whose major
// brand is avif.
bool is_avif_signature(std::span<const uint8_t> b) {
  // The length test comes first because the later tests read up to byte 11.
  if (b.size() < 12 || b[0] != 0 || b[1] != 0 || b[2] != 0 || (b[3] != 0x1C && b[3] != 0x20)) return false;
  return std::memcmp(&b[4], "ftypavif", 8) == 0;
}

// Formats an image library would recognise that the export cannot honour.
bool is_other_image_signature(std::span<const uint8_t> b) {
  auto starts = [&](std::string_view s) { return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0; };
  // Signatures holding zero bytes need an explicit length. Built from a plain literal, the one
  // starting with a zero would be an empty view, and `starts` would then match every file.
  if (starts("GIF87a") || starts("GIF89a") || starts("BM") || starts("DDS ") || starts("#?RADIANCE") ||
      starts("#?RGBE") || starts("farbfeld") || starts("qoif") || starts(std::string_view("\x76\x2f\x31\x01", 4)) ||
      starts(std::string_view("\0\0\1\0", 4)))
    return true;
  // "P1" to "P7" open the Netpbm family of formats.
  return b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7';
}

// Rounds to nearest and maps `max` exactly to 65535. For 10 bits, `max` is 1023 and 512 gives (511
// + 33553920) / 1023 = 32800. `max` must not be 0, and `v` must not exceed it or the result would
// wrap.
uint16_t scale_to_16(uint32_t v, uint32_t max) { return uint16_t((max / 2 + uint64_t(v) * 65535) / max); }

}  // namespace

Result<IccBytes> png_iccp_payload(std::span<const uint8_t> d) {
  const auto nul = std::find(d.begin(), d.end(), uint8_t{0});
  if (nul == d.end()) return fail(std::string(T::kPngIccName));
  const size_t name_len = size_t(nul - d.begin());
  // The layout is a name of 1 to 79 bytes, a zero, the method byte 0 and the compressed data. With
  // the name "sRGB" the zero is at 4, the method at 5 and the data starts at 6. The size test
  // stands before the method test so that the method byte is read only if it exists.
  if (name_len < 1 || name_len > 79 || d.size() < name_len + 3 || d[name_len + 1] != 0)
    return fail(std::string(T::kPngIccHeader));
  // The cap bounds memory, since a short compressed stream can expand to a very large one.
  auto icc = inflate_capped(d.subspan(name_len + 2), kMaxIccBytes);
  if (!icc) return fail(std::string(T::kPngIccData));
  return std::move(*icc);
}

Result<IccBytes> srgb_profile_bytes() {
  install_lcms_handler();
  cmsHPROFILE p = cmsCreate_sRGBProfileTHR(nullptr);
  if (!p) return fail(std::string(T::kSrgbProfile) + lcms_message("cannot create the profile"));
  auto bytes = save_profile(p);
  // Closed before the result is looked at, so both outcomes release the profile.
  cmsCloseProfile(p);
  if (!bytes) return fail(std::string(T::kSrgbProfile) + bytes.error());
  return bytes;
}

Result<IccBytes> adobe_rgb_profile_bytes() {
  install_lcms_handler();
  // Adobe RGB (1998): D65 white, its three primaries and one pure power
  // curve of 563/256 (the colour space's own rounding of 2.2).
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 563.0 / 256.0);
  if (!curve) return fail(lcms_message("cannot build the tone curve"));
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  // One curve serves all three channels. The profile keeps its own copy, which is why the curve
  // can be freed right after creation, whether or not that succeeded.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfileTHR(nullptr, &white, &primaries, curves);
  cmsFreeToneCurve(curve);
  if (!p) return fail(lcms_message("cannot build the profile"));
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  // The description is only a label: if it cannot be allocated, the profile is still saved with
  // the same colours.
  if (description) {
    cmsMLUsetASCII(description, "en", "US", "Adobe RGB (1998) (from EXIF R03)");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, description);
    cmsMLUfree(description);
  }
  auto bytes = save_profile(p);
  cmsCloseProfile(p);
  return bytes;
}

Result<IccBytes> display_p3_profile_bytes() {
  install_lcms_handler();
  // The sRGB curve, which Display P3 shares, sampled at 4096 points from 0 to 1. Up to 0.04045 it
  // is a straight line, so i = 165 is the last linear point, and above that a power of 2.4: an
  // input near 0.5 gives about 0.214.
  std::vector<float> table(4096);
  for (size_t i = 0; i < table.size(); ++i) {
    const float x = float(i) / 4095.0f;
    table[i] = x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
  }
  cmsToneCurve* curve = cmsBuildTabulatedToneCurveFloat(nullptr, cmsUInt32Number(table.size()), table.data());
  if (!curve) return fail(lcms_message("cannot build the tone curve"));
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfileTHR(nullptr, &white, &primaries, curves);
  if (!p) {
    // The curve belongs to this function, so the failure path has to free it as well as the normal
    // one.
    cmsFreeToneCurve(curve);
    return fail(lcms_message("cannot build the profile"));
  }
  auto bytes = save_profile(p);
  cmsCloseProfile(p);
  cmsFreeToneCurve(curve);
  return bytes;
}

Result<std::optional<IccBytes>> resolve_source_icc_bytes(std::span<const uint8_t> file, bool heif) {
  // The flag outranks the content: when it is set, the bytes go to libheif without being sniffed.
  if (heif) return heif_rules(file);
  const codecs::ImageFormat format = codecs::sniff_format(file);
  switch (format) {
    case codecs::ImageFormat::png: return png_rules(file);
    case codecs::ImageFormat::jpeg: return jpeg_rules(file);
    case codecs::ImageFormat::webp: return webp_rules(file);
    case codecs::ImageFormat::tiff: return tiff_rules(file);
    default: break;
  }
  // A RIFF file that sniff_format did not place still goes to webp_rules, so the reader hears that
  // parser's reason and not a general one.
  if (file.size() >= 4 && std::memcmp(file.data(), "RIFF", 4) == 0) return webp_rules(file);
  // From here on each outcome is a refusal; the tests only choose the most fitting text.
  if (is_avif_signature(file)) return fail(std::string(T::kAvif));
  if (is_other_image_signature(file)) return fail(std::string(T::kOtherFormat));
  return fail(std::string(texts::kUnknownImageFormat));
}

Result<std::optional<IccBytes>> resolve_source_icc(const fs::path& image) {
  auto bytes = read_file(image);
  if (!bytes) return fail(bytes.error());
  // The extension alone decides whether the HEIF rules apply. It is lowercased first, so "HEIC"
  // and "heic" behave alike.
  const std::string ext = lowercase_extension(image);
  return resolve_source_icc_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
                                  ext == "heic" || ext == "heif");
}

codecs::Image to_rgb16(codecs::Image in) {
  // Already the working layout: handed on without a copy.
  if (in.channels == 3 && in.bit_depth == 16) return in;
  codecs::Image out;
  out.width = in.width;
  out.height = in.height;
  out.channels = 3;
  out.bit_depth = 16;
  // The profile goes along because only the layout changes: the samples still belong to the
  // source's colour space.
  out.icc = in.icc;
  const size_t n = size_t(in.width) * in.height;
  out.pixels.resize(n * 6);
  uint16_t* dst = out.samples16();
  const size_t c = in.channels;
  // One or two channels mean grey, whose sample is repeated three times. Alpha is dropped in
  // either case.
  const bool grey = c <= 2;
  if (in.bit_depth == 16) {
    const uint16_t* src = in.samples16();
    for (size_t i = 0; i < n; ++i)
      for (size_t k = 0; k < 3; ++k) dst[i * 3 + k] = src[i * c + (grey ? 0 : k)];
  } else {
    // Multiplying by 257 spreads 0 to 255 over the full 16-bit range: 128 becomes 32896 and 255
    // becomes 65535.
    const uint8_t* src = in.pixels.data();
    for (size_t i = 0; i < n; ++i)
      for (size_t k = 0; k < 3; ++k) dst[i * 3 + k] = uint16_t(src[i * c + (grey ? 0 : k)] * 257);
  }
  return out;
}

namespace {

using TransformHandle = std::unique_ptr<void, void (*)(cmsHTRANSFORM)>;

// A transform from `icc` (whose colour space must be `space`) into Little
// CMS's sRGB: relative colorimetric with black-point compensation, the one
// conversion every route uses.
Result<TransformHandle> srgb_transform(std::span<const uint8_t> icc, cmsColorSpaceSignature space,
                                       cmsUInt32Number in_type, cmsUInt32Number out_type) {
  auto src = open_profile(icc);
  if (!src) return fail(src.error());
  // `in_type` fixes how many channels are read per pixel, so a profile of another colour space
  // must not reach the transform.
  if (cmsGetColorSpace(*src) != space) {
    cmsCloseProfile(*src);
    return fail(std::string(T::kNotRgbIcc));
  }
  cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(nullptr);
  cmsHTRANSFORM xf = srgb ? cmsCreateTransformTHR(nullptr, *src, in_type, srgb, out_type, INTENT_RELATIVE_COLORIMETRIC,
                                                  cmsFLAGS_BLACKPOINTCOMPENSATION)
                          : nullptr;
  // Fetched before the profiles are closed, and it covers both a missing sRGB profile and a failed
  // transform.
  std::string msg = xf ? std::string() : lcms_message("cannot create the transform");
  // The finished transform does not need the profiles any more, so both are closed here on success
  // and on failure.
  if (srgb) cmsCloseProfile(srgb);
  cmsCloseProfile(*src);
  if (!xf) return fail(std::string(T::kNoSrgbTransform) + msg);
  return TransformHandle(xf, cmsDeleteTransform);
}

}  // namespace

Status convert_to_srgb(codecs::Image& img, std::span<const uint8_t> icc) {
  // Expects the layout that to_rgb16 produces, three channels of 16 bits, and does not check it.
  // Creating the transform is the only step that can fail, so after an error the pixels are
  // unchanged.
  auto xf = srgb_transform(icc, cmsSigRgbData, TYPE_RGB_16, TYPE_RGB_16);
  if (!xf) return fail(xf.error());
  uint16_t* px = img.samples16();
  const size_t row = size_t(img.width) * 3;
  // Works in place, which is possible because input and output pixels are both 6 bytes. `row`
  // counts samples, not bytes, and is a size_t so that offsets in large pictures do not overflow.
  for (uint32_t y = 0; y < img.height; ++y) cmsDoTransform(xf->get(), px + row * y, px + row * y, img.width);
  return {};
}

// Empty means the profile could not be opened. One that opens but is neither RGB, grey nor CMYK,
// such as a Lab profile, gives `other`.
std::optional<ProfileSpace> profile_space(std::span<const uint8_t> icc) {
  auto p = open_profile(icc);
  if (!p) return std::nullopt;
  const cmsColorSpaceSignature space = cmsGetColorSpace(*p);
  cmsCloseProfile(*p);
  switch (space) {
    case cmsSigRgbData: return ProfileSpace::rgb;
    case cmsSigGrayData: return ProfileSpace::grey;
    case cmsSigCmykData: return ProfileSpace::cmyk;
    default: return ProfileSpace::other;
  }
}

namespace {

// Grey pixels as RGB of the same depth, alpha kept: each row's grey samples
// (channel 0) go through `to_rgb` into interleaved RGB.
using GreyRow = std::function<void(const uint8_t* grey, uint8_t* rgb, uint32_t width)>;

codecs::Image grey_rows_to_rgb(const codecs::Image& in, const GreyRow& to_rgb) {
  // With 2 or 4 channels the last one is alpha, and the result then has 4 channels.
  const bool alpha = in.channels == 2 || in.channels == 4;
  codecs::Image out;
  out.width = in.width;
  out.height = in.height;
  out.channels = alpha ? 4 : 3;
  out.bit_depth = in.bit_depth;
  out.pixels.resize(size_t(in.width) * in.height * out.channels * out.bytes_per_sample());
  const size_t bps = in.bytes_per_sample();
  // Little CMS wants grey samples without alpha between them, so each row is packed into `grey`,
  // converted into `rgb` and then spread into the output. The two buffers are reused for every
  // row.
  std::vector<uint8_t> grey(size_t(in.width) * bps), rgb(size_t(in.width) * 3 * bps);
  for (uint32_t y = 0; y < in.height; ++y) {
    const uint8_t* src = in.pixels.data() + size_t(y) * in.row_bytes();
    uint8_t* dst = out.pixels.data() + size_t(y) * out.row_bytes();
    for (size_t x = 0; x < in.width; ++x) std::memcpy(&grey[x * bps], src + x * in.channels * bps, bps);
    to_rgb(grey.data(), rgb.data(), in.width);
    for (size_t x = 0; x < in.width; ++x) {
      std::memcpy(dst + x * out.channels * bps, &rgb[x * 3 * bps], 3 * bps);
      // Alpha is copied bit for bit and never passes through `to_rgb`. With grey and alpha at 8
      // bits, the byte at x * 2 + 1 moves to x * 4 + 3.
      if (alpha) std::memcpy(dst + (x * 4 + 3) * bps, src + (x * in.channels + in.channels - 1) * bps, bps);
    }
  }
  return out;
}

}  // namespace

// Repeats the grey values without any colour conversion; pixels that have a grey profile to honour
// go through grey_to_srgb instead.
codecs::Image grey_as_rgb(const codecs::Image& in) {
  const size_t bps = in.bytes_per_sample();
  return grey_rows_to_rgb(in, [bps](const uint8_t* grey, uint8_t* rgb, uint32_t width) {
    for (size_t x = 0; x < width; ++x)
      for (size_t c = 0; c < 3; ++c) std::memcpy(rgb + (x * 3 + c) * bps, grey + x * bps, bps);
  });
}

Result<codecs::Image> grey_to_srgb(const codecs::Image& in, std::span<const uint8_t> grey_icc) {
  const bool deep = in.bit_depth == 16;
  // The depth is kept: 8-bit grey becomes 8-bit RGB and 16-bit stays 16-bit, matching the output
  // that grey_rows_to_rgb allocates.
  auto xf = srgb_transform(grey_icc, cmsSigGrayData, deep ? TYPE_GRAY_16 : TYPE_GRAY_8, deep ? TYPE_RGB_16 : TYPE_RGB_8);
  if (!xf) return fail(xf.error());
  // The lambda borrows the raw handle, which is valid because `xf` lives until grey_rows_to_rgb
  // has returned.
  return grey_rows_to_rgb(in, [t = xf->get()](const uint8_t* grey, uint8_t* rgb, uint32_t width) {
    cmsDoTransform(t, grey, rgb, width);
  });
}

Result<codecs::Image> decode_cmyk_jpeg_to_srgb(std::span<const uint8_t> jpeg, std::span<const uint8_t> cmyk_icc) {
  // Built before decoding starts, so a profile that is not CMYK is refused without touching the
  // pixels.
  auto xf = srgb_transform(cmyk_icc, cmsSigCmykData, TYPE_CMYK_8, TYPE_RGB_8);
  if (!xf) return fail(xf.error());
  codecs::JpegDecodeOptions options;
  // The decoder hands its ink samples to this callback and receives RGB, so the returned picture
  // is already sRGB. The callback holds only the raw handle, so `xf` has to outlive decode_jpeg.
  options.ink_row = [t = xf->get()](const uint8_t* inks, uint8_t* rgb, size_t pixels) {
    cmsDoTransform(t, inks, rgb, cmsUInt32Number(pixels));
  };
  return codecs::decode_jpeg(jpeg, options);
}

Result<codecs::Image> decode_heif_for_export(std::span<const uint8_t> file) {
  auto h = open_heif_primary(file);
  if (!h) return fail(h.error());
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(heif_decoding_options_alloc(),
                                                                                  heif_decoding_options_free);
  if (!options) return fail(std::string(T::kHeifOptionsAlloc));
  // Options from version 10 on carry the choice of an output colour profile;
  // older libraries (Debian 12 has version 4) never convert, so their
  // pixels are already those of the file's own colour space.
  constexpr uint8_t kNeeded = LIBHEIF_NUMERIC_VERSION >= 0x01120000 ? 10 : 4;
  // kNeeded is fixed by the headers at build time, while the version in the struct is filled in by
  // the library loaded at run time. A program built with newer headers therefore refuses an older
  // library.
  if (options->version < kNeeded) return fail(std::string(T::kHeifOldDecoder));
  // Makes libheif return an error for invalid input that it would otherwise decode as well as it
  // can with warnings.
  options->strict_decoding = 1;
  heif_image* raw = nullptr;
  heif_error e = heif_decode_image(h->handle.get(), &raw, heif_colorspace_RGB, heif_chroma_interleaved_RRGGBB_LE,
                                   options.get());
  if (e.code != heif_error_Ok) return fail(heif_code_text(e));
  if (!raw) return fail(std::string(T::kHeifNoImage));
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img(raw, heif_image_release);
  const int w = heif_image_get_width(raw, heif_channel_interleaved);
  const int hgt = heif_image_get_height(raw, heif_channel_interleaved);
  // This is the range of the values, not their storage: 10-bit samples lie in 16-bit words but
  // report 10. The limit of 16 below also keeps the shift that computes `max` in bounds.
  const int bits = heif_image_get_bits_per_pixel_range(raw, heif_channel_interleaved);
  if (w < 1 || hgt < 1 || bits < 1 || bits > 16) return fail(std::string(T::kHeifBadSize));
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  // Rows may be padded, so the stride can be larger than the 6 bytes per pixel but never smaller.
  if (!plane || stride < 0 || size_t(stride) < size_t(w) * 6) return fail(std::string(T::kHeifBadLayout));
  codecs::Image out;
  out.width = uint32_t(w);
  out.height = uint32_t(hgt);
  out.channels = 3;
  out.bit_depth = 16;
  // The size, channels and depth above have to be set first, as they determine how much is
  // allocated.
  if (auto ok = codecs::allocate_pixels(out, {}); !ok) return fail(ok.error());
  const uint32_t max = (1u << bits) - 1;
  uint16_t* dst = out.samples16();
  for (int y = 0; y < hgt; ++y) {
    // Steps by the stride so that any padding at a row's end is skipped, while `dst` runs on
    // without gaps.
    const uint8_t* row = plane + size_t(y) * size_t(stride);
    for (size_t i = 0; i < size_t(w) * 3; ++i) {
      // Each sample is put together from its low and high byte, which gives the same value on
      // machines of either byte order.
      const uint32_t v = uint32_t(row[i * 2]) | (uint32_t(row[i * 2 + 1]) << 8);
      // A sample above the declared range would scale past 65535 and wrap to a dark value, so the
      // file is refused.
      if (v > max) return fail(std::string(T::kHeifSampleRange));
      *dst++ = scale_to_16(v, max);
    }
  }
  return out;
}

}  // namespace tarvilo
