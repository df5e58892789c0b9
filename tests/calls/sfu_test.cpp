// The SFU PDU codec: exact bytes of each block, round trips of every block,
// participant records beyond the caller's room, cut and hostile PDUs read
// from exact-size heap copies, texts with NUL, application-message pairs and
// the participant copy.
#include "calls/sfu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/tlv.h"
#include "support/heap_copy.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The low five bits of an item's first byte are its tag and the top three its length: 0x21 is tag
// 1 with one byte after it, 0x47 is tag 7 with two. Length code 5, as in 0xa5, means that the next
// byte holds the length. The byte tables below can be read with this.
const Bytes kStart = {0x21, 0x00}, kEnd = {0x22, 0x00};

// A PDU written with the encoders: start with an empty header, the blocks
// the test writes, end.
Bytes encode(const std::function<void(TlvCursor*)>& blocks, const SfuPdu* header = nullptr) {
  // An all-zero header adds no items of its own, so the bytes between the two markers are the
  // blocks' alone.
  SfuPdu empty;
  memset(&empty, 0, sizeof empty);
  TlvCursor c;
  // sfu_encode_start sets up the cursor and its heap buffer, so c needs no preparation, and the
  // buffer must be freed here once its first pos bytes are copied out.
  EXPECT_EQ(0, sfu_encode_start(&c, 8192, header ? header : &empty));
  if (blocks) blocks(&c);
  EXPECT_EQ(0, sfu_encode_end(&c));
  Bytes out(c.data, c.data + c.pos);
  free(c.data);
  return out;
}

// Decoding with room for cap participants and pair_cap pairs, in exact-size
// heap arrays.
struct Decoded {
  int rc = 0;
  // The texts that pdu and the records hold are pointers into the decoded bytes, not copies. The
  // HeapCopy given to decode must outlive each use of them.
  SfuPdu pdu;
  std::vector<SfuParticipant> participants;
  std::vector<SfuPair> pairs;
};

Decoded decode(const HeapCopy& in, uint32_t cap = 4, uint32_t pair_cap = 4) {
  Decoded d;
  // With no room asked for, one byte is allocated and a null pointer is passed to the decoder
  // instead, so a case with cap 0 also checks that the decoder writes no record.
  SfuParticipant* parts = static_cast<SfuParticipant*>(malloc(cap ? cap * sizeof(SfuParticipant) : 1));
  SfuPair* pairs = static_cast<SfuPair*>(malloc(pair_cap ? pair_cap * sizeof(SfuPair) : 1));
  memset(&d.pdu, 0xAB, sizeof d.pdu);  // decoding must clear what it does not fill
  // The two capacities have different units: the room for participants is given in bytes, the room
  // for pairs as a number of pairs.
  d.rc = sfu_decode(&d.pdu, in.p, in.n, cap ? parts : nullptr, uint32_t(cap * sizeof(SfuParticipant)),
                    pair_cap ? pairs : nullptr, pair_cap);
  // The counts are read only after success. They give the number of entries stored, which can be
  // lower than the number in the PDU, so both copies stay within the arrays. After a failure both
  // vectors stay empty.
  if (d.rc == 0) {
    d.participants.assign(parts, parts + d.pdu.participant_count);
    d.pairs.assign(pairs, pairs + d.pdu.app.pair_count);
  }
  free(parts);
  free(pairs);
  return d;
}

// A null text gives an empty string, so an absent text and an empty one compare equal here. The
// length is taken from the argument, because participant and media data texts carry no NUL in the
// PDU.
std::string view(const char* p, uint32_t len) { return p ? std::string(p, len) : ""; }
std::string view(const uint8_t* p, uint32_t len) { return view(reinterpret_cast<const char*>(p), len); }

template <typename T>
T zeroed() {
  // Fields left at zero are mostly not written by the encoders, so a test sets just the fields
  // whose items it wants to see. T has to be a plain struct for the memset to be valid.
  T t;
  memset(&t, 0, sizeof t);
  return t;
}

// ---- Byte examples --------------------------------------------------------------

struct EncodeCase {
  const char* what;
  // Null when the PDU has no blocks; encode checks for it before the call.
  std::function<void(TlvCursor*)> blocks;
  Bytes bytes;  // between the start marker and the end marker
};

