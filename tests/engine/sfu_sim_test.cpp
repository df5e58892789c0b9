// The simulated forwarding unit of the group-call tests: its PDU codec checked
// byte for byte, and the simulator attached to the loopback service, met by
// members that speak raw frames over 127.0.0.1 (no client library).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/sfu_sim.h"
#include "support/sfu_sim_pdu.h"
#include "support/test_service.h"
#include "support/ts_raw_client.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes encode(const SfuSimPdu& p) {
  Bytes b;
  sfu_sim_pdu_encode(&p, &b);
  return b;
}

// The length comes from strlen, so the terminating zero is left out: "hello" gives five bytes,
// which is what the length byte 0x05 in front of it announces in the wanted bytes.
Bytes text_bytes(const char* s) { return Bytes(s, s + strlen(s)); }

// Joins the parts in list order, so a wanted PDU can mix literal bytes with readable text and
// still be compared as one vector.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Codec --------------------------------------------------------------------

TEST(SfuSimCodec, ExactBytes) {
  SfuSimPdu ping;
  ping.op = SFU_OP_PING;

  SfuSimPdu empty_record;  // uid 0 and target 0: empty items 7 and 11
  empty_record.participants.resize(1);
  empty_record.participants[0].flags = SFU_PART_REQUEST;

  SfuSimPdu data1;
  data1.op = SFU_OP_DATA;
  data1.data.present = 1;
  data1.data.type = 1;
  data1.data.text = "hello";

  SfuSimPdu data3 = data1;  // type 3 adds 6 and 7 (7 even when empty)
  data3.data.type = 3;
  data3.data.v6 = 0x102;
  // With v6 back at 0, item 6 disappears altogether, while the empty item 7 stays as the single
  // byte 0x07.
  SfuSimPdu data3_bare = data3;
  data3_bare.data.v6 = 0;

  SfuSimPdu app;
  // The count is left unset, yet item 7 is wanted as 0x27 0x02: the encoder takes it from the
  // number of pairs. Each pair goes out second value first, so {1, 2} becomes 0x29 0x02 0x28 0x01.
  app.op = 102;
  app.app.present = 1;
  app.app.pairs = {{1, 2}, {3, 4}};

  SfuSimPdu header;  // every header item, in its order, with trimmed widths
  // Values go out low byte first: 0x100 becomes 0x4a 0x00 0x01 and 0x12345 becomes 0x6c 0x45 0x23
  // 0x01. The eight-byte id needs the form with a separate length byte, 0xa5 0x08.
  header.id = 0x1122334455667788ull;
  header.op = 10;
  header.v6 = 6;
  header.v10 = 0x100;
  header.active = 3;
  header.time = 0x12345;
  header.v19 = 19;

  SfuSimPdu media;  // 17 always, last
  // Fields left at 0, such as the height, produce no item, but the empty params still give the
  // lone byte 0x11. The width 640 is 0x280, hence 0x43 0x80 0x02.
  media.media.present = 1;
  media.media.width = 640;
  media.media.platform = 3;

  // To read the bytes: the low five bits of an item's first byte are its tag, the top three its
  // length form. 0x23 is tag 3 with one value byte, 0x46 is tag 6 with two, 0x07 is tag 7 with
  // none, and 0xa5 is tag 5 with the length in the next byte. 0x34 splits into form 0x20 and tag
  // 0x14, which is 20.
  struct Case {
    const char* name;
    SfuSimPdu pdu;
    Bytes want;
  } cases[] = {
      {"ping", ping, {0x21, 0x00, 0x23, 0x09, 0x22, 0x00}},
      {"empty record", empty_record, {0x21, 0x00, 0x34, 0x00, 0x07, 0x0b, 0x31, 0x02, 0x3e, 0x00, 0x22, 0x00}},
      {"data type 1", data1,
       cat({{0x21, 0x00, 0x23, 0x03, 0x37, 0x00, 0x23, 0x01, 0xa5, 0x05}, text_bytes("hello"),
            {0x2a, 0x00, 0x22, 0x00}})},
      {"data type 3", data3,
       cat({{0x21, 0x00, 0x23, 0x03, 0x37, 0x00, 0x23, 0x03, 0xa5, 0x05}, text_bytes("hello"),
            {0x46, 0x02, 0x01, 0x07, 0x2a, 0x00, 0x22, 0x00}})},
      {"data type 3 bare", data3_bare,
       cat({{0x21, 0x00, 0x23, 0x03, 0x37, 0x00, 0x23, 0x03, 0xa5, 0x05}, text_bytes("hello"),
            {0x07, 0x2a, 0x00, 0x22, 0x00}})},
      {"app pairs", app,
       {0x21, 0x00, 0x23, 0x66, 0x39, 0x00, 0x27, 0x02, 0x29, 0x02, 0x28, 0x01, 0x29, 0x04, 0x28, 0x03,
        0x34, 0x00, 0x22, 0x00}},
      {"header", header,
       {0x21, 0x00, 0xa5, 0x08, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x23, 0x0a, 0x26, 0x06, 0x4a,
        0x00, 0x01, 0x2b, 0x03, 0x6c, 0x45, 0x23, 0x01, 0x33, 0x13, 0x22, 0x00}},
      {"media", media, {0x21, 0x00, 0x35, 0x00, 0x43, 0x80, 0x02, 0x32, 0x03, 0x11, 0x34, 0x00, 0x22, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, encode(c.pdu)) << c.name;
  }
}

// Gives the fields of one record different values, offset from base by the number in the field's
// name where it has one. The codec test uses bases 100 and 200, and the offsets stay below 100, so
// a value that lands in the wrong field or the wrong record shows up as a mismatch.
SfuSimParticipant full_participant(uint32_t base) {
  SfuSimParticipant p;
  p.target = base + 7;
  p.v11 = base + 11;
  p.flags = SFU_PART_ACTIVE | SFU_PART_ADD | 0x10000;
  p.uid = base + 4;
  p.v5 = base + 5;
  p.stream = base + 6;
  p.v10 = base + 10;
  p.v12 = base + 12;
  p.v9 = base + 9;
  p.v21 = base + 21;
  p.v16 = base + 16;
  // These four values lie above 32 bits, with a different high half each, so a codec that cut them
  // to 32 bits or swapped them would fail the round trip.
  p.stamp = 0x100000000ull + base;
  p.v15 = 0x200000000ull + base;
  p.v3 = 0x300000000ull + base;
  p.v18 = 0x400000000ull + base;
  p.v19 = base + 19;
  p.v20 = base + 20;
  p.address = "addr" + std::to_string(base);
  p.name = "Name " + std::to_string(base);
  return p;
}

// Fills the header, two records and all the blocks with nonzero values. Zero fields can be left
// out of the encoding, so a field left at 0 here would drop its tag from the exact list that
// RoundTrip expects.
SfuSimPdu full_pdu() {
  SfuSimPdu p;
  p.id = 0xfeedface12345678ull;
  p.op = SFU_OP_DATA;
  p.v6 = 6;
  // Needs more than 32 bits, while active fills 16 bits and time fills 32, so a field narrower
  // than its value would be caught.
  p.v10 = 0x1000000000ull;
  p.active = 0xffff;
  p.time = 0xffffffffu;
  p.v19 = 19;
  p.participants = {full_participant(100), full_participant(200)};
  SfuSimMedia& m = p.media;
  m.present = 1;
  m.width = 1280, m.height = 720, m.v5 = 5, m.flags = 0x106, m.v7 = 7, m.v8 = 8, m.width_sum = 1920;
  m.v10 = 10, m.subscribed = 2, m.published = 1, m.v13 = 13, m.platform = 3;
  m.params = {1, 2, 3};
  SfuSimInfo& i = p.info;
  i.present = 1;
  i.flags = 2, i.v3 = 3, i.v5 = 5, i.v6 = 6, i.v8 = 8, i.v9 = 9, i.v10 = 10, i.v11 = 11;
  // The explicit length 5 keeps the zero inside the string; built from the literal alone, the
  // string would stop after "info" and the terminator would not be tested.
  i.text = std::string("info\0", 5);
  SfuSimData& d = p.data;
  d.present = 1;
  // Type 3 is needed here: v6 and text2 travel as items 6 and 7, which the encoder adds for that
  // type.
  d.type = 3, d.v4 = 4, d.v6 = 6;
  d.text = std::string("abc\0", 4);
  d.text2 = "second";
  SfuSimApp& a = p.app;
  a.present = 1;
  a.groupid = 77, a.sender = 1001, a.v6 = 6, a.v10 = 10, a.v11 = 11, a.v12 = 12, a.v13 = 13, a.v18 = 18;
  a.v19 = 19, a.count = 2;
  a.text = std::string("app\0", 4);
  a.pairs = {{5, 6}, {7, 8}};
  SfuSimText& t = p.text;
  t.present = 1;
  t.v3 = 3, t.v4 = 4, t.v5 = 5, t.v6 = 6;
  t.text = std::string("room\0", 5);
  return p;
}

// Uses EXPECT throughout, so one differing field does not hide the others. A field added to the
// record needs a line here, or its loss in the codec or the simulator goes unnoticed.
void expect_same_participant(const SfuSimParticipant& a, const SfuSimParticipant& b) {
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.v11, b.v11);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.v5, b.v5);
  EXPECT_EQ(a.stream, b.stream);
  EXPECT_EQ(a.v10, b.v10);
  EXPECT_EQ(a.v12, b.v12);
  EXPECT_EQ(a.v9, b.v9);
  EXPECT_EQ(a.v21, b.v21);
  EXPECT_EQ(a.v16, b.v16);
  EXPECT_EQ(a.stamp, b.stamp);
  EXPECT_EQ(a.v15, b.v15);
  EXPECT_EQ(a.v3, b.v3);
  EXPECT_EQ(a.v18, b.v18);
  EXPECT_EQ(a.v19, b.v19);
  EXPECT_EQ(a.v20, b.v20);
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.name, b.name);
}

