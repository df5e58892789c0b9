// The SFU PDU codec: decoder, participant copy and encoders.
#include "calls/sfu.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"

namespace {

// An integer field of a record: its tag, width in bytes and place.
struct Field {
  // Tags are unique only within one table: tag 5 is the id in the header, value5 in a participant
  // record and the group id in an application message.
  uint16_t tag;
  uint8_t width;
  uint16_t offset;
};

// The sizeof operand is never evaluated, so the null pointer is not followed. The width comes from
// the member's type: changing a member from uint16_t to uint32_t also changes how many bytes are
// offered to the wire and accepted from it.
#define SFU_FIELD(type, tag, member) \
  { tag, uint8_t(sizeof(static_cast<type*>(nullptr)->member)), uint16_t(offsetof(type, member)) }

// Takes the array by reference, so a table that has decayed to a pointer fails to compile instead
// of giving a wrong count.
template <size_t N>
constexpr size_t count_of(const Field (&)[N]) {
  return N;
}

// Fields in the order they are written.
const Field kHeader[] = {
    SFU_FIELD(SfuPdu, 5, id),       SFU_FIELD(SfuPdu, 3, operation), SFU_FIELD(SfuPdu, 6, value6),
    SFU_FIELD(SfuPdu, 10, value10), SFU_FIELD(SfuPdu, 11, value11),  SFU_FIELD(SfuPdu, 12, value12),
    SFU_FIELD(SfuPdu, 19, value19),
};
// The first three are written by sfu_encode_participant itself.
const Field kParticipant[] = {
    SFU_FIELD(SfuParticipant, 7, target_uid), SFU_FIELD(SfuParticipant, 11, value11),
    SFU_FIELD(SfuParticipant, 17, flags),     SFU_FIELD(SfuParticipant, 4, uid),
    SFU_FIELD(SfuParticipant, 5, value5),     SFU_FIELD(SfuParticipant, 6, stream_id),
    SFU_FIELD(SfuParticipant, 10, value10),   SFU_FIELD(SfuParticipant, 12, value12),
    SFU_FIELD(SfuParticipant, 9, value9),     SFU_FIELD(SfuParticipant, 21, value21),
    SFU_FIELD(SfuParticipant, 16, value16),   SFU_FIELD(SfuParticipant, 14, stamp),
    SFU_FIELD(SfuParticipant, 15, value15),   SFU_FIELD(SfuParticipant, 3, value3),
    SFU_FIELD(SfuParticipant, 18, value18),   SFU_FIELD(SfuParticipant, 19, value19),
    SFU_FIELD(SfuParticipant, 20, value20),
};
// Must equal the number of leading kParticipant entries that add_participant_items writes by hand.
// Decoding uses the whole table; encoding the rest starts at this index, so a mismatch would write
// a field twice or leave one out.
constexpr size_t kParticipantFixed = 3;
const Field kMedia[] = {
    SFU_FIELD(SfuMediaParams, 3, width),       SFU_FIELD(SfuMediaParams, 4, height),
    SFU_FIELD(SfuMediaParams, 5, value5),      SFU_FIELD(SfuMediaParams, 6, flags),
    SFU_FIELD(SfuMediaParams, 7, value7),      SFU_FIELD(SfuMediaParams, 8, value8),
    SFU_FIELD(SfuMediaParams, 9, width_sum),   SFU_FIELD(SfuMediaParams, 10, value10),
    SFU_FIELD(SfuMediaParams, 11, subscribed), SFU_FIELD(SfuMediaParams, 12, published),
    SFU_FIELD(SfuMediaParams, 13, value13),    SFU_FIELD(SfuMediaParams, 18, platform),
};
const Field kInfo[] = {
    SFU_FIELD(SfuInfo, 7, flags),    SFU_FIELD(SfuInfo, 3, value3),   SFU_FIELD(SfuInfo, 5, value5),
    SFU_FIELD(SfuInfo, 6, value6),   SFU_FIELD(SfuInfo, 8, value8),   SFU_FIELD(SfuInfo, 9, value9),
    SFU_FIELD(SfuInfo, 10, value10), SFU_FIELD(SfuInfo, 11, value11),
};
// value6 must stay last: sfu_encode_data passes a count of 2 to write type and value4 only, and
// adds value6 itself after the text. Decoding looks up all three.
const Field kData[] = {SFU_FIELD(SfuData, 3, type), SFU_FIELD(SfuData, 4, value4), SFU_FIELD(SfuData, 6, value6)};
// Before the text, then after it.
const Field kAppHead[] = {SFU_FIELD(SfuAppMessage, 5, gid), SFU_FIELD(SfuAppMessage, 3, sender_uid)};
// Split from kAppHead because the text [4] is written between the two. The decoder accepts the
// fields in any order and tries both tables.
const Field kAppTail[] = {
    SFU_FIELD(SfuAppMessage, 6, value6),   SFU_FIELD(SfuAppMessage, 10, value10), SFU_FIELD(SfuAppMessage, 11, value11),
    SFU_FIELD(SfuAppMessage, 12, value12), SFU_FIELD(SfuAppMessage, 13, value13), SFU_FIELD(SfuAppMessage, 18, value18),
    SFU_FIELD(SfuAppMessage, 19, value19),
};
const Field kText[] = {SFU_FIELD(SfuText, 3, value3), SFU_FIELD(SfuText, 4, value4), SFU_FIELD(SfuText, 5, value5),
                       SFU_FIELD(SfuText, 6, value6)};

#undef SFU_FIELD

// Tags inside blocks that are not integer fields.
enum : uint16_t {
  // Each of these must be absent from the integer table of its own block, and the same number may
  // mean something else in another block: 7 is the second text in media data but the pair count in
  // an application message.
  TAG_PART_ADDRESS = 8,
  TAG_PART_NAME = 13,
  TAG_MEDIA_PARAMS = 17,
  TAG_INFO_TEXT = 12,
  TAG_DATA_TEXT = 5,
  TAG_DATA_TEXT2 = 7,
  TAG_APP_TEXT = 4,
  TAG_APP_PAIR_COUNT = 7,
  TAG_APP_PAIR_FIRST = 8,
  TAG_APP_PAIR_SECOND = 9,
  TAG_TEXT_TEXT = 10,
};

// One item as read by tlv_get. The value points into the PDU's bytes, which is why texts taken
// from it are views that the PDU must outlive.
struct Item {
  uint16_t type;
  uint32_t len;
  const uint8_t* value;
};

// ---- Decoding -------------------------------------------------------------------

// The next item: 0, or -1 at the end of the data or on an item cut short.
int next_item(TlvCursor* c, Item* it) { return tlv_get(c, &it->type, &it->len, &it->value); }

const Field* find_field(const Field* fields, size_t n, uint16_t tag) {
  for (size_t i = 0; i < n; i++)
    if (fields[i].tag == tag) return &fields[i];
  return nullptr;
}

// The item into its field of the record at base when the table has its tag
// (a longer item than the field leaves it 0). 1 when the tag is a field.
int take_field(const Field* fields, size_t n, void* base, const Item* it) {
  const Field* f = find_field(fields, n, it->type);
  if (!f) return 0;
  uint8_t* field = static_cast<uint8_t*>(base) + f->offset;
  // Clearing first makes a short item correct: the single byte 05 in a 4-byte field gives 5, as
  // the copy fills the low bytes of a little-endian integer. A repeated tag replaces the earlier
  // value, and an overlong repeat sets it back to 0.
  memset(field, 0, f->width);
  if (it->len && it->len <= f->width) memcpy(field, it->value, it->len);
  return 1;
}

// A text with NUL: 0 and the text, or -1 when the item's last byte is not 0.
int take_text_with_nul(const Item* it, const char** text) {
  // An empty item fails too, as it has no last byte to test. NULs earlier in the item are
  // accepted; the text then simply ends sooner, still inside the item.
  if (it->len == 0 || it->value[it->len - 1] != 0) return -1;
  *text = reinterpret_cast<const char*>(it->value);
  return 0;
}

// A text or byte string without NUL: a view, NULL when empty.
template <typename T>
void take_view(const Item* it, const T** p, uint32_t* len) {
  *p = it->len ? reinterpret_cast<const T*>(it->value) : nullptr;
  *len = it->len;
}

// Reads the items of one block up to its end marker, handing each to take
// (0, or -1 to fail the block). 0, or -1 when the block fails or the data
// ends first.
template <typename Take>
int decode_block(TlvCursor* c, uint16_t end_tag, Take take) {
  Item it;
  for (;;) {
    if (next_item(c, &it) != 0) return -1;
    // The end tag is tested before take sees the item, so a block can't have a field with the
    // number of its end marker. This is why participant records, where 20 is a field, end with 30
    // instead. The cursor is left just after the marker.
    if (it.type == end_tag) return 0;
    if (take(&it) != 0) return -1;
  }
}

int decode_participant(TlvCursor* c, SfuParticipant* p) {
  // Clears the slot of the caller's array, so absent texts read as NULL with length 0 and absent
  // integers as 0. No item content fails this block; only data that ends before the marker does.
  memset(p, 0, sizeof *p);
  return decode_block(c, SFU_PARTICIPANT_END, [p](const Item* it) {
    if (it->type == TAG_PART_ADDRESS) take_view(it, &p->address, &p->address_len);
    else if (it->type == TAG_PART_NAME) take_view(it, &p->name, &p->name_len);
    else take_field(kParticipant, count_of(kParticipant), p, it);
    return 0;
  });
}

int skip_participant(TlvCursor* c) {
  return decode_block(c, SFU_PARTICIPANT_END, [](const Item*) { return 0; });
}

int decode_media(TlvCursor* c, SfuMediaParams* m) {
  memset(m, 0, sizeof *m);
  return decode_block(c, SFU_BLOCK_END, [m](const Item* it) {
    if (it->type == TAG_MEDIA_PARAMS) take_view(it, &m->params, &m->params_len);
    else if (take_field(kMedia, count_of(kMedia), m, it)) m->present = 1;
    return 0;
  });
}

// A block of integer fields and one text with NUL, up to SFU_BLOCK_END.
int decode_fields_and_text(TlvCursor* c, const Field* fields, size_t n, void* base, uint16_t text_tag,
                           const char** text) {
  return decode_block(c, SFU_BLOCK_END, [=](const Item* it) {
    // Both results matter: a text without its final NUL returns -1, which stops decode_block and
    // fails the whole PDU, while an integer item with an unknown tag or a bad length is passed
    // over.
    if (it->type == text_tag) return take_text_with_nul(it, text);
    take_field(fields, n, base, it);
    return 0;
  });
}

int decode_info(TlvCursor* c, SfuInfo* info) {
  memset(info, 0, sizeof *info);
  info->present = 1;
  return decode_fields_and_text(c, kInfo, count_of(kInfo), info, TAG_INFO_TEXT, &info->text);
}

int decode_data(TlvCursor* c, SfuData* d) {
  memset(d, 0, sizeof *d);
  // Set before the items are read, so an empty block counts as met. It is also 1 when the block
  // then fails; the -1 of sfu_decode is what tells that the contents are incomplete.
  d->present = 1;
  return decode_block(c, SFU_DATA_END, [d](const Item* it) {
    if (it->type == TAG_DATA_TEXT) take_view(it, &d->text, &d->text_len);
    else if (it->type == TAG_DATA_TEXT2) take_view(it, &d->text2, &d->text2_len);
    else take_field(kData, count_of(kData), d, it);
    return 0;
  });
}

// Pair n takes its second value from [9] and its first from [8], which
// closes it; pairs beyond the capacity are skipped.
void take_pair_item(const Item* it, SfuPair* pairs, uint32_t capacity, uint32_t* n) {
  if (*n >= capacity) return;
  // A value longer than 4 bytes counts as 0 but still takes part in the pairing. Example: the
  // items [9]=7, [8]=3, [8]=5 give the pairs (3, 7) and (5, 0).
  uint32_t v = 0;
  if (it->len && it->len <= 4) memcpy(&v, it->value, it->len);
  if (it->type == TAG_APP_PAIR_SECOND) {
    pairs[*n].second = v;
    return;
  }
  pairs[*n].first = v;
  (*n)++;
}

int decode_app_message(TlvCursor* c, SfuAppMessage* m, SfuPair* pairs, uint32_t capacity) {
  memset(m, 0, sizeof *m);
  m->present = 1;
  if (!pairs) capacity = 0;
  // Needed because a zero second value has no item on the wire: take_pair_item then leaves the
  // slot's second value untouched, and without the clearing the caller's old memory would show
  // through.
  if (capacity) memset(pairs, 0, size_t(capacity) * sizeof *pairs);
  return decode_block(c, SFU_BLOCK_END, [=](const Item* it) {
    if (it->type == TAG_APP_TEXT) return take_text_with_nul(it, &m->text);
    if (it->type == TAG_APP_PAIR_FIRST || it->type == TAG_APP_PAIR_SECOND)
      take_pair_item(it, pairs, capacity, &m->pair_count);
    else if (!take_field(kAppHead, count_of(kAppHead), m, it)) take_field(kAppTail, count_of(kAppTail), m, it);
    return 0;
  });
}

int decode_text(TlvCursor* c, SfuText* t) {
  memset(t, 0, sizeof *t);
  t->present = 1;
  return decode_fields_and_text(c, kText, count_of(kText), t, TAG_TEXT_TEXT, &t->text);
}

// State of one sfu_decode call. The block decoders advance the same cursor as the PDU loop, so the
// loop goes on right after the block's end marker.
struct Decoder {
  TlvCursor c;
  SfuPdu* pdu;
  SfuParticipant* participants;
  uint32_t participant_capacity;
  SfuPair* pairs;
  uint32_t pair_capacity;
};

// A participant record into the next slot while there is room; otherwise
// skipped to its end marker, so none of its items reaches the header.
int decode_participant_item(Decoder* d) {
  SfuPdu* pdu = d->pdu;
  if (pdu->participant_count >= d->participant_capacity) return skip_participant(&d->c);
  if (decode_participant(&d->c, &d->participants[pdu->participant_count]) != 0) return -1;
  // Raised only after the record has been read to its end marker, so a record cut short is never
  // counted.
  pdu->participant_count++;
  return 0;
}

// One item of the PDU level after the start marker. 0, or -1 when a block
// fails.
int decode_pdu_item(Decoder* d, const Item* it) {
  SfuPdu* pdu = d->pdu;
  // At this level 20 starts a participant record, although it ends most other blocks, and 10 is a
  // header field, although it ends media data. That works because each block decoder consumes its
  // own end marker. A second block of the same kind replaces the first.
  switch (it->type) {
    case SFU_PARTICIPANT: return decode_participant_item(d);
    case SFU_MEDIA: return decode_media(&d->c, &pdu->media);
    case SFU_INFO: return decode_info(&d->c, &pdu->info);
    case SFU_DATA: return decode_data(&d->c, &pdu->data);
    case SFU_APP_MESSAGE: return decode_app_message(&d->c, &pdu->app, d->pairs, d->pair_capacity);
    case SFU_TEXT: return decode_text(&d->c, &pdu->text);
    default: take_field(kHeader, count_of(kHeader), pdu, it); return 0;
  }
}

// ---- Encoding -------------------------------------------------------------------

const uint8_t kMarkerValue = 0;

// The last argument is 0 here and for texts but 1 for integers, whose trailing zero bytes are
// dropped; a marker has to keep its one zero byte.
int add_marker(TlvCursor* c, uint16_t tag) { return tlv_add(c, tag, 1, &kMarkerValue, 0); }

// Passes the address of a 64-bit value with a smaller width, which picks the low bytes on a
// little-endian machine.
int add_uint(TlvCursor* c, uint16_t tag, uint64_t value, uint32_t width) { return tlv_add(c, tag, width, &value, 1); }

// The fields of a table that are not zero, in the table's order.
int add_fields(TlvCursor* c, const Field* fields, size_t n, const void* base) {
  for (size_t i = 0; i < n; i++) {
    uint64_t v = 0;
    // Copies just the member's bytes into a zeroed 64-bit value, so one loop serves 1, 2, 4 and 8
    // byte members.
    memcpy(&v, static_cast<const uint8_t*>(base) + fields[i].offset, fields[i].width);
    if (v && add_uint(c, fields[i].tag, v, fields[i].width) != 0) return -1;
  }
  return 0;
}

int add_text_with_nul(TlvCursor* c, uint16_t tag, const char* text) {
  // NULL writes no item, whereas an empty string writes an item holding just its NUL.
  if (!text) return 0;
  const size_t n = strlen(text) + 1;
  if (n > INT32_MAX) return -1;
  return tlv_add(c, tag, uint32_t(n), text, 0);
}

// The length a text is written with: the given one, else its string length.
uint32_t text_length(const char* text, uint32_t len) {
  if (!text) return 0;
  // A length of 0 means "measure it", so the text must then be NUL-terminated. Decoded views are
  // not, but an empty one is NULL and has already returned 0 above.
  if (len) return len;
  const size_t n = strlen(text);
  return n > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(n);
}

int text_blank(const char* text, uint32_t len) {
  for (uint32_t i = 0; i < len; i++)
    if (!is_space_byte(static_cast<unsigned char>(text[i]))) return 0;
  return 1;
}

int add_text(TlvCursor* c, uint16_t tag, const char* text, uint32_t len) {
  const uint32_t n = text_length(text, len);
  // Writes the item even when the text is empty or NULL, unlike add_nonblank_text, which leaves it
  // out and still reports success.
  return tlv_add(c, tag, n, n ? text : nullptr, 0);
}

int add_nonblank_text(TlvCursor* c, uint16_t tag, const char* text, uint32_t len) {
  const uint32_t n = text_length(text, len);
  return n && !text_blank(text, n) ? add_text(c, tag, text, n) : 0;
}

// A block written whole, or nothing: the cursor goes back when an item did
// not fit.
int block_result(TlvCursor* c, int32_t start, int failed) {
  if (!failed) return 0;
  // Moving pos back is enough: the next item is written over what the failed block left behind,
  // and the caller may still add a smaller block or the end marker.
  c->pos = start;
  return -1;
}

uint64_t participant_wire_flags(const SfuParticipant* p, uint32_t mode) {
  // ADD and REQUEST exclude each other on the wire. Flags 0x102 with mode 0x11001 give 0x11101:
  // REQUEST goes, ADD and both carried bits come in. Flags 0x1101 with mode 0 give 0x102: ADD and
  // 0x1000 go, REQUEST comes in.
  if (mode & SFU_PART_MODE_ADD)
    return (p->flags & ~uint32_t(SFU_PART_REQUEST)) | SFU_PART_ADD | (mode & SFU_PART_MODE_CARRIED);
  return (p->flags & ~uint32_t(SFU_PART_ADD | 0x1000)) | SFU_PART_REQUEST;
}

int add_participant_items(TlvCursor* c, const SfuParticipant* p, uint32_t mode) {
  // Tags 7 and 11 bypass add_fields, which would skip a zero; here a zero becomes an item of
  // length 0, so both keep their fixed places at the head of the record.
  if (tlv_add(c, 7, p->target_uid ? 4 : 0, p->target_uid ? &p->target_uid : nullptr, 1) != 0 ||
      tlv_add(c, 11, p->value11 ? 4 : 0, p->value11 ? &p->value11 : nullptr, 1) != 0)
    return -1;
  // Both branches compute in 32 bits, so the upper half is zero. With trailing zero bytes dropped,
  // the item is at most 4 bytes long and still fits the 4-byte flags field in take_field.
  const uint64_t flags = participant_wire_flags(p, mode);
  if (flags && add_uint(c, 17, flags, 8) != 0) return -1;
  if (add_fields(c, kParticipant + kParticipantFixed, count_of(kParticipant) - kParticipantFixed, p) != 0) return -1;
  if (add_nonblank_text(c, TAG_PART_ADDRESS, p->address, p->address_len) != 0) return -1;
  return add_nonblank_text(c, TAG_PART_NAME, p->name, p->name_len);
}

int add_pairs(TlvCursor* c, const SfuPair* pairs, uint32_t count) {
  if (count && add_uint(c, TAG_APP_PAIR_COUNT, count, 4) != 0) return -1;
  for (uint32_t i = 0; i < count; i++) {
    if (pairs[i].second && add_uint(c, TAG_APP_PAIR_SECOND, pairs[i].second, 4) != 0) return -1;
    // Written even when zero, because this item closes the pair for the reader. Leaving it out
    // would merge the pair with the next one.
    if (add_uint(c, TAG_APP_PAIR_FIRST, pairs[i].first, 4) != 0) return -1;
  }
  return 0;
}

}  // namespace

