/*
 * Turns a group-call PDU into one flat list of tagged items and back. Writing puts a start marker,
 * the header integers, the blocks and an end marker into the list; reading walks it with a single
 * position that the block readers move on. A tag has meaning only within its block, so the
 * position decides whether 20 opens a participant, ends a media block or is a participant's field.
 * Each put function and its field function must agree on the tags, and a new field needs a line in
 * both.
 */
#include "support/sfu_sim_pdu.h"

#include "support/test_service.h"

namespace {

// Values repeat on purpose of position: 20 both opens a participant and ends four of the blocks,
// and 10 ends a data block but is an ordinary field in the header and in other blocks.
enum : uint16_t {
  TAG_START = 1,
  TAG_END = 2,
  TAG_PARTICIPANT = 20,
  TAG_PARTICIPANT_END = 30,
  TAG_MEDIA = 21,
  TAG_INFO = 22,
  TAG_DATA = 23,
  TAG_DATA_END = 10,
  TAG_APP = 25,
  TAG_TEXT = 26,
  TAG_BLOCK_END = 20,  // end marker of blocks 21, 22, 25, 26
};

// ---- Writing --------------------------------------------------------------------

void put_marker(TsItems* items, uint16_t tag) {
  // A marker holds one zero byte, unlike the empty item put_int writes for zero; the reader looks
  // only at a marker's tag.
  uint8_t zero = 0;
  ts_items_add_bytes(items, tag, &zero, 1);
}

// An integer without its trailing zero bytes: zero is an empty item.
void put_int(TsItems* items, uint16_t tag, uint64_t value) {
  if (value) {
    ts_items_add_uint(items, tag, value);
  } else {
    ts_items_add_bytes(items, tag, nullptr, 0);
  }
}

void put_nonzero(TsItems* items, uint16_t tag, uint64_t value) {
  // Zero leaves no item at all, so the reader keeps the struct's initial value, whereas put_int
  // still writes the tag.
  if (value) ts_items_add_uint(items, tag, value);
}

void put_text(TsItems* items, uint16_t tag, const std::string& text) {
  ts_items_add_bytes(items, tag, text.data(), text.size());
}

void put_text_nonempty(TsItems* items, uint16_t tag, const std::string& text) {
  if (!text.empty()) put_text(items, tag, text);
}

// target and v11 are written even when zero; the other fields only when set. The order of the
// table is the order on the wire, but the reader accepts the fields in any order.
void put_participant(TsItems* it, const SfuSimParticipant* p) {
  put_marker(it, TAG_PARTICIPANT);
  put_int(it, 7, p->target);
  put_int(it, 11, p->v11);
  put_nonzero(it, 17, p->flags);
  const std::pair<uint16_t, uint64_t> fields[] = {
      {4, p->uid},    {5, p->v5},      {6, p->stream}, {10, p->v10}, {12, p->v12}, {9, p->v9},   {21, p->v21},
      {16, p->v16},   {14, p->stamp},  {15, p->v15},   {3, p->v3},   {18, p->v18}, {19, p->v19}, {20, p->v20},
  };
  for (const auto& f : fields) put_nonzero(it, f.first, f.second);
  put_text_nonempty(it, 8, p->address);
  put_text_nonempty(it, 13, p->name);
  // 30 ends this block because 20, the end of most others, is one of its own fields (v20).
  put_marker(it, TAG_PARTICIPANT_END);
}

// No field here may use tag 20: read_block would take it for the end, and the items after it would
// be read as part of the PDU's top level.
void put_media(TsItems* it, const SfuSimMedia* m) {
  put_marker(it, TAG_MEDIA);
  const std::pair<uint16_t, uint64_t> fields[] = {
      {3, m->width},      {4, m->height},    {5, m->v5},         {6, m->flags},     {7, m->v7},
      {8, m->v8},         {9, m->width_sum}, {10, m->v10},       {11, m->subscribed}, {12, m->published},
      {13, m->v13},       {18, m->platform},
  };
  for (const auto& f : fields) put_nonzero(it, f.first, f.second);
  // Written even when params is empty, unlike the integers above.
  ts_items_add_bytes(it, 17, m->params.data(), m->params.size());
  put_marker(it, TAG_BLOCK_END);
}

void put_info(TsItems* it, const SfuSimInfo* i) {
  put_marker(it, TAG_INFO);
  const std::pair<uint16_t, uint64_t> fields[] = {
      {7, i->flags}, {3, i->v3}, {5, i->v5}, {6, i->v6}, {8, i->v8}, {9, i->v9}, {10, i->v10}, {11, i->v11},
  };
  for (const auto& f : fields) put_nonzero(it, f.first, f.second);
  put_text_nonempty(it, 12, i->text);
  put_marker(it, TAG_BLOCK_END);
}

// Tag 10 ends this block, so it is the one number a field here cannot have. The text goes out even
// when empty.
void put_data(TsItems* it, const SfuSimData* d) {
  put_marker(it, TAG_DATA);
  put_nonzero(it, 3, d->type);
  put_nonzero(it, 4, d->v4);
  put_text(it, 5, d->text);
  // v6 and text2 set with another type are not written, so they do not survive a round trip;
  // data_field accepts their tags whatever the type.
  if (d->type == 3) {
    put_nonzero(it, 6, d->v6);
    put_text(it, 7, d->text2);
  }
  put_marker(it, TAG_DATA_END);
}

void put_app(TsItems* it, const SfuSimApp* a) {
  put_marker(it, TAG_APP);
  put_nonzero(it, 5, a->groupid);
  put_nonzero(it, 3, a->sender);
  put_text_nonempty(it, 4, a->text);
  // Tag 7 is taken from the size of pairs, not from the count member, which only the reader fills
  // in.
  const std::pair<uint16_t, uint64_t> fields[] = {
      {6, a->v6}, {10, a->v10}, {11, a->v11}, {12, a->v12}, {13, a->v13}, {18, a->v18}, {19, a->v19},
      {7, a->pairs.size()},
  };
  for (const auto& f : fields) put_nonzero(it, f.first, f.second);
  // The second value goes first because tag 8 closes a pair on reading: {3, 5} is written as tag 9
  // = 5, then tag 8 = 3.
  for (const auto& pair : a->pairs) {
    put_nonzero(it, 9, pair.second);
    put_nonzero(it, 8, pair.first);
  }
  put_marker(it, TAG_BLOCK_END);
}

void put_room_text(TsItems* it, const SfuSimText* t) {
  put_marker(it, TAG_TEXT);
  const std::pair<uint16_t, uint64_t> fields[] = {{3, t->v3}, {4, t->v4}, {5, t->v5}, {6, t->v6}};
  for (const auto& f : fields) put_nonzero(it, f.first, f.second);
  put_text_nonempty(it, 10, t->text);
  put_marker(it, TAG_BLOCK_END);
}

// ---- Reading ----------------------------------------------------------------------

// The item's integer when it fits width bytes, else 0.
uint64_t num(const TsItem& item, size_t width) {
  // Little-endian: bytes 0x2C 0x01 give 0x2C + 0x100 = 300, and no bytes give 0. An item longer
  // than width reads as 0 even if its extra bytes are zero. Callers pass at most 8, which keeps
  // the shift below 64.
  if (item.value.size() > width) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < item.value.size(); i++) v |= static_cast<uint64_t>(item.value[i]) << (8 * i);
  return v;
}

