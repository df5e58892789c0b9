// The image layer: fitting into limits (cover and crop), encoding, the JPEG
// quality search, and the processing request that ties them together.
#include <cmath>
#include <cstring>

#include "services/image.h"

namespace {

constexpr float kScaleTolerance = 0.03f;  // scale factors this close to 1 are not applied
constexpr int32_t kJpegDefaultQuality = 70;
constexpr int32_t kPngDefaultQuality = 60;
constexpr int32_t kPngDefaultLevel = 6;
constexpr int32_t kSearchFloor = 20;  // the quality search stops at or below it
constexpr float kStepMin = 0.7f;      // quality factor per step, clamped
constexpr float kStepMax = 0.9f;

// x rounded to the nearest integer, halves away from zero.
float nearest(float x) { return (float)lroundf(x); }

// The size that the fit aims at: target width and height (floats) of the
// source area aw × ah.
void fit_target(float aw, float ah, uint32_t max_width, uint32_t max_height, uint32_t long_side, uint32_t max_pixels,
                float aspect, float* w_out, float* h_out) {
  // 0 means no limit throughout. The long side counts only when neither width nor height is
  // limited, and it is put on the longer side of the area.
  float tw = (float)max_width, th = (float)max_height;
  if (tw == 0 && th == 0 && long_side) {
    if (aw > ah) tw = (float)long_side;
    else th = (float)long_side;
  }
  // Keeps the target within the area, so that limits only shrink.
  if (tw > aw) tw = truncf(aw);
  if (th > ah) th = truncf(ah);
  float w = tw, h = th;
  if (w == 0 && h == 0) {
    w = aw;
    h = ah;
  } else if (h == 0) {
    // A single limited side sets the other by the area's ratio: 4000 × 3000 with a long side of
    // 1600 gives 1600 × 1200.
    h = w * ah / aw;
  } else if (w == 0) {
    w = h * aw / ah;
  }
  // Widens the short side of the target up to the area's own size, and the cover step then cuts
  // the long one. A 1000 × 4000 area with height limit 2000 starts at 500 × 2000; aspect 2 makes
  // it 1000 × 2000. Values below 1 switch this off.
  if (aspect >= 1) {
    if (h > w && h / w > aspect) {
      w = fminf(h / aspect, aw);
    } else if (w / h > aspect) {
      h = fminf(w / aspect, ah);
    }
  }
  if (max_pixels && w * h > (float)max_pixels) {
    // Both sides take the square root of the ratio, so the area shrinks by the ratio itself: 4000
    // × 3000 with 3 million pixels halves each side. It runs last to count the sides as widened
    // above.
    float f = sqrtf((float)max_pixels / (w * h));
    w *= f;
    h *= f;
  }
  *w_out = w;
  *h_out = h;
}

// Encoded size of out, 0 when empty.
uint32_t out_size(const Blob* out) { return out->data ? out->len : 0; }

void out_free(Blob* out) {
  image_free_buffer(out->data);
  out->data = nullptr;
  out->len = 0;
}

int32_t clamp_i(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

gdImagePtr image_fit(gdImagePtr image, const gdRect* crop, int32_t crop_mode, uint32_t max_width, uint32_t max_height,
                     uint32_t max_long_side, uint32_t max_pixels, float aspect_limit) {
  if (!image) return nullptr;
  gdRect c = {0, 0, 0, 0};
  if (crop) c = *crop;
  // Without a crop width or height the area runs from the crop origin to the image's edge. An
  // origin on or beyond the edge leaves nothing, and the result is NULL.
  float aw = (float)(gdImageSX(image) - c.x), ah = (float)(gdImageSY(image) - c.y);
  if (c.width && (float)c.width < aw) aw = (float)c.width;
  if (c.height && (float)c.height < ah) ah = (float)c.height;
  if (aw <= 0 || ah <= 0) return nullptr;
  float w, h;
  fit_target(aw, ah, max_width, max_height, max_long_side, max_pixels, aspect_limit, &w, &h);
  // Very flat areas can end here: 5000 × 2 limited to width 1000 would be 0.4 pixels high.
  if (w < 1 || h < 1) return nullptr;

  float u = aw / ah, sw, sh;
  // Cover means that one side matches the target and the other is at least as long. An area
  // narrower in ratio than the target matches in width and overflows in height, otherwise the
  // reverse.
  bool wide_target = u <= w / h;  // the area is scaled to the target's width
  if (wide_target) {
    sw = w;
    sh = nearest(w / u);
  } else {
    sw = nearest(h * u);
    sh = h;
  }
  float k = sh / ah;
  float x0, y0;
  // The mode matters only along the overflowing side; along the matching side the offset comes to
  // 0 in all modes.
  if (crop_mode == 1) {
    x0 = 0;
    y0 = wide_target ? 0 : nearest((sh - h) / 2);
  } else if (crop_mode == 2) {
    x0 = wide_target ? nearest((sw - w) / 2) : nearest(sw - w);
    y0 = wide_target ? nearest(sh - h) : nearest((sh - h) / 2);
  } else {
    x0 = nearest((sw - w) / 2);
    y0 = nearest((sh - h) / 2);
  }
  gdRect r = {(int)truncf((float)c.x * k + x0), (int)truncf((float)c.y * k + y0), (int)truncf(w), (int)truncf(h)};
  unsigned scaled_w = (unsigned)((float)gdImageSX(image) * k), scaled_h = (unsigned)((float)gdImageSY(image) * k);
  // Rounding can leave the scaled image a pixel short of the rectangle. For 3000 × 1999 into 1000
  // × 500, k is 666 / 1999, which gives width 999 where 1000 is needed.
  if (scaled_w < (unsigned)(r.x + r.width)) scaled_w = (unsigned)(r.x + r.width);
  if (scaled_h < (unsigned)(r.y + r.height)) scaled_h = (unsigned)(r.y + r.height);

  // This setting is stored in the caller's image and stays there after the call.
  gdImageSetInterpolationMethod(image, GD_LINEAR);
  gdImagePtr scaled = image;
  // Within the tolerance the limit is met by cutting alone: 1000 × 1000 limited to width 980 loses
  // 20 columns and 20 rows and is not resampled.
  if (fabsf(1 - k) > kScaleTolerance) {
    scaled = gdImageScale(image, scaled_w, scaled_h);
    if (!scaled) return nullptr;
  }
  // May hand back the input itself, so callers compare pointers to know whether there is a new
  // image to destroy.
  if (r.x == 0 && r.y == 0 && r.width >= gdImageSX(scaled) && r.height >= gdImageSY(scaled)) return scaled;
  gdImagePtr cropped = gdImageCrop(scaled, &r);
  if (scaled != image) gdImageDestroy(scaled);
  return cropped;
}

// With both limits set the result is cropped to the box's shape: 4000 × 3000 into 1000 × 1000 is
// scaled to a height of 1000 and cut at the sides.
gdImagePtr image_fit_box(gdImagePtr image, uint32_t max_width, uint32_t max_height) {
  return image_fit(image, nullptr, 0, max_width, max_height, 0, 0, 0);
}

gdImagePtr image_fit_side(gdImagePtr image, uint32_t max_long_side, uint32_t max_pixels) {
  return image_fit(image, nullptr, 0, 0, 0, max_long_side, max_pixels, 0);
}

int32_t image_encode(gdImagePtr image, int32_t format, int32_t quality, Blob* out) {
  out->len = 0;
  out->data = nullptr;
  if (!image) return -1;
  if (quality > 100) quality = 100;
  int size = 0;
  void* data = nullptr;
  if (format == IMAGE_FORMAT_JPEG) {
    // The context grows as the writer fills it. Extracting the data detaches the buffer from the
    // context, so freeing the context leaves the output intact; after a writer error it releases
    // the partial output instead.
    gdIOCtx* ctx = gdNewDynamicCtx(2048, nullptr);
    if (!ctx) return -1;
    if (jpeg_write_image(image, ctx, quality > 0 ? quality : kJpegDefaultQuality) == 0)
      data = gdDPExtractData(ctx, &size);
    ctx->gd_free(ctx);
  } else {
    // Quality 60 gives level 6. The clamp lifts a quality below 10 to level 1 and brings 100 down
    // to 9.
    int level = quality > 0 ? clamp_i(quality / 10, 1, 9) : kPngDefaultLevel;
    data = gdImagePngPtrEx(image, &size, level);
  }
  if (!data || size <= 0) {
    image_free_buffer(data);
    return -1;
  }
  out->data = static_cast<uint8_t*>(data);
  out->len = (uint32_t)size;
  return 0;
}

int32_t image_options_has_limits(const ImageOptions* o) {
  return o->max_width || o->max_height || o->max_long_side || o->max_pixels ? 1 : 0;
}

namespace {

// 1 when a set limit of o is smaller than the w × h image.
int32_t exceeds_limits(const ImageOptions* o, uint32_t w, uint32_t h) {
  if (o->max_width && o->max_width < w) return 1;
  if (o->max_height && o->max_height < h) return 1;
  if (o->max_long_side && (o->max_long_side < w || o->max_long_side < h)) return 1;
  if (o->max_pixels && o->max_pixels < (uint64_t)w * h) return 1;
  return 0;
}

}  // namespace

int32_t image_options_adapt(gdImagePtr image, const ImageOptions* source, ImageOptions* destination) {
  uint32_t w = (uint32_t)gdImageSX(image), h = (uint32_t)gdImageSY(image);
  if (destination) {
    // The whole structure is copied over the destination, so its own changed value is saved and
    // put back.
    int32_t changed = destination->changed;
    *destination = *source;
    destination->changed = changed;
  }
  bool box = source->max_width && source->max_height && !source->max_long_side && !source->max_pixels;
  if (!destination || !box || (source->max_width >= w && source->max_height >= h)) return exceeds_limits(source, w, h);
  destination->max_width = 0;
  destination->max_height = 0;
  uint64_t product = (uint64_t)source->max_width * source->max_height;
  // A 1000 × 1000 box becomes a budget of 1,000,000 pixels, which a 2000 × 800 image exceeds. A
  // 1900 × 500 image does not, and goes on to the long-side limit of 1.5 × the larger box side,
  // here 1500.
  if (product < (uint64_t)w * h) {
    destination->max_pixels = (uint32_t)product;
    return 1;
  }
  uint32_t side = (uint32_t)((double)(source->max_width > source->max_height ? source->max_width : source->max_height) *
                             1.5);
  // The image stays as it is, and the destination now has no limits left.
  if (side >= (w > h ? w : h)) return 0;
  destination->max_long_side = (uint16_t)side;
  return 1;
}

namespace {

// An encode that failed leaves no output and keeps no result: -1.
int32_t encode_failed(gdImagePtr image, gdImagePtr img, ImageOptions* options) {
  if (img != image) gdImageDestroy(img);
  options->result = nullptr;
  options->changed = 0;
  return -1;
}

}  // namespace

int32_t image_process(gdImagePtr image, ImageOptions* options, Blob* out) {
  // Works on a copy: of the caller's options only result and changed are written back.
  ImageOptions o = *options;
  out->len = 0;
  out->data = nullptr;
  o.result = nullptr;
  o.changed = 0;
  if (!image) return -1;
  int32_t w = gdImageSX(image), h = gdImageSY(image);
  if (o.max_width > w) o.max_width = (uint16_t)w;
  if (o.max_height > h) o.max_height = (uint16_t)h;
  gdImagePtr img = image;
  // With force off and both limits set but not below the image's size, the fit is skipped, and
  // with it the crop, long side, pixel and aspect settings.
  if (o.force || !o.max_width || !o.max_height || o.max_width < w || o.max_height < h) {
    gdRect crop = {o.crop_x, o.crop_y, o.crop_width, o.crop_height};
    img = image_fit(image, &crop, o.crop_mode, o.max_width, o.max_height, o.max_long_side, o.max_pixels,
                    o.aspect_limit);
    if (!img) return -1;
    if (img != image) o.changed = 1;
  }
  // Smoothing and blur work in place. When the fit gave back the input, or was skipped, they alter
  // the caller's own image.
  if (o.smoothing) {
    image_smooth(img, o.smoothing);
    o.changed = 1;
  }
  if (o.blur_percent) {
    image_blur(img, o.max_width * o.blur_percent / 100);
    o.changed = 1;
  }
  if (o.format != IMAGE_FORMAT_JPEG && o.format != IMAGE_FORMAT_PNG) o.format = IMAGE_FORMAT_JPEG;
  if (o.quality == 0) o.quality = o.format == IMAGE_FORMAT_JPEG ? kJpegDefaultQuality : kPngDefaultQuality;
  if (image_encode(img, o.format, o.quality, out) != 0) return encode_failed(image, img, options);
  int32_t quality = o.quality;
  // Each step scales the quality by target / size. At quality 70, 27500 bytes against a target of
  // 22000 give 0.8 and quality 56. The upper clamp makes each step lower the quality by at least a
  // tenth, the lower one keeps a step from overshooting.
  while (o.format == IMAGE_FORMAT_JPEG && o.target_bytes && out_size(out) > o.target_bytes && quality > kSearchFloor) {
    float factor = (float)o.target_bytes / (float)out_size(out);
    if (factor < kStepMin) factor = kStepMin;
    if (factor > kStepMax) factor = kStepMax;
    quality = (int32_t)((float)quality * factor);
    // Leaves before the output is freed, so the last encoding is kept even though it is larger
    // than the target.
    if (quality <= kSearchFloor) break;
    // image_encode overwrites the pointer without freeing it, so the old output must go first.
    out_free(out);
    if (image_encode(img, o.format, quality, out) != 0) return encode_failed(image, img, options);
  }
  // The kept result can be the input pointer itself, also when an in-place filter has set changed.
  if (o.keep_result) o.result = img;
  else if (img != image) gdImageDestroy(img);
  options->result = o.result;
  options->changed = o.changed;
  return 0;
}

int32_t image_process_file(const char* path, ImageOptions* options, Blob* out) {
  gdImagePtr image = image_create_from_file(path);
  if (!image) {
    out->len = 0;
    out->data = nullptr;
    return -1;
  }
  ImageOptions o = *options;
  // The loaded image is destroyed below, so no pointer to it or to a derived image may reach the
  // caller.
  o.keep_result = 0;
  int32_t r = image_process(image, &o, out);
  options->changed = o.changed;
  options->result = nullptr;
  gdImageDestroy(image);
  return r;
}