TEST(SfuPdu, EncodesTheseBytes) {
  const EncodeCase cases[] = {
      {"no blocks", nullptr, {}},
      {"participant: uid and target 0 give empty items 7 and 11, and flag 2",
       [](TlvCursor* c) {
         // The record opens with tag 20 (0x34) and closes with tag 30 (0x3e). Items 7 and 11 are
         // written even at zero, as bare tags without a value, while the other zero fields leave
         // no trace.
         SfuParticipant p = zeroed<SfuParticipant>();
         EXPECT_EQ(0, sfu_encode_participant(c, &p, 0));
       },
       {0x34, 0x00, 0x07, 0x0b, 0x31, 0x02, 0x3e, 0x00}},
      {"participant with its tag-20 field set, texts last",
       [](TlvCursor* c) {
         // Numbers go out low byte first in as few bytes as they need: target 1002 is 0x3ea, so 47
         // ea 03, and uid 1001 gives 44 e9 03. The flags become 0x102, the request bit being added
         // to the active one. Tag 20 within the record is value20, not a new record. address_len
         // stays 0, so the length of "alice" is measured.
         SfuParticipant p = zeroed<SfuParticipant>();
         p.target_uid = 1002;
         p.uid = 1001;
         p.stream_id = 2;
         p.value20 = 5;
         p.flags = SFU_PART_ACTIVE;
         p.address = "alice";
         p.name = "Al";
         p.name_len = 2;
         EXPECT_EQ(0, sfu_encode_participant(c, &p, 0));
       },
       {0x34, 0x00, 0x47, 0xea, 0x03, 0x0b, 0x51, 0x02, 0x01, 0x44, 0xe9, 0x03, 0x26, 0x02,
        0x34, 0x05, 0xa8, 0x05, 'a',  'l',  'i',  'c',  'e',  0x4d, 'A',  'l',  0x3e, 0x00}},
      {"participant added: flags from the mode, blank name left out",
       [](TlvCursor* c) {
         // The wire flags are 0x10101: the add bit 1 replaces the request bit, the active bit
         // 0x100 is kept from the record, and 0x10000 comes from the mode, whose 0x4 is dropped.
         // The stamp, 1 shifted by 32, needs five bytes and so the form with a length byte, ae 05.
         SfuParticipant p = zeroed<SfuParticipant>();
         p.value11 = 1;
         p.flags = SFU_PART_REQUEST | SFU_PART_ACTIVE;
         p.stamp = 1ull << 32;
         p.name = "  ";
         EXPECT_EQ(0, sfu_encode_participant(c, &p, SFU_PART_MODE_ADD | 0x10000 | 0x4));
       },
       {0x34, 0x00, 0x07, 0x2b, 0x01, 0x71, 0x01, 0x01, 0x01, 0xae, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x3e, 0x00}},
      {"media data of type 1 with a five-character text",
       [](TlvCursor* c) {
         SfuData d = zeroed<SfuData>();
         d.type = 1;
         d.text = "hello";
         EXPECT_EQ(0, sfu_encode_data(c, &d));
       },
       {0x37, 0x00, 0x23, 0x01, 0xa5, 0x05, 'h', 'e', 'l', 'l', 'o', 0x2a, 0x00}},
      {"media data of type 3 adds items 6 and 7",
       [](TlvCursor* c) {
         // Item 6 is written as a zero byte (26 00) and item 7 as a bare tag (07), although value6
         // and text2 were not set: type 3 brings both items in any case. Of the twelve characters
         // just the first five go out.
         SfuData d = zeroed<SfuData>();
         d.type = 3;
         d.text = "hello, world";
         d.text_len = 5;  // the given length wins
         EXPECT_EQ(0, sfu_encode_data(c, &d));
       },
       {0x37, 0x00, 0x23, 0x03, 0xa5, 0x05, 'h', 'e', 'l', 'l', 'o', 0x26, 0x00, 0x07, 0x2a, 0x00}},
      {"media data with a blank text is left out",
       [](TlvCursor* c) {
         // A blank text is no error: the encoder returns 0 and writes not even the block's
         // markers.
         SfuData d = zeroed<SfuData>();
         d.type = 1;
         d.text = " \t";
         EXPECT_EQ(0, sfu_encode_data(c, &d));
       },
       {}},
      {"media parameters: the opaque parameters always, last",
       [](TlvCursor* c) {
         // Item 17 (0x11) is there with length 0 although params is null. The width 640 is 0x280,
         // written 80 02.
         SfuMediaParams m = zeroed<SfuMediaParams>();
         m.width = 640;
         m.height = 480;
         m.platform = 3;
         EXPECT_EQ(0, sfu_encode_media(c, &m));
       },
       {0x35, 0x00, 0x43, 0x80, 0x02, 0x44, 0xe0, 0x01, 0x32, 0x03, 0x11, 0x34, 0x00}},
      {"information: flags first, the text with its NUL last",
       [](TlvCursor* c) {
         // The length of this text counts its NUL: "hi" goes out as three bytes under 0x6c.
         // Participant and media data texts are written without one.
         SfuInfo i = zeroed<SfuInfo>();
         i.flags = 7;
         i.value11 = 2;
         i.text = "hi";
         EXPECT_EQ(0, sfu_encode_info(c, &i));
       },
       {0x36, 0x00, 0x27, 0x07, 0x2b, 0x02, 0x6c, 'h', 'i', 0x00, 0x34, 0x00}},
      {"application message with pairs (1, 2) and (3, 4)",
       [](TlvCursor* c) {
         // Item 7 holds the number of pairs. In each pair the second value (tag 9) comes before
         // the first (tag 8), so (1, 2) is 29 02 28 01.
         SfuAppMessage m = zeroed<SfuAppMessage>();
         const SfuPair pairs[] = {{1, 2}, {3, 4}};
         EXPECT_EQ(0, sfu_encode_app_message(c, &m, pairs, 2));
       },
       {0x39, 0x00, 0x27, 0x02, 0x29, 0x02, 0x28, 0x01, 0x29, 0x04, 0x28, 0x03, 0x34, 0x00}},
      {"application message: group, text, values",
       [](TlvCursor* c) {
         // Without pairs the count item 7 is left out altogether.
         SfuAppMessage m = zeroed<SfuAppMessage>();
         m.gid = 77;
         m.text = "yo";
         m.value12 = 0x102;
         EXPECT_EQ(0, sfu_encode_app_message(c, &m, nullptr, 0));
       },
       {0x39, 0x00, 0x25, 0x4d, 0x64, 'y', 'o', 0x00, 0x4c, 0x02, 0x01, 0x34, 0x00}},
      {"room text",
       [](TlvCursor* c) {
         SfuText t = zeroed<SfuText>();
         t.value6 = 1;
         t.text = "x";
         EXPECT_EQ(0, sfu_encode_text(c, &t));
       },
       {0x3a, 0x00, 0x26, 0x01, 0x4a, 'x', 0x00, 0x34, 0x00}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cat({kStart, c.bytes, kEnd}), encode(c.blocks));
  }
}

