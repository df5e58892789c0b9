// Message parameters on the wire: the encoder and decoder against byte
// tables, the asymmetric tags, room limits, and the receive-side reading of
// times and ids.
#include "engine/msgparams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "kestro/engine_entry.h"
#include "runtime/clock.h"
#include "runtime/tlv.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

// Checks the message parameter encoder and decoder against hand-written bytes, then the
// receive-side steps that turn ages into times and short ids into wide ones, and last the field
// dumps. The encoder reads more than the MessageParams it is given: login and presence state, the
// protocol version and the peer and group tables of the engine shape the bytes too, so these are
// fixed before a case runs. The decoder works from a cursor that moves from record to record, and
// the data it returns points into the input buffer, which has to outlive it.
IKestro* g_engines[64];
// Room for 64 pointers; an engine made beyond that is still returned, just not kept here.
size_t g_engine_count = 0;

// The cast rests on the object behind query_kestro_base being a CAPI. The tests need that type to
// set fields such as logged_in directly.
CAPI* make_engine() {
  IKestro* e = query_kestro_base(nullptr, 0);
  if (g_engine_count < 64) g_engines[g_engine_count++] = e;
  return static_cast<CAPI*>(e);
}

class MsgParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e = make_engine();
    // Shown as online: no presence-hidden bit unless a case asks for it.
    e->logged_in = 1;
    // Mode 1 while logged in leaves the flags word alone. Mode 2 in the background, or logged_in
    // 0, would add bit 21 and change the expected bytes.
    e->presence_mode = 1;
    e->protocol_version = 0x020700;
  }

  // A member is built before SetUp runs, so the engine is made with the manual clock already in
  // place.
  ManualClockScope clock;

  // Null data and an empty string both pass length 0; the encoder tells them apart by the pointer
  // and sends an item for the empty string.
  std::string encode(const MessageParams& p, const char* address, const char* data = nullptr,
                     const Blob* e2e = nullptr) {
    uint8_t out[512];
    int n = message_params_encode(e, &p, address, address ? (int32_t)strlen(address) : 0, data,
                                  data ? (int32_t)strlen(data) : 0, e2e, out, sizeof out);
    EXPECT_GT(n, 0);
    EXPECT_NE(n, (int)MSGP_NO_ROOM);
    // A function that returns a value cannot use ASSERT, so the checks above let it run on. A
    // result of zero or less gives an empty string, which fails the caller's comparison as well.
    return n > 0 ? hex(out, (size_t)n, ' ') : std::string();
  }

  CAPI* e = nullptr;
};

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

