// Statuses of alice's messages as records of the wire, through the loopback
// service: a status about a message is taken only from where the message
// went (its recipient, or a member of its group), and a group's forced (131)
// and not-a-member (145) answers only from the service. From anyone else a
// status changes no row, no group and no send, and the application hears
// nothing of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_pair_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "store/contact_rows.h"
#include "store/control.h"

using store_test::AppPairTest;
using store_test::PairSide;

namespace {

constexpr uint32_t kAlice = 1001;  // as the fixture makes them
constexpr uint32_t kBob = 1002;
constexpr uint32_t kCarol = 1003;
constexpr uint32_t kDave = 1004;
constexpr uint32_t kEve = 1005;
constexpr uint32_t kGroup = 4343;     // alice, carol, dave
constexpr uint32_t kToCarol = 51;     // alice's messages
constexpr uint32_t kToCarol2 = 52;    //
constexpr uint32_t kToGroup = 53;     //
constexpr uint32_t kToGroup2 = 54;    //
constexpr uint32_t kUnstored = 55;    // alice's message to carol without a row, receipts asked
constexpr uint32_t kFromCarol = 7;    // carol's message to alice
constexpr uint16_t kFailed = 132;     // undeliverable
constexpr uint16_t kForced = 131;     // a group's forced answer
constexpr uint16_t kNotMember = 145;  // a group's not-a-member answer

uint64_t carol_id(uint32_t id) { return ((uint64_t)kCarol << 32) | id; }

struct Giver {
  uint32_t uid;
  const char* address;
};
const Giver kStranger = {kBob, "bob"};  // in no conversation or group with the messages
const Giver kStranger2 = {kEve, "eve"};
const Giver kRecipient = {kCarol, "carol"};
const Giver kMember = {kDave, "dave"};

class StatusSendersPairTest : public AppPairTest {
 protected:
  bool start() {
    PairSide unused;
    return start_service() && test_service_add_user(&service, kCarol, "carol", &unused.token) == 0 &&
           test_service_add_user(&service, kDave, "dave", &unused.token) == 0 &&
           test_service_add_user(&service, kEve, "eve", &unused.token) == 0 &&
           test_service_add_group(&service, kGroup, {kAlice, kCarol, kDave}) == 0 && up(&alice, kAlice, "alice");
  }
  // The group's row with its member count (the others: carol and dave), and
  // its whole member list as the service gives it.
  bool group_known() {
    store_test::RawDb(alice.db).exec("insert into contacts (uid, gid, address, flag, gmc, gmts) values (0, " +
                                     std::to_string(kGroup) + ", '', 0, 2, 1)");
    if (alice.app->request_group_members(0, kGroup, 0) != 0) return false;
    return run_clock_until([&] {
      return number(&alice, "select count(*) from members where gid=" + std::to_string(kGroup) +
                                " and type not between 11 and 13") == 3 &&
             number(&alice, "select count(*) from members where gid=" + std::to_string(kGroup) +
                                " and type=11 and address!='0'") == 1;
    });
  }
  // Alice's message id to carol or to the group: answered 0.
  int32_t alice_sends(uint32_t id, uint32_t gid, uint64_t flags = 0) {
    MessageParams p = store_test::plain(id);
    p.groupid = gid;
    p.flags = flags;
    return alice.app->message(&p, gid ? nullptr : "carol", "hi", 2);
  }
  // ... and acknowledged (status 1).
  bool alice_sent(uint32_t id, uint32_t gid) {
    return alice_sends(id, gid) == 0 && run_clock_until([&] { return status_of(id) == MSG_STATUS_SENT; });
  }
  int64_t status_of(uint64_t id) {
    return number(&alice, "select status from messages where mid='" + std::to_string(id) + "'");
  }
  // A record of the wire to alice from the giver, as the service passes it
  // on (it writes the sender's uid and address).
  void push(const Giver& from, const TsMessage& record) {
    TsMessage m = record;
    m.uid = from.uid;
    m.address = from.address;
    ASSERT_EQ(0, test_service_push(&service, kAlice, {m}, TS_SENDER_UID_ADDRESS));
  }
  void push_status(const Giver& from, uint64_t id, uint16_t status, uint32_t gid) {
    TsMessage m;
    m.id = id;
    m.status = status;
    m.groupid = gid;
    push(from, m);
  }
  // The service's count of alice's group message id (code 30): its group
  // and the members it went to.
  void push_count(uint64_t id, uint32_t gid, uint32_t count) {
    TsControlPush c;
    c.to_uid = kAlice;
    c.code = CTRL_GROUP_COUNT;
    c.arg = ((uint64_t)gid << 32) | count;
    c.msg.refid = id;
    ASSERT_EQ(0, test_service_push_control(&service, &c));
  }
  void push_text(const Giver& from, uint64_t id, uint32_t gid, const std::string& text) {
    TsMessage m;
    m.id = id;
    m.groupid = gid;
    m.expiry = 86400;
    m.data.assign(text.begin(), text.end());
    push(from, m);
  }
  // Carol's text to alice, and alice has shown it: what came before it has
  // been handled.
  bool flushed() {
    const std::string text = "after " + std::to_string(++nth);
    push_text(kRecipient, 9000 + (uint64_t)nth, 0, text);
    return run_clock_until([&] { return shown(text); });
  }
  bool shown(const std::string& text) {
    for (const qf::Seen& m : alice.rec.all_messages())
      if (m.data == text) return true;
    return false;
  }
  // The statuses of id the application was told (of that status only,
  // when one is given).
  size_t told(uint64_t id, int status = -1) {
    size_t n = 0;
    for (const qf::Seen& s : alice.rec.all_statuses())
      n += s.p.id == id && (status < 0 || s.p.status == status) ? 1 : 0;
    return n;
  }
  uint8_t group_forced() {
    return peer_forced_now(alice.app, get_group(alice.app, kGroup, 0), (uint32_t)(alice.app->now_ms() / 1000));
  }
  int64_t group_flags() {
    return number(&alice, "select flag from contacts where gid=" + std::to_string(kGroup) + " and address=''");
  }
  int64_t own_member_rows() {
    return number(&alice, "select count(*) from members where gid=" + std::to_string(kGroup) + " and address='alice'");
  }
  // What a status could change: the rows' statuses and group counts, the
  // group's flags, member rows and forced status, and what was told.
  std::string state() {
    std::string s;
    // Alice's own rows, and the one carol sent her.
    for (const std::string& row :
         rows(&alice, "select mid, status from messages where cast(mid as integer) < 4294967296 or "
                      "mid='" +
                          std::to_string(carol_id(kFromCarol)) + "' order by mid"))
      s += row + ";";
    for (const std::string& row : rows(&alice, "select id, uid, dts > 0, rts > 0 from mstatus order by id, uid"))
      s += row + ";";
    for (const std::string& row :
         rows(&alice, "select address, type from members where gid=" + std::to_string(kGroup) + " order by address"))
      s += row + ";";
    return s + "flags " + std::to_string(group_flags()) + " forced " + std::to_string(group_forced()) + " told " +
           std::to_string(alice.rec.all_statuses().size());
  }

