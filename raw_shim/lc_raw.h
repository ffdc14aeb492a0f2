/* A plain C interface around LibRaw, so that the rest of the program never
 * sees LibRaw's C++ objects or its exceptions. Every call creates its own
 * processor and destroys it before returning; callers serialise the calls
 * (LibRaw's memory use is large and the program develops one file at a time).
 *
 * Return value: 0 on success, -1 on failure with a NUL-terminated message in
 * err_buf (truncated to err_len - 1 bytes). On failure nothing is to be freed. */
#ifndef TARVILO_LC_RAW_H
#define TARVILO_LC_RAW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Develops the RAW file held in data[0..size) to 16-bit sRGB. With probe_only
 * non-zero only checks that LibRaw can open the data; the out parameters are
 * then left untouched. On success *out_image owns the pixels (*out_pixels
 * points inside it) until lc_raw_free. */
int lc_raw_process(const uint8_t* data, size_t size, int probe_only, void** out_image, uint16_t** out_pixels,
                   int* out_width, int* out_height, int* out_colors, size_t* out_sample_count, char* err_buf,
                   size_t err_len);

void lc_raw_free(void* image);

/* The undeveloped sensor data of a RAW file: what a camera RAW decoder gives
 * before any demosaicing or colour work. */
typedef struct lc_raw_raster {
  int width;
  int height;
  int cpp;                 /* components per pixel: 1 for a colour-filter mosaic */
  uint16_t black[4];       /* per component index */
  uint16_t white[4];
  float wb[4];             /* camera white-balance coefficients R, G, B, G2 */
  int orientation;         /* EXIF orientation 1..8, 0 when unknown */
  uint16_t* samples;       /* width * height * cpp, pixel after pixel */
  size_t sample_count;
} lc_raw_raster;

/* Decodes the raw data without developing it. On success the caller owns
 * out->samples and releases it with lc_raw_raster_free. */
int lc_raw_decode_raster(const uint8_t* data, size_t size, lc_raw_raster* out, char* err_buf, size_t err_len);

void lc_raw_raster_free(lc_raw_raster* raster);

#ifdef __cplusplus
}
#endif

#endif