// The casts lose nothing, as num has already turned wider items into 0.
uint32_t u32(const TsItem& item) { return static_cast<uint32_t>(num(item, 4)); }
uint16_t u16(const TsItem& item) { return static_cast<uint16_t>(num(item, 2)); }

// Copies the bytes by length, so zero bytes within the text are kept.
std::string text(const TsItem& item) { return std::string(item.value.begin(), item.value.end()); }

// Walks the items of one block up to its end marker; field(item) takes each
// item before it. -1 when the items run out first.
template <typename Field>
int read_block(const TsItems& items, size_t* pos, uint16_t end, Field field) {
  // The end marker is consumed, leaving pos on the item behind the block. Only that one tag stops
  // the walk: a block without its marker swallows what follows, the PDU's end marker included, up
  // to the next item with that tag or to -1.
  while (*pos < items.size()) {
    const TsItem& item = items[(*pos)++];
    if (item.tag == end) return 0;
    field(item);
  }
  return -1;
}

// stamp, v15, v3 and v18 take up to 8 bytes and the other integers up to 4. A tag that comes twice
// keeps its last value, and unknown tags are skipped.
void participant_field(SfuSimParticipant* p, const TsItem& i) {
  switch (i.tag) {
    case 7: p->target = u32(i); break;
    case 11: p->v11 = u32(i); break;
    case 17: p->flags = u32(i); break;
    case 4: p->uid = u32(i); break;
    case 5: p->v5 = u32(i); break;
    case 6: p->stream = u32(i); break;
    case 10: p->v10 = u32(i); break;
    case 12: p->v12 = u32(i); break;
    case 9: p->v9 = u32(i); break;
    case 21: p->v21 = u32(i); break;
    case 16: p->v16 = u32(i); break;
    case 14: p->stamp = num(i, 8); break;
    case 15: p->v15 = num(i, 8); break;
    case 3: p->v3 = num(i, 8); break;
    case 18: p->v18 = num(i, 8); break;
    case 19: p->v19 = u32(i); break;
    case 20: p->v20 = u32(i); break;
    case 8: p->address = text(i); break;
    case 13: p->name = text(i); break;
    default: break;
  }
}