  int nth = 0;
};

TEST_F(StatusSendersPairTest, AStatusIsTakenOnlyFromWhoMayGiveIt) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(group_known());
  ASSERT_TRUE(alice_sent(kToCarol, 0));
  ASSERT_TRUE(alice_sent(kToCarol2, 0));
  ASSERT_TRUE(alice_sent(kToGroup, kGroup));
  ASSERT_TRUE(alice_sent(kToGroup2, kGroup));
  ASSERT_EQ(0, alice_sends(kUnstored, 0, 0x4 | 0x3));  // no row; delivery and read receipts asked
  ASSERT_TRUE(run_clock_until([&] { return told(kUnstored, MSG_STATUS_SENT) == 1; }));
  push_text(kRecipient, kFromCarol, 0, "from carol");
  ASSERT_TRUE(run_clock_until([&] { return shown("from carol"); }));
  ASSERT_TRUE(flushed());
  const int64_t carols_status = status_of(carol_id(kFromCarol));
  const uint32_t service = config.system_uid;
  const Giver kService = {service, "1"};

  // From a stranger (and from a member of the group, for what only the
  // service gives): nothing changes, nothing is told.
  struct Stranger {
    const char* what;
    Giver from;
    uint64_t id;
    uint16_t status;
    uint32_t gid;
    bool counted = false;  // the service's count of the message (code 30) comes first
  };
  const Stranger strangers[] = {
      {"delivered, of a message to carol", kStranger, kToCarol, MSG_STATUS_DELIVERED, 0},
      {"read, of a message to carol", kStranger, kToCarol, MSG_STATUS_READ, 0},
      {"failed, of a message to carol", kStranger, kToCarol2, kFailed, 0},
      {"failed, of the message carol sent alice", kStranger, carol_id(kFromCarol), kFailed, 0},
      {"failed, by carol of her own message to alice", kRecipient, carol_id(kFromCarol), kFailed, 0},
      {"sent, of a message to carol", kStranger, kToCarol, MSG_STATUS_SENT, 0},
      {"delivered, of a message to carol without a row", kStranger, kUnstored, MSG_STATUS_DELIVERED, 0},
      {"delivered, of a group message, through the group", kStranger, kToGroup, MSG_STATUS_DELIVERED, kGroup},
      {"read, of a group message, through the group", kStranger, kToGroup, MSG_STATUS_READ, kGroup},
      {"read, of a group message, by another non-member", kStranger2, kToGroup, MSG_STATUS_READ, kGroup},
      {"read, of a group message, naming no group", kStranger, kToGroup, MSG_STATUS_READ, 0},
      // The count leaves the stored list to be read again for display; the
      // rows the service keeps current still tell who is no member.
      {"read, of a counted group message, through the group", kStranger, kToGroup, MSG_STATUS_READ, kGroup, true},
      {"read, of a counted group message, by another non-member", kStranger2, kToGroup, MSG_STATUS_READ, kGroup, true},
      {"a member names another group", kRecipient, kToGroup2, MSG_STATUS_READ, kGroup + 1},
      {"a member reads a message to carol", kMember, kToCarol, MSG_STATUS_READ, 0},
      {"forced, of a group message", kStranger, kToGroup2, kForced, kGroup},
      {"forced, naming the group and no message", kStranger, 0, kForced, kGroup},
      {"forced, from a member", kMember, kToGroup2, kForced, kGroup},
      {"not a member, of a group message", kStranger, kToGroup2, kNotMember, kGroup},
      {"not a member, naming no group", kStranger, kToGroup2, kNotMember, 0},
      {"not a member, from a member", kMember, kToGroup2, kNotMember, kGroup},
  };
  for (const Stranger& c : strangers) {
    SCOPED_TRACE(c.what);
    if (c.counted) {
      push_count(c.id, kGroup, 2);
      ASSERT_TRUE(flushed());
    }
    const std::string before = state();
    const size_t was_told = told(c.id);
    push_status(c.from, c.id, c.status, c.gid);
    ASSERT_TRUE(flushed());
    EXPECT_EQ(before, state());
    EXPECT_EQ(was_told, told(c.id));
  }
  EXPECT_EQ(carols_status, status_of(carol_id(kFromCarol)));
  EXPECT_EQ(MSG_STATUS_SENT, status_of(kToGroup)) << "non-members' reads completed the group count";
  // Sends to the group go on.
  ASSERT_EQ(0, alice_sends(60, kGroup));
  EXPECT_TRUE(run_clock_until([&] { return status_of(60) == MSG_STATUS_SENT; })) << "the group's sends were held";

