// The image layer: building images from raw pixels, encoded bytes and
// files, the format sniff, and the declared-size check of outside images.
#include "services/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/files.h"
#include "runtime/log.h"

namespace {

// libgd's messages are not ours to print.
void quiet_gd_error(int, const char*, va_list) {}

// The handler is one setting for the whole of libgd, so each decoding entry point may set it
// again: the same function is stored every time.
void install_error_handler() { gdSetErrorMethod(quiet_gd_error); }

// Expands one stored pixel into four component bytes in stored order. Which of them is red, green
// or blue is decided later by image_pixel_color.
typedef void (*PixelReader)(const uint8_t* p, uint8_t out[4]);

void read_8888(const uint8_t* p, uint8_t out[4]) { memcpy(out, p, 4); }

// Each nibble becomes the high half of a component, low nibble first: bytes 0x21 0x43 give 0x10,
// 0x20, 0x30, 0x40. The low half stays 0, so the brightest value is 0xf0.
void read_4444(const uint8_t* p, uint8_t out[4]) {
  out[0] = (uint8_t)(p[0] << 4);
  out[1] = (uint8_t)(p[0] & 0xf0);
  out[2] = (uint8_t)(p[1] << 4);
  out[3] = (uint8_t)(p[1] & 0xf0);
}

// The pixel is a 16-bit value in the host's byte order, copied with memcpy because a row may start
// at an odd address.
void read_565(const uint8_t* p, uint8_t out[4]) {
  uint16_t v;
  memcpy(&v, p, 2);
  out[0] = (uint8_t)((v >> 11) << 3);
  // The cast to 8 bits drops the red bits that the shift leaves above green. 0xffff gives 248,
  // 252, 248, since the freed low bits are not filled.
  out[1] = (uint8_t)(v >> 5 << 2);
  out[2] = (uint8_t)(v << 3);
  out[3] = 255;
}

struct RawLayout {
  const char* name;  // in the "bad len" log
  uint32_t bytes;    // per pixel
  PixelReader read;
};

const RawLayout kRGBA8888 = {"RGBA8888", 4, read_8888};
const RawLayout kRGBA4444 = {"RGBA4444", 2, read_4444};
const RawLayout kRGB565 = {"RGBA565", 2, read_565};

gdImagePtr create_from_raw(const RawLayout& layout, const uint8_t* data, uint32_t length, int32_t width, int32_t height,
                           int32_t order) {
  // Rows may carry padding, so the stride comes from the buffer and not from the width. A height
  // of 0 or less gives stride 0, which any positive width then fails.
  uint32_t stride = height > 0 ? length / (uint32_t)height : 0;
  // The product is taken in 64 bits so that a large width cannot wrap and pass. With length 100
  // and height 10 the stride is 10: a 2-byte layout passes at width 5 and fails at width 6.
  if (width < 0 || (uint64_t)stride < (uint64_t)width * layout.bytes) {
    LOG_E("*** BUG *** create_image_from_%s: bad len: %u\n", layout.name, length);
    return nullptr;
  }
  gdImagePtr image = image_create(width, height);
  if (!image) return nullptr;
  uint8_t c[4];
  for (int32_t y = 0; y < height && (uint64_t)y * stride < length; y++) {
    const uint8_t* row = data + (size_t)y * stride;
    for (int32_t x = 0; x < width; x++) {
      layout.read(row + (size_t)x * layout.bytes, c);
      // Writes the pixel table directly, row first, without libgd's bounds check; the loops stay
      // inside the width and height the image was created with. The top byte stays 0, which libgd
      // takes as opaque.
      image->tpixels[y][x] = image_pixel_color(c[0], c[1], c[2], c[3], order);
    }
  }
  return image;
}

// These readers put values together byte by byte, so neither host byte order nor alignment
// matters. They check no length: the caller must have made sure that the bytes exist.
uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | be16(p + 2); }
uint32_t le16(const uint8_t* p) { return (uint32_t)p[1] << 8 | p[0]; }
uint32_t le24(const uint8_t* p) { return (uint32_t)p[2] << 16 | le16(p); }