int sfu_decode(SfuPdu* pdu, const void* data, int32_t len, SfuParticipant* participants, uint32_t participants_size,
               SfuPair* pairs, uint32_t pair_capacity) {
  // Comes before the argument check, so a call refused for empty input also leaves a zeroed PDU.
  // After a later failure the PDU keeps whatever was read up to that point.
  memset(pdu, 0, sizeof *pdu);
  if (!data || len <= 0) return -1;
  Decoder d;
  tlv_init(&d.c, const_cast<void*>(data), uint32_t(len));
  d.pdu = pdu;
  d.participants = participants;
  // The size is in bytes and rounds down to whole records. A NULL array gives capacity 0, so every
  // record is skipped and participant_count stays 0.
  d.participant_capacity = participants ? participants_size / uint32_t(sizeof(SfuParticipant)) : 0;
  // participant_count has 16 bits: without this cap it could wrap from 65535 to 0, and later
  // records would overwrite the first ones.
  if (d.participant_capacity > UINT16_MAX) d.participant_capacity = UINT16_MAX;
  d.pairs = pairs;
  d.pair_capacity = pairs ? pair_capacity : 0;
  Item it;
  if (next_item(&d.c, &it) != 0) return -1;
  if (it.type != SFU_START) {
    LOG_E("SFU PDU without start\n");
    return -1;
  }
  for (;;) {
    if (next_item(&d.c, &it) != 0) return -1;
    // The only successful way out. Bytes after the end marker are not looked at, and running out
    // of data before it is a failure.
    if (it.type == SFU_END) return 0;
    if (decode_pdu_item(&d, &it) != 0) return -1;
  }
}