TEST(SfuPdu, HeaderItemsInTheirOrder) {
  // Each value has a width of its own, to show that items shrink to the bytes they need: the id
  // takes five, value6 two, value12 three. The id, tag 5, is written before the operation, tag 3,
  // so the order is not that of the tags.
  SfuPdu h = zeroed<SfuPdu>();
  h.id = 0x0102030405ull;
  h.operation = 9;
  h.value6 = 0x106;
  h.value10 = 10;
  h.value11 = 11;
  h.value12 = 0x10000;
  h.value19 = 19;
  const Bytes bytes = {0x21, 0x00, 0xa5, 0x05, 0x05, 0x04, 0x03, 0x02, 0x01, 0x23, 0x09, 0x46, 0x06,
                       0x01, 0x2a, 0x0a, 0x2b, 0x0b, 0x6c, 0x00, 0x00, 0x01, 0x33, 0x13, 0x22, 0x00};
  EXPECT_EQ(bytes, encode(nullptr, &h));
  HeapCopy in(bytes);
  Decoded d = decode(in);
  ASSERT_EQ(0, d.rc);
  EXPECT_EQ(h.id, d.pdu.id);
  EXPECT_EQ(h.operation, d.pdu.operation);
  EXPECT_EQ(h.value6, d.pdu.value6);
  EXPECT_EQ(h.value10, d.pdu.value10);
  EXPECT_EQ(h.value11, d.pdu.value11);
  EXPECT_EQ(h.value12, d.pdu.value12);
  EXPECT_EQ(h.value19, d.pdu.value19);
}