TEST_F(MsgParamsTest, EncodesRecordsToTheByte) {
  struct Case {
    const char* name;
    // Runs on zeroed params and a default engine, so a case names just what differs. It gets the
    // engine too, because presence and group data come from there.
    std::function<void(CAPI*, MessageParams*)> setup;
    const char* address;
    const char* data;
    const char* expected;
  };
  // An item's first byte has a length code in the top three bits and the tag in the low five: 44
  // is tag 4 with two value bytes. Codes 0 to 4 are the length itself, and code 5 puts it in the
  // next byte. Code 7 adds a byte of high tag bits before the length, so e8 01 01 is tag 8 + 32 =
  // 40 with one byte. Numbers go low byte first, with high zero bytes dropped. The leading 01 is
  // the empty type-1 item that opens a record.
  const Case cases[] = {
      // The id goes out as its low 32 bits: 2^32 + 5 is one byte 05.
      {"id low half, address, zero expiry", [](CAPI*, MessageParams* p) { p->id = (1ull << 32) + 5; }, "ab", nullptr,
       "01 23 05 44 61 62 28 00"},
      {"type, channel, flags low half",
       [](CAPI*, MessageParams* p) {
         p->type = 0x0102;
         p->channel = 0x80;
         // The low word 0x00500001 needs three bytes, 01 00 50, so the item opens with 69: length
         // 3, tag 9.
         p->flags = 0xFFFF00500001ull;  // the high half stays home
       },
       nullptr, nullptr, "01 4b 02 01 69 01 00 50 2a 80 28 00"},
      {"presence hidden sets bit 21 on a zero flags word", [](CAPI* e, MessageParams*) { e->logged_in = 0; }, nullptr,
       nullptr, "01 69 00 00 20 28 00"},
      {"foreground-only presence in the background hides it",
       [](CAPI* e, MessageParams* p) {
         // Mode 2 hides presence while foreground is 0, so bit 21 joins the caller's flag: 1 |
         // 0x200000 is 0x200001, sent as 01 00 20.
         e->presence_mode = 2;
         e->foreground = 0;
         p->flags = 1;
       },
       nullptr, nullptr, "01 69 01 00 20 28 00"},
      {"uid instead of address", [](CAPI*, MessageParams* p) { p->uid = 0x01020304; }, "ab", nullptr,
       "01 85 04 03 02 01 28 00"},
      {"group: no uid, no address, member count",
       [](CAPI* e, MessageParams* p) {
         p->groupid = 0x1234;
         p->uid = 9;
         // The member count comes from the engine's group record, not from the params. Without a
         // record, item [14] is left out, as the next case shows.
         group_get_or_create(e, 0x1234, 1)->member_count = 3;
       },
       "x", nullptr, "01 46 34 12 2e 03 28 00"},
      {"group without a member count", [](CAPI*, MessageParams* p) { p->groupid = 0x77; }, "x", nullptr,
       "01 26 77 28 00"},
      {"every optional item in order",
       [](CAPI*, MessageParams* p) {
         // A negative expiry keeps its 32-bit pattern and goes out as four ff bytes.
         p->expiry = -1;
         p->age_sent = 1;
         p->age_recv = 2;
         p->age_read = 3;
         p->tid = 0x0a;
         p->userdata = 0x0b;
         p->sensitivity = 4;
         p->refid = 0x0c;
         p->version = 99;  // asks for ours: 0x020700
         p->ackid = 0x0d;
         // A nonzero syncid brings [30] and [28] along even when they are zero, hence 3e 00 and 3c
         // 00 in the expected bytes.
         p->syncid = 0x0e;
         p->e2e.len = 0;
       },
       nullptr, "D",
       "01 88 ff ff ff ff 39 01 3a 02 3b 03 e8 01 01 0a e9 01 01 0b ea 01 01 04 2d 0c "
       "f2 01 03 00 07 02 2f 0d 3d 0e 3e 00 3c 00 27 44"},
      {"history reference alone", [](CAPI*, MessageParams* p) { p->syncref = 0x0102; }, nullptr, nullptr,
       "01 28 00 5c 02 01"},
      {"sync left rides with its id",
       [](CAPI*, MessageParams* p) {
         p->syncid = 1;
         p->sync_left = 0x0203;
         p->syncref = 5;
       },
       nullptr, nullptr, "01 28 00 3d 01 5e 03 02 3c 05"},
      {"64-bit values keep their high bytes", [](CAPI*, MessageParams* p) { p->tid = 0x0102030405060708ull; }, nullptr,
       nullptr, "01 28 00 e8 01 08 08 07 06 05 04 03 02 01"},
      {"empty data still goes as an item", [](CAPI*, MessageParams*) {}, nullptr, "", "01 28 00 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case keeps the presence changes and the group record of one case out of the
    // next.
    CAPI* engine = make_engine();
    engine->logged_in = 1;
    engine->presence_mode = 1;
    engine->protocol_version = 0x020700;
    MessageParams p;
    memset(&p, 0, sizeof p);
    c.setup(engine, &p);
    uint8_t out[512];
    // Address length 0 with a non-null pointer makes the encoder measure the text itself: "ab"
    // still goes out as 44 61 62.
    int n = message_params_encode(engine, &p, c.address, 0, c.data, c.data ? (int32_t)strlen(c.data) : 0, nullptr, out,
                                  sizeof out);
    ASSERT_GT(n, 0);
    // Parsing the expected text and printing it again makes the comparison independent of its
    // spacing.
    EXPECT_EQ(hex(out, (size_t)n, ' '), hex(from_hex(c.expected), ' '));
  }
}

TEST_F(MsgParamsTest, EndToEndHeaderGoesBeforeTheData) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  uint8_t header[6] = {1, 2, 3, 4, 5, 6};
  // Six bytes are too many for a short length code, so the item opens with b2 06: code 5, tag 18,
  // then the length.
  Blob h = {0, sizeof header, header};
  EXPECT_EQ(encode(p, nullptr, "hi", &h), "01 28 00 b2 06 01 02 03 04 05 06 47 68 69");
  // The length decides, not the pointer: this header adds no item although its data is non-null.
  Blob empty = {0, 0, header};
  EXPECT_EQ(encode(p, nullptr, nullptr, &empty), "01 28 00");
}

