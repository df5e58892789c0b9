// Fuzz target for the rich content decoder, which reads bodies other users'
// clients wrote. The whole input is a body. A decoded text must end with its
// NUL inside the body and the thumbnail must lie inside it; a location mark
// needs an unpacked position. A decoded record must encode again (when small
// enough) into a body that reads back field for field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/rich.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const char* const RichInfo::*const kTexts[] = {
    &RichInfo::fileurl, &RichInfo::title,    &RichInfo::subtitle, &RichInfo::custom,
    &RichInfo::message, &RichInfo::filename, &RichInfo::footer,   &RichInfo::mimetype,
};

void check_text_inside(const char* text, const uint8_t* body, size_t len) {
  if (!text) return;
  const uint8_t* p = (const uint8_t*)text;
  check(p >= body && p < body + len);
  check(memchr(p, 0, (size_t)(body + len - p)) != nullptr);
}

bool blank(const char* t) {
  if (!t) return true;
  for (; *t; t++)
    if (!(*t == ' ' || (*t >= '\t' && *t <= '\r'))) return false;
  return true;
}

bool same_text(const char* written, const char* read) {
  if (blank(written)) return read == nullptr;
  return read && strcmp(written, read) == 0;
}

void round_trip(const RichInfo* r) {
  Blob out = {};
  if (rich_encode(r, &out) != 0) return;  // content above the limit
  RichInfo back;
  check(rich_decode(out.data, (int32_t)out.len, &back) == 0);
  check(back.filetype == r->filetype && back.filesubtype == r->filesubtype);
  check(back.fileflags == r->fileflags && back.filesize == r->filesize);
  check(back.aux16 == r->aux16 && back.aux64 == r->aux64);
  // A zeroed `location` beside degrees left by an earlier item is packed anew.
  uint64_t location = r->location ? r->location : location_pack((float)r->lat, (float)r->lon);
  check(back.location == location);
  check(back.location_extra == (location ? r->location_extra : 0));
  for (auto field : kTexts) check(same_text(r->*field, back.*field));
  check(back.text == nullptr && back.acked_mid == 0 && back.has_presence == 0);
  int32_t thumb = r->thumbnail_len > 0 ? r->thumbnail_len : 0;
  check(back.thumbnail_len == thumb);
  if (thumb) check(memcmp(back.thumbnail, r->thumbnail, (size_t)thumb) == 0);
  free(out.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A heap copy of exactly the body: reads past it are caught.
  uint8_t* body = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(body, data, size);

  RichInfo r;
  if (rich_decode(size ? body : nullptr, (int32_t)size, &r) == 0) {
    for (auto field : kTexts) check_text_inside(r.*field, body, size);
    check_text_inside(r.text, body, size);
    if (r.thumbnail_len) check(r.thumbnail >= body && r.thumbnail + r.thumbnail_len <= body + size);
    // Both degrees come from one unpacked item; a later location item may
    // replace them (or zero `location`) and leaves the mark alone.
    check((r.lat == -720.0) == (r.lon == -720.0));
    if (r.has_location) check(r.lat != -720.0);
    round_trip(&r);
  }
  free(body);
  return 0;
}
