// The service's configuration blocks: decoding with defaults and value
// widths, damaged blocks, texts without their zero, the raw-block buffer, and
// what applying a block changes in the engine.
#include "engine/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "engine/capi.h"
#include "quiet_listener.h"
#include "runtime/tlv.h"

namespace {

typedef std::vector<uint8_t> Bytes;

void add_uint(Bytes* b, uint16_t type, uint64_t value, uint32_t width) {
  uint8_t item[16];
  int n = tlv_encode(item, sizeof item, type, width, &value, 0, 0);
  ASSERT_GT(n, 0);
  b->insert(b->end(), item, item + n);
}

void add_bytes(Bytes* b, uint16_t type, const void* data, uint32_t len) {
  std::vector<uint8_t> item(len + TLV_MAX_HEADER);
  int n = tlv_encode(item.data(), (uint32_t)item.size(), type, len, data, 0, 0);
  ASSERT_GT(n, 0);
  b->insert(b->end(), item.begin(), item.begin() + n);
}

// A text with its terminating zero.
void add_text(Bytes* b, uint16_t type, const char* text) { add_bytes(b, type, text, (uint32_t)strlen(text) + 1); }

std::string blob_string(const Blob& b) { return b.data ? std::string((const char*)b.data, b.len) : std::string(); }

// Records the uid mappings the engine reports.
class MappingListener : public QuietListener {
 public:
  int32_t on_uid_mapping(uint32_t uid, const char* address, PeerEntry*) override {
    mappings.push_back({uid, address ? address : "(null)"});
    return 0;
  }

  std::vector<std::pair<uint32_t, std::string>> mappings;
};

// Stores bytes as the engine's raw SessionConfig and applies it.
void apply_session(CAPI* e, const Bytes& b, int notify) {
  ASSERT_EQ(0, config_block_store(&e->config.session_raw, b.data(), (uint32_t)b.size()));
  session_config_apply(e, notify);
}

void apply_feature(CAPI* e, const Bytes& b) {
  ASSERT_EQ(0, config_block_store(&e->config.feature_raw, b.data(), (uint32_t)b.size()));
  feature_config_apply(e, 1);
}

}  // namespace

TEST(SessionConfig, DefaultsWithoutItems) {
  SessionConfig c;
  memset(&c, 0xAB, sizeof c);
  session_config_decode(nullptr, 0, &c);
  EXPECT_EQ(0u, c.value_3);
  EXPECT_EQ(0xFFFFFFFFu, c.system_uid);
  EXPECT_EQ(nullptr, c.own_address.data);
  EXPECT_EQ(600, c.keepalive_s);
  EXPECT_EQ(60, c.sock_idle_s);
  EXPECT_EQ(10, c.sock_interval_s);
  EXPECT_EQ(1, c.sock_count);
  EXPECT_EQ(200000u, c.send_delay_us);
  EXPECT_EQ(2592000u, c.default_expiry_s);
  EXPECT_EQ(32, c.batch_max);
  EXPECT_EQ(100, c.value_13);
  EXPECT_EQ(0u, c.msg_rate_max);
  EXPECT_EQ(0u, c.call_limit_s);
}

TEST(SessionConfig, ValuesWidthsAndUnits) {
  struct Case {
    uint16_t tag;
    uint64_t value;
    uint32_t width;
    const char* what;
  } cases[] = {
      {10, 1, 1, "batch pause of one 20 ms unit"},
      {6, 0x123456, 3, "keepalive interval one byte too wide"},
      {11, 7, 2, "batch size"},
      {4, 99, 4, "system uid"},
      {4, 99, 5, "system uid one byte too wide"},
  };
  for (const Case& k : cases) {
    Bytes b;
    add_uint(&b, k.tag, k.value, k.width);
    SessionConfig c;
    session_config_decode(b.data(), (uint32_t)b.size(), &c);
    SCOPED_TRACE(k.what);
    switch (k.tag) {
      case 10: EXPECT_EQ(20000u, c.send_delay_us); break;
      case 6: EXPECT_EQ(0, c.keepalive_s); break;  // too wide: 0, not the default
      case 11: EXPECT_EQ(7, c.batch_max); break;
      case 4: EXPECT_EQ(k.width <= 4 ? 99u : 0u, c.system_uid); break;
    }
  }
}

