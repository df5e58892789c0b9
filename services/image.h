// The image layer: every image of the system passes through here. Images
// are libgd true-colour images built from files, from encoded bytes (JPEG,
// PNG) or from raw pixels in three layouts; they are fitted into size
// limits (cover and crop, an aspect limit, a pixel budget), blurred or
// smoothed, and encoded to PNG or to JPEG by the own JPEG writer over
// libjpeg (which writes no comment marker), with a quality search that meets
// a byte target. The layer keeps no state; every function may run on any
// thread.
//
// Images from outside (downloads, received thumbnails, link images) are
// decoded with no user action: the size their header declares is checked
// against IMAGE_MAX_PIXELS before any pixel is allocated.
//
// The store reaches the functions it uses through engine/upcalls.h (the
// image section there); this header adds the rest.
#pragma once

#include <gd.h>

#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/upcalls.h"
#include "runtime/pool.h"

enum : uint32_t {
  IMAGE_MAX_PIXELS = 1u << 28,  // largest decoded image (declared width × height)
};

// image_detect_format results.
enum : int32_t {
  IMAGE_KIND_NONE = 0,
  IMAGE_KIND_JPEG = 1,
  IMAGE_KIND_PNG = 2,
  IMAGE_KIND_BMP = 3,
  IMAGE_KIND_WEBP = 4,
  IMAGE_KIND_TIFF = 5,
  IMAGE_KIND_GIF = 6,
};

// A true-colour image of width × height, or NULL.
gdImagePtr image_create(int32_t width, int32_t height);

// The true-colour value R << 16 | G << 8 | B of four component bytes in the
// channel order (0 R,G,B,A; 1 A,R,G,B; 2 B,G,R,A; 3 A,B,G,R); alpha dropped.
int32_t image_pixel_color(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, int32_t channel_order);

// Images from raw pixels with rows length / height bytes apart. NULL (and a
// "bad len" log) when a row is shorter than width × bytes per pixel.
gdImagePtr image_create_from_RGBA8888(const uint8_t* data, uint32_t length, int32_t width, int32_t height,
                                      int32_t channel_order);
gdImagePtr image_create_from_RGBA4444(const uint8_t* data, uint32_t length, int32_t width, int32_t height,
                                      int32_t channel_order);
gdImagePtr image_create_from_RGB565(const uint8_t* data, uint32_t length, int32_t width, int32_t height,
                                    int32_t channel_order);
// The same in channel order 0.
gdImagePtr image_from_RGBA8888(const uint8_t* data, uint32_t length, int32_t width, int32_t height);
gdImagePtr image_from_RGBA4444(const uint8_t* data, uint32_t length, int32_t width, int32_t height);
gdImagePtr image_from_RGB565(const uint8_t* data, uint32_t length, int32_t width, int32_t height);

int32_t image_width(gdImagePtr image);
int32_t image_height(gdImagePtr image);
int32_t image_is_portrait(gdImagePtr image);  // 1 when width < height
float image_aspect_ratio(gdImagePtr image);   // width / height, 0 when the height is 0
void image_grayscale(gdImagePtr image);
void image_smooth(gdImagePtr image, int32_t weight);
// One Gaussian blur pass; the radius is not used.
void image_blur(gdImagePtr image, int32_t radius);

// Fits the image (or the crop rectangle of it, NULL: all of it) into the
// limits (0: none) by scaling it to cover the target and cutting the rest
// by crop mode (0 centre, 1 start, 2 end). Scaling within 3 % of 1 is
// skipped. The input itself when nothing changed; otherwise a new image
// the caller destroys (NULL when libgd fails). The input is never
// destroyed.
gdImagePtr image_fit(gdImagePtr image, const gdRect* crop, int32_t crop_mode, uint32_t max_width, uint32_t max_height,
                     uint32_t max_long_side, uint32_t max_pixels, float aspect_limit);
gdImagePtr image_fit_box(gdImagePtr image, uint32_t max_width, uint32_t max_height);
gdImagePtr image_fit_side(gdImagePtr image, uint32_t max_long_side, uint32_t max_pixels);

