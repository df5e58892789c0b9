// User profile codec. See profile.h for the wire layout.
#include "engine/profile.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/digest.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"

namespace {

// The byte that fills the IV block before mixing. Every reader of private
// fields must use the same one: it is part of the format.
const uint8_t kIvByte = 0x5c;
// The value of the start and end tags. It is added with the trim flag 0, because trimming would
// drop a lone zero byte.
const uint8_t kZero = 0;

// The integer member behind a tag and its width; NULL for other tags.
void* int_member(ProfileRecord* r, uint32_t tag, uint32_t* width) {
  *width = 4;
  // Each group of cases must match the width set just before it. The decoder clears and fills that
  // many bytes and the encoder reads that many, so a tag in the wrong group would touch the
  // neighbouring member or cut a value short.
  switch (tag) {
    case 4: return &r->value4;
    case 5: return &r->uid;
    case 7: return &r->group_id;
    case 13: return &r->value13;
    case 15: return &r->flags;
    case 16: return &r->value16;
    case 17: return &r->value17;
    case 18: return &r->value18;
    case 23: return &r->private_allowed;
    case 42: return &r->value42;
    case 48: return &r->value48;
    case 58: return &r->value58;
    case 60: return &r->value60;
    case 64: return &r->value64;
    case 65: return &r->group_flags;
    case 66: return &r->value66;
    case 67: return &r->value67;
    case 68: return &r->flags68;
    case 69: return &r->value69;
    case 70: return &r->value70;
    case 71: return &r->value71;
    case 72: return &r->value72;
    case 73: return &r->value73;
    case 74: return &r->value74;
    case 128: return &r->value128;
    default: break;
  }
  *width = 8;
  switch (tag) {
    case 14: return &r->request_arg;
    case 19: return &r->value19;
    case 43: return &r->value43;
    default: break;
  }
  *width = 2;
  if (tag == 59) return &r->value59;
  *width = 0;
  return nullptr;
}

// Read-only view for the encoders.
const void* int_member(const ProfileRecord* r, uint32_t tag, uint32_t* width) {
  // Casting const away is sound because the lookup only takes an address, and the result is const
  // again.
  return int_member(const_cast<ProfileRecord*>(r), tag, width);
}

// The Blob member behind a tag; NULL for other tags.
Blob* blob_member(ProfileRecord* r, uint32_t tag) {
  switch (tag) {
    case 6: return &r->address;
    case 8: return &r->name;
    case 9: return &r->status;
    case 10: return &r->info;
    case 11: return &r->picture_key;
    case 12: return &r->thumbnail;
    case 20: return &r->text20;
    case 22: return &r->bytes22;
    case 80: return &r->bytes80;
    case PROFILE_TAG_KEY: return &r->priv_key;
    case 258: return &r->extra258;
    case 259: return &r->extra259;
    default: break;
  }
  // Tags 96 to 103 map to priv[0] to priv[7], so tag 99 is priv[3]. Tags from 104 on get NULL and
  // the decoder skips them.
  if (tag >= PROFILE_TAG_PRIVATE && tag < PROFILE_TAG_PRIVATE + PROFILE_PRIVATE_COUNT)
    return &r->priv[tag - PROFILE_TAG_PRIVATE];
  return nullptr;
}

// Length a text member is written with: its own length, or, for a length of
// 0, that of the non-blank NUL-terminated text it points at.
uint32_t text_length(const Blob* b) {
  if (b->len) return b->len;
  if (b->data && !str_is_blank(reinterpret_cast<const char*>(b->data)))
    return (uint32_t)strlen(reinterpret_cast<const char*>(b->data));
  return 0;
}

// Integers are written trimmed and only when non-zero; an item that does
// not fit is left out.
void add_int(TlvCursor* enc, const ProfileRecord* rec, uint32_t tag) {
  uint32_t width;
  const void* p = int_member(rec, tag, &width);
  // Starting from a zeroed 64-bit value lets one test serve members of 2, 4 and 8 bytes. The item
  // itself is built from the member's own bytes: a uid of 300 is 2c 01 00 00 in memory and goes
  // out as 2c 01.
  uint64_t v = 0;
  memcpy(&v, p, width);
  if (v) tlv_add(enc, tag, width, p, 1);
}

void add_text(TlvCursor* enc, uint32_t tag, const Blob* b) {
  uint32_t n = text_length(b);
  if (n && b->data) tlv_add(enc, tag, n, b->data, 0);
}

// For addresses with an explicit length, which need no terminating zero. A length of 0 counts as
// blank.
int is_blank_bytes(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (!is_space_byte(p[i])) return 0;
  return 1;
}

// A plaintext private field is a JSON object.
int starts_object(const uint8_t* p, int32_t n) {
  // This is the second test of a decryption. A wrong key can still give valid padding by chance,
  // and the leading brace catches nearly all of those cases. The text has no terminator, so n
  // bounds the scan.
  int32_t i = 0;
  while (i < n && is_space_byte(p[i])) i++;
  return i < n && p[i] == '{';
}

uint32_t longest_private(const ProfileRecord* rec, uint32_t min_len) {
  uint32_t longest = 0;
  for (const Blob& f : rec->priv)
    if (f.len >= min_len && f.len > longest) longest = f.len;
  return longest;
}

// Replaces each private field of 16 bytes or more by its plaintext, or
// empties it; a key that is not 16 bytes empties all eight.
void decrypt_private(ProfileRecord* rec, uint32_t key_number) {
  uint8_t key[PROFILE_KEY_LEN], iv[PROFILE_KEY_LEN];
  // With an unusable key even fields too short to be ciphertext are emptied. Their data pointers
  // stay set, which is harmless because the encoder goes by len alone for private fields and never
  // measures them as texts.
  if (profile_key_derive(&rec->priv_key, key_number, key, iv) != 0) {
    for (Blob& f : rec->priv) f.len = 0;
    return;
  }
  uint32_t longest = longest_private(rec, PROFILE_CIPHER_MIN);
  if (longest) {
    // One buffer sized for the longest field serves them all. Plaintext is never longer than its
    // ciphertext, so the 32 bytes are spare room.
    size_t scratch_size = (size_t)longest + 32;
    uint8_t* scratch = static_cast<uint8_t*>(malloc(scratch_size));
    for (Blob& f : rec->priv) {
      // Less than one AES block cannot be ciphertext, so such a field keeps its bytes and length.
      if (f.len < PROFILE_CIPHER_MIN) continue;
      // If the allocation failed, n is -1 for each field. They are then emptied, and the test on n
      // keeps starts_object from seeing the null pointer.
      int32_t n = scratch ? ssl_aes_decrypt(f.data, f.len, key, PROFILE_KEY_LEN, iv, scratch) : -1;
      if (n <= 0 || !starts_object(scratch, n)) {
        // OpenSSL keeps errors in a per-thread queue, and a leftover entry could make a later
        // SSL_get_error report a failure that never happened.
        if (n < 0) ERR_clear_error();  // a wrong key is an expected outcome here
        f.len = 0;
        continue;
      }
      // PKCS#7 padding makes the plaintext shorter than the ciphertext.
      memcpy(f.data, scratch, (size_t)n);
      // Only the Blob shrinks. The item header in buf still holds the ciphertext length, so the
      // same buffer must not be decoded with a key number a second time.
      f.len = (uint32_t)n;
    }
    if (scratch) {
      // The buffer held plaintext. OPENSSL_cleanse is used because a memset just before free may
      // be optimised away.
      OPENSSL_cleanse(scratch, scratch_size);
      free(scratch);
    }
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
}

int32_t saturate(uint64_t n) { return n > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)n; }

}  // namespace

