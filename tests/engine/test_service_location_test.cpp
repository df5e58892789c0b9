// The loopback service's location PDUs: its own codec checked byte for byte,
// the PDUs an engine sends through the plain message operation decoded and
// recorded, and the PDUs the service pushes read back by a raw client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/queue_fixture.h"
#include "support/test_location_pdu.h"
#include "support/test_service.h"
#include "support/ts_raw_client.h"

namespace {

// Checks location PDUs at three levels. The codec tests run without a service and turn a TsPdu
// into bytes with encode() and back with ts_pdu_decode. The recording test starts two engines
// through Pair, sends with send_pdu and waits on the service's recorded state before checking it,
// since delivery runs on its own time. The push test sends the records of pdu_table() to one raw
// client, once for each kind of sender, and matches what arrives by position. The round-trip test
// uses the same table, so a record added there is covered by both.
typedef std::vector<uint8_t> Bytes;

Bytes encode(const TsPdu& p) {
  Bytes b;
  ts_pdu_encode(&p, &b);
  return b;
}

// ---- Codec --------------------------------------------------------------------

TEST(LocationPduCodec, PackedPositions) {
  // The units are degrees moved to start at 0 and then scaled: (lat + 90) * 23860800 and (lon +
  // 180) * 11930400. For 48.0/11.5 that gives 138 * 23860800 = 3292790400 and 191.5 * 11930400 =
  // 2284671600. Both axes end at 4294944000, which still fits in 32 bits.
  struct Case {
    double lat, lon;
    int result;
    uint32_t lat_unit, lon_unit;
  } cases[] = {
      {48.0, 11.5, 0, 3292790400u, 2284671600u},
      {-90.0, -180.0, 0, 0, 0},  // the corner packs to 0 like an invalid position
      {90.0, 180.0, 0, 4294944000u, 4294944000u},
      {0.005, 11.5, 0, 2147591304u, 2284671600u},
      {0.005, 0.0099, -1, 0, 0},  // both in [0, 0.01)
      {-0.005, 0.005, 0, 2147352696u, 2147531652u},
      {90.001, 0.0, -1, 0, 0},
      {0.0, -180.5, -1, 0, 0},
  };
  for (const Case& c : cases) {
    // Start at 1, so that the zeros expected from a refused position prove that ts_geo_pack writes
    // its outputs on failure too.
    uint32_t la = 1, lo = 1;
    EXPECT_EQ(c.result, ts_geo_pack(c.lat, c.lon, &la, &lo)) << c.lat << "/" << c.lon;
    EXPECT_EQ(c.lat_unit, la) << c.lat;
    EXPECT_EQ(c.lon_unit, lo) << c.lon;
    // The return value decides, not the units: the corner -90/-180 packs to 0/0 and must still
    // unpack. One longitude unit is about 8.4e-8 degrees, just inside the tolerance of 1e-7.
    if (c.result == 0) {
      EXPECT_NEAR(c.lat, ts_geo_unpack_lat(la), 1e-7);
      EXPECT_NEAR(c.lon, ts_geo_unpack_lon(lo), 1e-7);
    }
  }
}

// An item header of one byte holds the tag in its low five bits and the length in its top three:
// 0x8b is tag 11 with 4 value bytes. Values are little-endian, so visibility 0x102 goes out as 02
// 01. Fields left at their defaults are not written, which is why the first PDU is only its type
// and the end item.
TEST(LocationPduCodec, ExactBytes) {
  TsPdu off;
  off.type = TS_PDU_OFF;
  EXPECT_EQ((Bytes{0x23, 0x20, 0x22, 0x00}), encode(off));

  TsPdu update;
  update.type = TS_PDU_OWN_UPDATE;
  update.flags = 0x41;
  ts_geo_pack(48.0, 11.5, &update.lat, &update.lon);
  update.accuracy = 25;
  update.visibility = 0x102;
  Bytes want = {0x23, 0x01,                    // type 1
                0x29, 0x41,                    // flags
                0x55, 0x02, 0x01,              // visibility, 2 bytes
                0x8b, 0x80, 0xfe, 0x43, 0xc4,  // latitude 3292790400
                0x8c, 0x70, 0x52, 0x2d, 0x88,  // longitude 2284671600
                0x2d, 0x19,                    // accuracy
                0x22, 0x00};
  EXPECT_EQ(want, encode(update));
}

// Every field set: the items come in the wire order, each once.
TEST(LocationPduCodec, ItemOrder) {
  // The number fields carry their own tag as value (lat is 11 and goes out under tag 11), so a
  // swapped pair is easy to trace. None may be 0 or empty, or its item would be missing from the
  // list. The extra tag at the back, 2, is the end item, with a single 0 byte as its value.
  TsPdu p;
  p.type = 3;
  p.id = 4;
  p.search_id = 5;
  p.flags = 9;
  p.groupid = 6;
  p.uid = 7;
  p.address = "x";
  p.exclude = {1};
  p.results = {1};
  p.duration = 52;
  p.expiry = 10;
  p.extra_distance = 22;
  p.speed = 23;
  p.visibility = 21;
  p.answer = 51;
  p.lat = 11;
  p.lon = 12;
  p.accuracy = 13;
  p.age = 14;
  p.point_lat = 15;
  p.point_lon = 16;
  p.distance = 17;
  p.box_lat = 18;
  p.box_lon = 19;
  p.box_distance = 20;
  Bytes b = encode(p);
  TsItems items;
  ASSERT_EQ(0, ts_items_decode(b.data(), b.size(), &items));
  std::vector<uint16_t> tags;
  for (const TsItem& it : items) tags.push_back(it.tag);
  EXPECT_EQ((std::vector<uint16_t>{3,  4,  5,  9,  6,  7,  8,  53, 54, 52, 10, 22, 23,
                                   21, 51, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 2}),
            tags);
  EXPECT_EQ((Bytes{0}), items.back().value);
}

// Compares field by field, so a failure names the field that differs. A field added to TsPdu has
// to be added here as well, or the round trip will not notice its loss.
void expect_same(const TsPdu& a, const TsPdu& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.search_id, b.search_id);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.groupid, b.groupid);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.exclude, b.exclude);
  EXPECT_EQ(a.results, b.results);
  EXPECT_EQ(a.duration, b.duration);
  EXPECT_EQ(a.expiry, b.expiry);
  EXPECT_EQ(a.extra_distance, b.extra_distance);
  EXPECT_EQ(a.speed, b.speed);
  EXPECT_EQ(a.visibility, b.visibility);
  EXPECT_EQ(a.answer, b.answer);
  EXPECT_EQ(a.lat, b.lat);
  EXPECT_EQ(a.lon, b.lon);
  EXPECT_EQ(a.accuracy, b.accuracy);
  EXPECT_EQ(a.age, b.age);
  EXPECT_EQ(a.point_lat, b.point_lat);
  EXPECT_EQ(a.point_lon, b.point_lon);
  EXPECT_EQ(a.distance, b.distance);
  EXPECT_EQ(a.box_lat, b.box_lat);
  EXPECT_EQ(a.box_lon, b.box_lon);
  EXPECT_EQ(a.box_distance, b.box_distance);
}