// Encodes the image as JPEG (format 1; quality 0 or less: 70) or PNG (any
// other format; level quality / 10 in 1..9, 6 for quality 0 or less) into
// out (freed with image_free_buffer). 0; -1 with out empty when the image
// is NULL or the encoder failed.
int32_t image_encode(gdImagePtr image, int32_t format, int32_t quality, Blob* out);

// The image in buffer (format 1 JPEG, 2 PNG, 3 raw pixels by layout), or
// NULL. libgd's messages are swallowed.
gdImagePtr image_decode(const ImageBuffer* buffer);

// The kind of encoded bytes by their first 12 bytes (IMAGE_KIND_*), and of
// a file by its first 32 bytes (0 when it cannot be read).
int32_t image_detect_format(const uint8_t* data, uint32_t length);
int32_t image_detect_file_format(const char* path);

// The width and height that encoded bytes of kind declare (JPEG, PNG, GIF,
// BMP, WebP): 0, or -1 when the header holds none.
int32_t image_declared_size(const uint8_t* data, size_t length, int32_t kind, uint32_t* width, uint32_t* height);

// Copies source into destination (all but changed) and adapts a box limit
// that the image exceeds into a pixel or long-side limit. 1 when the image
// exceeds the limits, else 0.
int32_t image_options_adapt(gdImagePtr image, const ImageOptions* source, ImageOptions* destination);

// image_process of the image in the file at path (loaded and destroyed).
int32_t image_process_file(const char* path, ImageOptions* options, Blob* out);

// Compresses the image as JPEG at quality (below 0: libjpeg's default) into
// out: progressive when the image is interlaced, no chroma subsampling at 90
// and above, no comment marker. 0, or 1 after a libjpeg error.
int32_t jpeg_write_image(gdImagePtr image, gdIOCtx* out, int32_t quality);

// ---------------------------------------------------------------------------
// Thumbnails (services/thumbnails.cpp)
// ---------------------------------------------------------------------------

enum : int32_t {
  THUMB_BUDGET = 0x7700,     // message budget (bytes) shared by the texts and the sent thumbnail
  THUMB_STORED_MAX = 30000,  // largest stored thumbnail
  THUMB_SENT_MAX = 22000,    // largest sent thumbnail
};

// The settings of the two passes of create_thumbnails for an image of
// width × height. stored: a stored thumbnail is asked for. first: the
// stored (else the sent) thumbnail; second: the sent thumbnail made from
// the first's result when both are asked for (left zero otherwise). The
// record's fileflags lose the orientation bit that the other overrides.
void thumbnail_settings(int32_t width, int32_t height, int32_t stored, int32_t sent, int32_t full_pair, RichInfo* rich,
                        ImageOptions* first, ImageOptions* second);

// ---------------------------------------------------------------------------
// What the image area (ImageArea, engine/upcalls.h) hands the store
// (services/image.cpp, services/thumbnails.cpp)
// ---------------------------------------------------------------------------

// The image in the file at path (loader by its extension, then by its first
// bytes: JPEG, PNG or GIF), or NULL.
gdImageStruct* image_create_from_file(const char* path);
// The image in buffer; when that fails and the bytes are JPEG or PNG while
// buffer->format says otherwise, buffer->format is set to the kind found and
// it is decoded once more. NULL when no image results.
gdImageStruct* image_create_from_buffer(ImageBuffer* buffer);
// Raw RGBA pixels of the image (format 3, alpha 255) in a new heap buffer
// the caller frees. 0; -1 (buffer zeroed) for a NULL image, or one whose
// byte length does not fit 32 bits, or no memory.
int32_t image_get_rgba(gdImageStruct* image, ImageBuffer* buffer);
void image_destroy(gdImageStruct* image);  // NULL: nothing
void image_free_buffer(void* data);        // encoder output or NULL
// 1 when any of maximum width, height, long side or pixel count is set.
int32_t image_options_has_limits(const ImageOptions* options);
// Fits, smooths, blurs and encodes the image by the options into out (freed
// with image_free_buffer); JPEG with a target lowers its quality step by
// step (never below 21). With keep_result the image behind the output goes
// to options->result (the input itself when unchanged; else the caller
// destroys it); changed tells whether it differs. 0; -1 for a NULL image, a
// failed fit or a failed encode (out then empty, no result kept).
int32_t image_process(gdImageStruct* image, ImageOptions* options, Blob* out);

