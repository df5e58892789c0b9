// Images that the image tests make: a four-quadrant picture (red, green /
// blue, white), a photo-like picture, noise, and their encodings as files
// in a temporary folder (JPEG plain, progressive and with an Exif segment;
// PNG with alpha; GIF; a TIFF header).
#pragma once

#include <gd.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "services/image.h"
#include "support/temp_folder.h"

namespace image_test {

using Bytes = std::vector<uint8_t>;

constexpr int kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff;

// Red top-left, green top-right, blue bottom-left, white bottom-right.
inline gdImagePtr quadrants(int w, int h) {
  gdImagePtr im = gdImageCreateTrueColor(w, h);
  gdImageFilledRectangle(im, 0, 0, w / 2 - 1, h / 2 - 1, kRed);
  gdImageFilledRectangle(im, w / 2, 0, w - 1, h / 2 - 1, kGreen);
  gdImageFilledRectangle(im, 0, h / 2, w / 2 - 1, h - 1, kBlue);
  gdImageFilledRectangle(im, w / 2, h / 2, w - 1, h - 1, kWhite);
  return im;
}

// Smooth gradients with a little texture, compressing like a photo.
inline gdImagePtr photo(int w, int h) {
  gdImagePtr im = gdImageCreateTrueColor(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      int r = x * 255 / w, g = y * 255 / h, b = ((x / 7 + y / 5) % 9) * 12 + 40;
      gdImageSetPixel(im, x, y, r << 16 | g << 8 | b);
    }
  }
  return im;
}

// Pseudo-random pixels (fixed seed): large at any JPEG quality.
inline gdImagePtr noise(int w, int h) {
  gdImagePtr im = gdImageCreateTrueColor(w, h);
  uint32_t s = 12345;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      s = s * 1103515245u + 12345u;
      gdImageSetPixel(im, x, y, (int)((s >> 8) & 0xffffff));
    }
  }
  return im;
}

// The colour among red, green, blue and white nearest to the pixel.
inline int nearest_quadrant_colour(gdImagePtr im, int x, int y) {
  int c = gdImageGetTrueColorPixel(im, x, y);
  int best = 0, best_d = 1 << 30;
  for (int q : {kRed, kGreen, kBlue, kWhite}) {
    int d = 0;
    for (int shift : {16, 8, 0}) {
      int diff = ((c >> shift) & 0xff) - ((q >> shift) & 0xff);
      d += diff * diff;
    }
    if (d < best_d) {
      best_d = d;
      best = q;
    }
  }
  return best;
}

inline Bytes encoded(gdImagePtr im, int format, int quality) {
  Blob out = {0, 0, nullptr};
  image_encode(im, format, quality, &out);
  Bytes b(out.data, out.data + out.len);
  image_free_buffer(out.data);
  return b;
}

inline Bytes png_bytes(gdImagePtr im) {
  int size = 0;
  void* p = gdImagePngPtr(im, &size);
  Bytes b(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
  gdFree(p);
  return b;
}

inline Bytes gif_bytes(gdImagePtr im) {
  int size = 0;
  void* p = gdImageGifPtr(im, &size);
  Bytes b(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
  gdFree(p);
  return b;
}

// A PNG whose left half is fully transparent.
inline Bytes alpha_png_bytes(int w, int h) {
  gdImagePtr im = quadrants(w, h);
  gdImageAlphaBlending(im, 0);
  gdImageSaveAlpha(im, 1);
  gdImageFilledRectangle(im, 0, 0, w / 2 - 1, h - 1, gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent));
  Bytes b = png_bytes(im);
  gdImageDestroy(im);
  return b;
}

// The JPEG with its JFIF segment (APP0) replaced by an Exif one (APP1).
inline Bytes with_exif(const Bytes& jpeg) {
  static const uint8_t kApp1[] = {0xff, 0xe1, 0x00, 0x10, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
  size_t app0 = 2 + 2 + ((size_t)jpeg[4] << 8 | jpeg[5]);
  Bytes b(jpeg.begin(), jpeg.begin() + 2);
  b.insert(b.end(), kApp1, kApp1 + sizeof kApp1);
  b.insert(b.end(), jpeg.begin() + (long)app0, jpeg.end());
  return b;
}

// A little-endian TIFF header: sniffed as TIFF, read by nothing.
inline Bytes tiff_bytes() { return {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// The marker codes of a JPEG stream's segments up to its first scan.
inline std::vector<int> jpeg_markers(const Bytes& b) {
  std::vector<int> out;
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xff) {
    int m = b[i + 1];
    out.push_back(m);
    if (m == 0xda) break;
    i += 2 + ((size_t)b[i + 2] << 8 | b[i + 3]);
  }
  return out;
}

// The first component's sampling factors byte of the frame header.
inline int luma_sampling(const Bytes& b) {
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xff) {
    int m = b[i + 1];
    if (m == 0xc0 || m == 0xc1 || m == 0xc2) return b[i + 11];
    i += 2 + ((size_t)b[i + 2] << 8 | b[i + 3]);
  }
  return -1;
}

// The absolute path of a program on PATH, "" when there is none.
inline std::string find_tool(const char* name) {
  const char* path = getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace image_test
