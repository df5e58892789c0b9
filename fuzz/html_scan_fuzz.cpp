// The link-preview HTML scanner over hostile pages. The first input byte
// chooses how the rest is cut into chunks (1 to 64 bytes, or larger pieces);
// the page is scanned whole and cut, and both scans must give the same
// findings. Nothing may read or write past the tag buffer or the page, every
// found text must be a NUL-terminated string of the pool, and the tag-level
// readers must accept any tag text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/link_preview.h"

static void check(bool ok) {
  if (!ok) abort();
}

static std::string text(const char* t) { return t ? std::string("+") + t : std::string("-"); }

static std::string findings(const LinkPreview* lp) {
  std::string s;
  for (const char* t : {lp->logo_image, lp->https_image, lp->title, lp->description, lp->og_title, lp->og_description,
                        lp->og_url, lp->og_site_name, lp->og_type, lp->og_image, lp->og_video_url, lp->al_android_url,
                        lp->al_ios_url, lp->al_web_url}) {
    s += text(t) + "\n";
  }
  for (uint32_t n :
       {lp->og_image_width, lp->og_image_height, lp->og_video_width, lp->og_video_height, lp->og_video_duration}) {
    s += std::to_string(n) + "\n";
  }
  return s;
}

// Scans the page in chunks; max_chunk 0 feeds it whole.
static std::string scan(const char* page, size_t size, uint32_t seed, size_t max_chunk) {
  LinkPreview lp;
  memset(&lp, 0, sizeof lp);
  check(link_preview_init(&lp) == 0);
  int r = 0;
  for (size_t at = 0; at < size && r == 0;) {
    seed = seed * 1103515245u + 12345u;
    size_t n = max_chunk ? 1 + (seed >> 8) % max_chunk : size;
    if (n > size - at) n = size - at;
    // An exact-size copy: a read past the chunk is caught.
    std::vector<char> chunk(page + at, page + at + n);
    r = link_preview_feed(&lp, chunk.data(), n);
    check(r >= -1 && r <= 1);
    check(lp.tag_len <= LINK_PREVIEW_TAG_MAX + 1 && lp.carry_len < LINK_PREVIEW_CARRY_MAX);
    at += n;
  }
  link_preview_finish(&lp);
  std::string found = findings(&lp);
  link_preview_scanner_free(&lp);
  return found;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  uint32_t seed = data[0];
  size_t max_chunk = (data[0] & 0xc0) == 0xc0 ? 8192 : 1 + (data[0] & 0x3f);
  const char* page = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;
  check(scan(page, len, seed, 0) == scan(page, len, seed, max_chunk));

  // The tag readers on the page as one tag.
  LinkPreview lp;
  memset(&lp, 0, sizeof lp);
  check(link_preview_init(&lp) == 0);
  std::string tag(page, len < (size_t)LINK_PREVIEW_TAG_MAX ? len : (size_t)LINK_PREVIEW_TAG_MAX);
  char out[64];
  int n = html_tag_attr(tag.c_str(), tag.size(), "content", out, sizeof out);
  check(n >= -1 && n < (int)sizeof out && (n < 0 || strlen(out) <= (size_t)n));
  link_preview_meta(&lp, tag.c_str(), tag.size());
  link_preview_img(&lp, tag.c_str(), tag.size());
  link_preview_finish(&lp);
  findings(&lp);
  link_preview_scanner_free(&lp);
  return 0;
}