// ---- Private-field key -----------------------------------------------------

void profile_key_mix(uint8_t bytes[PROFILE_KEY_LEN], uint32_t key_number) {
  // With key number 5 (binary 101) bytes 0 to 3 grow by 1, 1, 3 and 3, so a block filled with 0x5c
  // begins 5d 5d 5f 5f. Just the low 16 bits of the number count: 65541 mixes like 5.
  for (uint32_t i = 0; i < PROFILE_KEY_LEN; i++) bytes[i] = (uint8_t)(bytes[i] + i + ((key_number >> i) & 1));
}

int profile_key_derive(const Blob* key, uint32_t key_number, uint8_t key_out[PROFILE_KEY_LEN],
                       uint8_t iv_out[PROFILE_KEY_LEN]) {
  // Checked before anything is written, so on -1 both outputs are untouched and the caller has no
  // key material to wipe.
  if (!key || !key->data || key->len != PROFILE_KEY_LEN) return -1;
  memcpy(key_out, key->data, PROFILE_KEY_LEN);
  profile_key_mix(key_out, key_number);
  memset(iv_out, kIvByte, PROFILE_KEY_LEN);
  profile_key_mix(iv_out, key_number);
  return 0;
}

int profile_key_from_area(const uint8_t* area, size_t area_len, size_t offset, uint32_t key_number,
                          uint8_t key_out[PROFILE_KEY_LEN], uint8_t iv_out[PROFILE_KEY_LEN]) {
  const size_t span = 30 + PROFILE_KEY_LEN;
  // Comparing offset first keeps the subtraction from wrapping, and offset + span, which could
  // overflow, is never formed. With an area of 50 bytes, offset 4 leaves exactly 46 and passes;
  // offset 5 is refused.
  if (!area || offset > area_len || area_len - offset < span) return -1;
  memcpy(iv_out, area + offset, PROFILE_KEY_LEN);
  memcpy(key_out, area + offset + 30, PROFILE_KEY_LEN);
  profile_key_mix(key_out, key_number);
  return 0;
}