TEST_F(MsgParamsTest, KnownUidReplacesTheAddressWhileFresh) {
  PeerEntry* peer = peer_get_or_create(e, 77, "p", 1);
  ASSERT_NE(peer, nullptr);
  MessageParams p;
  memset(&p, 0, sizeof p);
  // A mapping counts as fresh for less than 604800 s, seven days. At 604799 uid 77 goes out as 25
  // 4d; one second later the address "p" goes instead, as 24 70.
  struct Age {
    uint64_t age;
    const char* expected;
  } ages[] = {{0, "01 25 4d 28 00"}, {604799, "01 25 4d 28 00"}, {604800, "01 24 70 28 00"}};
  for (const Age& a : ages) {
    SCOPED_TRACE(a.age);
    // The age is made by moving uid_checked back, not the clock forward. The field holds 32-bit
    // seconds, hence the cast.
    peer->uid_checked = (uint32_t)(engine_clock_mono_s() - a.age);
    EXPECT_EQ(encode(p, "p"), a.expected);
  }
  // A record without uid: the address.
  PeerEntry* bare = peer_get_or_create(e, 0, "q", 1);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(encode(p, "q"), "01 24 71 28 00");
  // The encoder looks records up but never makes one.
  EXPECT_EQ(encode(p, "zz"), "01 44 7a 7a 28 00");
  EXPECT_EQ(e->peers_by_address.get("zz"), nullptr);
}

TEST_F(MsgParamsTest, EveryShortRoomIsRefused) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  // The record comes to 26 bytes: 1 for the opening item, 5 for the id, 2 for the group, 2 for the
  // expiry, 4 for the tid and 12 for the data with its two-byte head.
  p.id = 0x11223344;
  p.tid = 0x55;
  p.groupid = 9;
  uint8_t full[256];
  int n = message_params_encode(e, &p, nullptr, 0, "data bytes", 10, nullptr, full, sizeof full);
  ASSERT_GT(n, 10);
  // The room ends at each possible byte in turn, inside item heads as well as inside values, so no
  // item may rely on a later one to notice the shortage.
  for (int room = 0; room < n; room++) {
    uint8_t out[256];
    EXPECT_EQ(message_params_encode(e, &p, nullptr, 0, "data bytes", 10, nullptr, out, (uint32_t)room),
              (int)MSGP_NO_ROOM)
        << room;
  }
  uint8_t out[256];
  // Exactly n bytes must be enough: the encoder may not ask for a spare byte.
  EXPECT_EQ(message_params_encode(e, &p, nullptr, 0, "data bytes", 10, nullptr, out, (uint32_t)n), n);
  EXPECT_EQ(memcmp(out, full, (size_t)n), 0);
}

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