// Pairs whose first value is 0 keep their own [8], so none merges into the
// next; non-zero pairs are written as before.
TEST(SfuPdu, EveryPairEndsWithItsFirstValue) {
  // Item 8 closes a pair. For (0, 5) (0, 6) the bytes 28 00 keep the 5 and the 6 apart. A second
  // value of 0 is left out instead, so the decoder must start each pair from zero: in (0, 5) (7,
  // 0) the 7 must not inherit the 5.
  struct Case {
    const char* what;
    std::vector<SfuPair> pairs;
    Bytes items;  // after [7]
  } cases[] = {
      {"(1, 2) (3, 4)", {{1, 2}, {3, 4}}, {0x29, 0x02, 0x28, 0x01, 0x29, 0x04, 0x28, 0x03}},
      {"(0, 5)", {{0, 5}}, {0x29, 0x05, 0x28, 0x00}},
      {"(5, 0)", {{5, 0}}, {0x28, 0x05}},
      {"(0, 0)", {{0, 0}}, {0x28, 0x00}},
      {"(0, 5) (0, 6)", {{0, 5}, {0, 6}}, {0x29, 0x05, 0x28, 0x00, 0x29, 0x06, 0x28, 0x00}},
      {"(0, 5) (7, 0) (0x10000, 9)",
       {{0, 5}, {7, 0}, {0x10000, 9}},
       {0x29, 0x05, 0x28, 0x00, 0x28, 0x07, 0x29, 0x09, 0x68, 0x00, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SfuAppMessage m = zeroed<SfuAppMessage>();
    const Bytes wire = encode([&](TlvCursor* cur) {
      EXPECT_EQ(0, sfu_encode_app_message(cur, &m, c.pairs.data(), uint32_t(c.pairs.size())));
    });
    EXPECT_EQ(cat({kStart, {0x39, 0x00, 0x27, uint8_t(c.pairs.size())}, c.items, {0x34, 0x00}, kEnd}), wire);
    HeapCopy in(wire);
    // No room for participants, and room for eight pairs, more than any case has, so that every
    // pair is stored.
    Decoded d = decode(in, 0, 8);
    ASSERT_EQ(0, d.rc);
    ASSERT_EQ(c.pairs.size(), d.pairs.size());
    for (size_t i = 0; i < c.pairs.size(); i++) {
      EXPECT_EQ(c.pairs[i].first, d.pairs[i].first) << i;
      EXPECT_EQ(c.pairs[i].second, d.pairs[i].second) << i;
    }
  }
}

TEST(SfuPdu, PairsBeyondTheCapacityAreSkipped) {
  const SfuPair pairs[] = {{1, 2}, {3, 4}, {5, 6}};
  SfuAppMessage m = zeroed<SfuAppMessage>();
  // A field outside the pairs, to show that the rest of the block is still read when pairs are
  // skipped.
  m.value19 = 19;
  const Bytes wire = encode([&](TlvCursor* c) { EXPECT_EQ(0, sfu_encode_app_message(c, &m, pairs, 3)); });
  HeapCopy in(wire);
  Decoded one = decode(in, 0, 1);
  ASSERT_EQ(0, one.rc);
  ASSERT_EQ(1u, one.pairs.size());
  EXPECT_EQ(1u, one.pairs[0].first);
  EXPECT_EQ(2u, one.pairs[0].second);
  EXPECT_EQ(19u, one.pdu.app.value19);
  Decoded none = decode(in, 0, 0);
  ASSERT_EQ(0, none.rc);
  // pair_count is the number of pairs stored, not the 3 that item 7 announces; the block itself
  // still counts as present.
  EXPECT_EQ(0u, none.pdu.app.pair_count);
  EXPECT_EQ(1, none.pdu.app.present);
}

// ---- Decoding -------------------------------------------------------------------

struct DecodeCase {
  const char* what;
  Bytes bytes;
  int rc;
  // operation and participants are compared only when rc is 0; in the refused cases they are
  // placeholders.
  uint16_t operation;
  uint16_t participants;
};

TEST(SfuPdu, DecodesTheseBytes) {
  // A few traces: 0x01 and 0x02 are markers without a value byte. 0x63 carries three bytes, too
  // wide for the 16-bit operation, which then stays 0 and is not cut down to 9. 0x43 promises two
  // bytes where one is left. In a record or block without its own end marker, the PDU's 22 00 does
  // not end it, so the input runs out inside and the PDU is refused.
  const DecodeCase cases[] = {
      {"start, operation 9, end", {0x21, 0x00, 0x23, 0x09, 0x22, 0x00}, 0, 9, 0},
      {"markers of any length", {0x01, 0x23, 0x09, 0x02}, 0, 9, 0},
      {"operation of 3 bytes stays 0", {0x21, 0x00, 0x63, 0x09, 0x00, 0x01, 0x22, 0x00}, 0, 0, 0},
      {"items after the end marker are not read", {0x21, 0x00, 0x22, 0x00, 0x23, 0x09}, 0, 0, 0},
      {"unknown items skipped", {0x21, 0x00, 0x28, 0x07, 0xe8, 0x01, 0x00, 0x23, 0x09, 0x22, 0x00}, 0, 9, 0},
      {"unknown items inside a record skipped",
       {0x21, 0x00, 0x34, 0x00, 0x3f, 0x01, 0x44, 0xe9, 0x03, 0x3e, 0x00, 0x22, 0x00},
       0,
       0,
       1},
      {"a repeated start marker is skipped", {0x21, 0x00, 0x21, 0x00, 0x23, 0x09, 0x22, 0x00}, 0, 9, 0},
      {"empty", {}, -1, 0, 0},
      {"only the start marker", {0x21, 0x00}, -1, 0, 0},
      {"cut before the end marker", {0x21, 0x00, 0x23, 0x09}, -1, 0, 0},
      {"cut in an item", {0x21, 0x00, 0x43, 0x09}, -1, 0, 0},
      {"record without its end marker", {0x21, 0x00, 0x34, 0x00, 0x07, 0x22, 0x00}, -1, 0, 0},
      {"block without its end marker", {0x21, 0x00, 0x35, 0x00, 0x43, 0x80, 0x02, 0x22, 0x00}, -1, 0, 0},
      {"media data ends at [10], not [20]", {0x21, 0x00, 0x37, 0x00, 0x34, 0x00, 0x22, 0x00}, -1, 0, 0},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    HeapCopy in(c.bytes);
    Decoded d = decode(in);
    EXPECT_EQ(c.rc, d.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(c.operation, d.pdu.operation);
    EXPECT_EQ(c.participants, d.pdu.participant_count);
  }
}

TEST(SfuPdu, WithoutStartIsRefusedAndLogged) {
  LogCapture log;
  // The first item is tag 5, not the start marker. The marker that follows does not rescue the
  // PDU.
  HeapCopy in(Bytes{0x25, 0x07, 0x21, 0x00, 0x22, 0x00});
  EXPECT_EQ(-1, decode(in).rc);
  EXPECT_EQ(1u, log.count("SFU PDU without start"));
}

// Texts with NUL (information [12], application message [4], room text
// [10]): one ending in its NUL decodes unchanged; one whose last byte is not
// 0, or an empty one, fails its block and the PDU.
TEST(SfuPdu, TextWithNulMustEndInItsNul) {
  struct Block {
    const char* what;
    uint8_t start;  // block start tag
    uint8_t tag;    // the text's tag
    std::function<const char*(const SfuPdu&)> text;
  } blocks[] = {
      {"information", 22, 12, [](const SfuPdu& p) { return p.info.text; }},
      {"application message", 25, 4, [](const SfuPdu& p) { return p.app.text; }},
      {"room text", 26, 10, [](const SfuPdu& p) { return p.text.text; }},
  };
  // Only the last byte decides. {a, 0, b, 0} is accepted although it holds a NUL in the middle,
  // and {a, 0, b} is refused although it holds one.
  struct Value {
    Bytes bytes;
    int rc;
  } values[] = {{{'a', 'b', 0}, 0}, {{0}, 0}, {{'a', 0, 'b', 0}, 0}, {{'a', 'b'}, -1}, {{'a', 0, 'b'}, -1}, {{}, -1}};
  for (const Block& b : blocks) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(b.what) + " " + std::to_string(v.bytes.size()));
      // 0xa0 forces the form with a length byte even for these short texts, so each item header is
      // two bytes long and the text begins at the same offset in every case.
      const Bytes item = cat({{uint8_t(0xa0 | b.tag), uint8_t(v.bytes.size())}, v.bytes});
      // The text is the block's last item, so a missing NUL would run into
      // the end marker's bytes.
      HeapCopy in(cat({kStart, {uint8_t(0x20 | b.start), 0x00}, item, {0x34, 0x00}, kEnd}));
      Decoded d = decode(in);
      ASSERT_EQ(v.rc, d.rc);
      if (v.rc != 0) continue;
      const char* text = b.text(d.pdu);
      ASSERT_NE(nullptr, text);
      // Offset 6 is the start marker, the block's start marker and the item's header, two bytes
      // each. Equal pointers prove that the text was not copied.
      EXPECT_EQ(reinterpret_cast<const char*>(in.p) + 6, text);  // in place
      // The comparison ends at the first NUL, so {a, 0, b, 0} is read as "a" on both sides.
      EXPECT_STREQ(reinterpret_cast<const char*>(v.bytes.data()), text);
    }
  }
}