  // From who may give them: taken and told.
  struct Rightful {
    const char* what;
    Giver from;
    uint64_t id;
    uint16_t status;
    uint32_t gid;
    std::function<bool()> taken;
    bool counted = false;  // as above
  };
  const Rightful rightful[] = {
      {"delivered, by the recipient", kRecipient, kToCarol, MSG_STATUS_DELIVERED, 0,
       [&] { return status_of(kToCarol) == MSG_STATUS_DELIVERED; }},
      {"failed, by the recipient", kRecipient, kToCarol2, kFailed, 0, [&] { return status_of(kToCarol2) == kFailed; }},
      {"delivered, of a message without a row", kRecipient, kUnstored, MSG_STATUS_DELIVERED, 0,
       [&] { return told(kUnstored, MSG_STATUS_DELIVERED) == 1; }},
      {"read after it", kRecipient, kUnstored, MSG_STATUS_READ, 0,
       [&] { return told(kUnstored, MSG_STATUS_READ) == 1; }},
      {"read, by a member through the group, of a counted message", kRecipient, kToGroup, MSG_STATUS_READ, kGroup,
       [&] { return told(kToGroup, MSG_STATUS_READ) == 1; }, true},
      {"read, by the other member, naming no group", kMember, kToGroup, MSG_STATUS_READ, 0,
       [&] { return status_of(kToGroup) == MSG_STATUS_READ; }},
      {"forced, by the service", kService, kToGroup2, kForced, kGroup,
       [&] { return group_forced() == kForced && status_of(kToGroup2) == kForced; }},
      {"not a member, by the service", kService, kToGroup2, kNotMember, kGroup,
       [&] { return (group_flags() & CONTACT_FLAG_NOT_MEMBER) && own_member_rows() == 0; }},
  };
  for (const Rightful& c : rightful) {
    SCOPED_TRACE(c.what);
    if (c.counted) {
      push_count(c.id, kGroup, 2);
      ASSERT_TRUE(flushed());
    }
    const size_t was_told = told(c.id);
    push_status(c.from, c.id, c.status, c.gid);
    ASSERT_TRUE(flushed());
    EXPECT_TRUE(run_clock_until(c.taken));
    EXPECT_LT(was_told, told(c.id));
  }
  // The service's forced answer holds the next send to the group: told
  // failed, neither stored nor sent.
  const size_t told_before = told(61);
  EXPECT_EQ(0, alice_sends(61, kGroup));
  EXPECT_EQ(-999, status_of(61));
  ASSERT_EQ(told_before + 1, told(61));
  EXPECT_EQ(kForced, alice.rec.all_statuses().back().p.status);
}

