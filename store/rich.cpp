// Rich content body codec and packed locations.
#include "store/rich.h"

#include <cstdlib>
#include <cstring>

#include "runtime/geo.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"

namespace {

const double kAbsentDegrees = -720.0;

// The texts the encoder writes, in body order.
struct TextField {
  uint32_t tag;
  const char* RichInfo::*field;
};
const TextField kWrittenTexts[] = {
    {RICH_TAG_FILEURL, &RichInfo::fileurl},   {RICH_TAG_TITLE, &RichInfo::title},
    {RICH_TAG_SUBTITLE, &RichInfo::subtitle}, {RICH_TAG_CUSTOM, &RichInfo::custom},
    {RICH_TAG_MESSAGE, &RichInfo::message},   {RICH_TAG_FILENAME, &RichInfo::filename},
    {RICH_TAG_FOOTER, &RichInfo::footer},     {RICH_TAG_MIMETYPE, &RichInfo::mimetype},
};

uint64_t content_size(const RichInfo* r) {
  uint64_t size = r->thumbnail_len > 0 ? (uint64_t)r->thumbnail_len : 0;
  for (const TextField& t : kWrittenTexts) {
    const char* text = r->*t.field;
    size += (text ? strlen(text) : 0) + 1;
  }
  return size;
}

// A number item of width bytes, trailing zero bytes dropped; nothing for 0.
// The host is little-endian: the value's first bytes are its low bytes.
void put_num(TlvCursor* c, uint32_t tag, uint64_t value, uint32_t width) {
  if (value != 0) tlv_add(c, tag, width, &value, 1);
}

void put_text(TlvCursor* c, uint32_t tag, const char* text) {
  if (!str_is_blank(text)) tlv_add(c, tag, (uint32_t)strlen(text) + 1, text, 0);
}

void put_location(TlvCursor* c, const RichInfo* r) {
  if (!location_valid((float)r->lat, (float)r->lon) && r->location == 0) return;
  uint64_t packed = r->location ? r->location : location_pack((float)r->lat, (float)r->lon);
  if (packed == 0) return;
  put_num(c, RICH_TAG_LOCATION, packed, sizeof packed);
  put_num(c, RICH_TAG_LOCATION_EXTRA, r->location_extra, sizeof r->location_extra);
}

void put_items(TlvCursor* c, const RichInfo* r) {
  put_num(c, RICH_TAG_FILETYPE, r->filetype, sizeof r->filetype);
  put_num(c, RICH_TAG_FILESUBTYPE, r->filesubtype, sizeof r->filesubtype);
  put_num(c, RICH_TAG_FILEFLAGS, r->fileflags, sizeof r->fileflags);
  put_num(c, RICH_TAG_FILESIZE, r->filesize, sizeof r->filesize);
  for (const TextField& t : kWrittenTexts) put_text(c, t.tag, r->*t.field);
  if (r->thumbnail && r->thumbnail_len > 0) tlv_add(c, RICH_TAG_THUMBNAIL, (uint32_t)r->thumbnail_len, r->thumbnail, 0);
  put_location(c, r);
  put_num(c, RICH_TAG_AUX16, r->aux16, sizeof r->aux16);
  put_num(c, RICH_TAG_AUX64, r->aux64, sizeof r->aux64);
  const uint32_t zero = 0;  // each end item: a 4-byte zero trimmed to one byte
  tlv_add(c, RICH_TAG_END_MARK, sizeof zero, &zero, 1);
  tlv_add(c, RICH_TAG_END, sizeof zero, &zero, 1);
}

// A little-endian number no wider than the field; 0 when it is wider.
template <typename T>
void get_num(T* field, const uint8_t* value, uint32_t len) {
  *field = 0;
  if (len <= sizeof(T)) memcpy(field, value, len);
}

// A text item counts only when it ends with its NUL, so that a text read
// from it never runs past the body.
void get_text(const char** field, const uint8_t* value, uint32_t len) {
  if (len > 0 && value[len - 1] == 0) *field = (const char*)value;
}

void read_item(RichInfo* r, uint16_t tag, const uint8_t* v, uint32_t len) {
  switch (tag) {
    case RICH_TAG_TITLE: get_text(&r->title, v, len); break;
    case RICH_TAG_MESSAGE: get_text(&r->message, v, len); break;
    case RICH_TAG_SUBTITLE: get_text(&r->subtitle, v, len); break;
    case RICH_TAG_FOOTER: get_text(&r->footer, v, len); break;
    case RICH_TAG_MIMETYPE: get_text(&r->mimetype, v, len); break;
    case RICH_TAG_FILENAME: get_text(&r->filename, v, len); break;
    case RICH_TAG_TEXT: get_text(&r->text, v, len); break;
    case RICH_TAG_CUSTOM: get_text(&r->custom, v, len); break;
    case RICH_TAG_FILEURL: get_text(&r->fileurl, v, len); break;
    case RICH_TAG_THUMBNAIL:
      r->thumbnail = v;
      r->thumbnail_len = (int32_t)len;
      break;
    case RICH_TAG_LOCATION:
      get_num(&r->location, v, len);
      if (r->location) location_unpack(r->location, r);
      break;
    case RICH_TAG_LOCATION_EXTRA: get_num(&r->location_extra, v, len); break;
    case RICH_TAG_FILESUBTYPE: get_num(&r->filesubtype, v, len); break;
    case RICH_TAG_FILETYPE: get_num(&r->filetype, v, len); break;
    case RICH_TAG_AUX16: get_num(&r->aux16, v, len); break;
    case RICH_TAG_FILESIZE: get_num(&r->filesize, v, len); break;
    case RICH_TAG_FILEFLAGS: get_num(&r->fileflags, v, len); break;
    case RICH_TAG_PRESENCE_TYPE:
      get_num(&r->presence_type, v, len);
      r->has_presence = 1;
      break;
    case RICH_TAG_PRESENCE_VALUE: get_num(&r->presence_value, v, len); break;
    case RICH_TAG_PRESENCE_INTERVAL: get_num(&r->presence_interval, v, len); break;
    case RICH_TAG_ACKED_MID: get_num(&r->acked_mid, v, len); break;
    case RICH_TAG_AUX64: get_num(&r->aux64, v, len); break;
    default: break;  // unknown tags are skipped
  }
}

}  // namespace