SfuParticipant* sfu_participant_copy(const SfuParticipant* p) {
  // The lengths come from the record because a decoded view has no NUL to measure by. A NULL text
  // counts as length 0, so memcpy is never given a NULL source.
  const uint32_t alen = p->address ? p->address_len : 0;
  const uint32_t nlen = p->name ? p->name_len : 0;
  // One extra byte per text for its NUL. With a 5-byte address and a 3-byte name, the address
  // starts right after the record, the name 6 bytes further on, and 10 bytes follow the record in
  // all.
  const size_t size = sizeof *p + size_t(alen) + 1 + size_t(nlen) + 1;
  SfuParticipant* copy = static_cast<SfuParticipant*>(malloc(size));
  if (!copy) return nullptr;
  *copy = *p;
  char* address = reinterpret_cast<char*>(copy + 1);
  char* name = address + alen + 1;
  if (alen) memcpy(address, p->address, alen);
  address[alen] = 0;
  if (nlen) memcpy(name, p->name, nlen);
  name[nlen] = 0;
  // Set even for absent texts, so in a copy both pointers are never NULL, unlike in a decoded
  // record. They point into the copy's own block, so one free releases everything.
  copy->address = address;
  copy->name = name;
  return copy;
}

int sfu_encode_start(TlvCursor* c, uint32_t size, const SfuPdu* pdu) {
  // Added in 64 bits so that a large size can't wrap. Only the first media-data text is counted:
  // participant names, the second text, other texts and the media parameters must fit in size.
  const uint64_t total = uint64_t(size) + text_length(pdu->data.text, pdu->data.text_len);
  // Clears the cursor before the checks, so c->data is NULL after any failure. A buffer the cursor
  // still held from an earlier PDU would be lost, so the caller frees it first.
  memset(c, 0, sizeof *c);
  if (total == 0 || total > INT32_MAX) return -1;
  void* buf = malloc(size_t(total));
  if (!buf) return -1;
  tlv_init(c, buf, uint32_t(total));
  if (add_marker(c, SFU_START) != 0 || sfu_encode_header(c, pdu) != 0) {
    free(buf);
    memset(c, 0, sizeof *c);
    return -1;
  }
  return 0;
}