// Every field survives encoding and decoding; texts keep a terminating zero.
TEST(SfuSimCodec, RoundTrip) {
  SfuSimPdu in = full_pdu();
  Bytes b = encode(in);
  SfuSimPdu out;
  // Starts non-empty to show that a successful decode clears the error text and does not merely
  // leave it alone.
  std::string error = "x";
  ASSERT_EQ(0, sfu_sim_pdu_decode(b.data(), b.size(), &out, &error));
  EXPECT_EQ("", error);
  EXPECT_EQ(in.id, out.id);
  EXPECT_EQ(in.op, out.op);
  EXPECT_EQ(in.v6, out.v6);
  EXPECT_EQ(in.v10, out.v10);
  EXPECT_EQ(in.active, out.active);
  EXPECT_EQ(in.time, out.time);
  EXPECT_EQ(in.v19, out.v19);
  // Stops the test on a wrong count, because the loop below indexes both records.
  ASSERT_EQ(2u, out.participants.size());
  for (size_t k = 0; k < 2; k++) expect_same_participant(in.participants[k], out.participants[k]);
  const SfuSimMedia &m = in.media, &mo = out.media;
  EXPECT_EQ(1, mo.present);
  // Comparing the fields as one list makes a failure print both sides whole; the two lists must
  // name the fields in the same order.
  EXPECT_EQ((std::vector<uint32_t>{m.width, m.height, m.v5, m.flags, m.v7, m.v8, m.width_sum, m.v10,
                                   m.subscribed, m.published, m.v13, m.platform}),
            (std::vector<uint32_t>{mo.width, mo.height, mo.v5, mo.flags, mo.v7, mo.v8, mo.width_sum, mo.v10,
                                   mo.subscribed, mo.published, mo.v13, mo.platform}));
  EXPECT_EQ(m.params, mo.params);
  const SfuSimInfo &i = in.info, &io = out.info;
  EXPECT_EQ(1, io.present);
  EXPECT_EQ((std::vector<uint32_t>{i.flags, i.v3, i.v5, i.v6, i.v8, i.v9, i.v10, i.v11}),
            (std::vector<uint32_t>{io.flags, io.v3, io.v5, io.v6, io.v8, io.v9, io.v10, io.v11}));
  EXPECT_EQ(i.text, io.text);
  const SfuSimData &d = in.data, &dout = out.data;
  EXPECT_EQ(1, dout.present);
  EXPECT_EQ(d.type, dout.type);
  EXPECT_EQ(d.v4, dout.v4);
  EXPECT_EQ(d.v6, dout.v6);
  EXPECT_EQ(d.text, dout.text);
  EXPECT_EQ(d.text2, dout.text2);
  const SfuSimApp &a = in.app, &ao = out.app;
  EXPECT_EQ(1, ao.present);
  EXPECT_EQ((std::vector<uint32_t>{a.groupid, a.sender, a.v6, a.v10, a.v11, a.v12, a.v13, a.v18, a.v19, 2}),
            (std::vector<uint32_t>{ao.groupid, ao.sender, ao.v6, ao.v10, ao.v11, ao.v12, ao.v13, ao.v18, ao.v19,
                                   ao.count}));
  EXPECT_EQ(a.text, ao.text);
  EXPECT_EQ(a.pairs, ao.pairs);
  const SfuSimText &t = in.text, &to = out.text;
  EXPECT_EQ(1, to.present);
  EXPECT_EQ((std::vector<uint32_t>{t.v3, t.v4, t.v5, t.v6}), (std::vector<uint32_t>{to.v3, to.v4, to.v5, to.v6}));
  EXPECT_EQ(t.text, to.text);

  // Items in their order: header, records (7, 11, 17 first), blocks.
  TsItems items;
  ASSERT_EQ(0, ts_items_decode(b.data(), b.size(), &items));
  std::vector<uint16_t> tags;
  for (const TsItem& it : items) tags.push_back(it.tag);
  // Tag 20 appears twice: the first opens the record and the second is its field v20, which is why
  // a record has to be closed by 30 and not by 20.
  std::vector<uint16_t> record = {20, 7, 11, 17, 4, 5, 6, 10, 12, 9, 21, 16, 14, 15, 3, 18, 19, 20, 8, 13, 30};
  std::vector<uint16_t> want = {1, 5, 3, 6, 10, 11, 12, 19};
  want.insert(want.end(), record.begin(), record.end());
  want.insert(want.end(), record.begin(), record.end());
  // The same tag means different things in different blocks, so the order matters as much as the
  // set. Block 23 closes with 10, while in block 26 a 10 is the text and 20 closes. In block 25
  // the count 7 comes before the pairs, each written as 9, 8.
  for (uint16_t tag : {21, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 18, 17, 20}) want.push_back(tag);
  for (uint16_t tag : {22, 7, 3, 5, 6, 8, 9, 10, 11, 12, 20}) want.push_back(tag);
  for (uint16_t tag : {23, 3, 4, 5, 6, 7, 10}) want.push_back(tag);
  for (uint16_t tag : {25, 5, 3, 4, 6, 10, 11, 12, 13, 18, 19, 7, 9, 8, 9, 8, 20}) want.push_back(tag);
  for (uint16_t tag : {26, 3, 4, 5, 6, 10, 20, 2}) want.push_back(tag);
  EXPECT_EQ(want, tags);
}