int rich_encode(const RichInfo* rich, Blob* out) {
  blob_clear(out);
  uint64_t content = content_size(rich);
  if (content > RICH_CONTENT_MAX) return -1;
  uint32_t size = (uint32_t)content + RICH_ENCODE_SLACK;
  uint8_t* buf = (uint8_t*)calloc(1, size);
  if (!buf) return -1;
  TlvCursor c;
  tlv_init(&c, buf, size);
  put_items(&c, rich);
  out->data = buf;
  out->len = (uint32_t)c.pos;
  return 0;
}

int rich_decode(const uint8_t* body, int32_t len, RichInfo* rich) {
  if (!body || len <= 1) {
    LOG_BUG("rich_decode", "rich_decode failed: bad len %d\n", len);
    return -1;
  }
  memset(rich, 0, sizeof *rich);
  rich->lat = rich->lon = kAbsentDegrees;
  uint32_t pos = 0;
  while (pos < (uint32_t)len) {
    uint16_t tag;
    uint32_t item_len;
    const uint8_t* value = nullptr;
    int rv = tlv_decode(body + pos, (uint32_t)len - pos, &tag, &item_len, &value);
    if (rv <= 0) {
      LOG_BUG("rich_decode", "rich_decode failed: type %u rv %d\n", tag, rv);
      return -1;
    }
    if (tag == RICH_TAG_END || tag == RICH_TAG_END_MARK) break;
    read_item(rich, tag, value, item_len);
    pos += (uint32_t)rv;
  }
  return 0;
}

// Floats widen to double exactly, so the double-precision checks and
// products of the geographic module are the ones wanted here.
int location_valid(float latitude, float longitude) { return geo_valid(latitude, longitude); }

uint64_t location_pack(float latitude, float longitude) { return geo_pack(nullptr, latitude, longitude); }

// The value rounded to single precision. A plain conversion is not enough:
// in C++ g++ before 13 lets the optimiser keep the wider value
// (-fexcess-precision=fast), and optimised builds then decoded other
// coordinates than unoptimised ones.
static float single_precision(double v) {
  volatile float f = static_cast<float>(v);
  return f;
}

void location_unpack(uint64_t packed, RichInfo* rich) {
  float lat_degrees = single_precision((double)(uint32_t)(packed >> 32) / GEO_LAT_UNITS);
  float lon_degrees = single_precision((double)(uint32_t)packed / GEO_LON_UNITS);
  rich->lat = lat_degrees - 90.0;
  rich->lon = lon_degrees - 180.0;
  if (location_valid((float)rich->lat, (float)rich->lon)) rich->has_location = 1;
}