// One record of each type as the table of sent PDUs fills it, and the
// service's answers.
std::vector<TsPdu> pdu_table() {
  std::vector<TsPdu> t;
  TsPdu p;
  p.type = TS_PDU_OWN_UPDATE;
  p.visibility = 3;
  p.box_lat = 4500;
  p.box_lon = 7000;
  p.box_distance = 1000;
  ts_geo_pack(48.0, 11.5, &p.lat, &p.lon);
  p.accuracy = 30;
  ts_geo_pack(48.001, 11.502, &p.point_lat, &p.point_lon);
  p.distance = 500;
  p.age = 2;
  p.flags = 0x41;
  p.duration = 3600;
  p.extra_distance = 120;
  p.speed = 54;
  t.push_back(p);
  // One variable is used for the whole table, so it is reset before each new kind of record to
  // keep fields of the last one from leaking in.
  p = TsPdu();
  p.type = TS_PDU_QUERY;
  p.id = 0x1122334455667788ull;
  p.expiry = 900;
  p.duration = 60;
  t.push_back(p);
  // No reset here: the answer keeps the id, expiry and duration of the query just stored.
  p.answer = 1;  // the service's answer to it
  p.uid = 1002;
  p.address = "bob";
  t.push_back(p);
  p = TsPdu();
  p.type = TS_PDU_NEARBY;
  p.search_id = 1700000000;
  p.flags = 0xC;
  p.expiry = 600;
  p.duration = 30;
  ts_geo_pack(-33.9, 151.2, &p.point_lat, &p.point_lon);
  p.distance = 0xFFFFFFFF;
  p.box_lat = 1;
  p.box_lon = 2;
  p.box_distance = 3;
  ts_geo_pack(-33.8, 151.1, &p.lat, &p.lon);
  p.accuracy = 10;
  p.age = 1;
  p.id = 7;
  // The list holds the largest 32-bit value and 0; a 0 inside a list must survive, unlike a number
  // field at 0, which is simply left out.
  p.exclude = {1001, 0xFFFFFFFF, 0};
  t.push_back(p);
  p = TsPdu();
  p.type = TS_PDU_NEARBY;  // results from the service
  p.search_id = 1700000000;
  // The last two bytes look like an end item (0x22 0x00). A decoder that honours the item's length
  // passes over them as data.
  p.results = {0x01, 0x00, 0xFF, 0x22, 0x00};
  p.answer = 0xFFFF;
  t.push_back(p);
  p = TsPdu();
  p.type = TS_PDU_SHARE;
  p.duration = 1800;
  p.accuracy = 250;
  p.flags = 0x20;
  p.groupid = 4242;
  t.push_back(p);
  // These types share one shape, a uid and an address, so only the type changes.
  for (uint8_t type : {TS_PDU_REQUEST, TS_PDU_UNSUBSCRIBE, TS_PDU_TYPE_7, TS_PDU_CANCEL, TS_PDU_OFF}) {
    p = TsPdu();
    p.type = type;
    p.uid = 1003;
    p.address = "carol";
    t.push_back(p);
  }
  p = TsPdu();
  p.type = TS_PDU_WINDOW;
  p.duration = 120;
  p.extra_distance = 50;
  t.push_back(p);
  p = TsPdu();
  p.type = TS_PDU_HOLD;
  p.duration = 0xFFFFFFFF;
  t.push_back(p);
  return t;
}