// The frame header (SOF0..SOF15 but DHT, JPG and DAC) of a JPEG stream.
int jpeg_declared_size(const uint8_t* p, size_t n, uint32_t* w, uint32_t* h) {
  // Starts behind the two SOI bytes, which image_declared_size has already checked.
  size_t i = 2;
  // Each round needs four bytes: the marker and the segment length behind it.
  while (i + 4 <= n) {
    if (p[i] != 0xff) return -1;
    uint8_t marker = p[i + 1];
    // A marker may be preceded by any number of 0xff fill bytes; stepping by one finds the real
    // marker code.
    if (marker == 0xff) {
      i++;
      continue;
    }
    // SOI, TEM and the restart markers stand alone. Reading a length behind them would take the
    // next marker for one and lose the segment chain.
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      i += 2;
      continue;
    }
    size_t len = be16(p + i + 2);
    // The length counts its own two bytes, so a smaller value is malformed. A segment at 2 with
    // length 16 is followed by the next marker at 20.
    if (len < 2) return -1;
    bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // Marker, length and the precision byte come first, then height at offset 5 and width at 7,
      // which makes nine bytes to read.
      if (i + 9 > n) return -1;
      *h = be16(p + i + 5);
      *w = be16(p + i + 7);
      return 0;
    }
    // Entropy-coded data or the end of the image follows here, so no frame header can be found by
    // walking segments any further.
    if (marker == 0xda || marker == 0xd9) return -1;
    i += 2 + len;
  }
  return -1;
}

int webp_declared_size(const uint8_t* p, size_t n, uint32_t* w, uint32_t* h) {
  // The VP8X and VP8 branches read up to byte 29, so one test covers all three forms.
  if (n < 30) return -1;
  if (memcmp(p + 12, "VP8X", 4) == 0) {
    *w = le24(p + 24) + 1;
    *h = le24(p + 27) + 1;
  } else if (memcmp(p + 12, "VP8L", 4) == 0) {
    // Two 14-bit fields, each stored less one. A 100 × 50 image holds 99 in the low bits and 49
    // from bit 14 up.
    uint32_t bits = le16(p + 21) | (uint32_t)le16(p + 23) << 16;
    *w = (bits & 0x3fff) + 1;
    *h = ((bits >> 14) & 0x3fff) + 1;
  } else if (memcmp(p + 12, "VP8 ", 4) == 0) {
    *w = le16(p + 26) & 0x3fff;
    *h = le16(p + 28) & 0x3fff;
  } else {
    return -1;
  }
  return 0;
}

// 0 when the bytes of kind declare a size within IMAGE_MAX_PIXELS or are of
// a kind whose header is not read here; -1 when they declare a larger one
// or a header that should hold the size does not.
int check_declared_size(const uint8_t* data, size_t length, int32_t kind) {
  uint32_t w = 0, h = 0;
  if (kind != IMAGE_KIND_JPEG && kind != IMAGE_KIND_PNG && kind != IMAGE_KIND_GIF && kind != IMAGE_KIND_BMP &&
      kind != IMAGE_KIND_WEBP)
    return 0;
  if (image_declared_size(data, length, kind, &w, &h) != 0) return -1;
  // The product needs 64 bits: 65536 × 65536 would wrap to 0 in 32. Exactly 16384 × 16384 reaches
  // the limit and still passes.
  return (uint64_t)w * h > IMAGE_MAX_PIXELS ? -1 : 0;
}

// Expects kind to be JPEG or PNG, as anything but JPEG goes to the PNG decoder. The declared size
// is tested first because libgd allocates the pixels while decoding.
gdImagePtr decode_checked(const ImageBuffer* b, int32_t kind) {
  if (!b->data || check_declared_size(b->data, b->length, kind) != 0) return nullptr;
  // libgd takes the length as an int; a larger one would turn negative in the cast.
  if (b->length > (uint32_t)INT32_MAX) return nullptr;
  // The last argument lets libgd carry on after recoverable libjpeg warnings, so a slightly
  // damaged JPEG still gives an image.
  if (kind == IMAGE_KIND_JPEG) return gdImageCreateFromJpegPtrEx((int)b->length, b->data, 1);
  return gdImageCreateFromPngPtr((int)b->length, b->data);
}

}  // namespace