// The params item is kept as raw bytes; the integers read as 0 when longer than 4 bytes.
void media_field(SfuSimMedia* m, const TsItem& i) {
  switch (i.tag) {
    case 3: m->width = u32(i); break;
    case 4: m->height = u32(i); break;
    case 5: m->v5 = u32(i); break;
    case 6: m->flags = u32(i); break;
    case 7: m->v7 = u32(i); break;
    case 8: m->v8 = u32(i); break;
    case 9: m->width_sum = u32(i); break;
    case 10: m->v10 = u32(i); break;
    case 11: m->subscribed = u32(i); break;
    case 12: m->published = u32(i); break;
    case 13: m->v13 = u32(i); break;
    case 18: m->platform = u32(i); break;
    case 17: m->params = i.value; break;
    default: break;
  }
}

void info_field(SfuSimInfo* f, const TsItem& i) {
  switch (i.tag) {
    case 7: f->flags = u32(i); break;
    case 3: f->v3 = u32(i); break;
    case 5: f->v5 = u32(i); break;
    case 6: f->v6 = u32(i); break;
    case 8: f->v8 = u32(i); break;
    case 9: f->v9 = u32(i); break;
    case 10: f->v10 = u32(i); break;
    case 11: f->v11 = u32(i); break;
    case 12: f->text = text(i); break;
    default: break;
  }
}

void data_field(SfuSimData* d, const TsItem& i) {
  // The integers here are 16 bits wide, so an item of three or more bytes gives 0 rather than a
  // truncated value.
  switch (i.tag) {
    case 3: d->type = u16(i); break;
    case 4: d->v4 = u16(i); break;
    case 5: d->text = text(i); break;
    case 6: d->v6 = u16(i); break;
    case 7: d->text2 = text(i); break;
    default: break;
  }
}

// Tag 9 gives the second value of the pair being read, tag 8 its first value
// and closes it.
void app_field(SfuSimApp* a, std::pair<uint32_t, uint32_t>* pair, const TsItem& i) {
  switch (i.tag) {
    case 5: a->groupid = u32(i); break;
    case 3: a->sender = u32(i); break;
    case 4: a->text = text(i); break;
    case 6: a->v6 = u32(i); break;
    case 10: a->v10 = u16(i); break;
    case 11: a->v11 = u16(i); break;
    case 12: a->v12 = u16(i); break;
    case 13: a->v13 = u32(i); break;
    case 18: a->v18 = u32(i); break;
    case 19: a->v19 = u32(i); break;
    // Kept as received and not checked against the pairs, so a test can compare the two.
    case 7: a->count = u32(i); break;
    case 9: pair->second = u32(i); break;
    case 8:
      pair->first = u32(i);
      // The reset below matters because a zero second value has no item: {3, 5} and {4, 0} arrive
      // as 9 = 5, 8 = 3, 8 = 4, and without it the second pair would read as {4, 5}.
      a->pairs.push_back(*pair);
      *pair = {0, 0};
      break;
    default: break;
  }
}

void text_field(SfuSimText* t, const TsItem& i) {
  switch (i.tag) {
    case 3: t->v3 = u32(i); break;
    case 4: t->v4 = u32(i); break;
    case 5: t->v5 = u32(i); break;
    // A single byte; a longer item reads as 0.
    case 6: t->v6 = static_cast<uint8_t>(num(i, 1)); break;
    case 10: t->text = text(i); break;
    default: break;
  }
}

// Gets each top-level item that opens no block, so header fields are also accepted between and
// behind the blocks. A repeated start marker falls to the default and is ignored.
void header_field(SfuSimPdu* p, const TsItem& i) {
  switch (i.tag) {
    case 5: p->id = num(i, 8); break;
    case 10: p->v10 = num(i, 8); break;
    case 3: p->op = u16(i); break;
    case 6: p->v6 = u16(i); break;
    case 11: p->active = u16(i); break;
    case 19: p->v19 = u16(i); break;
    case 12: p->time = u32(i); break;
    default: break;
  }
}