// ---- Decoding --------------------------------------------------------------

int32_t profile_decode(uint8_t* buf, uint32_t len, ProfileRecord* rec, Blob* items, int32_t capacity, int zero_tag_ok,
                       uint32_t key_number) {
  if (!rec) return -1;
  // Cleared before buf is checked, so a refused buffer leaves an empty record rather than an old
  // one. A failure further on leaves the fields read up to that point, so the record counts only
  // when the result is positive.
  memset(rec, 0, sizeof *rec);
  if (!buf || len < 2 || len > (uint32_t)INT32_MAX) return -1;
  uint32_t pos = 0;
  while (pos < len) {
    uint16_t tag;
    uint32_t n;
    const uint8_t* value = nullptr;
    int size = tlv_decode(buf + pos, len - pos, &tag, &n, &value);
    // A size of 0 would leave pos where it is and the loop would never end, so it is refused like
    // an error.
    if (size <= 0) return -1;
    pos += (uint32_t)size;
    if (tag == 0) {
      if (zero_tag_ok) return 0;
      LOG_BUG("profile_decode", "profile_decode: zero type\n");
      return -1;
    }
    if (tag == PROFILE_TAG_END) {
      // Decryption waits for the end tag because items may come in any order and the key may
      // follow the fields it protects. Private fields of a profile without a key stay as they were
      // read.
      if (key_number && rec->priv_key.len) decrypt_private(rec, key_number);
      return (int32_t)pos;
    }
    uint32_t width;
    if (void* p = int_member(rec, tag, &width)) {
      // Clearing first makes a repeated tag replace the whole value: 2c 01 after an earlier
      // four-byte value gives 300, with no old high bytes left. Copying the low bytes to the front
      // relies on a little-endian machine.
      memset(p, 0, width);
      if (n <= width) memcpy(p, value, n);
      continue;
    }
    Blob* b = blob_member(rec, tag);
    // The start tag also ends up here, as neither lookup knows it.
    if (!b) continue;
    b->type = tag;
    b->len = n;
    // An empty item points nowhere: a length of 0 with a pointer would read
    // as a NUL-terminated text (whatever follows) when the record is encoded.
    b->data = n ? const_cast<uint8_t*>(value) : nullptr;
    // rec->address is overwritten by every address item, while items collects them in order.
    // Without an array, or once it is full, item_count and items_len stop growing.
    if (tag == PROFILE_TAG_ADDRESS && items && rec->item_count < capacity) {
      items[rec->item_count++] = *b;
      rec->items_len += n;
    } else if (tag > PROFILE_TAG_PRIVATE && tag < PROFILE_TAG_PRIVATE + PROFILE_PRIVATE_COUNT) {
      // Tag 97 sets bit 0 and tag 103 bit 6, the numbering of the tag 23 mask. The bit is set for
      // an empty item too and survives a failed decryption, so a field that was sent but
      // unreadable differs from one that was absent.
      rec->priv_present |= 1ull << (tag - PROFILE_TAG_PRIVATE - 1);
    }
  }
  return -1;  // no end tag
}