// More records than the caller has room for: the rest are skipped to their
// end markers, and none of their items (many of which share a tag with a
// header item) is taken for the header.
TEST(SfuPdu, RecordsBeyondTheCapacityAreSkipped) {
  // Only the id and the operation are set. The other header fields stay zero, so an item leaking
  // out of a skipped record would show in the checks below.
  SfuPdu h = zeroed<SfuPdu>();
  h.id = 42;
  h.operation = 10;
  const Bytes wire = encode(
      [](TlvCursor* c) {
        // Seventy records are more than the largest room tried, 64, so at least six are skipped in
        // each run. Every value differs from the header's, 42 and 10.
        for (uint32_t i = 1; i <= 70; i++) {
          SfuParticipant p = zeroed<SfuParticipant>();
          p.uid = i;
          p.value3 = 1000 + i;   // header [3]
          p.value5 = 2000 + i;   // header [5]
          p.stream_id = 3 + i;   // header [6]
          p.value10 = 4000 + i;  // header [10]
          p.value12 = 5000 + i;  // header [12]
          p.value19 = 6000 + i;  // header [19]
          p.value11 = 7000 + i;  // header [11]
          p.address = "member";
          ASSERT_EQ(0, sfu_encode_participant(c, &p, 0));
        }
        // This block follows the records, so it is found only if the decoder resumes exactly
        // behind the last skipped one.
        SfuText t = zeroed<SfuText>();
        t.text = "after the records";
        ASSERT_EQ(0, sfu_encode_text(c, &t));
      },
      &h);
  HeapCopy in(wire);
  for (uint32_t cap : {64u, 1u, 0u}) {
    SCOPED_TRACE(cap);
    Decoded d = decode(in, cap);
    ASSERT_EQ(0, d.rc);
    EXPECT_EQ(cap, d.pdu.participant_count);
    EXPECT_EQ(42u, d.pdu.id);
    EXPECT_EQ(10u, d.pdu.operation);
    EXPECT_EQ(0u, d.pdu.value6);
    EXPECT_EQ(0u, d.pdu.value10);
    EXPECT_EQ(0u, d.pdu.value11);
    EXPECT_EQ(0u, d.pdu.value12);
    EXPECT_EQ(0u, d.pdu.value19);
    for (uint32_t i = 0; i < cap; i++) EXPECT_EQ(i + 1, d.participants[i].uid);
    EXPECT_STREQ("after the records", d.pdu.text.text);
  }
}

// ---- Round trips ----------------------------------------------------------------

struct Full {
  SfuPdu pdu;
  SfuParticipant parts[2];
  SfuPair pairs[3];
  // The length is given because the bytes contain a 0: built from the literal alone, the string
  // would end after its first byte.
  std::string params = std::string("\x01\x00\x02", 3);
};

