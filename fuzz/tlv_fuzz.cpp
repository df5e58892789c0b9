// Fuzz target for the TLV reader: hostile bytes are walked item by item
// (decoder, cursor and Blob cursor must agree), searched and edited, and
// every item read is written again in its shortest form and read back.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/tlv.h"

namespace {

struct Item {
  uint32_t off;  // offset of the item in the input
  int size;      // header, length bytes and value
  uint16_t type;
  uint32_t len;
  const uint8_t* value;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  const uint32_t n = uint32_t(size);

  // Walk with the decoder; every item lies within the input.
  std::vector<Item> items;
  uint32_t off = 0;
  bool bad = false;
  for (;;) {
    Item it{off, 0, 0, 0, nullptr};
    it.size = tlv_decode(data + off, n - off, &it.type, &it.len, &it.value);
    if (it.size == 0) {
      check(off == n);
      break;
    }
    if (it.size < 0) {
      check(it.len == 0);
      bad = true;
      break;
    }
    check(it.type <= TLV_MAX_TYPE);
    check(uint64_t(it.size) <= uint64_t(n - off));
    check(it.value >= data + off + 1 && it.value + it.len == data + off + it.size);
    items.push_back(it);
    off += uint32_t(it.size);
  }

  // The cursor and the Blob cursor see the same items and stop in the same
  // place (the cursor reads through a copy it may not write to).
  TlvCursor c;
  tlv_init(&c, const_cast<uint8_t*>(data), n);
  for (const Item& it : items) {
    uint16_t t;
    uint32_t l;
    const uint8_t* v;
    check(tlv_get(&c, &t, &l, &v) == 0);
    check(t == it.type && l == it.len && v == it.value);
  }
  {
    uint16_t t;
    uint32_t l;
    check(tlv_get(&c, &t, &l, nullptr) == -1);
  }
  tlv_init(&c, const_cast<uint8_t*>(data), n);
  for (const Item& it : items) {
    Blob b;
    check(tlv_get_item(&c, &b) == 0);
    check(b.type == it.type && b.len == it.len && b.data == it.value);
  }
  {
    Blob b{1, 1, nullptr};
    int rc = tlv_get_item(&c, &b);
    check(bad ? rc == -1 : (rc == 0 && b.type == 0 && b.len == 0));
  }

  // Search: the first item of each type seen, and one type that may be absent.
  uint32_t probe = n >= 2 ? (uint32_t(data[0]) | uint32_t(data[1]) << 8) & TLV_MAX_TYPE : 0;
  const Item* first_of_probe = nullptr;
  for (const Item& it : items) {
    if (!first_of_probe && it.type == probe) first_of_probe = &it;
    uint32_t l;
    const uint8_t* v = nullptr;
    check(tlv_find(data, n, it.type, &l, &v) == 0);
    const Item* first = &it;
    for (const Item& e : items)
      if (e.type == it.type) {
        first = &e;
        break;
      }
    check(v == first->value && l == first->len);
  }
  {
    uint32_t l;
    const uint8_t* v = nullptr;
    int rc = tlv_find(data, n, probe, &l, &v);
    check(first_of_probe ? (rc == 0 && v == first_of_probe->value) : (rc == -1 && l == 0));
  }

  // Removal on an exact-size copy: the bytes before and after the item stay.
  if (n >= 2) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(n));
    memcpy(copy, data, n);
    int rc = tlv_remove(copy, n, probe);
    if (first_of_probe) {
      const Item& it = *first_of_probe;
      check(rc == int(n) - it.size);
      check(memcmp(copy, data, it.off) == 0);
      check(memcmp(copy + it.off, data + it.off + it.size, n - it.off - it.size) == 0);
    } else {
      check(rc == int(n) && memcmp(copy, data, n) == 0);
    }
    free(copy);
  }

  // Every item read is written again in its shortest form (never longer than
  // the form it came in) and reads back the same.
  uint8_t out[TLV_MAX_HEADER + 256];
  for (const Item& it : items) {
    if (it.len > 256) continue;
    int w = tlv_encode(out, sizeof out, it.type, it.len, it.value, 0, 0);
    check(w > 0 && w <= it.size);
    uint16_t t;
    uint32_t l;
    const uint8_t* v;
    check(tlv_decode(out, uint32_t(w), &t, &l, &v) == w);
    check(t == it.type && l == it.len && memcmp(v, it.value, l) == 0);
  }
  return 0;
}