struct Decoded {
  // 0 for a decoded record, -1 when the cursor holds nothing.
  int result;
  MessageParams p;
  // Filled from tags 5 and 4; the uid also lands in p.uid.
  PeerEntry sender;
  Blob data;
  // 1 when a status item [12] was taken, which tells a status record from a message.
  int is_status;
  // 1 when no further record follows: at the end of the input, at a type-2 item or at an item cut
  // short.
  int is_last;
};

// The cursor is the caller's, so repeated calls walk a batch record by record.
Decoded decode(CAPI* e, TlvCursor* c, int status_only = 0) {
  Decoded d;
  memset(&d, 0xAB, sizeof d);  // everything must be reset by the decoder
  d.result = message_params_decode(e, c, status_only, &d.p, &d.sender, &d.data, &d.is_status, &d.is_last);
  return d;
}

TEST_F(MsgParamsTest, DecodesEveryTakenTag) {
  // The items are not in tag order, and tags 28 and 14 appear although the decoder does not take
  // them, so it has to step over their values to find the next item.
  std::vector<uint8_t> b = from_hex("01 "
                                    "83 01 02 03 04 "                       // 3 id 0x04030201
                                    "4b 02 01 "                             // 11 type
                                    "89 01 00 20 00 "                       // 9 flags
                                    "4a 05 00 "                             // 10 channel 5
                                    "26 07 "                                // 6 group 7
                                    "85 2a 00 00 00 "                       // 5 uid 42
                                    "84 61 6c 69 63 "                       // 4 "alic"
                                    "28 3c "                                // 8 expiry 60
                                    "39 01 3a 02 3b 03 "                    // 25-27
                                    "e8 01 01 0a e9 01 01 0b ea 01 01 04 "  // 40, 41, 42
                                    "2d 0c "                                // 13 refid
                                    "f2 01 03 00 07 02 "                    // 50 version
                                    "2f 0d 3d 0e 3e 09 "                    // 15, 29, 30
                                    "3c 05 "                                // 28: not taken
                                    "2e 03 "                                // 14: not taken
                                    "4c 03 00 "                             // 12 status 3
                                    "30 0a "                                // 16 age 10 s
                                    "eb 01 02 f4 01 "                       // 43 age 500 ms
                                    "34 11 35 12 36 13 37 14 "              // 20-23
                                    "52 aa bb "                             // 18 e2e
                                    "a7 05 68 65 6c 6c 6f");                // 7 "hello"
  TlvCursor c;
  tlv_init(&c, b.data(), (uint32_t)b.size());
  Decoded d = decode(e, &c);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.p.id, 0x04030201u);
  EXPECT_EQ(d.p.type, 0x0102);
  // A value may be longer than it needs to be: the flags arrive as four bytes with a zero on top,
  // the channel as 05 00.
  EXPECT_EQ(d.p.flags, 0x200001u);
  EXPECT_EQ(d.p.channel, 5);
  EXPECT_EQ(d.p.groupid, 7u);
  EXPECT_EQ(d.p.uid, 42u);
  EXPECT_EQ(d.sender.uid, 42u);
  ASSERT_EQ(d.sender.address.len, 4u);
  EXPECT_EQ(memcmp(d.sender.address.data, "alic", 4), 0);
  EXPECT_EQ(d.p.expiry, 60);
  EXPECT_EQ(d.p.age_sent, 1u);
  EXPECT_EQ(d.p.age_recv, 2u);
  EXPECT_EQ(d.p.age_read, 3u);
  EXPECT_EQ(d.p.tid, 0x0au);
  EXPECT_EQ(d.p.userdata, 0x0bu);
  EXPECT_EQ(d.p.sensitivity, 4u);
  EXPECT_EQ(d.p.refid, 0x0cu);
  EXPECT_EQ(d.p.version, 0x020700u);
  EXPECT_EQ(d.p.ackid, 0x0du);
  EXPECT_EQ(d.p.syncid, 0x0eu);
  EXPECT_EQ(d.p.sync_left, 9);
  // Item 3c 05 was in the input, yet the field is 0: the decoder ignores [28] but still clears the
  // field.
  EXPECT_EQ(d.p.syncref, 0u);
  EXPECT_EQ(d.p.status, 3);
  EXPECT_EQ(d.is_status, 1);
  // At this stage `when` is an age in seconds, not a time; message_params_set_when later combines
  // it with age_ms.
  EXPECT_EQ(d.p.when, 10u);
  EXPECT_EQ(d.p.age_ms, 500u);
  EXPECT_EQ(d.p.activity, 0x11u);
  EXPECT_EQ(d.p.aux_uid, 0x12u);
  EXPECT_EQ(d.p.to_uid, 0x13u);
  EXPECT_EQ(d.p.profile_time, 0x14u);
  ASSERT_EQ(d.p.e2e.len, 2u);
  EXPECT_EQ(d.p.e2e.data[0], 0xaa);
  ASSERT_EQ(d.data.len, 5u);
  EXPECT_EQ(memcmp(d.data.data, "hello", 5), 0);
  // Views point into the batch, never copies.
  EXPECT_TRUE(d.data.data > b.data() && d.data.data < b.data() + b.size());
  EXPECT_EQ(d.is_last, 1);
  // No item carries origin or peer; they are zero because the decoder clears the whole of the 0xAB
  // fill.
  EXPECT_EQ(d.p.origin, 0);
  EXPECT_EQ(d.p.peer, nullptr);
}

