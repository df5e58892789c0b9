// The compact TLV codec (layout in tlv.h).
#include "runtime/tlv.h"

#include <climits>
#include <cstring>

#include "runtime/log.h"

namespace {

enum : uint32_t {
  CODE_LEN1 = 5,  // one length byte follows the header
  CODE_LEN2 = 6,  // two length bytes
  CODE_LONG = 7,  // long form: second header byte, 1-4 length bytes
};

}  // namespace

uint32_t tlv_trim_zeros(const void* value, uint32_t len) {
  if (len == 0) return 0;
  if (!value) return 1;
  const uint8_t* p = static_cast<const uint8_t*>(value);
  while (len > 1 && p[len - 1] == 0) --len;
  return len;
}

int tlv_max_header(void) { return TLV_MAX_HEADER; }

int tlv_encode(uint8_t* out, uint32_t room, uint32_t type, uint32_t len, const void* value, int trim,
               int explicit_len) {
  // The room test uses the untrimmed length: a caller that reserves room for
  // the full integer never depends on how well it trims.
  if (!out || room < len || type > TLV_MAX_TYPE) return -1;
  if (trim > 0 && value && len != 0) len = tlv_trim_zeros(value, len);

  uint32_t n;  // length bytes
  if (len > 0xFFFFFF) n = 4;
  else if (len > 0xFFFF) n = 3;
  else if (len > 0xFF) n = 2;
  else n = (len != 0 || explicit_len) ? 1 : 0;

  uint32_t header, code;
  if (type > 31 || n > 2) {
    header = 2;
    code = CODE_LONG;
    if (n == 0) n = 1;  // a long-form item of length 0 carries one byte 00
  } else if (len <= 4 && !explicit_len) {
    header = 1;
    code = len;
    n = 0;
  } else {
    header = 1;
    code = n + 4;
  }

  uint64_t total = uint64_t(header) + n + len;
  if (total > room || total > INT32_MAX) return -1;

  uint8_t* p = out;
  *p++ = uint8_t(code << 5 | (type & 31));
  if (header == 2) *p++ = uint8_t((n - 1) << 6 | type >> 5);
  for (uint32_t i = 0; i < n; ++i) *p++ = uint8_t(len >> (8 * i));
  if (value) memcpy(p, value, len);
  else memset(p, 0, len);
  return int(total);
}

int tlv_decode(const uint8_t* buf, uint32_t avail, uint16_t* type, uint32_t* len, const uint8_t** value) {
  *type = 0;
  *len = 0;
  if (avail == 0) return 0;

  uint32_t b0 = buf[0];
  uint32_t code = b0 >> 5;
  uint32_t t = b0 & 31;
  uint32_t header = 1, n = 0, length = code;
  if (code == CODE_LEN1 || code == CODE_LEN2) {
    n = code - 4;
  } else if (code == CODE_LONG) {
    if (avail < 2) return -1;
    uint32_t b1 = buf[1];
    n = (b1 >> 6) + 1;
    t |= (b1 & 63) << 5;
    header = 2;
  }
  if (avail < header + n) return -1;
  *type = uint16_t(t);

  if (n != 0) {
    const uint8_t* l = buf + header;
    length = l[0];
    if (n > 1) length |= uint32_t(l[1]) << 8;
    if (n > 2) length |= uint32_t(l[2]) << 16;
    if (n > 3) length |= uint32_t(l[3]) << 24;
  }
  // 64-bit sum: a 4-byte length near 2^32 must not wrap past the test.
  uint64_t total = uint64_t(header) + n + length;
  if (total > avail || total > INT32_MAX) return -1;
  *len = length;
  if (value) *value = buf + header + n;
  return int(total);
}

int tlv_pad(uint8_t* buf, uint32_t size, uint32_t count) {
  if (!buf || count == 0 || count > 255 || count > size) return 0;
  memset(buf, 0, count);
  return int(count);
}

int tlv_init(TlvCursor* c, void* buf, uint32_t size) {
  memset(c, 0, sizeof *c);
  c->data = static_cast<uint8_t*>(buf);
  c->size = size;
  return 0;
}