// What the service may ask stays within what the engine can act on: a pause
// between batches of at most an hour (a longer one would stop sending for
// years, a product that wraps would switch pacing off), and a default expiry
// that a message's signed expiry holds.
TEST(SessionConfig, PauseAndExpiryAreBounded) {
  const uint64_t hour = SESSION_SEND_DELAY_MAX_US;
  struct Case {
    uint16_t tag;
    uint64_t value;
    uint32_t width;
    uint64_t want;
  } cases[] = {
      {10, 180000, 4, hour},            // exactly an hour of 20 ms units
      {10, 180001, 4, hour},            // a unit more
      {10, 1ull << 40, 8, hour},        // hundreds of years
      {10, UINT64_MAX / 2, 8, hour},    // a product that wraps
      {10, UINT64_MAX, 8, hour},        // all ones
      {12, 0x7FFFFFFF, 4, 0x7FFFFFFF},  // the largest signed expiry
      {12, 0x80000000, 4, 0x7FFFFFFF},  // negative as a signed expiry
      {12, 0xFFFFFFFF, 4, 0x7FFFFFFF},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.tag << " = " << k.value);
    Bytes b;
    add_uint(&b, k.tag, k.value, k.width);
    SessionConfig c;
    session_config_decode(b.data(), (uint32_t)b.size(), &c);
    EXPECT_EQ(k.want, k.tag == 10 ? c.send_delay_us : c.default_expiry_s);
  }
}

TEST(SessionConfig, EndItemTypeZeroAndDamagedItems) {
  Bytes b;
  add_uint(&b, 11, 5, 1);
  b.push_back(0x00);  // an empty type-0 item: skipped
  add_uint(&b, 12, 77, 1);
  add_uint(&b, 2, 0, 1);   // end item
  add_uint(&b, 13, 9, 1);  // after the end: not read
  SessionConfig c;
  session_config_decode(b.data(), (uint32_t)b.size(), &c);
  EXPECT_EQ(5, c.batch_max);
  EXPECT_EQ(77u, c.default_expiry_s);
  EXPECT_EQ(100, c.value_13);

  // An item that runs past the end stops the decoding there; what was read
  // and the defaults of the rest stay.
  Bytes d;
  add_uint(&d, 11, 6, 1);
  add_text(&d, 32, "alice@example");
  d.resize(d.size() - 3);
  session_config_decode(d.data(), (uint32_t)d.size(), &c);
  EXPECT_EQ(6, c.batch_max);
  EXPECT_EQ(nullptr, c.own_address.data);
  EXPECT_EQ(600, c.keepalive_s);
}

TEST(SessionConfig, StringTextsNeedTheirZero) {
  // Used as C strings: taken only with a zero inside the value.
  Bytes b;
  add_bytes(&b, 32, "alice", 5);  // no zero
  add_text(&b, 33, "App");
  add_bytes(&b, 34, "turn\0x", 6);
  add_bytes(&b, 40, "online", 6);  // a log text: used with its length
  SessionConfig c;
  session_config_decode(b.data(), (uint32_t)b.size(), &c);
  EXPECT_EQ(nullptr, c.own_address.data);
  EXPECT_EQ(0u, c.own_address.len);
  EXPECT_EQ(std::string("App", 4), blob_string(c.app_name));
  EXPECT_STREQ("turn", (const char*)c.turn_host.data);
  EXPECT_EQ("online", blob_string(c.online_log[0]));
}

TEST(FeatureConfig, DefaultsAndTheLocationAgeField) {
  Bytes b;
  add_uint(&b, 47, 100, 1);
  add_uint(&b, 16, 5, 1);
  add_uint(&b, 3, 9, 1);
  add_uint(&b, 4, 0x01020304, 4);
  FeatureConfig f;
  feature_config_decode(b.data(), (uint32_t)b.size(), 1, &f);
  EXPECT_EQ(259200u, f.loc_47);
  EXPECT_EQ(5u, f.call_permissions);
  EXPECT_EQ(9, f.value_3);
  EXPECT_EQ(0x01020304u, f.value_4);
  EXPECT_EQ(3u, f.value_6);
  EXPECT_EQ(15u, f.value_7);
  EXPECT_EQ(7u, f.value_19);
  EXPECT_EQ(50000u, f.loc_42);
  EXPECT_EQ(1275u, f.loc_32);
  EXPECT_EQ(500u, f.loc_36);
  EXPECT_EQ(5000u, f.loc_35);
  EXPECT_EQ(86400u, f.loc_34);
  EXPECT_EQ(4u, f.loc_39);

  // Without defaults the item stays as sent and the rest are 0.
  feature_config_decode(b.data(), (uint32_t)b.size(), 0, &f);
  EXPECT_EQ(100u, f.loc_47);
  EXPECT_EQ(0u, f.value_6);
  EXPECT_EQ(0u, f.loc_39);
}

