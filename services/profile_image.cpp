// Profile pictures: the size limits of stored pictures and thumbnails.
#include <cstring>

#include "engine/capi.h"

namespace {

struct PictureLimits {
  uint32_t side;  // width, height and long side
  uint32_t pixels;
};

constexpr PictureLimits kFullLimits = {2048, 2048u * 2048u};
constexpr PictureLimits kThumbLimits = {256, 256u * 256u};

uint32_t clamp(uint32_t v, uint32_t max) { return v > max ? max : v; }

}  // namespace

int32_t CAPI::profile_image_set_limits(uint32_t max_width, uint32_t max_height, uint32_t max_long_side,
                                       uint32_t max_pixels, int32_t thumbnail) {
  ImageOptions* o = thumbnail ? &image_thumb : &image_full;
  const PictureLimits& l = thumbnail ? kThumbLimits : kFullLimits;
  memset(o, 0, sizeof *o);
  o->max_width = (uint16_t)clamp(max_width, l.side);
  o->max_height = (uint16_t)clamp(max_height, l.side);
  o->max_long_side = (uint16_t)clamp(max_long_side, l.side);
  o->max_pixels = clamp(max_pixels, l.pixels);
  return 0;
}