gdImagePtr image_create(int32_t width, int32_t height) { return gdImageCreateTrueColor(width, height); }

void image_destroy(gdImagePtr image) {
  if (image) gdImageDestroy(image);
}

// For memory from libgd's allocator, such as encoder output. The pixels from image_get_rgba come
// from malloc and are released with free.
void image_free_buffer(void* data) {
  if (data) gdFree(data);
}

// In order 2 the bytes 0x10, 0x20, 0x30 give 0x302010. An unknown order is treated as order 0.
int32_t image_pixel_color(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, int32_t channel_order) {
  switch (channel_order) {
    case 1: return b1 << 16 | b2 << 8 | b3;
    case 2: return b2 << 16 | b1 << 8 | b0;
    case 3: return b3 << 16 | b2 << 8 | b1;
    default: return b0 << 16 | b1 << 8 | b2;
  }
}

gdImagePtr image_create_from_RGBA8888(const uint8_t* data, uint32_t length, int32_t width, int32_t height,
                                      int32_t channel_order) {
  return create_from_raw(kRGBA8888, data, length, width, height, channel_order);
}

gdImagePtr image_create_from_RGBA4444(const uint8_t* data, uint32_t length, int32_t width, int32_t height,
                                      int32_t channel_order) {
  return create_from_raw(kRGBA4444, data, length, width, height, channel_order);
}

gdImagePtr image_create_from_RGB565(const uint8_t* data, uint32_t length, int32_t width, int32_t height,
                                    int32_t channel_order) {
  return create_from_raw(kRGB565, data, length, width, height, channel_order);
}

gdImagePtr image_from_RGBA8888(const uint8_t* data, uint32_t length, int32_t width, int32_t height) {
  return image_create_from_RGBA8888(data, length, width, height, 0);
}

gdImagePtr image_from_RGBA4444(const uint8_t* data, uint32_t length, int32_t width, int32_t height) {
  return image_create_from_RGBA4444(data, length, width, height, 0);
}

gdImagePtr image_from_RGB565(const uint8_t* data, uint32_t length, int32_t width, int32_t height) {
  return image_create_from_RGB565(data, length, width, height, 0);
}

int32_t image_get_rgba(gdImagePtr image, ImageBuffer* buffer) {
  // Zeroed before the first test, so that every failure leaves an empty buffer with no pointer to
  // free.
  memset(buffer, 0, sizeof *buffer);
  if (!image) return -1;
  uint32_t w = (uint32_t)gdImageSX(image), h = (uint32_t)gdImageSY(image);
  uint64_t length = (uint64_t)w * h * 4;
  // Both limits are needed: 40000 × 30000 fits the 16-bit size fields, but its 4.8 billion bytes
  // do not fit the 32-bit length.
  if (length > UINT32_MAX || w > UINT16_MAX || h > UINT16_MAX) return -1;
  // malloc(0) may return NULL, which would make an empty image look like a lack of memory.
  uint8_t* out = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!out) return -1;
  uint8_t* p = out;
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      // This call resolves palette entries too, so the image need not be true-colour.
      int c = gdImageGetTrueColorPixel(image, (int)x, (int)y);
      *p++ = (uint8_t)gdTrueColorGetRed(c);
      *p++ = (uint8_t)gdTrueColorGetGreen(c);
      *p++ = (uint8_t)gdTrueColorGetBlue(c);
      *p++ = 255;
    }
  }
  buffer->format = IMAGE_FORMAT_RAW;
  buffer->width = (uint16_t)w;
  buffer->height = (uint16_t)h;
  buffer->length = (uint32_t)length;
  buffer->data = out;
  return 0;
}