// Raw items: start marker, items, end marker.
Bytes pdu_of(std::initializer_list<Bytes> items) {
  return cat({{0x21, 0x00}, cat(items), {0x22, 0x00}});
}

TEST(SfuSimCodec, Decoding) {
  // The wanted op and record count are checked for failures too, because the decoder fills its
  // output as it goes. "No end marker" fails but keeps op 9, and "record without end" leaves one
  // participant: the 0x22 inside the open record does not end the PDU. In "data ends at 10" the
  // first tag 3 is the block's type 1, and the one after the 10 is the header's op 4.
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
    const char* error;
    uint16_t op;
    size_t participants;
  } cases[] = {
      {"op 9 alone", {0x21, 0x00, 0x23, 0x09, 0x22, 0x00}, 0, "", 9, 0},
      {"starts with 5", {0x25, 0x01, 0x21, 0x00, 0x23, 0x09, 0x22, 0x00}, -1, "without start", 0, 0},
      {"empty", {}, -1, "without start", 0, 0},
      {"no end marker", {0x21, 0x00, 0x23, 0x09}, -1, "without end", 9, 0},
      {"cut item", {0x21, 0x00, 0x23, 0x09, 0xa5, 0x05, 0x01}, -1, "cut", 9, 0},
      {"record without end", {0x21, 0x00, 0x34, 0x00, 0x07, 0x0b, 0x22, 0x00}, -1, "block without end", 0, 1},
      {"data ends at 10", pdu_of({{0x37, 0x00, 0x23, 0x01, 0x2a, 0x00, 0x23, 0x04}}), 0, "", 4, 0},
      // Inside a record, 20 is a field; the record runs to 30.
      {"record field 20", pdu_of({{0x34, 0x00, 0x34, 0x05, 0x24, 0x09, 0x3e, 0x00, 0x23, 0x05}}), 0, "", 5, 1},
      // Unknown tags are skipped, at the top and inside blocks.
      {"unknown tags", pdu_of({{0x2f, 0x01, 0x39, 0x00, 0x3f, 0x07, 0x34, 0x00, 0x23, 0x0c}}), 0, "", 12, 0},
      // What follows the end marker is not read, even a cut item.
      {"after the end", cat({{0x21, 0x00, 0x23, 0x0b, 0x22, 0x00, 0xa5, 0x09}}), 0, "", 11, 0},
      // An integer longer than its field leaves it 0.
      {"wide op", pdu_of({{0x63, 0x01, 0x00, 0x01}}), 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    SfuSimPdu out;
    std::string error;
    EXPECT_EQ(c.result, sfu_sim_pdu_decode(c.bytes.data(), c.bytes.size(), &out, &error)) << c.name;
    EXPECT_EQ(c.error, error) << c.name;
    EXPECT_EQ(c.op, out.op) << c.name;
    EXPECT_EQ(c.participants, out.participants.size()) << c.name;
  }

  // One output object serves the three decodes below. Finding the second PDU's stamp at index 0
  // shows that a decode does not append to the records of the one before.
  SfuSimPdu out;
  Bytes b = pdu_of({{0x34, 0x00, 0x34, 0x05, 0x3e, 0x00}});
  ASSERT_EQ(0, sfu_sim_pdu_decode(b.data(), b.size(), &out, nullptr));
  EXPECT_EQ(5u, out.participants[0].v20);
  // Flags are read as 32 bits: a 5-byte item leaves them 0; the stamp takes 8.
  b = pdu_of({{0x34, 0x00, 0xb1, 0x05, 0x01, 0x01, 0x00, 0x00, 0x01, 0xae, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x3e, 0x00}});
  ASSERT_EQ(0, sfu_sim_pdu_decode(b.data(), b.size(), &out, nullptr));
  EXPECT_EQ(0u, out.participants[0].flags);
  EXPECT_EQ(0x0807060504030201ull, out.participants[0].stamp);
  // Pairs: 9 gives the second value, 8 the first and closes the pair; the
  // count item is read as it came.
  b = pdu_of({{0x39, 0x00, 0x27, 0x05, 0x29, 0x02, 0x28, 0x01, 0x28, 0x03, 0x34, 0x00}});
  ASSERT_EQ(0, sfu_sim_pdu_decode(b.data(), b.size(), &out, nullptr));
  EXPECT_EQ(5u, out.app.count);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {3, 0}}), out.app.pairs);
}