int tlv_add(TlvCursor* c, uint32_t type, uint32_t len, const void* value, int trim) {
  if (c->pos < 0 || uint32_t(c->pos) >= c->size) return -1;
  uint32_t room = c->size - uint32_t(c->pos);
  int item = tlv_encode(c->data + c->pos, room, type, len, value, trim, c->explicit_len != 0);
  if (item < 1 || int64_t(c->pos) + item > INT32_MAX) return -1;
  c->pos += item;
  return 0;
}

int tlv_skip(TlvCursor* c, uint32_t count) {
  if (c->pos < 0 || uint64_t(c->pos) + count >= c->size) return -1;
  memset(c->data + c->pos, 0, count);
  c->pos += int32_t(count);
  return 0;
}

int tlv_get(TlvCursor* c, uint16_t* type, uint32_t* len, const uint8_t** value) {
  if (c->pos < 0 || int64_t(c->pos) > int64_t(c->size)) {
    LOG_BUG("tlv_get", "tlv get bad maxlen: %u datalen: %u\n", c->size, uint32_t(c->pos));
    return -1;
  }
  int item = tlv_decode(c->data + c->pos, c->size - uint32_t(c->pos), type, len, value);
  if (item <= 0) return -1;
  c->pos += item;
  return 0;
}

int tlv_get_item(TlvCursor* c, Blob* out) {
  if (c->pos < 0 || int64_t(c->pos) > int64_t(c->size)) return -1;
  const uint8_t* value = nullptr;
  int item = tlv_decode(c->data + c->pos, c->size - uint32_t(c->pos), &out->type, &out->len, &value);
  if (item < 0) return -1;
  if (item == 0) return 0;  // end of data: type and len are 0, data untouched
  out->data = const_cast<uint8_t*>(value);
  c->pos += item;
  return 0;
}

// Walks the items from offset 0 to the first of the given type. Returns its
// offset and fills its size, length and value; -1 when the walk ends first.
static int64_t tlv_locate(const uint8_t* buf, uint32_t size, uint32_t type, int* item_size, uint32_t* len,
                          const uint8_t** value) {
  uint32_t off = 0;
  for (;;) {
    uint16_t t;
    int item = tlv_decode(buf + off, size - off, &t, len, value);
    if (item <= 0) {
      *len = 0;
      return -1;
    }
    if (t == type) {
      *item_size = item;
      return off;
    }
    off += uint32_t(item);
  }
}

int tlv_find(const uint8_t* buf, uint32_t size, uint32_t type, uint32_t* len, const uint8_t** value) {
  *len = 0;
  if (!buf) return -1;
  const uint8_t* v = nullptr;
  int item;
  if (tlv_locate(buf, size, type, &item, len, &v) < 0) return -1;
  if (value) *value = v;
  return 0;
}

int tlv_remove(uint8_t* buf, uint32_t size, uint32_t type) {
  if (!buf || size < 2 || size > INT32_MAX) return -1;
  uint32_t len;
  const uint8_t* value;
  int item;
  int64_t off = tlv_locate(buf, size, type, &item, &len, &value);
  if (off < 0) return int(size);
  uint32_t tail = size - uint32_t(off) - uint32_t(item);
  memmove(buf + off, buf + off + item, tail);
  return int(size) - item;
}

void tlv_dump(const uint8_t* buf, uint32_t size, const char* label, int hex) {
  if (!buf || size < 2) return;
  const char* name = label ? label : "";
  LOG_E("tlv_dump -------------- (%s) len %d -------------\n", name, int(size));
  uint32_t off = 0;
  for (;;) {
    uint16_t type;
    uint32_t len;
    const uint8_t* value;
    int item = tlv_decode(buf + off, size - off, &type, &len, &value);
    // An empty item is a separator: it ends the dump unprinted.
    if (item <= 0 || len == 0) return;
    LOG_E("tlv_dump (%s): type %u len %u\n", name, unsigned(type), len);
    if (hex) hex_dump(value, len, name);
    off += uint32_t(item);
  }
}