int32_t profile_decode_plain(uint8_t* buf, uint32_t len, ProfileRecord* rec, Blob* items, int32_t capacity) {
  return profile_decode(buf, len, rec, items, capacity, 0, 0);
}

int32_t profile_reencode(uint8_t* buf, uint32_t len, ProfileFilter filter, void* context) {
  if (!buf || len < 2 || len > (uint32_t)INT32_MAX) return -1;
  uint32_t pos = 0;
  while (pos < len) {
    uint16_t tag;
    uint32_t n;
    int size = tlv_decode(buf + pos, len - pos, &tag, &n, nullptr);
    if (size < 0) return -1;
    // Whatever follows the end tag, such as further profiles, is kept and stays counted in the
    // returned length.
    if (tag == 0 || tag == PROFILE_TAG_END) break;
    if (filter && filter(context, tag, n)) {
      // The decoder bounds the item by the bytes left, so the move stays
      // inside the buffer.
      memmove(buf + pos, buf + pos + size, len - pos - (uint32_t)size);
      // pos stays put because the next item now starts there. Removing a 4-byte item at position 5
      // of a 15-byte buffer moves 6 bytes down and leaves a length of 11.
      len -= (uint32_t)size;
    } else {
      pos += (uint32_t)size;
    }
  }
  return (int32_t)len;
}

int profile_filter_private(void* context, uint32_t tag, uint32_t len) {
  (void)len;
  if (tag < 97 || tag > 111) return 0;
  // Without a mask nothing is allowed, so tags 97 to 111 are all removed. A mask of 5 keeps 97 and
  // 99 and removes 98. Tag 96 has no bit and is always kept.
  uint32_t allowed = context ? *static_cast<const uint32_t*>(context) : 0;
  return (allowed >> (tag - 97) & 1) ? 0 : 1;
}

// ---- Encoding --------------------------------------------------------------

int32_t profile_encode_min_size(const ProfileRecord* rec) {
  if (!rec) return 0;
  // Tag 22 counts too: it is written like the others and would otherwise
  // be the one field a bound-sized buffer may drop.
  const Blob* texts[] = {&rec->address,     &rec->name,      &rec->status,   &rec->info,
                         &rec->picture_key, &rec->thumbnail, &rec->text20,   &rec->bytes80,
                         &rec->priv_key,    &rec->extra258,  &rec->extra259, &rec->bytes22};
  uint64_t n = PROFILE_ENCODE_SLACK;
  for (const Blob* b : texts) n += text_length(b);
  // AES-CBC padding adds 1 to 16 bytes: a 32-byte field becomes 48. The item headers come out of
  // the slack.
  for (const Blob& f : rec->priv) n += (uint64_t)f.len + 16;
  return saturate(n);
}

int32_t profile_encode_size(const ProfileRecord* rec, const Blob* items, int32_t count) {
  uint64_t n = (uint64_t)profile_encode_min_size(rec);
  for (int32_t i = 0; items && i < count; i++) n += (uint64_t)text_length(&items[i]) + 8;
  return saturate(n);
}

int32_t profile_encode_start(TlvCursor* enc, uint8_t* buf, uint32_t size, const ProfileRecord* rec) {
  if (!enc) return -1;
  // Positions are returned as int32_t, so the encoder must not be able to pass INT32_MAX.
  if (size > (uint32_t)INT32_MAX) size = INT32_MAX;
  tlv_init(enc, buf, size);
  if (!buf || !rec || size < (uint32_t)profile_encode_min_size(rec)) {
    LOG_BUG("profile_encode_start", "profile_encode_start: encode buffer is less than minimum\n");
    return -1;
  }
  if (tlv_add(enc, PROFILE_TAG_START, 1, &kZero, 0) != 0) return -1;
  return enc->pos;
}