// These accessors read the image's fields directly, so the image must not be NULL.
int32_t image_width(gdImagePtr image) { return gdImageSX(image); }
int32_t image_height(gdImagePtr image) { return gdImageSY(image); }
int32_t image_is_portrait(gdImagePtr image) { return gdImageSX(image) < gdImageSY(image) ? 1 : 0; }

float image_aspect_ratio(gdImagePtr image) {
  return gdImageSY(image) == 0 ? 0.0f : (float)gdImageSX(image) / (float)gdImageSY(image);
}

void image_grayscale(gdImagePtr image) { gdImageGrayScale(image); }
// Works in place. The weight is that of the centre pixel against its eight neighbours, so a larger
// weight smooths less.
void image_smooth(gdImagePtr image, int32_t weight) { gdImageSmooth(image, (float)weight); }
void image_blur(gdImagePtr image, int32_t) { gdImageGaussianBlur(image); }

gdImagePtr image_decode(const ImageBuffer* buffer) {
  install_error_handler();
  if (!buffer) return nullptr;
  switch (buffer->format) {
    case IMAGE_FORMAT_JPEG: return decode_checked(buffer, IMAGE_KIND_JPEG);
    case IMAGE_FORMAT_PNG: return decode_checked(buffer, IMAGE_KIND_PNG);
    case IMAGE_FORMAT_RAW: break;
    default: return nullptr;
  }
  // Raw pixels have no header to check. Instead create_from_raw ties width × height to the bytes
  // that are present, before it allocates.
  if (!buffer->data) return nullptr;
  const uint8_t* d = buffer->data;
  uint32_t n = buffer->length;
  int32_t w = buffer->width, h = buffer->height, order = buffer->channel_order;
  switch (buffer->layout) {
    case IMAGE_LAYOUT_RGBA8888: return image_create_from_RGBA8888(d, n, w, h, order);
    case IMAGE_LAYOUT_RGBA4444: return image_create_from_RGBA4444(d, n, w, h, order);
    case IMAGE_LAYOUT_RGB565: return image_create_from_RGB565(d, n, w, h, order);
    default: return nullptr;
  }
}

gdImagePtr image_create_from_buffer(ImageBuffer* buffer) {
  gdImagePtr image = image_decode(buffer);
  if (image || !buffer || !buffer->data) return image;
  int32_t kind = image_detect_format(buffer->data, buffer->length);
  // Kinds and buffer formats share the numbers 1 and 2 for JPEG and PNG, so they compare directly.
  // A kind equal to the format was already tried and would fail the same way.
  if ((kind != IMAGE_KIND_JPEG && kind != IMAGE_KIND_PNG) || kind == buffer->format) return nullptr;
  // The new format stays in the caller's buffer even when the second decode fails.
  buffer->format = (uint8_t)kind;
  return image_decode(buffer);
}

int32_t image_detect_format(const uint8_t* data, uint32_t length) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (!data) return IMAGE_KIND_NONE;
  const char* t = reinterpret_cast<const char*>(data);
  // Capped at 12 so that the answer does not depend on how much more data the caller holds.
  uint32_t n = length < 12 ? length : 12;
  // SOI, a marker and its length take six bytes, so the segment's identifier starts at 6. A JPEG
  // whose first segment is of another type is not recognised here.
  if (n >= 10 && (strncasecmp(t + 6, "JFIF", 4) == 0 || strncasecmp(t + 6, "Exif", 4) == 0)) return IMAGE_KIND_JPEG;
  if (n >= 8 && memcmp(data, kPng, 8) == 0) return IMAGE_KIND_PNG;
  if (n >= 2 && strncasecmp(t, "BM", 2) == 0) return IMAGE_KIND_BMP;
  if (n >= 12 && strncasecmp(t, "RIFF", 4) == 0 && strncasecmp(t + 8, "WEBP", 4) == 0) return IMAGE_KIND_WEBP;
  if (n >= 2 && (strncasecmp(t, "MM", 2) == 0 || strncasecmp(t, "II", 2) == 0)) return IMAGE_KIND_TIFF;
  if (n >= 6 && (strncasecmp(t, "GIF87a", 6) == 0 || strncasecmp(t, "GIF89a", 6) == 0)) return IMAGE_KIND_GIF;
  return IMAGE_KIND_NONE;
}