// ---- The simulator over the loopback service -----------------------------------------

const uint32_t kSystemUid = 9;
const uint32_t kRoom = 77;
const uint32_t kOtherRoom = 78;

// A member that logs in over plain TCP, sends batches and reads pushed records.
struct Member {
  TsAccount account;
  TsRawClient raw;
  bool login(const TestService& ts) { return ts_raw_login(&raw, ts, account); }
  bool send(const TsMessage& m) { return ts_raw_send(&raw, m); }
  bool next_record(TsItems* rec) { return ts_raw_next_record(&raw, rec); }
  // A group-call PDU as an engine sends it to its conference.
  bool send_pdu(const SfuSimPdu& pdu, uint64_t refid, uint32_t groupid = kRoom) {
    TsMessage m;
    m.id = 0x1000 + raw.seq;
    m.groupid = groupid;
    m.channel = SFU_CHANNEL;
    m.type = SFU_MSG_TYPE;
    m.flags = 0x404;
    m.expiry = 5;
    m.refid = refid;
    m.data = encode(pdu);
    return send(m);
  }
  // The next pushed record as a message, and its PDU decoded.
  bool next_pdu(TsMessage* m, SfuSimPdu* pdu) {
    TsItems rec;
    if (!next_record(&rec)) return false;
    ts_message_from_items(rec, m);
    return sfu_sim_pdu_decode(m->data.data(), m->data.size(), pdu, nullptr) == 0;
  }
};

