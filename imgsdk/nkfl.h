// The records and codes of the image kit's single entry point
// `Nkfl_Entry(command, record)`. Every record starts with its own size in
// bytes; all fields are 64-bit little-endian words unless noted. The helper
// program and our stand-in kit both build on these layouts, so their sizes
// are pinned below.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nkfl {

using Entry = uint64_t (*)(uint64_t command, void* record);
inline constexpr const char* kEntryName = "Nkfl_Entry";

enum Command : uint64_t {
  kOpenLibrary = 1,
  kCloseLibrary = 2,
  kOpenSession = 3,
  kCloseSession = 4,
  kGetRawDevelopmentInfo = 16,
  kGetImageInfo = 17,
  kGetImageData = 18,
  kGetColorTempRange = 24,
  kGetPictureControlList = 128,
  kRawDevelopment = 272,
  kSetImageInfo = 273,
  kSetOutputProfile = 279,
  kGetRawDevelopmentParam = 528,
};

// Capability flags of GetRawDevelopmentInfo.
enum Capability : uint64_t {
  kCapQuality = 0x2,
  kCapExposure = 0x4,
  kCapWhiteBalance = 0x8,
  kCapNoiseReduction = 0x20,
  kCapPictureControl = 0x40,
  kCapActiveDLighting = 0x2000,
};

// Development parameter ids of RawDevelopment / GetRawDevelopmentParam.
enum Param : uint64_t {
  kParamRawParameterSet = 1,
  kParamQuality = 2,
  kParamExpComp = 4,
  kParamWhiteBalance = 8,
  kParamTint = 16,
  kParamNoiseReduction = 32,
  kParamPictureControl = 64,
  kParamActiveDLighting = 8192,
};

inline constexpr uint64_t kInterfaceVersion = 0x1000000;
inline constexpr uint64_t kSourceFile = 8;
inline constexpr uint64_t kDepth8 = 1;
inline constexpr uint64_t kDepth16 = 2;
inline constexpr uint64_t kFormatRgb = 32;
inline constexpr uint64_t kWbAuto = 4096;
inline constexpr uint64_t kAsShot = 1;
inline constexpr size_t kPathField = 1024;

struct LibraryParam {  // tagNkflLibraryParam
  uint64_t size;
  uint64_t version;
  uint64_t memory_mb;
  uint64_t reserved_ptr;
  char work_file[kPathField];
};
struct SessionParam {  // tagNkflSessionParam
  uint64_t size;
  uint64_t session;
  uint64_t source_kind;
  const char* path;
  uint64_t zero;
  uint8_t info_request;
  uint8_t pad[7];
};
struct RawDevelopmentInfo {  // tagNkflRawDevelopmentInfo
  uint64_t size;
  uint64_t session;
  uint64_t flags;
};
struct ImageInfoParam {  // tagNkflImageInfoParam
  uint64_t size;
  uint64_t session;
  uint64_t zero;
  uint64_t width;
  uint64_t height;
  uint64_t depth;
  uint64_t format;
  uint64_t kit[2];
};
struct Rect16 {
  uint16_t top, left, bottom, right;  // 0, 0, height, width
};
struct ImageParam {  // tagNkflImageParam
  uint64_t size;
  uint64_t session;
  uint64_t zero;
  Rect16 rect;
  uint64_t buffer_size;  // in: bytes available; out: bytes delivered
  void* buffer;
  uint64_t tail[2];
};
struct ColorTempRangeParam {  // tagNkflColorTempRangeParam
  uint64_t size;
  uint64_t session;
  uint64_t mode;
  int64_t temperature;
  int64_t minimum;  // the kit's own fields
  int64_t maximum;
};
struct PictureControlList {  // tagNkflPictureControlList
  uint64_t size;
  uint64_t session;
  uint64_t count;
  uint64_t* items;  // tagNkflPicConListItem: one code each
};
struct RawDevelopmentParam {  // tagNkflRawDevelopmentParam
  uint64_t size;
  uint64_t session;
  uint64_t id;
  void* value;
};
struct OutputProfileParam {  // tagNkflOutputProfileParam
  uint64_t size;
  uint64_t session;
  uint64_t zero;
  char path[kPathField];
};

// Development parameter records.
struct RawParameterSet { uint64_t size; uint64_t value; };
struct RawQuality { uint64_t size; uint64_t quality; };
struct ExpComp { uint64_t size; double ev; };
struct WbAdj { uint64_t size; uint64_t mode; int64_t temperature; uint64_t rest[3]; };
struct Tint { uint64_t size; double tint; };
struct NoiseReduction { uint64_t size; uint64_t code; };
struct PictureControl {
  uint64_t size;
  uint64_t code;
  uint8_t apply;
  uint8_t pad[7];
  double amount;
  uint8_t rest[480];
};
struct ActiveDLighting { uint64_t size; uint64_t code; };

// A record zero-filled with its own size in its first field, as every call
// expects it.
template <class T>
T zeroed() {
  T r;
  std::memset(&r, 0, sizeof r);
  r.size = sizeof r;
  return r;
}

static_assert(sizeof(LibraryParam) == 1056);
static_assert(sizeof(SessionParam) == 48);
static_assert(sizeof(RawDevelopmentInfo) == 24);
static_assert(sizeof(ImageInfoParam) == 72);
static_assert(sizeof(ImageParam) == 64);
static_assert(offsetof(ImageParam, buffer_size) == 32 && offsetof(ImageParam, buffer) == 40);
static_assert(sizeof(ColorTempRangeParam) == 48);
static_assert(sizeof(PictureControlList) == 32);
static_assert(sizeof(RawDevelopmentParam) == 32);
static_assert(sizeof(OutputProfileParam) == 1048);
static_assert(sizeof(WbAdj) == 48);
static_assert(sizeof(PictureControl) == 512 && offsetof(PictureControl, amount) == 24);
static_assert(sizeof(RawQuality) == 16 && sizeof(ExpComp) == 16 && sizeof(Tint) == 16);

}  // namespace nkfl