TEST(LocationPduCodec, RoundTrips) {
  for (const TsPdu& p : pdu_table()) {
    SCOPED_TRACE(int(p.type));
    Bytes b = encode(p);
    TsPdu back;
    ASSERT_EQ(TS_PDU_END, ts_pdu_decode(b.data(), b.size(), &back));
    expect_same(p, back);
  }
}

TEST(LocationPduCodec, MalformedItems) {
  TsPdu share;
  share.type = TS_PDU_SHARE;
  share.duration = 1800;
  share.accuracy = 250;
  // The damage lists extra bytes placed after the fields and before the end item, then no_end,
  // then cut. Duration goes out before accuracy, so cutting the last byte with the end item gone
  // hits accuracy: it reads 0 while 1800 is kept.
  struct Case {
    const char* name;
    TsPduDamage damage;
    int result;
    uint32_t duration, accuracy;  // what is read
  } cases[] = {
      {"whole", {}, TS_PDU_END, 1800, 250},
      {"no end item", {{}, 1, 0}, TS_PDU_NO_END, 1800, 250},
      {"end item cut short", {{}, 0, 1}, TS_PDU_CUT, 1800, 250},
      {"last item cut short", {{}, 1, 1}, TS_PDU_CUT, 1800, 0},
      // A 5-byte accuracy item after the 2-byte one: the field is left 0.
      {"over-long item", {{0xAD, 0x05, 1, 2, 3, 4, 5}, 0, 0}, TS_PDU_END, 1800, 0},
      {"header cut short", {{0xFD}, 1, 0}, TS_PDU_CUT, 1800, 250},
      {"item after the end", {{0x22, 0x00, 0x2d, 0x07}, 0, 0}, TS_PDU_END, 1800, 250},
      {"unknown tags", {{0x3f, 0x01, 0xe8, 0x01, 0x01, 0x09}, 0, 0}, TS_PDU_END, 1800, 250},
  };
  for (const Case& c : cases) {
    Bytes b;
    ts_pdu_encode_damaged(&share, &c.damage, &b);
    // A fresh record for each case, so values read from one case can't hide a field missed in the
    // next.
    TsPdu got;
    EXPECT_EQ(c.result, ts_pdu_decode(b.data(), b.size(), &got)) << c.name;
    EXPECT_EQ(TS_PDU_SHARE, got.type) << c.name;
    EXPECT_EQ(c.duration, got.duration) << c.name;
    EXPECT_EQ(c.accuracy, got.accuracy) << c.name;
  }
  // Over-long fixed-width fields: type (1 byte), visibility (2), id (8).
  Bytes wide = {0x43, 0x01, 0x00, 0x75, 0x03, 1, 0, 0, 0xA4, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x22, 0x00};
  TsPdu got;
  // 0x43 gives type 2 bytes and 0x75 gives visibility 3. In 0xA4 the length bits are 5, which
  // means that the next byte holds the length, here 9. Each is one byte too long for its field, so
  // the field stays 0, yet decoding goes on to the end item.
  EXPECT_EQ(TS_PDU_END, ts_pdu_decode(wide.data(), wide.size(), &got));
  EXPECT_EQ(0, got.type);
  EXPECT_EQ(0, got.visibility);
  EXPECT_EQ(0u, got.id);
  // A stale type is put in first to show that decoding clears the record even when there is no
  // input at all.
  got.type = 9;
  EXPECT_EQ(0, ts_pdu_decode(nullptr, 0, &got));
  EXPECT_EQ(0, got.type);
}