int32_t profile_encode_item(TlvCursor* enc, Blob* item, ProfileRecord* rec) {
  if (!enc || !item || !item->data) return 0;
  if (item->len == 0) {
    const char* text = reinterpret_cast<const char*>(item->data);
    if (str_is_blank(text)) return 0;
    item->len = (uint32_t)strlen(text);
  } else if (is_blank_bytes(item->data, item->len)) {
    return 0;
  }
  if (item->len > PROFILE_ITEM_MAX) return 0;
  // The size test comes first so that size - 64 cannot wrap. With size 1000 and position 900 an
  // address of 36 bytes fits and one of 37 does not. The reserve leaves room for this item's
  // header and for the end tag.
  if (enc->size < 64 || (uint64_t)enc->pos + item->len > enc->size - 64) return -1;
  if (tlv_add(enc, PROFILE_TAG_ADDRESS, item->len, item->data, 0) != 0) return -1;
  // Adds to the count already in the record, so one filled by the decoder starts from the number
  // of items it read.
  if (rec) rec->item_count++;
  return enc->pos;
}

int32_t profile_encode(TlvCursor* enc, ProfileRecord* rec, int with_request, uint32_t key_number) {
  if (!enc) return -1;
  if (!rec) return enc->pos;
  // Together the two lists hold each tag of int_member exactly once. A new integer tag needs an
  // entry there and in one of these lists, or it is read but never written.
  static const uint16_t kHead[] = {4, 17, 5, 7, 18, 19, 14, 43, 13, 48, 15, 16, 42, 23};
  static const uint16_t kTail[] = {64, 65, 66, 72, 67, 68, 69, 70, 71, 73, 74, 58, 59, 60, 128};
  for (uint16_t tag : kHead) add_int(enc, rec, tag);

  // A key number only matters when there is something to protect.
  uint32_t longest = 0;
  int any = 0;
  for (const Blob& f : rec->priv) {
    if (f.len) any = 1;
    if (f.len > longest) longest = f.len;
  }
  // From here on a key number of 0 means no encryption, and the record's own key is written
  // instead of a fresh one.
  if (!any) key_number = 0;
  uint8_t key[PROFILE_KEY_LEN], iv[PROFILE_KEY_LEN];
  uint8_t* scratch = nullptr;
  size_t scratch_size = (size_t)longest + 32;
  if (key_number) {
    // A fresh key for every encoding. Without a key in the output the
    // fields cannot be protected: they are then left out, never sent plain.
    uint8_t fresh[PROFILE_KEY_LEN];
    Blob fresh_blob = {PROFILE_TAG_KEY, PROFILE_KEY_LEN, fresh};
    if (random_secure(fresh, sizeof fresh) == 0 && profile_key_derive(&fresh_blob, key_number, key, iv) == 0) {
      scratch = static_cast<uint8_t*>(malloc(scratch_size));
      // The key item goes out before any field it protects. If it does not fit, scratch becomes
      // NULL, which is the sign for the loop below to leave the private fields out.
      if (scratch && tlv_add(enc, PROFILE_TAG_KEY, PROFILE_KEY_LEN, fresh, 0) != 0) {
        free(scratch);
        scratch = nullptr;
      }
    }
    OPENSSL_cleanse(fresh, sizeof fresh);
  } else if (rec->priv_key.len && rec->priv_key.data) {
    // Key and private fields are both copied as they stand, so a record decoded without a key
    // number, its fields still encrypted, stays readable after encoding.
    tlv_add(enc, PROFILE_TAG_KEY, rec->priv_key.len, rec->priv_key.data, 0);
  }

  add_text(enc, 8, &rec->name);

  for (uint32_t j = 0; j < PROFILE_PRIVATE_COUNT; j++) {
    const Blob& f = rec->priv[j];
    if (f.len < PROFILE_PRIVATE_MIN || !f.data) continue;
    if (!key_number) {
      tlv_add(enc, PROFILE_TAG_PRIVATE + j, f.len, f.data, 0);
      continue;
    }
    if (!scratch) continue;
    int32_t n = ssl_aes_encrypt(f.data, (int32_t)f.len, key, PROFILE_KEY_LEN, iv, scratch);
    // n is the padded length, for example 48 for a 40-byte field, and scratch is reused for the
    // next field.
    if (n > 0) tlv_add(enc, PROFILE_TAG_PRIVATE + j, (uint32_t)n, scratch, 0);
  }
  if (key_number) {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
  }
  if (scratch) {
    OPENSSL_cleanse(scratch, scratch_size);
    free(scratch);
  }

  add_text(enc, 12, &rec->thumbnail);
  add_text(enc, 9, &rec->status);
  add_text(enc, 10, &rec->info);
  add_text(enc, 11, &rec->picture_key);
  add_text(enc, 20, &rec->text20);
  add_text(enc, 80, &rec->bytes80);
  for (uint16_t tag : kTail) add_int(enc, rec, tag);
  // Written after the list items on purpose of order: the decoder keeps the last address it reads
  // as the record's own. If this one is blank or does not fit, the last list item takes that
  // place.
  profile_encode_item(enc, &rec->address, rec);
  // Raw bytes need an explicit length; unlike the texts they are never measured with strlen.
  if (rec->bytes22.len && rec->bytes22.data) tlv_add(enc, 22, rec->bytes22.len, rec->bytes22.data, 0);
  if (with_request) {
    add_text(enc, 258, &rec->extra258);
    add_text(enc, 259, &rec->extra259);
  }
  return enc->pos;
}

