// The loopback service's presence: subscriptions (code 39) from a raw client
// are recorded and answered with code 38 from the system sender, one record
// per listed account, with fixed values where a test set them; code 38 can be
// pushed from the system or from a peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/raw_service_fixture.h"
#include "support/test_service.h"
#include "support/ts_raw_client.h"

namespace {

const uint64_t kMinutes30 = 1800;

uint64_t arg_of(uint32_t seen_s, uint32_t duration_s) { return uint64_t{duration_s} << 32 | seen_s; }

// A subscription as a client writes it: a control record to the system uid
// whose data is one profile listing the addresses.
TsMessage subscription(const std::vector<std::string>& addresses, uint32_t duration_s, uint32_t flags,
                       uint32_t groupid = 0) {
  TsProfile p;
  p.list = addresses;
  if (groupid) ts_items_add_uint(&p.fields, 7, groupid);
  if (flags) ts_items_add_uint(&p.fields, 15, flags);
  if (duration_s) ts_items_add_uint(&p.fields, 58, duration_s);
  ts_items_add_uint(&p.fields, 60, 1);
  TsMessage m;
  m.uid = kRawSystemUid;
  m.id = 0x39;
  m.type = TS_CODE_PRESENCE;
  m.channel = TS_CONTROL_CHANNEL;
  m.flags = TS_MSG_FLAG_SYSTEM;
  m.expiry = 62208000;
  m.ackid = addresses.size();
  m.data = ts_profiles_body({p});
  return m;
}

// A code-38 record as received: sender, address and value.
struct Info {
  uint32_t from_uid;
  std::string from_address;
  std::string about;
  uint64_t arg;
};

class PresenceTest : public RawServiceTest {
 protected:
  // c's next record, checked as a code-38 control record to to_uid.
  Info next_info(TsRawClient* c, uint32_t to_uid) {
    TsItems rec;
    EXPECT_EQ(1, ts_raw_next(c, &rec, 10000));
    TsMessage m;
    ts_message_from_items(rec, &m);
    EXPECT_EQ(TS_CODE_PRESENCE_INFO, m.type);
    EXPECT_EQ(TS_CONTROL_CHANNEL, m.channel);
    EXPECT_EQ(uint64_t{TS_MSG_FLAG_SYSTEM}, m.flags);
    EXPECT_EQ(to_uid, m.to_uid);
    EXPECT_NE(nullptr, ts_items_find(rec, 16));  // its time
    return Info{m.uid, m.address, std::string(m.data.begin(), m.data.end()), m.ackid};
  }
  // A subscription that is answered: the next record is its answer about bob.
  void expect_marker_next(TsRawClient* c, uint32_t to_uid) {
    Info got = next_info(c, to_uid);
    EXPECT_EQ("bob", got.about);
    EXPECT_EQ(arg_of(0, 7), got.arg);
  }
};

TEST_F(PresenceTest, EachListedAccountIsAnsweredFromTheSystemSender) {
  // dave was online and went away; carol never came.
  TsRawClient dave;
  ASSERT_EQ(0, ts_raw_login(&dave, &ts_, &accounts_[3]));
  ts_raw_close(&dave);
  ASSERT_TRUE(test_service_wait(
      &ts_, [](const TsState& s) { return s.online.count(1004) == 0; }, 10000));

  ASSERT_EQ(0, ts_raw_send(&alice_, {subscription({"bob", "carol", "nobody", "dave"}, kMinutes30, 0)}));
  struct Want {
    const char* about;
    uint32_t seen_s;  // ~0u - 1: some seconds since the connection ended
  } wants[] = {{"bob", 0}, {"carol", TS_PRESENCE_UNKNOWN}, {"dave", ~0u - 1}};
  for (const Want& w : wants) {
    Info got = next_info(&alice_, 1001);
    EXPECT_EQ(kRawSystemUid, got.from_uid) << w.about;
    EXPECT_EQ("svc", got.from_address) << w.about;
    EXPECT_EQ(w.about, got.about);
    EXPECT_EQ(kMinutes30, got.arg >> 32) << w.about;
    uint32_t seen = static_cast<uint32_t>(got.arg);
    if (w.seen_s == ~0u - 1) {
      // At least 1 (0 would say online); the test takes far less than an hour.
      EXPECT_GE(seen, 1u);
      EXPECT_LT(seen, 3600u);
    } else {
      EXPECT_EQ(w.seen_s, seen) << w.about;
    }
  }

  std::vector<TsPresenceSub> subs = test_service_presence_subscriptions(&ts_);
  ASSERT_EQ(1u, subs.size());
  const TsPresenceSub& sub = subs[0];
  EXPECT_EQ(1001u, sub.from_uid);
  EXPECT_EQ("alice", sub.from_address);
  EXPECT_EQ((std::vector<std::string>{"bob", "carol", "nobody", "dave"}), sub.addresses);
  EXPECT_EQ((std::vector<uint32_t>{1002, 1003, 0, 1004}), sub.uids);
  EXPECT_EQ(0u, sub.flags);
  EXPECT_EQ(kMinutes30, sub.duration_s);
  EXPECT_EQ(1u, sub.value60);
  EXPECT_EQ(4u, sub.arg);
  EXPECT_EQ(3u, sub.answered);
  EXPECT_NE(0u, sub.received_ms);
  TsStats st = test_service_stats(&ts_);
  EXPECT_EQ(1u, st.presence_subs);
  EXPECT_EQ(3u, st.presence_sent);
  EXPECT_EQ(0u, st.routed);  // consumed, like every profile request
  EXPECT_EQ(1u, test_service_profile_requests(&ts_).size());
}

// Cancellations and subscriptions while answers are off get nothing: the
// next record is the answer to the subscription sent after them.
TEST_F(PresenceTest, CancellationsAndSwitchedOffAnswersAreRecordedOnly) {
  struct Case {
    const char* name;
    uint32_t duration_s, flags;
    int answer_presence;
    uint32_t answered;
  } cases[] = {
      {"cancel", 0, TS_PRESENCE_CANCEL, 1, 0},
      {"no duration", 0, 0, 1, 0},
      {"cancel flag with a duration", 600, TS_PRESENCE_CANCEL, 1, 0},
      {"refresh", 600, TS_PRESENCE_REFRESH, 1, 1},
      {"answers off", 600, 0, 0, 0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int on = c.answer_presence;
    test_service_configure(&ts_, [on](TestServiceConfig* cfg) { cfg->answer_presence = on; });
    ASSERT_EQ(0, ts_raw_send(&alice_, {subscription({"bob"}, c.duration_s, c.flags, 77)}));
    test_service_configure(&ts_, [](TestServiceConfig* cfg) { cfg->answer_presence = 1; });
    if (c.answered) {
      Info got = next_info(&alice_, 1001);
      EXPECT_EQ(arg_of(0, c.duration_s), got.arg);
    }
    ASSERT_EQ(0, ts_raw_send(&alice_, {subscription({"bob"}, 7, 0)}));
    expect_marker_next(&alice_, 1001);
    std::vector<TsPresenceSub> subs = test_service_presence_subscriptions(&ts_);
    ASSERT_EQ(n + 2, subs.size());
    EXPECT_EQ(c.flags, subs[n].flags);
    EXPECT_EQ(77u, subs[n].groupid);
    EXPECT_EQ(c.answered, subs[n].answered);
    n += 2;
  }
}

TEST_F(PresenceTest, FixedPresenceOfAnAccount) {
  TsPresence gone;
  gone.seen_s = 300;
  gone.duration_s = 60;
  TsPresence unknown;
  unknown.seen_s = TS_PRESENCE_UNKNOWN;  // duration: the subscription's
  ASSERT_EQ(0, test_service_set_presence(&ts_, 1002, &gone));
  ASSERT_EQ(0, test_service_set_presence(&ts_, 1001, &unknown));
  EXPECT_EQ(-1, test_service_set_presence(&ts_, 4242, &gone));

  ASSERT_EQ(0, ts_raw_send(&bob_, {subscription({"alice", "bob"}, 900, 0)}));
  EXPECT_EQ(arg_of(TS_PRESENCE_UNKNOWN, 900), next_info(&bob_, 1002).arg);
  EXPECT_EQ(arg_of(300, 60), next_info(&bob_, 1002).arg);

  // Back to the default: online now.
  ASSERT_EQ(0, test_service_set_presence(&ts_, 1002, nullptr));
  ASSERT_EQ(0, ts_raw_send(&bob_, {subscription({"bob"}, 900, 0)}));
  EXPECT_EQ(arg_of(0, 900), next_info(&bob_, 1002).arg);
}

TEST_F(PresenceTest, PushedFromTheSystemOrAPeer) {
  std::string long_address(300, 'x');
  struct Case {
    const char* name;
    uint32_t from_uid;
    const char* from_address;
    std::string about;
    uint32_t seen_s, duration_s;
    uint32_t want_uid;
    const char* want_address;
    std::string want_about;
  } cases[] = {
      {"system", 0, "", "bob", 42, 0, kRawSystemUid, "svc", "bob"},
      {"system, unknown", 0, "", "carol", TS_PRESENCE_UNKNOWN, 1800, kRawSystemUid, "svc", "carol"},
      {"a peer", 1002, "bob", "carol", 0, 1800, 1002, "bob", "carol"},
      {"a stranger", 4242, "mallory", "bob", 0, 0, 4242, "mallory", "bob"},
      {"no address", 0, "", "", 0, 0, kRawSystemUid, "svc", " "},
      {"a long address", 0, "", long_address, 5, 0, kRawSystemUid, "svc", long_address},
  };
  for (const Case& c : cases) {
    TsPresencePush push;
    push.to_uid = 1001;
    push.about = c.about;
    push.seen_s = c.seen_s;
    push.duration_s = c.duration_s;
    push.msg.uid = c.from_uid;
    push.msg.address = c.from_address;
    ASSERT_EQ(0, test_service_push_presence(&ts_, &push)) << c.name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info got = next_info(&alice_, 1001);
    EXPECT_EQ(c.want_uid, got.from_uid);
    EXPECT_EQ(c.want_address, got.from_address);
    EXPECT_EQ(c.want_about, got.about);
    EXPECT_EQ(arg_of(c.seen_s, c.duration_s), got.arg);
  }
  EXPECT_EQ(6u, test_service_stats(&ts_).presence_sent);

  // Queued for an account while it is offline; refused for an unknown one.
  TsPresencePush push;
  push.to_uid = 1003;
  push.about = "bob";
  ASSERT_EQ(0, test_service_push_presence(&ts_, &push));
  TsRawClient carol;
  ASSERT_EQ(0, ts_raw_login(&carol, &ts_, &accounts_[2]));
  EXPECT_EQ("bob", next_info(&carol, 1003).about);
  push.to_uid = 4242;
  EXPECT_EQ(-1, test_service_push_presence(&ts_, &push));
}

}  // namespace