Full full() {
  Full f;
  memset(&f.pdu, 0, sizeof f.pdu);
  memset(f.parts, 0, sizeof f.parts);
  SfuPdu& p = f.pdu;
  // Every byte of the two 64-bit values is different, so a lost or swapped byte shows. The
  // operation and value12 fill their whole width.
  p.id = 0x8877665544332211ull;
  p.value10 = 0xfedcba9876543210ull;
  p.operation = 0xffff;
  p.value6 = 6;
  p.value11 = 11;
  p.value19 = 19;
  p.value12 = 0xffffffffu;
  for (int i = 0; i < 2; i++) {
    SfuParticipant& r = f.parts[i];
    r.target_uid = 1002 + i;
    r.value11 = 11;
    // These flags pass through mode 0 unchanged: the request bit that the mode would add is
    // already there. Others would not compare equal after the round trip; 0x1000, for instance, is
    // dropped.
    r.flags = SFU_PART_REQUEST | SFU_PART_ACTIVE | 0x10000000;
    r.uid = 1001 + i;
    r.value5 = 5;
    r.stream_id = 6 + i;
    r.value10 = 10;
    r.value12 = 12;
    r.value9 = 9;
    r.value21 = 21;
    r.value16 = 16;
    r.stamp = ~0ull;
    r.value15 = 15;
    r.value3 = 3;
    r.value18 = 1ull << 40;
    r.value19 = 19;
    r.value20 = 20;
    // The text lengths stay 0 and are measured by the encoder. The round trip therefore compares
    // the texts as strings and leaves the length fields out.
    r.address = i ? "bob" : "alice";
    r.name = i ? "Bob B" : "Alice A";
  }
  SfuMediaParams& m = p.media;
  m.present = 1;
  m.width = 1280;
  m.height = 720;
  m.value5 = 5;
  m.flags = 0x106;
  m.value7 = 7;
  m.value8 = 8;
  m.width_sum = 2560;
  m.value10 = 10;
  m.subscribed = 2;
  m.published = 1;
  m.value13 = 13;
  m.platform = 3;
  m.params = reinterpret_cast<const uint8_t*>(f.params.data());
  m.params_len = uint32_t(f.params.size());
  SfuInfo& i = p.info;
  i.present = 1;
  i.flags = 7;
  i.value3 = 3, i.value5 = 5, i.value6 = 6, i.value8 = 8, i.value9 = 9, i.value10 = 10, i.value11 = 11;
  i.text = "information";
  SfuData& d = p.data;
  d.present = 1;
  // With this type the block carries value6 and text2 as well, so both can be compared after
  // decoding.
  d.type = SFU_DATA_TYPE_WITH_SECOND;
  d.value4 = 4;
  d.text = "media data text";
  d.value6 = 6;
  d.text2 = "second";
  SfuAppMessage& a = p.app;
  a.present = 1;
  a.gid = 77;
  a.sender_uid = 1001;
  a.text = "application";
  a.value6 = 6;
  a.value10 = 10, a.value11 = 11, a.value12 = 0xffff;
  a.value13 = 13, a.value18 = 18, a.value19 = 19;
  // The pairs cover a first value of 0, a second value of 0 and neither. pair_count below must
  // match their number, because the round trip compares it with the decoded count.
  f.pairs[0] = {0, 5};
  f.pairs[1] = {7, 0};
  f.pairs[2] = {8, 9};
  a.pair_count = 3;
  SfuText& t = p.text;
  t.present = 1;
  t.value3 = 3, t.value4 = 4, t.value5 = 5;
  t.value6 = 0xff;
  t.text = "room text";
  return f;
}

Bytes encode_full(const Full& f) {
  return encode(
      [&](TlvCursor* c) {
        for (const SfuParticipant& r : f.parts) EXPECT_EQ(0, sfu_encode_participant(c, &r, 0));
        EXPECT_EQ(0, sfu_encode_media(c, &f.pdu.media));
        EXPECT_EQ(0, sfu_encode_info(c, &f.pdu.info));
        EXPECT_EQ(0, sfu_encode_data(c, &f.pdu.data));
        EXPECT_EQ(0, sfu_encode_app_message(c, &f.pdu.app, f.pairs, 3));
        EXPECT_EQ(0, sfu_encode_text(c, &f.pdu.text));
      },
      &f.pdu);
}

// Each named field of a and b is the same.
template <typename T, typename... M>
void expect_same(const T& a, const T& b, M T::*... fields) {
  // The position in the argument list, from 0, is the only thing that names a field when a
  // comparison fails.
  int i = 0;
  // The lambda is generic because the fields have member pointers of different types. They are
  // compared in the order given.
  auto one = [&](auto field) {
    EXPECT_EQ(a.*field, b.*field) << "field " << i;
    i++;
  };
  (one(fields), ...);
}