TEST_F(MsgParamsTest, ValuesWiderThanTheirFieldLeaveZero) {
  struct Case {
    const char* bytes;
    std::function<uint64_t(const MessageParams&)> field;
  };
  // Each value is one byte too long for its field: nine bytes for a 64-bit id, three for a 16-bit
  // type or status, five for a 32-bit uid or expiry. The item is dropped, not cut to fit, and the
  // record still decodes.
  const Case cases[] = {
      {"01 a3 09 01 02 03 04 05 06 07 08 09", [](const MessageParams& p) { return p.id; }},
      {"01 6b 01 02 03", [](const MessageParams& p) { return (uint64_t)p.type; }},
      {"01 a5 05 01 02 03 04 05", [](const MessageParams& p) { return (uint64_t)p.uid; }},
      {"01 a8 05 01 02 03 04 05", [](const MessageParams& p) { return (uint64_t)(uint32_t)p.expiry; }},
      {"01 6c 01 02 03", [](const MessageParams& p) { return (uint64_t)p.status; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> b = from_hex(c.bytes);
    TlvCursor cur;
    tlv_init(&cur, b.data(), (uint32_t)b.size());
    Decoded d = decode(e, &cur);
    ASSERT_EQ(d.result, 0);
    // For the status this means that a [12] which is present but too wide leaves 0, not the 18 of
    // a record without one.
    EXPECT_EQ(c.field(d.p), 0u);
  }
  // An 8-byte id is whole.
  std::vector<uint8_t> b = from_hex("01 a3 08 01 02 03 04 05 06 07 08");
  TlvCursor cur;
  tlv_init(&cur, b.data(), (uint32_t)b.size());
  EXPECT_EQ(decode(e, &cur).p.id, 0x0807060504030201ull);
}

TEST_F(MsgParamsTest, RecordBoundaries) {
  // Without [12] a record is a message with status 18.
  {
    std::vector<uint8_t> b = from_hex("01 23 07");
    TlvCursor c;
    tlv_init(&c, b.data(), (uint32_t)b.size());
    Decoded d = decode(e, &c);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.p.status, 18);
    EXPECT_EQ(d.is_status, 0);
    EXPECT_EQ(d.is_last, 1);
  }
  // A type-2 item ends the batch.
  {
    // The 8 behind the type-2 item must not replace the id read before it.
    std::vector<uint8_t> b = from_hex("01 23 07 02 23 08");
    TlvCursor c;
    tlv_init(&c, b.data(), (uint32_t)b.size());
    Decoded d = decode(e, &c);
    EXPECT_EQ(d.p.id, 7u);
    EXPECT_EQ(d.is_last, 1);
  }
  // An item cut short ends the record as the last one.
  {
    // The data item claims five bytes but two are left. The id read before it is kept and the
    // result is still 0.
    std::vector<uint8_t> b = from_hex("01 23 07 a7 05 01 02");
    TlvCursor c;
    tlv_init(&c, b.data(), (uint32_t)b.size());
    Decoded d = decode(e, &c);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.p.id, 7u);
    EXPECT_EQ(d.data.len, 0u);
    EXPECT_EQ(d.is_last, 1);
  }
  // Nothing at all.
  {
    uint8_t none = 0;
    TlvCursor c;
    tlv_init(&c, &none, 0);
    EXPECT_EQ(decode(e, &c).result, -1);
  }
}