// Starts a plain TCP service with the simulator attached and three members logged in: alice is
// 1001, bob 1002 and carol 1003. All three are in kRoom and bob alone is in kOtherRoom; the
// recipient counts in the tests rest on this.
struct SimFixture : ::testing::Test {
  TestServiceConfig config;
  TestService ts;
  SfuSim sfu;
  Member alice, bob, carol;

  void SetUp() override {
    config.tls = 0;
    config.system_uid = kSystemUid;
    config.system_address = "sfu";
    ASSERT_EQ(0, test_service_start(&ts, &config));
    uint32_t uid = 1001;
    for (Member* m : {&alice, &bob, &carol}) {
      m->account.uid = uid;
      m->account.address = "member" + std::to_string(uid);
      m->account.aid = config.aid;
      m->account.tid = 7000000 + uid;
      uid++;
      ASSERT_EQ(0, test_service_add_account(&ts, &m->account));
      // Each login is given its own accept, scripted after the account exists and before the
      // member connects.
      TsLoginAction accept;
      accept.kind = TS_LOGIN_ACCEPT;
      test_service_script_login(&ts, accept);
      ASSERT_TRUE(m->login(ts));
    }
    ASSERT_EQ(0, test_service_add_group(&ts, kRoom, {1001, 1002, 1003}));
    ASSERT_EQ(0, test_service_add_group(&ts, kOtherRoom, {1002}));
    ASSERT_EQ(0, sfu_sim_attach(&sfu, &ts));
  }
  // gtest runs this even when an ASSERT ended SetUp early, so both calls can meet a simulator that
  // was not attached or a service that did not start. The simulator is detached first because it
  // works on the service that is stopped next.
  void TearDown() override {
    sfu_sim_detach(&sfu);
    test_service_stop(&ts);
  }

  // Waits for a PDU with this operation from this member. It uses EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value; after a timeout the caller gets a
  // default record and its own checks fail as well.
  SfuSimReceived wait_op(uint16_t op, uint32_t from) {
    SfuSimReceived r;
    EXPECT_TRUE(sfu_sim_wait(
        &sfu, [op, from](const SfuSimReceived& x) { return x.pdu.op == op && x.from_uid == from; }, 10000, &r))
        << "op " << op;
    return r;
  }
};

// The record of a PDU from the system sender: channel 144, type 21.
void expect_from_system(const TsMessage& m, uint32_t groupid, uint64_t refid) {
  // The uid and address are the ones SetUp put into the service configuration. The message id is
  // not predictable, so it is only required to be nonzero.
  EXPECT_EQ(kSystemUid, m.uid);
  EXPECT_EQ("sfu", m.address);
  EXPECT_EQ(SFU_CHANNEL, m.channel);
  EXPECT_EQ(SFU_MSG_TYPE, m.type);
  EXPECT_EQ(0x404u, m.flags);
  EXPECT_EQ(5, m.expiry);
  EXPECT_NE(0u, m.id);
  EXPECT_EQ(groupid, m.groupid);
  EXPECT_EQ(refid, m.refid);
}

// The target decides how the simulator treats the request. With 0 the member publishes its own
// stream, and gets an answer and an id; with another member's uid it subscribes, which is listed
// with id 0 and not answered.
SfuSimPdu publish_pdu(uint32_t own_uid, uint32_t target, uint32_t stream) {
  SfuSimPdu p;
  p.op = SFU_OP_PUBLISH;
  p.participants.resize(1);
  p.participants[0].uid = own_uid;
  p.participants[0].target = target;
  p.participants[0].stream = stream;
  p.participants[0].flags = SFU_PART_REQUEST;
  p.participants[0].v9 = 7;
  p.media.present = 1;
  p.media.platform = 3;
  return p;
}

