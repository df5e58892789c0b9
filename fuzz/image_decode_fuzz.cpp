// Image decoding over outside bytes (received thumbnails, fetched link
// images, application buffers): the first byte picks the declared format,
// for raw pixels the next five the layout, channel order and size; the rest
// is the data. Whatever decodes is read back as RGBA and fitted once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "services/image.h"

static void check(bool ok) {
  if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 1 << 20) return 0;
  ImageBuffer b;
  memset(&b, 0, sizeof b);
  b.format = (uint8_t)(data[0] % 4);
  b.layout = (uint8_t)(data[1] % 4);
  b.channel_order = (uint8_t)(data[2] % 4);
  b.width = (uint16_t)(data[3] % 64);
  b.height = (uint16_t)(data[4] % 64);
  // Exact-size copy: reading past the length is caught by the sanitizer.
  std::vector<uint8_t> bytes(data + 5, data + size);
  b.data = bytes.data();
  b.length = (uint32_t)bytes.size();
  uint32_t w = 0, h = 0;
  for (int32_t kind = IMAGE_KIND_JPEG; kind <= IMAGE_KIND_GIF; kind++) {
    // Sizes within the cap but beyond a few megapixels only cost the fuzzer memory.
    if (image_declared_size(bytes.data(), bytes.size(), kind, &w, &h) == 0 && (uint64_t)w * h > 1u << 22) return 0;
  }
  gdImagePtr image = image_create_from_buffer(&b);
  if (!image) return 0;
  check((uint64_t)image_width(image) * (uint64_t)image_height(image) <= IMAGE_MAX_PIXELS);
  if ((uint64_t)image_width(image) * (uint64_t)image_height(image) <= 1u << 20) {
    ImageBuffer rgba;
    check(image_get_rgba(image, &rgba) == 0);
    check(rgba.length == (uint32_t)image_width(image) * (uint32_t)image_height(image) * 4);
    free(rgba.data);
    gdImagePtr fitted = image_fit_side(image, 32, 0);
    if (fitted && fitted != image) image_destroy(fitted);
  }
  image_destroy(image);
  return 0;
}