TEST_F(MsgParamsTest, RecordsAfterTheFirstKeepTheirFirstField) {
  // Three records as a batch carries them: each starts with its type-1 item.
  std::vector<uint8_t> b = from_hex("01 25 2a 23 01  01 25 2b 23 02  01 23 03 27 78");
  TlvCursor c;
  tlv_init(&c, b.data(), (uint32_t)b.size());
  // The next 01 ends this record, and the cursor must be left so that the second call still sees
  // 25 2b. Consuming one item too many would lose uid 43.
  Decoded d1 = decode(e, &c);
  EXPECT_EQ(d1.p.uid, 42u);
  EXPECT_EQ(d1.p.id, 1u);
  EXPECT_EQ(d1.is_last, 0);
  Decoded d2 = decode(e, &c);
  EXPECT_EQ(d2.p.uid, 43u);
  EXPECT_EQ(d2.p.id, 2u);
  EXPECT_EQ(d2.is_last, 0);
  Decoded d3 = decode(e, &c);
  // This record has no uid item, so the 43 of the record before must not carry over.
  EXPECT_EQ(d3.p.uid, 0u);
  EXPECT_EQ(d3.p.id, 3u);
  EXPECT_EQ(d3.data.len, 1u);
  EXPECT_EQ(d3.is_last, 1);
}

TEST_F(MsgParamsTest, StatusOnlyTakesTheEchoTags) {
  std::vector<uint8_t> b = from_hex("01 23 05 4b 02 01 29 08 2a 03 26 07 25 09 24 78 2d 0c 2f 0d 39 01 3a 02 3b 03 "
                                    "4c 02 00 e8 01 01 0a 28 3c 27 44 30 0a");
  TlvCursor c;
  tlv_init(&c, b.data(), (uint32_t)b.size());
  Decoded d = decode(e, &c, 1);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.p.id, 5u);
  EXPECT_EQ(d.p.type, 0x0102);
  EXPECT_EQ(d.p.flags, 8u);
  EXPECT_EQ(d.p.channel, 3);
  EXPECT_EQ(d.p.groupid, 7u);
  EXPECT_EQ(d.p.uid, 9u);
  EXPECT_EQ(d.sender.address.len, 1u);
  EXPECT_EQ(d.p.refid, 0x0cu);
  EXPECT_EQ(d.p.ackid, 0x0du);
  EXPECT_EQ(d.p.age_sent, 1u);
  EXPECT_EQ(d.p.age_recv, 2u);
  EXPECT_EQ(d.p.age_read, 3u);
  // Skipped: status, tid, expiry, data, age.
  EXPECT_EQ(d.p.status, 18);
  EXPECT_EQ(d.is_status, 0);
  EXPECT_EQ(d.p.tid, 0u);
  EXPECT_EQ(d.p.expiry, 0);
  EXPECT_EQ(d.data.len, 0u);
  EXPECT_EQ(d.p.when, 0u);
}