// ---- Recording what engines send -------------------------------------------------

struct Pair {
  qf::Network net;
  qf::Peer a, b;
  bool up() {
    // The settings are written before start(). The uid 9 set here is the one the tests address
    // when a PDU is meant for the service itself.
    net.config.send_delay_units = 0;
    net.config.system_uid = 9;
    if (!net.start()) return false;
    if (!a.make(&net, 1001, "alice") || !b.make(&net, 1002, "bob")) return false;
    return a.online() && b.online();
  }
};

// A location PDU through the engine's plain message operation.
int send_pdu(qf::Peer* from, const char* to, uint32_t uid, uint32_t groupid, const Bytes& pdu, uint32_t id) {
  MessageParams p = qf::plain_message(id, -1);
  p.type = TS_MSG_TYPE_LOCATION;
  p.flags = TS_MSG_FLAG_SYSTEM;
  p.uid = uid;
  p.groupid = groupid;
  return from->e->message(&p, to, pdu.data(), static_cast<int32_t>(pdu.size()));
}

TEST(TestServiceLocation, RecordsWhatEnginesSend) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  test_service_add_group(&pair.net.service, 77, {1001, 1002});
  TestService* ts = &pair.net.service;

  // Own update to the service: hand-written bytes, position 48.0/11.5.
  Bytes update = {0x23, 0x01, 0x8b, 0x80, 0xfe, 0x43, 0xc4, 0x8c, 0x70,
                  0x52, 0x2d, 0x88, 0x2d, 0x19, 0x2e, 0x05, 0x22, 0x00};
  // The bytes hold type 1, the two coordinates, accuracy 0x19 = 25 and, under tag 14, an age of 5.
  // They are written by hand so that the check does not lean on the encoder.
  ASSERT_EQ(0, send_pdu(&pair.a, nullptr, 9, 0, update, 1));
  TsLocation got;
  ASSERT_TRUE(test_service_wait_location(
      ts, [](const TsLocation& l) { return l.pdu.type == 1; }, 10000, &got));
  EXPECT_EQ(1001u, got.from_uid);
  EXPECT_EQ("alice", got.from_address);
  EXPECT_EQ(9u, got.msg.uid);
  EXPECT_EQ(0u, got.msg.groupid);
  EXPECT_EQ(TS_PDU_END, got.result);
  EXPECT_EQ(3292790400u, got.pdu.lat);
  EXPECT_EQ(2284671600u, got.pdu.lon);
  EXPECT_NEAR(48.0, got.lat, 1e-7);
  EXPECT_NEAR(11.5, got.lon, 1e-7);
  EXPECT_EQ(25u, got.pdu.accuracy);
  EXPECT_EQ(5u, got.pdu.age);
  // The PDU carries no point position, and the degrees for it are then 0.0 rather than the -90
  // that unpacking a unit of 0 would give.
  EXPECT_EQ(0.0, got.point_lat);

  // Peer to peer, to a group, and a cut PDU: recorded and routed.
  TsPdu query;
  query.type = TS_PDU_QUERY;
  query.id = 99;
  query.duration = 60;
  ASSERT_EQ(0, send_pdu(&pair.a, "bob", 0, 0, encode(query), 2));
  // The two engines send on connections of their own: bob sends once alice's
  // query is recorded, so the records come in this order.
  ASSERT_TRUE(test_service_wait(
      ts, [](const TsState& s) { return s.locations.size() >= 2; }, 10000));
  TsPdu share;
  share.type = TS_PDU_SHARE;
  share.duration = 600;
  ASSERT_EQ(0, send_pdu(&pair.b, nullptr, 0, 77, encode(share), 3));
  // The header 0x8d promises 4 bytes of accuracy but one follows, so the result is TS_PDU_CUT. The
  // type item before it was whole and is still read as TS_PDU_OFF.
  ASSERT_EQ(0, send_pdu(&pair.b, nullptr, 9, 0, Bytes{0x23, 0x20, 0x8d, 0x01}, 4));
  ASSERT_TRUE(test_service_wait(
      ts, [](const TsState& s) { return s.locations.size() >= 4; }, 10000));
  std::vector<TsLocation> all = test_service_locations(ts);
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ(1001u, all[1].from_uid);
  EXPECT_EQ("bob", all[1].msg.address);
  EXPECT_EQ(99u, all[1].pdu.id);
  EXPECT_EQ(60u, all[1].pdu.duration);
  EXPECT_EQ(1002u, all[2].from_uid);
  EXPECT_EQ(77u, all[2].msg.groupid);
  EXPECT_EQ(TS_PDU_SHARE, all[2].pdu.type);
  EXPECT_EQ(TS_PDU_CUT, all[3].result);
  EXPECT_EQ(TS_PDU_OFF, all[3].pdu.type);
  TsStats st = test_service_stats(ts);
  // The cut PDU counts too. At least two were routed: the query to bob and the share to the group.
  EXPECT_EQ(4u, st.location_pdus);
  EXPECT_GE(st.routed, 2u);

  // Other messages are not location PDUs.
  MessageParams p = qf::plain_message(5);
  // Same type and same bytes as the first update, but the system flag is not set here as send_pdu
  // does, so it must not be recorded.
  p.type = TS_MSG_TYPE_LOCATION;
  ASSERT_EQ(0, pair.a.e->message(&p, "bob", update.data(), static_cast<int32_t>(update.size())));
  // Wait for the fifth message record before looking: without this the count of 4 could pass
  // merely because the message had not arrived yet.
  ASSERT_TRUE(test_service_wait(
      ts, [](const TsState& s) { return s.stats.records >= 5; }, 10000));
  EXPECT_EQ(4u, test_service_locations(ts).size());
  test_service_clear(ts);
  EXPECT_TRUE(test_service_locations(ts).empty());
}