TEST(SfuPdu, EveryBlockRoundTrips) {
  const Full f = full();
  const Bytes wire = encode_full(f);
  HeapCopy in(wire);
  Decoded d = decode(in);
  ASSERT_EQ(0, d.rc);
  // Header.
  EXPECT_EQ(f.pdu.id, d.pdu.id);
  EXPECT_EQ(f.pdu.value10, d.pdu.value10);
  EXPECT_EQ(f.pdu.operation, d.pdu.operation);
  EXPECT_EQ(f.pdu.value6, d.pdu.value6);
  EXPECT_EQ(f.pdu.value11, d.pdu.value11);
  EXPECT_EQ(f.pdu.value19, d.pdu.value19);
  EXPECT_EQ(f.pdu.value12, d.pdu.value12);
  // Participants: every integer, and the texts (views without NUL).
  ASSERT_EQ(2u, d.participants.size());
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const SfuParticipant &want = f.parts[i], &got = d.participants[size_t(i)];
    EXPECT_EQ(want.address, view(got.address, got.address_len));
    EXPECT_EQ(want.name, view(got.name, got.name_len));
    typedef SfuParticipant P;
    expect_same(want, got, &P::target_uid, &P::value11, &P::flags, &P::uid, &P::value5, &P::stream_id, &P::value10,
                &P::value12, &P::value9, &P::value21, &P::value16, &P::stamp, &P::value15, &P::value3, &P::value18,
                &P::value19, &P::value20);
  }
  // Media parameters.
  typedef SfuMediaParams M;
  EXPECT_EQ(f.params, view(d.pdu.media.params, d.pdu.media.params_len));
  expect_same(f.pdu.media, d.pdu.media, &M::present, &M::width, &M::height, &M::value5, &M::flags, &M::value7,
              &M::value8, &M::width_sum, &M::value10, &M::subscribed, &M::published, &M::value13, &M::platform);
  // Information, application message, room text: texts in place with NUL.
  typedef SfuInfo I;
  EXPECT_STREQ(f.pdu.info.text, d.pdu.info.text);
  expect_same(f.pdu.info, d.pdu.info, &I::present, &I::flags, &I::value3, &I::value5, &I::value6, &I::value8,
              &I::value9, &I::value10, &I::value11);
  typedef SfuAppMessage A;
  EXPECT_STREQ(f.pdu.app.text, d.pdu.app.text);
  expect_same(f.pdu.app, d.pdu.app, &A::present, &A::gid, &A::sender_uid, &A::value6, &A::value10, &A::value11,
              &A::value12, &A::value13, &A::value18, &A::value19, &A::pair_count);
  ASSERT_EQ(3u, d.pairs.size());
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(f.pairs[i].first, d.pairs[i].first) << i;
    EXPECT_EQ(f.pairs[i].second, d.pairs[i].second) << i;
  }
  typedef SfuText T;
  EXPECT_STREQ(f.pdu.text.text, d.pdu.text.text);
  expect_same(f.pdu.text, d.pdu.text, &T::present, &T::value3, &T::value4, &T::value5, &T::value6);
  // Media data: texts as views.
  typedef SfuData D;
  EXPECT_EQ(f.pdu.data.text, view(d.pdu.data.text, d.pdu.data.text_len));
  EXPECT_EQ(f.pdu.data.text2, view(d.pdu.data.text2, d.pdu.data.text2_len));
  expect_same(f.pdu.data, d.pdu.data, &D::present, &D::type, &D::value4, &D::value6);
  // What was decoded encodes to the same bytes.
  Full again = f;
  // The decoded participant and media data texts have no NUL behind them, so equal bytes also show
  // that the encoders go by the given lengths. The pointers lead into in, which is still alive.
  // The pairs stay those of f, found equal above.
  again.pdu = d.pdu;
  for (int i = 0; i < 2; i++) again.parts[i] = d.participants[size_t(i)];
  EXPECT_EQ(wire, encode_full(again));
}

// Every PDU cut short of its end marker is refused, without a read past
// the cut.
TEST(SfuPdu, EveryCutIsRefused) {
  const Bytes wire = encode_full(full());
  // The cuts run from an empty input to one that lacks only the last byte, the value of the end
  // marker. Each piece gets a heap block of its exact size, so a read past the cut leaves the
  // allocation.
  for (size_t n = 0; n < wire.size(); n++) {
    HeapCopy in(Bytes(wire.begin(), wire.begin() + long(n)));
    ASSERT_EQ(-1, decode(in).rc) << n;
  }
}