// The block that opens with tag, read into the PDU: 0, 1 when tag opens no
// block, -1 when the block has no end marker.
int read_any_block(const TsItems& items, size_t* pos, uint16_t tag, SfuSimPdu* p) {
  // The caller has already moved pos past the opening item, so read_block starts at the block's
  // first field.
  switch (tag) {
    case TAG_PARTICIPANT: {
      SfuSimParticipant part;
      int r = read_block(items, pos, TAG_PARTICIPANT_END, [&](const TsItem& i) { participant_field(&part, i); });
      // Added even when the end marker was not found, so after a failed decode the PDU still shows
      // what was read. Participants add up, while a repeated block of another kind replaces the
      // earlier one.
      p->participants.push_back(part);
      return r;
    }
    case TAG_MEDIA:
      p->media = SfuSimMedia();
      p->media.present = 1;
      return read_block(items, pos, TAG_BLOCK_END, [&](const TsItem& i) { media_field(&p->media, i); });
    case TAG_INFO:
      p->info = SfuSimInfo();
      p->info.present = 1;
      return read_block(items, pos, TAG_BLOCK_END, [&](const TsItem& i) { info_field(&p->info, i); });
    case TAG_DATA:
      p->data = SfuSimData();
      p->data.present = 1;
      return read_block(items, pos, TAG_DATA_END, [&](const TsItem& i) { data_field(&p->data, i); });
    case TAG_APP: {
      p->app = SfuSimApp();
      p->app.present = 1;
      // Lives for the whole block, as the two halves of a pair arrive in separate calls of
      // app_field; a second value with no first value after it is dropped.
      std::pair<uint32_t, uint32_t> pair{0, 0};
      return read_block(items, pos, TAG_BLOCK_END, [&](const TsItem& i) { app_field(&p->app, &pair, i); });
    }
    case TAG_TEXT:
      p->text = SfuSimText();
      p->text.present = 1;
      return read_block(items, pos, TAG_BLOCK_END, [&](const TsItem& i) { text_field(&p->text, i); });
    default: return 1;
  }
}

int fail(std::string* error, const char* why) {
  if (error) *error = why;
  return -1;
}

}  // namespace

void sfu_sim_participant_encode(const SfuSimParticipant* p, std::vector<uint8_t>* out) {
  // Only the participant block with its own two markers, without the PDU's start and end.
  TsItems items;
  put_participant(&items, p);
  ts_items_encode(items, out);
}

void sfu_sim_pdu_encode(const SfuSimPdu* pdu, std::vector<uint8_t>* out) {
  TsItems it;
  put_marker(&it, TAG_START);
  put_nonzero(&it, 5, pdu->id);
  put_nonzero(&it, 3, pdu->op);
  put_nonzero(&it, 6, pdu->v6);
  put_nonzero(&it, 10, pdu->v10);
  put_nonzero(&it, 11, pdu->active);
  put_nonzero(&it, 12, pdu->time);
  put_nonzero(&it, 19, pdu->v19);
  // Participants keep their order in the vector, and the optional blocks follow only where present
  // is set. The reader does not depend on this order.
  for (const SfuSimParticipant& p : pdu->participants) put_participant(&it, &p);
  if (pdu->media.present) put_media(&it, &pdu->media);
  if (pdu->info.present) put_info(&it, &pdu->info);
  if (pdu->data.present) put_data(&it, &pdu->data);
  if (pdu->app.present) put_app(&it, &pdu->app);
  if (pdu->text.present) put_room_text(&it, &pdu->text);
  put_marker(&it, TAG_END);
  ts_items_encode(it, out);
}

int sfu_sim_pdu_decode(const uint8_t* data, size_t len, SfuSimPdu* out, std::string* error) {
  *out = SfuSimPdu();
  if (error) error->clear();
  TsItems items;
  // A cut is not an error by itself: the items read so far are still walked, and if the end marker
  // is among them the result is 0. Otherwise cut only chooses the error text.
  int cut = ts_items_decode(data, len, &items);
  if (items.empty() || items[0].tag != TAG_START) {
    return fail(error, items.empty() && cut ? "cut" : "without start");
  }
  size_t pos = 1;
  while (pos < items.size()) {
    const TsItem& item = items[pos++];
    // Anything behind the end marker is ignored.
    if (item.tag == TAG_END) return 0;
    int r = read_any_block(items, &pos, item.tag, out);
    if (r < 0) return fail(error, cut ? "cut" : "block without end");
    // 1 means the tag opened no block and pos has not moved, so the item itself is a header field.
    if (r > 0) header_field(out, item);
  }
  return fail(error, cut ? "cut" : "without end");
}