// The message's text bytes counted against the thumbnail budget: datalen
// when set, else (length + 1) of each of message, title, subtitle, footer,
// custom and fileurl that is set. 0 for NULL.
uint32_t bundle_text_size(const RichInfo* rich);
// Makes the stored thumbnail (sharper, up to 30000 bytes) and the sent one
// (up to 22000 bytes and what the message's texts leave of its budget;
// small and blurred for pictures and videos, full_pair 0) from the image,
// JPEG into heap buffers freed with image_free_buffer. Either output may be
// NULL. The image stays the caller's. 0, or -1 when the image is NULL or
// both outputs are.
int32_t create_thumbnails(gdImageStruct* image, Blob* stored, Blob* sent, int32_t full_pair, RichInfo* rich);

// The image area (services_setup registers it for the process).
class ImageService final : public ImageArea {
 public:
  gdImageStruct* create_from_file(const char* path) override { return image_create_from_file(path); }
  gdImageStruct* create_from_buffer(ImageBuffer* buffer) override { return image_create_from_buffer(buffer); }
  int32_t get_rgba(gdImageStruct* image, ImageBuffer* buffer) override { return image_get_rgba(image, buffer); }
  void destroy(gdImageStruct* image) override { image_destroy(image); }
  void free_buffer(void* data) override { image_free_buffer(data); }
  int32_t options_has_limits(const ImageOptions* options) override { return image_options_has_limits(options); }
  int32_t process(gdImageStruct* image, ImageOptions* options, Blob* out) override {
    return image_process(image, options, out);
  }
  int32_t create_thumbnails(gdImageStruct* image, Blob* stored, Blob* sent, int32_t full_pair,
                            RichInfo* rich) override {
    return ::create_thumbnails(image, stored, sent, full_pair, rich);
  }
};

// ---------------------------------------------------------------------------
// Profile pictures (services/profile_image.cpp)
// ---------------------------------------------------------------------------

// The profile-picture area (services_setup registers it): the engine's
// profile_image_* operations.
class ProfileImageService final : public ProfileImageArea {
 public:
  int32_t set_limits(CAPI* e, uint32_t max_width, uint32_t max_height, uint32_t max_long_side, uint32_t max_pixels,
                     int32_t thumbnail) override;
  int32_t path(CAPI* e, const Blob* address, uint32_t gid, int32_t own, int32_t thumbnail, int32_t larger,
               char* buf) override;
  int32_t cache_path(CAPI* e, uint64_t hash, int32_t variant, char* buf) override;
  int32_t cache_path_for(CAPI* e, const Blob* key, int32_t variant, char* buf) override;
  int32_t existing_path(CAPI* e, const Blob* key, int32_t variant, char* buf) override;
  int32_t remove(CAPI* e, const Blob* key) override;
  int32_t key(CAPI* e, const Blob* address, uint32_t gid, int32_t own, int32_t number, int32_t l_flag,
              char* buf) override;
  int32_t failed(CAPI* e, const Blob* key) override;
  int64_t status(CAPI* e, const Blob* key) override;
  int32_t load(CAPI* e, const Blob* key, int32_t variant, ImageBuffer* out) override;
  int32_t convert(CAPI* e, ImageBuffer* in, ImageBuffer* out) override;
  int32_t reprocess(CAPI* e, const Blob* key, ImageBuffer* out) override;
  int32_t make_thumbnails(CAPI* e, const Blob* key) override;
  int32_t rename(CAPI* e, const Blob* old_key, const Blob* new_key) override;
  int32_t save(CAPI* e, const Blob* key, ImageBuffer* image, char* path_buf, ImageBuffer* out) override;
};