// ---- Pushing PDUs ------------------------------------------------------------------

TEST(TestServiceLocation, PushesFromPeersAndTheSystemUid) {
  TestServiceConfig config;
  config.tls = 0;
  config.system_uid = 9;
  config.system_address = "svc";
  TestService ts;
  ASSERT_EQ(0, test_service_start(&ts, &config));
  TsAccount alice;
  alice.uid = 1001;
  alice.address = "alice";
  alice.aid = config.aid;
  alice.tid = 7000001;
  ASSERT_EQ(0, test_service_add_account(&ts, &alice));
  TsLoginAction accept;
  accept.kind = TS_LOGIN_ACCEPT;
  test_service_script_login(&ts, accept);
  TsRawClient c;
  ASSERT_TRUE(ts_raw_login(&c, ts, alice));

  std::vector<TsPdu> table = pdu_table();
  // The want fields are what the client should see. For a push from the service, uid 0 becomes the
  // system uid 9 and an empty address becomes "svc", while a given address such as "bob" is kept.
  // For a push from a peer, uid 0 means that the record has no uid item.
  struct Push {
    int from_system;
    uint32_t uid;
    const char* address;
    uint32_t groupid;
    uint64_t age_s;
    uint32_t want_uid;
    const char* want_address;
  } pushes[] = {
      {0, 1002, "bob", 0, 0, 1002, "bob"},            // a peer
      {0, 1003, "carol", 4242, 1800, 1003, "carol"},  // in a group, with a message age
      {1, 0, "", 0, 0, 9, "svc"},                     // the service itself
      {1, 0, "bob", 0, 0, 9, "bob"},                  // the service for a peer
      {0, 0, "dave", 0, 0, 0, "dave"},                // address only
  };
  size_t n = 0;
  // Everything is pushed before anything is read; the client then gets the records in the order
  // they were pushed.
  for (const Push& p : pushes) {
    for (const TsPdu& pdu : table) {
      TsLocationPush push;
      push.to_uid = 1001;
      push.from_system = p.from_system;
      push.msg.uid = p.uid;
      push.msg.address = p.address;
      push.msg.groupid = p.groupid;
      push.msg.age_s = p.age_s;
      push.pdu = pdu;
      ASSERT_EQ(0, test_service_push_location(&ts, &push));
      n++;
    }
  }
  for (size_t i = 0; i < n; i++) {
    // The table has 13 records, so i = 27 gives pushes[2], the service itself, and table[1], the
    // query.
    const Push& p = pushes[i / table.size()];
    const TsPdu& sent = table[i % table.size()];
    SCOPED_TRACE(i);
    TsItems rec;
    ASSERT_TRUE(ts_raw_next_record(&c, &rec));
    uint64_t v = 0;
    // A missing item returns -1 and sets the value to 0.
    EXPECT_EQ(p.want_uid ? 0 : -1, ts_items_uint(rec, 5, &v));
    EXPECT_EQ(p.want_uid, v);
    EXPECT_EQ(p.want_address, ts_items_text(rec, 4));
    ASSERT_EQ(0, ts_items_uint(rec, 11, &v));
    EXPECT_EQ(TS_MSG_TYPE_LOCATION, v);
    ASSERT_EQ(0, ts_items_uint(rec, 9, &v));
    EXPECT_EQ(TS_MSG_FLAG_SYSTEM, v);
    EXPECT_EQ(nullptr, ts_items_find(rec, 10));  // channel 0
    EXPECT_EQ(0, ts_items_uint(rec, 8, &v));
    EXPECT_EQ(0xFFFFFFFFu, v);
    // The value still holds 0xFFFFFFFF from the lookup before, so without a group this also proves
    // that a failed lookup clears it.
    EXPECT_EQ(p.groupid ? 0 : -1, ts_items_uint(rec, 6, &v));
    EXPECT_EQ(p.groupid, v);
    if (p.age_s) {
      ASSERT_EQ(0, ts_items_uint(rec, 16, &v));
      EXPECT_EQ(p.age_s, v);
    }
    const TsItem* data = ts_items_find(rec, 7);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(encode(sent), data->value);
  }

  // Spoiled and raw PDUs go out as they are.
  TsLocationPush push;
  push.to_uid = 1001;
  push.msg.uid = 1002;
  push.msg.address = "bob";
  push.pdu.type = TS_PDU_REQUEST;
  // Without the end item the PDU is the type header and its value; cutting one byte leaves the
  // header 0x23 alone.
  push.damage.no_end = 1;
  push.damage.cut = 1;
  ASSERT_EQ(0, test_service_push_location(&ts, &push));
  // The damage settings are still on, but raw data replaces the PDU and goes out untouched by
  // them.
  push.raw = 1;
  push.raw_data = {0x23, 0x05, 0x27, 0x01};
  ASSERT_EQ(0, test_service_push_location(&ts, &push));
  TsItems rec;
  ASSERT_TRUE(ts_raw_next_record(&c, &rec));
  EXPECT_EQ((Bytes{0x23}), ts_items_find(rec, 7)->value);
  ASSERT_TRUE(ts_raw_next_record(&c, &rec));
  EXPECT_EQ(push.raw_data, ts_items_find(rec, 7)->value);

  // No account has uid 4444, so the push is refused with -1.
  push.to_uid = 4444;
  EXPECT_EQ(-1, test_service_push_location(&ts, &push));
  test_service_stop(&ts);
}

}  // namespace