int sfu_encode_header(TlvCursor* c, const SfuPdu* pdu) {
  const int32_t start = c->pos;
  return block_result(c, start, add_fields(c, kHeader, count_of(kHeader), pdu));
}

int sfu_encode_participant(TlvCursor* c, const SfuParticipant* p, uint32_t mode) {
  const int32_t start = c->pos;
  // The || chain stops at the first item that doesn't fit, so nothing is added after a failure
  // before block_result moves the cursor back.
  const int failed = add_marker(c, SFU_PARTICIPANT) != 0 || add_participant_items(c, p, mode) != 0 ||
                     add_marker(c, SFU_PARTICIPANT_END) != 0;
  return block_result(c, start, failed);
}

int sfu_encode_media(TlvCursor* c, const SfuMediaParams* m) {
  const int32_t start = c->pos;
  const int failed = add_marker(c, SFU_MEDIA) != 0 || add_fields(c, kMedia, count_of(kMedia), m) != 0 ||
                     tlv_add(c, TAG_MEDIA_PARAMS, m->params ? m->params_len : 0, m->params, 0) != 0 ||
                     add_marker(c, SFU_BLOCK_END) != 0;
  return block_result(c, start, failed);
}

int sfu_encode_info(TlvCursor* c, const SfuInfo* info) {
  const int32_t start = c->pos;
  const int failed = add_marker(c, SFU_INFO) != 0 || add_fields(c, kInfo, count_of(kInfo), info) != 0 ||
                     add_text_with_nul(c, TAG_INFO_TEXT, info->text) != 0 || add_marker(c, SFU_BLOCK_END) != 0;
  return block_result(c, start, failed);
}