TEST_F(MsgParamsTest, SymmetricFieldsRoundTrip) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  // Fits in 32 bits because the encoder sends no more of the id than that; the refid below is
  // wider and travels whole.
  p.id = 0xdeadbeef;
  p.type = 7;
  p.flags = 0x20;
  p.channel = 0x181;
  // The uid goes out because groupid stays zero; a group would suppress it.
  p.uid = 1234567;
  p.expiry = 86400;
  p.age_sent = 11;
  p.age_recv = 12;
  p.age_read = 13;
  p.tid = 0x1122334455667788ull;
  p.userdata = 99;
  p.sensitivity = 2;
  p.refid = 0x100000002ull;
  p.ackid = 3;
  p.syncid = 4;
  // version and syncref stay unset: the encoder replaces the first with the engine's own, and the
  // decoder does not take the second.
  p.sync_left = 5;
  uint8_t out[512];
  int n = message_params_encode(e, &p, nullptr, 0, "body", 4, nullptr, out, sizeof out);
  ASSERT_GT(n, 0);
  TlvCursor c;
  tlv_init(&c, out, (uint32_t)n);
  Decoded d = decode(e, &c);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.p.id, p.id);
  EXPECT_EQ(d.p.type, p.type);
  EXPECT_EQ(d.p.flags, p.flags);
  EXPECT_EQ(d.p.channel, p.channel);
  EXPECT_EQ(d.p.uid, p.uid);
  EXPECT_EQ(d.p.expiry, p.expiry);
  EXPECT_EQ(d.p.age_sent, p.age_sent);
  EXPECT_EQ(d.p.age_recv, p.age_recv);
  EXPECT_EQ(d.p.age_read, p.age_read);
  EXPECT_EQ(d.p.tid, p.tid);
  EXPECT_EQ(d.p.userdata, p.userdata);
  EXPECT_EQ(d.p.sensitivity, p.sensitivity);
  EXPECT_EQ(d.p.refid, p.refid);
  EXPECT_EQ(d.p.ackid, p.ackid);
  EXPECT_EQ(d.p.syncid, p.syncid);
  EXPECT_EQ(d.p.sync_left, p.sync_left);
  ASSERT_EQ(d.data.len, 4u);
  EXPECT_EQ(memcmp(d.data.data, "body", 4), 0);
  EXPECT_EQ(d.is_last, 1);
}

// ---------------------------------------------------------------------------
// Receive-side reading
// ---------------------------------------------------------------------------

TEST_F(MsgParamsTest, ReceivedTimeIsNowMinusTheAge) {
  const uint64_t now = 1700000000000ull;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.when = 10;
  p.age_ms = 500;
  // Reads `when` as seconds of age and overwrites it with a time in milliseconds: 10 * 1000 + 500
  // is taken off now. A second call would read that time as an age.
  message_params_set_when(&p, now);
  EXPECT_EQ(p.when, now - 10500);

  // A clock after 2027 is no fault: its times are kept.
  LogCapture log;
  const uint64_t later = 1900000000000ull;
  p.when = 2;
  p.age_ms = 0;
  message_params_set_when(&p, later);
  EXPECT_EQ(p.when, later - 2000);
  EXPECT_EQ(log.count("*** BUG ***"), 0u);

  // An age of 1.7e12 s is 1.7e15 ms, a thousand times more than now. A tenth of the 64-bit maximum
  // no longer fits once multiplied by 1000. Both fall back to now and log one line.
  struct Bad {
    uint64_t now, age_s, age_ms;
  } bad[] = {
      {now, now, 0},                         // reaches back before 1970
      {now, 0xFFFFFFFFFFFFFFFFull / 10, 0},  // the age in ms overflows
  };
  for (const Bad& b : bad) {
    log.clear();
    p.when = b.age_s;
    p.age_ms = b.age_ms;
    message_params_set_when(&p, b.now);
    EXPECT_EQ(p.when, b.now);
    EXPECT_EQ(log.count("(message_decode): *** BUG *** `when` has bad value in incoming (check timestamp): "), 1u);
  }
}