// A group message from a sender the store knows is no member (it holds the
// group's whole list) is neither stored nor shown; a member's is.
TEST_F(StatusSendersPairTest, AGroupMessageIsTakenOnlyFromAMember) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(group_known());
  struct Case {
    const char* what;
    Giver from;
    uint32_t id;
    bool taken;
    bool counted = false;  // the service's count of an own group message comes first
  };
  const Case cases[] = {
      {"from a stranger", kStranger, 71, false},
      {"from a member", kMember, 72, true},
      {"from a stranger, after a count", kStranger, 73, false, true},
      {"from a member, after a count", kMember, 74, true, true},
  };
  ASSERT_TRUE(alice_sent(kToGroup, kGroup));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.counted) {
      push_count(kToGroup, kGroup, 2);
      ASSERT_TRUE(flushed());
    }
    const std::string text = std::string("to the group ") + c.what;
    push_text(c.from, c.id, kGroup, text);
    ASSERT_TRUE(flushed());
    EXPECT_EQ(c.taken, shown(text));
    const uint64_t mid = ((uint64_t)c.from.uid << 32) | c.id;
    EXPECT_EQ(c.taken ? 1 : 0, number(&alice, "select count(*) from messages where mid='" + std::to_string(mid) +
                                                  "' and gid=" + std::to_string(kGroup)));
  }
}

}  // namespace