// A publish is answered with operation 2 and a new id; the ping with that id
// comes back as its echo; a stop forgets the stream.
TEST_F(SimFixture, PublishAnswerPingAndStop) {
  // The member's own id for its entry. It travels as the refid, comes back as the refid of the
  // answer and is kept as member_id, while the simulator's new id arrives inside the answer;
  // pings, echoes and the stop use that new id.
  const uint64_t entry = 0xabcdef0012345678ull;
  ASSERT_TRUE(alice.send_pdu(publish_pdu(1001, 0, 3), entry));
  SfuSimReceived got = wait_op(SFU_OP_PUBLISH, 1001);
  EXPECT_EQ(0, got.result);
  EXPECT_EQ(0, got.sfu_mode);
  EXPECT_EQ(kRoom, got.msg.groupid);
  EXPECT_EQ(entry, got.msg.refid);
  ASSERT_EQ(1u, got.pdu.participants.size());
  EXPECT_EQ(3u, got.pdu.participants[0].stream);
  EXPECT_EQ(3u, got.pdu.media.platform);

  TsMessage m;
  SfuSimPdu answer;
  ASSERT_TRUE(alice.next_pdu(&m, &answer));
  // The group id is 0 although the publish named kRoom: the answer goes to the member, not to the
  // group.
  expect_from_system(m, 0, entry);
  EXPECT_EQ(SFU_OP_ANSWER, answer.op);
  EXPECT_NE(0u, answer.id);
  EXPECT_NE(entry, answer.id);
  EXPECT_EQ(1, answer.media.present);
  EXPECT_EQ(SFU_MEDIA_AUDIO | SFU_MEDIA_VIDEO, answer.media.flags);
  std::vector<SfuSimStream> streams = sfu_sim_streams(&sfu);
  ASSERT_EQ(1u, streams.size());
  EXPECT_EQ(1001u, streams[0].member);
  EXPECT_EQ(0u, streams[0].target);
  EXPECT_EQ(3u, streams[0].stream);
  EXPECT_EQ(entry, streams[0].member_id);
  EXPECT_EQ(answer.id, streams[0].id);

  // A subscription is listed, not answered.
  ASSERT_TRUE(alice.send_pdu(publish_pdu(1001, 1002, 5), 0x55));
  // Waits until the simulator has taken the subscription before asking for a ping. Without this
  // the ping could overtake it, and arriving next would prove nothing about a missing answer.
  ASSERT_TRUE(sfu_sim_wait(&sfu, [](const SfuSimReceived& r) { return r.msg.refid == 0x55; }, 10000, nullptr));
  ASSERT_EQ(1, sfu_sim_ping(&sfu, 1001, answer.id));
  SfuSimPdu ping;
  ASSERT_TRUE(alice.next_pdu(&m, &ping));  // the ping comes next: nothing answered the subscription
  expect_from_system(m, 0, answer.id);
  EXPECT_EQ(SFU_OP_PING, ping.op);
  EXPECT_EQ(answer.id, ping.id);
  streams = sfu_sim_streams(&sfu);
  ASSERT_EQ(2u, streams.size());
  EXPECT_EQ(1002u, streams[1].target);
  EXPECT_EQ(0u, streams[1].id);

  // The echo: operation 9 with the id, refid 0.
  SfuSimPdu echo;
  echo.op = SFU_OP_PING;
  echo.id = answer.id;
  ASSERT_TRUE(alice.send_pdu(echo, 0));
  wait_op(SFU_OP_PING, 1001);
  EXPECT_EQ(1, sfu_sim_streams(&sfu)[0].echoes);

  SfuSimPdu stop;
  stop.op = SFU_OP_STOP;
  stop.id = answer.id;
  // Names the stream by the id from the answer. The subscription has id 0 and stays listed, so one
  // stream remains and it is the one with target 1002.
  ASSERT_TRUE(alice.send_pdu(stop, answer.id));
  wait_op(SFU_OP_STOP, 1001);
  streams = sfu_sim_streams(&sfu);
  ASSERT_EQ(1u, streams.size());
  EXPECT_EQ(1002u, streams[0].target);

  // Members of the room got none of it: their first record is the room state.
  SfuSimSend to;
  to.room = kRoom;
  SfuSimRoom room;
  room.active = 1;
  // Three recipients, as alice is in the room too. Her copy is not read, since the check concerns
  // members who have received nothing so far.
  EXPECT_EQ(3, sfu_sim_send_room_state(&sfu, &to, &room));
  for (Member* member : {&bob, &carol}) {
    SfuSimPdu state;
    ASSERT_TRUE(member->next_pdu(&m, &state));
    EXPECT_EQ(SFU_OP_ROOM, state.op);
  }
}