TEST_F(MsgParamsTest, ReceivedIdsTakeTheSendersUid) {
  // Both uids count as our own: a refid with 100 or 101 in its high half loses that half.
  e->uid = 100;
  e->linked_uid = 101;
  struct Case {
    const char* name;
    uint64_t id, refid, syncid;
    uint16_t status, channel;
    uint64_t flags;
    uint64_t want_id, want_refid;
  };
  // A wide id has the sender's uid in the high 32 bits and the short id in the low 32, so id 7
  // from sender 42 becomes (42 << 32) + 7.
  const uint64_t w = 42ull << 32;
  // A nonzero short id is widened unless the row has a syncid and status 1. A short refid also
  // needs channel 0 and no 0x400 flag. A refid that is already wide is cut or kept according to
  // whose uid it holds, and a cut one is not widened again.
  const Case cases[] = {
      {"plain message", 7, 3, 0, 18, 0, 0, w + 7, w + 3},
      {"history row with status 1 keeps both", 7, 3, 9, 1, 0, 0, 7, 3},
      {"history row with status 19 widens", 7, 3, 9, 19, 0, 0, w + 7, w + 3},
      {"other channel: only the id", 7, 3, 0, 18, 1, 0, w + 7, 3},
      {"system message: only the id", 7, 3, 0, 18, 0, 0x400, w + 7, 3},
      {"wide id stays", (5ull << 32) + 7, 0, 0, 18, 0, 0, (5ull << 32) + 7, 0},
      {"own refid is cut", 7, (100ull << 32) + 3, 0, 18, 0, 0, w + 7, 3},
      {"linked refid is cut", 7, (101ull << 32) + 3, 0, 18, 0, 0, w + 7, 3},
      {"another user's refid stays", 7, (55ull << 32) + 3, 0, 18, 0, 0, w + 7, (55ull << 32) + 3},
      {"zero id stays zero", 0, 0, 0, 18, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = c.id;
    p.refid = c.refid;
    p.syncid = c.syncid;
    p.status = c.status;
    p.channel = c.channel;
    p.flags = c.flags;
    message_params_widen_ids(e, &p, 42);
    EXPECT_EQ(p.id, c.want_id);
    EXPECT_EQ(p.refid, c.want_refid);
  }
}

TEST_F(MsgParamsTest, DumpsOneLinePerField) {
  LogCapture log;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.channel = 5;
  p.id = 1ull << 40;
  p.when = 123;
  printMessageParams(&p);
  std::vector<std::string> lines = log.lines();
  // The count shows a field added or dropped, and the indexes pin the order: channel first, id
  // sixth, `when` last.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_NE(lines[0].find("): channel: 5\n"), std::string::npos);
  // 2^40 prints in full, so the dump does not cut ids to 32 bits.
  EXPECT_NE(lines[5].find("): id: 1099511627776\n"), std::string::npos);
  EXPECT_NE(lines[18].find("): when: 123\n"), std::string::npos);
  EXPECT_EQ(lines[0][0], 'E');

  // Drops the lines of the first dump, so that the count and indexes below start afresh.
  log.clear();
  RichInfo r;
  memset(&r, 0, sizeof r);
  r.title = "T";
  r.progress = -3;
  r.lat = 1.234;
  r.fileflags = 0x1f;
  printMessageBundle(&r);
  lines = log.lines();
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_NE(lines[0].find("): title: T\n"), std::string::npos);
  EXPECT_NE(lines[10].find("): fileflags: 0x1f\n"), std::string::npos);
  EXPECT_NE(lines[17].find("): progress: -3\n"), std::string::npos);
  // Coordinates print with two decimals, so 1.234 shows as 1.23.
  EXPECT_NE(lines[19].find("): lat: 1.23\n"), std::string::npos);
}

}  // namespace