int sfu_encode_data(TlvCursor* c, const SfuData* d) {
  const uint32_t n = text_length(d->text, d->text_len);
  // Returns before the start marker is written. The result is 0 as for a written block, so a
  // caller can tell the two apart only by c->pos.
  if (n == 0 || text_blank(d->text, n)) return 0;
  const int32_t start = c->pos;
  int failed = add_marker(c, SFU_DATA) != 0 || add_fields(c, kData, 2, d) != 0 ||
               add_text(c, TAG_DATA_TEXT, d->text, n) != 0;
  if (!failed && d->type == SFU_DATA_TYPE_WITH_SECOND)
    failed = add_uint(c, 6, d->value6, 2) != 0 || add_text(c, TAG_DATA_TEXT2, d->text2, d->text2_len) != 0;
  failed = failed || add_marker(c, SFU_DATA_END) != 0;
  return block_result(c, start, failed);
}

int sfu_encode_app_message(TlvCursor* c, const SfuAppMessage* m, const SfuPair* pairs, uint32_t count) {
  // The count argument decides how many pairs are written; m->pair_count, which decoding fills, is
  // not read here.
  if (!pairs) count = 0;
  const int32_t start = c->pos;
  const int failed = add_marker(c, SFU_APP_MESSAGE) != 0 || add_fields(c, kAppHead, count_of(kAppHead), m) != 0 ||
                     add_text_with_nul(c, TAG_APP_TEXT, m->text) != 0 ||
                     add_fields(c, kAppTail, count_of(kAppTail), m) != 0 || add_pairs(c, pairs, count) != 0 ||
                     add_marker(c, SFU_BLOCK_END) != 0;
  return block_result(c, start, failed);
}

int sfu_encode_text(TlvCursor* c, const SfuText* t) {
  const int32_t start = c->pos;
  const int failed = add_marker(c, SFU_TEXT) != 0 || add_fields(c, kText, count_of(kText), t) != 0 ||
                     add_text_with_nul(c, TAG_TEXT_TEXT, t->text) != 0 || add_marker(c, SFU_BLOCK_END) != 0;
  return block_result(c, start, failed);
}

// Must be the last item: sfu_decode accepts a PDU only when it reaches this marker, so when it
// doesn't fit, the PDU can't be used.
int sfu_encode_end(TlvCursor* c) { return add_marker(c, SFU_END); }