// Room state with participants and stamps, to a room or one member, with or
// without a group id; stream announcements carry the room's last values.
TEST_F(SimFixture, RoomStateAndStreams) {
  SfuSimParticipant p1;
  p1.uid = 1001;
  p1.stream = 3;
  p1.flags = SFU_PART_ACTIVE | SFU_PART_ADD;
  p1.stamp = 100;
  p1.address = "member1001";
  p1.name = "Alice";
  SfuSimParticipant p2 = p1;
  p2.uid = 1002;
  p2.stamp = 101;
  p2.address = "member1002";

  SfuSimSend to;
  // A uid limits the send to one member, and the group id is what the record carries. The
  // simulator also files the room's values under that group, as the stream announcements below
  // show.
  to.to_uid = 1002;
  to.groupid = kOtherRoom;  // another group's room state
  SfuSimRoom room;
  room.active = 3;
  room.time = 5000;
  room.media_flags = 0x4;
  room.participants = {p1, p2};
  ASSERT_EQ(1, sfu_sim_send_room_state(&sfu, &to, &room));
  TsMessage m;
  SfuSimPdu got;
  ASSERT_TRUE(bob.next_pdu(&m, &got));
  expect_from_system(m, kOtherRoom, 0);
  EXPECT_EQ(SFU_OP_ROOM, got.op);
  EXPECT_EQ(3, got.active);
  EXPECT_EQ(5000u, got.time);
  EXPECT_EQ(0x4u, got.media.flags);
  ASSERT_EQ(2u, got.participants.size());
  expect_same_participant(p1, got.participants[0]);
  expect_same_participant(p2, got.participants[1]);

  // A stream added and removed in the other group's room: active 3, time 5000.
  SfuSimParticipant p3;
  p3.uid = 1003;
  p3.stream = 9;
  // The stamp must arrive as 50: the simulator passes it on and does not raise it to the 100 and
  // 101 already sent.
  p3.stamp = 50;  // older than what was sent before
  p3.target = 1002;  // stream announcements have target 0
  to.refid = 0x77;
  // The flags of p3 are left at 0 because these calls set them, 0x101 for the add and 0x100 for
  // the remove. The refid 0x77 also becomes the id inside the PDU.
  ASSERT_EQ(1, sfu_sim_add_stream(&sfu, &to, &p3));
  ASSERT_EQ(1, sfu_sim_remove_stream(&sfu, &to, &p3));
  for (uint32_t want_flags : {0x101u, 0x100u}) {  // add, then remove
    ASSERT_TRUE(bob.next_pdu(&m, &got));
    expect_from_system(m, kOtherRoom, 0x77);
    EXPECT_EQ(SFU_OP_ROOM, got.op);
    EXPECT_EQ(0x77u, got.id);
    EXPECT_EQ(3, got.active);
    EXPECT_EQ(5000u, got.time);
    ASSERT_EQ(1u, got.participants.size());
    EXPECT_EQ(0u, got.participants[0].target);
    EXPECT_EQ(want_flags, got.participants[0].flags);
    EXPECT_EQ(1003u, got.participants[0].uid);
    EXPECT_EQ(9u, got.participants[0].stream);
    EXPECT_EQ(50u, got.participants[0].stamp);
  }

  // To every member of the conference, without a group id; a room never
  // given a state carries 0 and 0.
  SfuSimSend all;
  all.room = kRoom;
  // The 3 and 5000 sent for the other group must not appear here, which shows that the last values
  // are kept per room.
  ASSERT_EQ(3, sfu_sim_add_stream(&sfu, &all, &p1));
  for (Member* member : {&alice, &bob, &carol}) {
    ASSERT_TRUE(member->next_pdu(&m, &got));
    expect_from_system(m, 0, 0);
    EXPECT_EQ(0, got.active);
    EXPECT_EQ(0u, got.time);
    ASSERT_EQ(1u, got.participants.size());
    EXPECT_EQ(1001u, got.participants[0].uid);
  }

  SfuSimSend nobody;
  nobody.room = 4242;
  // With no one to send to, the result is -1 and not a count of 0: no group 4242 was added and no
  // account has uid 5555.
  EXPECT_EQ(-1, sfu_sim_send_room_state(&sfu, &nobody, &room));
  nobody.to_uid = 5555;
  EXPECT_EQ(-1, sfu_sim_ping(&sfu, 5555, 1));
}

// Raw and forged PDUs go out as given; undecodable PDUs from members are
// recorded with the reason and not answered.
TEST_F(SimFixture, RawForgedAndMalformed) {
  SfuSimSend forged;
  forged.room = kRoom;
  forged.from_uid = 1002;
  forged.from_address = "member1002";
  // Has an item in front of the start marker, which the decoder rejects, so the receivers below
  // read the record itself and compare its data byte for byte.
  const Bytes raw = {0x25, 0x01, 0x21, 0x00, 0x22, 0x00};
  EXPECT_EQ(2, sfu_sim_send_raw(&sfu, &forged, raw));  // not to the forger itself
  for (Member* member : {&alice, &carol}) {
    TsItems rec;
    ASSERT_TRUE(member->next_record(&rec));
    TsMessage m;
    ts_message_from_items(rec, &m);
    EXPECT_EQ(1002u, m.uid);
    EXPECT_EQ("member1002", m.address);
    EXPECT_EQ(0u, m.groupid);
    EXPECT_EQ(SFU_CHANNEL, m.channel);
    EXPECT_EQ(raw, m.data);
  }
  // The room is still set from the send above, but the uid takes precedence: one recipient, not
  // two.
  forged.to_uid = 1001;
  forged.from_address.clear();
  SfuSimPdu ping;
  ping.op = SFU_OP_PING;
  ping.id = 5;
  EXPECT_EQ(1, sfu_sim_send(&sfu, &forged, &ping));
  TsItems rec;
  ASSERT_TRUE(alice.next_record(&rec));
  // In a pushed record the sender's uid is item 5. With an empty forged address item 4 is missing,
  // not sent empty.
  EXPECT_EQ(nullptr, ts_items_find(rec, 4));  // the uid alone
  uint64_t v = 0;
  EXPECT_EQ(0, ts_items_uint(rec, 5, &v));
  EXPECT_EQ(1002u, v);

  // A cut publish: recorded, unanswered.
  TsMessage m;
  m.groupid = kRoom;
  m.channel = SFU_CHANNEL;
  m.type = SFU_MSG_TYPE;
  m.refid = 0x99;
  m.data = encode(publish_pdu(1001, 0, 3));
  // Removes exactly the end marker 0x22 0x00. The record and media block stay whole, so the error
  // is "without end" and one participant is decoded, yet the simulator must not list a stream from
  // it.
  m.data.resize(m.data.size() - 2);
  ASSERT_TRUE(alice.send(m));
  SfuSimReceived got;
  ASSERT_TRUE(sfu_sim_wait(&sfu, [](const SfuSimReceived& r) { return r.result != 0; }, 10000, &got));
  EXPECT_EQ("without end", got.error);
  EXPECT_EQ(1u, got.pdu.participants.size());
  EXPECT_TRUE(sfu_sim_streams(&sfu).empty());
  // The ping needs a logged-in member, not a listed stream: the list is empty here and the id 0x42
  // was never handed out.
  ASSERT_EQ(1, sfu_sim_ping(&sfu, 1001, 0x42));
  SfuSimPdu next;
  ASSERT_TRUE(alice.next_pdu(&m, &next));  // the ping, no answer before it
  EXPECT_EQ(SFU_OP_PING, next.op);
  EXPECT_EQ(0x42u, next.id);
}