int32_t image_detect_file_format(const char* path) {
  uint8_t head[32];
  int n = file_read_bytes(path, head, sizeof head);
  return n > 0 ? image_detect_format(head, (uint32_t)n) : IMAGE_KIND_NONE;
}

// Width and height are written only when 0 is returned. The kind is taken from the caller; only
// JPEG and PNG have part of their structure checked again.
int32_t image_declared_size(const uint8_t* p, size_t n, int32_t kind, uint32_t* w, uint32_t* h) {
  if (!p) return -1;
  switch (kind) {
    case IMAGE_KIND_JPEG:
      if (n < 4 || p[0] != 0xff || p[1] != 0xd8) return -1;
      return jpeg_declared_size(p, n, w, h);
    case IMAGE_KIND_PNG:
      if (n < 24 || memcmp(p + 12, "IHDR", 4) != 0) return -1;
      *w = be32(p + 16);
      *h = be32(p + 20);
      return 0;
    case IMAGE_KIND_GIF:
      if (n < 10) return -1;
      *w = le16(p + 6);
      *h = le16(p + 8);
      return 0;
    case IMAGE_KIND_BMP: {
      if (n < 26) return -1;
      // Both fields are signed: a negative height marks rows stored top down. The magnitude is
      // taken in unsigned arithmetic, so that even INT32_MIN has one.
      int32_t bw = (int32_t)(le16(p + 18) | (uint32_t)le16(p + 20) << 16);
      int32_t bh = (int32_t)(le16(p + 22) | (uint32_t)le16(p + 24) << 16);
      *w = bw < 0 ? 0u - (uint32_t)bw : (uint32_t)bw;
      *h = bh < 0 ? 0u - (uint32_t)bh : (uint32_t)bh;
      return 0;
    }
    case IMAGE_KIND_WEBP: return webp_declared_size(p, n, w, h);
    default: return -1;
  }
}

gdImagePtr image_create_from_file(const char* path) {
  install_error_handler();
  if (!path) return nullptr;
  uint32_t size = 0;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(read_file(path, &size));
  if (!bytes) return nullptr;
  int32_t kind = image_detect_format(bytes, size);
  // A JPEG without a JFIF or Exif segment is still read by its extension.
  if (kind == IMAGE_KIND_NONE && size >= 2 && bytes[0] == 0xff && bytes[1] == 0xd8) kind = IMAGE_KIND_JPEG;
  int allowed = check_declared_size(bytes, size, kind);
  // The bytes served only the format sniff and the size check; libgd reads the file by its path
  // below.
  free(bytes);
  // TIFF is not read, whatever the file's extension says.
  if (allowed != 0 || kind == IMAGE_KIND_TIFF) return nullptr;
  // Picks the decoder by the file's extension, so a PNG named .jpg fails here and is tried again
  // below by the kind found in its bytes. BMP and WebP have this one attempt only.
  gdImagePtr image = gdImageCreateFromFile(path);
  if (image) return image;
  FILE* f;
  switch (kind) {
    case IMAGE_KIND_JPEG:
    case IMAGE_KIND_PNG:
    case IMAGE_KIND_GIF: f = fopen(path, "rb"); break;
    default: return nullptr;  // TIFF and the other kinds are not read
  }
  if (!f) return nullptr;
  if (kind == IMAGE_KIND_JPEG) image = gdImageCreateFromJpeg(f);
  if (kind == IMAGE_KIND_PNG) image = gdImageCreateFromPng(f);
  if (kind == IMAGE_KIND_GIF) image = gdImageCreateFromGif(f);
  // libgd leaves the stream open after decoding, whether or not it succeeded.
  fclose(f);
  return image;
}