TEST(ConfigBlock, GrowsWithSlackAndReusesItsBuffer) {
  ConfigBlock b = {};
  std::vector<uint8_t> big(100, 0x11), small(10, 0x22);
  ASSERT_EQ(0, config_block_store(&b, big.data(), 100));
  EXPECT_EQ(612u, b.capacity);
  EXPECT_EQ(100u, b.len);
  uint8_t* first = b.data;
  ASSERT_EQ(0, config_block_store(&b, small.data(), 10));
  EXPECT_EQ(first, b.data);
  EXPECT_EQ(612u, b.capacity);
  EXPECT_EQ(0, memcmp(b.data, small.data(), 10));
  std::vector<uint8_t> bigger(700, 0x33);
  ASSERT_EQ(0, config_block_store(&b, bigger.data(), 700));
  EXPECT_EQ(1212u, b.capacity);
  EXPECT_EQ(0, memcmp(b.data, bigger.data(), 700));
  ASSERT_EQ(0, config_block_store(&b, nullptr, 0));
  EXPECT_EQ(0u, b.len);
  free(b.data);
}

TEST(ConfigApply, OwnAddressIdentityAndRateLimits) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  MappingListener l;
  e->add_listener(0, &l, 1);
  e->uid = 1001;

  Bytes b;
  add_uint(&b, 4, 5, 1);
  add_text(&b, 32, "alice");
  add_uint(&b, 13, 250, 1);
  add_uint(&b, 20, 10, 1);
  add_uint(&b, 21, 60, 1);
  apply_session(e, b, 1);
  EXPECT_EQ(5u, e->get_system_uid());
  EXPECT_EQ(250, e->get_session_config_13());
  ASSERT_NE(nullptr, e->get_address());
  EXPECT_STREQ("alice", e->get_address());
  ASSERT_EQ(1u, l.mappings.size());
  EXPECT_EQ(1001u, l.mappings[0].first);
  EXPECT_EQ("alice", l.mappings[0].second);
  EXPECT_EQ(1, rate_limit_active(&e->config.message_limit));
  EXPECT_EQ(0, rate_limit_active(&e->config.location_limit));

  // The same address again: no report. A block without an address: none.
  apply_session(e, b, 1);
  EXPECT_EQ(1u, l.mappings.size());

  // A larger block replaces the raw buffer; the address handed out before
  // stays readable (readers on other threads may hold it).
  const char* before = e->get_address();
  Bytes bigger;
  add_text(&bigger, 32, "bob");
  std::vector<uint8_t> filler(2000, 'x');
  add_bytes(&bigger, 35, filler.data(), (uint32_t)filler.size());
  apply_session(e, bigger, 1);
  EXPECT_STREQ("alice", before);
  EXPECT_STREQ("bob", e->get_address());
  ASSERT_EQ(2u, l.mappings.size());
  EXPECT_EQ("bob", l.mappings[1].second);
  // Limit 0: no rules.
  EXPECT_EQ(0, rate_limit_active(&e->config.message_limit));

  // Without notify (a session-state load) nothing is reported.
  apply_session(e, b, 0);
  EXPECT_EQ(2u, l.mappings.size());
  EXPECT_STREQ("alice", e->get_address());
  e->add_listener(0, nullptr, 0);
}

TEST(ConfigApply, ApplicationNameFallsBackThroughBothBlocks) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("kestro", e->get_app_name());

  Bytes s;
  add_text(&s, 33, "Session App");
  apply_session(e, s, 0);
  EXPECT_STREQ("Session App", e->get_app_name());

  // The terminating zero alone is no name.
  Bytes f;
  add_bytes(&f, 8, "", 1);
  apply_feature(e, f);
  EXPECT_STREQ("Session App", e->get_app_name());

  Bytes g;
  add_text(&g, 8, "Feature App");
  apply_feature(e, g);
  EXPECT_STREQ("Feature App", e->get_app_name());
  EXPECT_EQ(259200u, e->config.feature.loc_47);
}

TEST(ConfigApply, AnEmptiedBlockLeavesNoViewIntoFreedBytes) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  Bytes f;
  add_uint(&f, 3, 9, 1);
  add_uint(&f, 4, 1234, 2);
  add_text(&f, 18, "turn.example");
  apply_feature(e, f);
  EXPECT_EQ("turn.example", blob_string(e->config.feature.turn_host).substr(0, 12));

  // One login answer with a larger block and then an empty one: the first
  // replaces the buffer the views point into, the second empties the block.
  Bytes big;
  std::vector<uint8_t> filler(2000, 'x');
  add_bytes(&big, 9, filler.data(), (uint32_t)filler.size());
  ASSERT_EQ(0, config_block_store(&e->config.feature_raw, big.data(), (uint32_t)big.size()));
  apply_feature(e, Bytes());
  EXPECT_EQ("", blob_string(e->config.feature.turn_host));
  EXPECT_EQ(0u, e->config.feature.value_3);
  EXPECT_EQ(0u, e->config.feature.value_4);
  EXPECT_EQ(3u, e->config.feature.value_6);
}