// Server messages of an engine in SFU mode are recorded and left to the
// service; after detaching, channel-144 records are routed to members again.
TEST_F(SimFixture, SfuModeAndDetach) {
  SfuSimPdu part;
  part.op = SFU_OP_PARTICIPANT;
  part.participants.resize(1);
  part.participants[0].uid = 1002;
  part.participants[0].flags = SFU_PART_ADD | SFU_PART_ACTIVE;
  SfuSimPdu info;
  info.op = SFU_OP_INFO;
  info.info.present = 1;
  info.info.flags = 2;
  info.info.text = std::string("hi\0", 3);
  SfuSimPdu room_text;  // sent to a group: recorded and routed
  room_text.op = SFU_OP_TEXT;
  // The flag 0x400 decides whether the simulator records a server message: the third send repeats
  // the second without it and must be missing from the list. The group text comes last so that
  // waiting for it also covers the sends before it.
  struct Send {
    const SfuSimPdu* pdu;
    const char* to;
    uint32_t groupid;
    uint64_t flags;
  } sends[] = {
      {&part, "1", 0, 0x400},
      {&info, "1", 0, 0x400},
      {&info, "1", 0, 0},  // no system message: neither recorded nor an SFU's
      {&room_text, "", kRoom, 0x400},
  };
  for (const Send& send : sends) {
    TsMessage m;
    m.address = send.to;
    m.groupid = send.groupid;
    m.type = SFU_SERVER_MSG_TYPE;
    m.flags = send.flags;
    m.expiry = -1;
    m.data = encode(*send.pdu);
    ASSERT_TRUE(alice.send(m));
  }
  SfuSimReceived got = wait_op(SFU_OP_TEXT, 1001);
  EXPECT_EQ(1, got.sfu_mode);
  EXPECT_EQ(kRoom, got.msg.groupid);
  std::vector<SfuSimReceived> all = sfu_sim_received(&sfu);
  // Four were sent and three recorded, in sending order.
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(SFU_OP_PARTICIPANT, all[0].pdu.op);
  EXPECT_EQ(1, all[0].sfu_mode);
  EXPECT_EQ(1002u, all[0].pdu.participants[0].uid);
  EXPECT_EQ(SFU_OP_INFO, all[1].pdu.op);
  EXPECT_EQ(std::string("hi\0", 3), all[1].pdu.info.text);
  // Recording does not consume the messages: the service must still count them itself.
  ASSERT_TRUE(test_service_wait(&ts, [](const TsState& s) { return s.stats.server_messages >= 3; }, 10000));
  EXPECT_TRUE(sfu_sim_streams(&sfu).empty());
  TsMessage m;
  SfuSimPdu routed;
  // The group text is the first record bob gets, so the earlier messages addressed to "1" were not
  // routed to him.
  ASSERT_TRUE(bob.next_pdu(&m, &routed));
  EXPECT_EQ(SFU_OP_TEXT, routed.op);
  EXPECT_EQ(SFU_SERVER_MSG_TYPE, m.type);
  sfu_sim_clear(&sfu);
  EXPECT_TRUE(sfu_sim_received(&sfu).empty());

  sfu_sim_detach(&sfu);
  EXPECT_TRUE(sfu_sim_received(&sfu).empty());
  // The member is still logged in; the call fails because the simulator no longer has a service.
  EXPECT_EQ(-1, sfu_sim_ping(&sfu, 1001, 1));
  ASSERT_TRUE(alice.send_pdu(publish_pdu(1001, 0, 3), 0x31));
  // While the simulator is attached it keeps such a publish to itself and members do not see it.
  // Now the service routes it like other group messages, with alice as the sender and the group id
  // kept.
  ASSERT_TRUE(bob.next_pdu(&m, &routed));  // routed as a group message from alice
  EXPECT_EQ(1001u, m.uid);
  EXPECT_EQ(kRoom, m.groupid);
  EXPECT_EQ(SFU_OP_PUBLISH, routed.op);
  // A detached simulator can be attached again, but a second attach without a detach between is
  // refused. The first one still holds, so TearDown finds it attached.
  ASSERT_EQ(0, sfu_sim_attach(&sfu, &ts));
  EXPECT_EQ(-1, sfu_sim_attach(&sfu, &ts));
}

}  // namespace
