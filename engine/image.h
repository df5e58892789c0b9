// Image records passed between the application, the store and the image
// layer: an image handed over as encoded bytes or raw pixels, and one
// processing request (fit into limits, crop, blur, encode).
#pragma once

#include <cstdint>

// ImageBuffer::format
enum : uint8_t {
  IMAGE_FORMAT_JPEG = 1,
  IMAGE_FORMAT_PNG = 2,
  IMAGE_FORMAT_RAW = 3,
};

// ImageBuffer::layout (raw pixels only)
enum : uint8_t {
  IMAGE_LAYOUT_RGBA8888 = 1,  // 4 bytes per pixel
  IMAGE_LAYOUT_RGBA4444 = 2,  // 2 bytes per pixel
  IMAGE_LAYOUT_RGB565 = 3,    // 2 bytes per pixel, native 16-bit word
};

struct ImageBuffer {
  uint8_t format;         // IMAGE_FORMAT_*
  uint8_t layout;         // IMAGE_LAYOUT_* (raw pixels only)
  uint8_t channel_order;  // 0 R,G,B,A; 1 A,R,G,B; 2 B,G,R,A; 3 A,B,G,R
  uint32_t length;        // bytes at data
  uint8_t* data;
  uint16_t width;  // raw pixels only
  uint16_t height;
};

struct ImageOptions {
  int32_t format;   // 1 JPEG, 2 PNG; anything else means JPEG
  int32_t quality;  // 1..100; 0: 70 for JPEG, 60 for PNG
  void* result;     // out: the processed image when keep_result is set
  int32_t keep_result;
  uint16_t max_width;  // 0: no limit
  uint16_t max_height;
  uint16_t max_long_side;
  uint32_t max_pixels;
  float aspect_limit;                               // used when >= 1: larger side <= limit * smaller side
  int32_t crop_mode;                                // 0 centre, 1 start, 2 end
  int32_t crop_x, crop_y, crop_width, crop_height;  // all 0: the whole source
  int32_t force;                                    // fit even when already within width and height
  int32_t blur_percent;                             // 0: no blur
  int32_t smoothing;                                // 0: no smoothing
  uint32_t target_bytes;                            // JPEG: largest wanted output; 0 none
  int32_t changed;                                  // out: 1 when the image was altered
};

// Profile pictures (the engine's profile_image_* operations). A picture key
// ("p0://a<address>", "l1://g<gid>", ...) names one picture; its files carry
// the key's path_hash64 in lower-case hex: the full picture in the
// "Profiles" folder, the thumbnails and the failure counter in "tn".
enum : int32_t {
  PROFILE_IMAGE_FULL = 0,         // "Profiles/<hash>.jpg"
  PROFILE_IMAGE_THUMB = 1,        // "tn/<hash>_tn.jpg"
  PROFILE_IMAGE_SMALL = 2,        // "tn/<hash>_stn.jpg"
  PROFILE_IMAGE_COUNTER = 10,     // "tn/<hash>.err": failed downloads, a decimal count
  PROFILE_IMAGE_PATH_MAX = 1024,  // bytes of every path or key buffer the operations fill
};
