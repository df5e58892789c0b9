// Read receipts between storage-backed engines on one loopback service: a
// receipt moves an own message to read only when it comes from where the
// message went (its recipient, or the group it was sent to); one from any
// other peer changes no row and reaches no listener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_pair_fixture.h"

using store_test::AppPairTest;
using store_test::PairSide;

namespace {

constexpr uint32_t kPat = 1003;
constexpr uint32_t kQuinn = 1004;
constexpr uint32_t kGroupBob = 71;  // alice, bob
constexpr uint32_t kGroupPat = 72;  // alice, pat
constexpr uint32_t kToQuinn = 4242;
constexpr uint32_t kToGroupBob = 4243;
constexpr uint32_t kToGroupPat = 4244;

class ReceiptsPairTest : public AppPairTest {
 protected:
  void TearDown() override {
    for (PairSide* s : {&pat, &quinn}) stop(s);
    AppPairTest::TearDown();
  }
  bool start() {
    return start_service() && test_service_add_user(&service, kPat, "pat", &pat.token) == 0 &&
           test_service_add_user(&service, kQuinn, "quinn", &quinn.token) == 0 &&
           test_service_add_group(&service, kGroupBob, {kAlice, kBob}) == 0 &&
           test_service_add_group(&service, kGroupPat, {kAlice, kPat}) == 0 && both_up() && up(&pat, kPat, "pat") &&
           up(&quinn, kQuinn, "quinn");
  }
  // Alice's message id to a peer or group, sent and acknowledged.
  bool alice_sends(uint32_t id, const char* to, uint32_t gid) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.groupid = gid;
    p.expiry = 86400;
    if (alice.app->message(&p, to, "hi", 2) != 0) return false;
    const std::string sql = "select status from messages where mid=" + std::to_string(id);
    return run_clock_until([&] { return number(&alice, sql) >= MSG_STATUS_SENT; });
  }
  // Whether alice's listener was told id was read.
  bool told_read(uint32_t id) {
    for (const qf::Seen& s : alice.rec.all_statuses())
      if ((uint32_t)s.p.id == id && s.p.status == MSG_STATUS_READ) return true;
    return false;
  }
  // A plain message from the side to alice, and alice has it: whatever the
  // side sent her before has been handled.
  bool flushed(PairSide* s, int nth) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = new_id++;
    p.expiry = 86400;
    const std::string text = "after " + std::to_string(nth);
    if (s->app->message(&p, "alice", text.data(), (int32_t)text.size()) != 0) return false;
    return run_clock_until([&] {
      for (const qf::Seen& m : alice.rec.all_messages())
        if (m.data == text) return true;
      return false;
    });
  }

  PairSide pat, quinn;
  uint32_t new_id = 9000;
};

TEST_F(ReceiptsPairTest, OnlyTheRecipientOrItsGroupMarksAMessageRead) {
  ASSERT_TRUE(start());
  // Each group's member count, as the contact sync would have stored it.
  for (uint32_t gid : {kGroupBob, kGroupPat})
    store_test::RawDb(alice.db).exec("insert into contacts (uid, gid, address, gmc, gmts) values (0, " +
                                     std::to_string(gid) + ", '', 1, 1)");
  ASSERT_TRUE(alice_sends(kToQuinn, "quinn", 0));
  ASSERT_TRUE(alice_sends(kToGroupBob, nullptr, kGroupBob));
  ASSERT_TRUE(alice_sends(kToGroupPat, nullptr, kGroupPat));

  struct Case {
    const char* what;
    PairSide* from;
    uint32_t gid;  // the conversation the receipt goes through (0: to alice)
    uint32_t mid;  // alice's message it names
    bool accepted;
  };
  const Case cases[] = {
      {"a stranger names a message to quinn", &pat, 0, kToQuinn, false},
      {"a stranger names a group message", &pat, 0, kToGroupBob, false},
      {"a member of another group names it", &pat, kGroupPat, kToGroupBob, false},
      {"a group member names a direct message", &bob, kGroupBob, kToQuinn, false},
      {"the recipient", &quinn, 0, kToQuinn, true},
      {"a member through the group", &bob, kGroupBob, kToGroupBob, true},
  };
  int nth = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t read_id = ((uint64_t)kAlice << 32) | c.mid;
    ASSERT_EQ(0, c.from->app->send_read_receipt(0, c.gid ? nullptr : "alice", c.gid, read_id));
    ASSERT_TRUE(flushed(c.from, nth++));
    const std::string mid = std::to_string(c.mid);
    const std::string reader = std::to_string(c.from->uid);
    if (c.accepted) {
      EXPECT_TRUE(run_clock_until([&] { return told_read(c.mid); }));
      EXPECT_TRUE(run_clock_until(
          [&] { return number(&alice, "select count(*) from mstatus where id=" + mid + " and uid=" + reader) == 1; }));
    } else {
      EXPECT_FALSE(told_read(c.mid));
      EXPECT_EQ(0, number(&alice, "select count(*) from mstatus where id=" + mid + " and uid=" + reader));
      EXPECT_EQ(0, number(&alice, "select count(*) from messages where mid=" + mid + " and status=3"));
    }
  }
}

}  // namespace