int32_t profile_encode_fields(TlvCursor* enc, ProfileRecord* rec, int with_request) {
  return profile_encode(enc, rec, with_request, 0);
}

int32_t profile_encode_end(TlvCursor* enc) {
  if (!enc || tlv_add(enc, PROFILE_TAG_END, 1, &kZero, 0) != 0) return -1;
  return enc->pos;
}

int32_t profile_encode_full(uint8_t* buf, uint32_t size, ProfileRecord* rec, int with_request, Blob* items,
                            int32_t count, uint32_t key_number) {
  TlvCursor enc;
  int32_t r = profile_encode_start(&enc, buf, size, rec);
  if (r < 0) return r;
  // Results of single items and fields are not checked: what does not fit is left out and the rest
  // is still tried. Only the start and end tags decide between a length and -1, and item_count
  // tells how many addresses were written.
  for (int32_t i = 0; items && i < count; i++) profile_encode_item(&enc, &items[i], rec);
  profile_encode(&enc, rec, with_request, key_number);
  return profile_encode_end(&enc);
}

int32_t profile_encode_no_items(uint8_t* buf, uint32_t size, ProfileRecord* rec, int with_request) {
  return profile_encode_full(buf, size, rec, with_request, nullptr, 0, 0);
}

int32_t profile_encode_simple(uint8_t* buf, uint32_t size, ProfileRecord* rec) {
  return profile_encode_full(buf, size, rec, 0, nullptr, 0, 0);
}

int32_t profile_encode_brief(uint8_t* buf, uint32_t size, ProfileRecord* rec) {
  if (!buf || !rec || size > (uint32_t)INT32_MAX) return -1;
  TlvCursor enc;
  tlv_init(&enc, buf, size);
  if (tlv_add(&enc, PROFILE_TAG_START, 1, &kZero, 0) != 0) return -1;
  add_int(&enc, rec, 5);
  add_int(&enc, rec, 16);
  add_int(&enc, rec, 13);
  // The address keeps its 64-byte reserve here too, so in a smaller buffer it is left out while
  // the form can still succeed.
  profile_encode_item(&enc, &rec->address, rec);
  return profile_encode_end(&enc);
}

int32_t profile_encode_partial(uint8_t* buf, uint32_t size, const ProfileRecord* rec) {
  if (!buf || !rec || size > (uint32_t)INT32_MAX) return -1;
  TlvCursor enc;
  tlv_init(&enc, buf, size);
  static const uint16_t kTags[] = {4, 13, 48, 16, 23, 67, 68};
  for (uint16_t tag : kTags) add_int(&enc, rec, tag);
  return profile_encode_end(&enc);
}

int32_t profile_encode_tag22(uint8_t* buf, uint32_t size, const ProfileRecord* rec) {
  if (!buf || !rec || size > (uint32_t)INT32_MAX) return -1;
  // 0 means there is nothing to send, as opposed to -1 for a buffer that is too small.
  if (!rec->bytes22.len || !rec->bytes22.data) return 0;
  TlvCursor enc;
  tlv_init(&enc, buf, size);
  if (tlv_add(&enc, 22, rec->bytes22.len, rec->bytes22.data, 0) != 0) return -1;
  return enc.pos;
}