TEST(SfuPdu, ParticipantFlagsByMode) {
  struct Case {
    // flags is what the record holds, mode the encoder's argument, wire the decoded result. Mode 0
    // drops the record's add bit and 0x1000 and sets the request bit. The add mode swaps request
    // for add and takes 0x11000 from the mode but not 0x20. The record's top bit survives:
    // 0x80000000 becomes 0x80000001.
    uint32_t flags, mode, wire;
  } cases[] = {
      {0, 0, SFU_PART_REQUEST},
      {SFU_PART_ADD | 0x1000 | SFU_PART_ACTIVE, 0, SFU_PART_REQUEST | SFU_PART_ACTIVE},
      {SFU_PART_REQUEST, SFU_PART_MODE_ADD, SFU_PART_ADD},
      {SFU_PART_REQUEST | SFU_PART_ACTIVE, SFU_PART_MODE_ADD | 0x11000 | 0x20,
       SFU_PART_ADD | SFU_PART_ACTIVE | 0x11000},
      {0x80000000u, SFU_PART_MODE_ADD, 0x80000001u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    SfuParticipant p = zeroed<SfuParticipant>();
    p.flags = c.flags;
    HeapCopy in(encode([&](TlvCursor* cur) { EXPECT_EQ(0, sfu_encode_participant(cur, &p, c.mode)); }));
    Decoded d = decode(in);
    ASSERT_EQ(0, d.rc);
    ASSERT_EQ(1u, d.participants.size());
    EXPECT_EQ(c.wire, d.participants[0].flags);
  }
}

// ---- Participant copy and the encoders' room ------------------------------------------

TEST(SfuPdu, ParticipantCopyOutlivesThePdu) {
  const Full f = full();
  SfuParticipant* copy = nullptr;
  SfuParticipant* bare = nullptr;
  {
    HeapCopy in(encode_full(f));
    Decoded d = decode(in);
    ASSERT_EQ(0, d.rc);
    copy = sfu_participant_copy(&d.participants[1]);
    // A plain copy of the struct, whose texts still point into the PDU. After name is cleared,
    // name_len is still 7 from decoding "Alice A", so both texts have a length without a pointer.
    SfuParticipant no_texts = d.participants[0];
    no_texts.address = nullptr;
    no_texts.address_len = 7;  // no pointer: no text
    no_texts.name = nullptr;
    bare = sfu_participant_copy(&no_texts);
  }  // the PDU is gone
  ASSERT_NE(nullptr, copy);
  // The decoded texts had no NUL; the copy adds one, which lets them be read as C strings. Absent
  // texts become empty strings, not null pointers.
  EXPECT_STREQ("bob", copy->address);
  EXPECT_STREQ("Bob B", copy->name);
  EXPECT_EQ(3u, copy->address_len);
  EXPECT_EQ(5u, copy->name_len);
  EXPECT_EQ(1002u, copy->uid);
  EXPECT_EQ(20u, copy->value20);
  // The texts live in the same block, right behind the record.
  EXPECT_EQ(reinterpret_cast<const char*>(copy + 1), copy->address);
  ASSERT_NE(nullptr, bare);
  EXPECT_STREQ("", bare->address);
  EXPECT_STREQ("", bare->name);
  EXPECT_EQ(1001u, bare->uid);
  // One free releases the record and its texts, since they share a block.
  free(copy);
  free(bare);
}

TEST(SfuPdu, BlockThatDoesNotFitIsNotWritten) {
  const Full f = full();
  uint8_t buf[20];
  TlvCursor c;
  tlv_init(&c, buf, sizeof buf);
  // Writing two bytes first makes the position non-zero, so a failed block has to return to where
  // it began and not to the start of the buffer. Eighteen bytes remain for the attempts below.
  ASSERT_EQ(0, sfu_encode_end(&c));
  const int32_t before = c.pos;
  EXPECT_EQ(-1, sfu_encode_participant(&c, &f.parts[0], 0));
  EXPECT_EQ(-1, sfu_encode_info(&c, &f.pdu.info));
  EXPECT_EQ(-1, sfu_encode_app_message(&c, &f.pdu.app, f.pairs, 3));
  EXPECT_EQ(before, c.pos);
  SfuText small = zeroed<SfuText>();
  small.text = "fits";
  // The failed attempts leave the cursor usable: a block small enough for the remaining room is
  // still written.
  EXPECT_EQ(0, sfu_encode_text(&c, &small));
  EXPECT_GT(c.pos, before);
}

TEST(SfuPdu, StartMakesRoomForTheMediaDataText) {
  SfuPdu p = zeroed<SfuPdu>();
  p.operation = 3;
  const std::string text(5000, 't');
  p.data.type = 1;
  // The text must be set before sfu_encode_start, which sizes the buffer from the PDU it is given.
  // text_len is 0, so the text is measured.
  p.data.text = text.c_str();
  TlvCursor c;
  ASSERT_EQ(0, sfu_encode_start(&c, 64, &p));
  // The 64 bytes asked for remain on top of the text's 5000. They hold the PDU's markers, the
  // operation and the data block's own items.
  EXPECT_EQ(64u + 5000u, c.size);
  EXPECT_EQ(0, sfu_encode_data(&c, &p.data));
  EXPECT_EQ(0, sfu_encode_end(&c));
  // The bytes are copied before the buffer is freed, and the decoded text points into this copy.
  HeapCopy in(Bytes(c.data, c.data + c.pos));
  free(c.data);
  Decoded d = decode(in);
  ASSERT_EQ(0, d.rc);
  EXPECT_EQ(text, view(d.pdu.data.text, d.pdu.data.text_len));
}

}  // namespace
