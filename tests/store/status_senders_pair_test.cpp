// Statuses of alice's messages as records of the wire, through the loopback
// service: a status about a message is taken only from where the message
// went (its recipient, or a member of its group), and a group's forced (131)
// and not-a-member (145) answers only from the service. From anyone else a
// status changes no row, no group and no send, and the application hears
// nothing of it.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app_pair_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "store/contact_checks.h"
#include "store/contact_flags.h"
#include "store/contact_rows.h"
#include "store/contacts_store.h"
#include "store/control.h"
#include "store/receive.h"
#include "store/status_history.h"
#include "support/log_capture.h"
#include "support/test_location_pdu.h"

using store_test::AppPairTest;
using store_test::PairSide;

namespace {

constexpr uint32_t kAlice = 1001;  // as the fixture makes them
constexpr uint32_t kBob = 1002;
constexpr uint32_t kCarol = 1003;
constexpr uint32_t kDave = 1004;
constexpr uint32_t kEve = 1005;
constexpr uint32_t kFrank = 1006;
constexpr uint32_t kGroup = 4343;     // alice, carol, dave
constexpr uint32_t kOther = 4344;     // carol, dave: alice was never in it
constexpr uint32_t kToCarol = 51;     // alice's messages
constexpr uint32_t kToCarol2 = 52;    //
constexpr uint32_t kToGroup = 53;     //
constexpr uint32_t kToGroup2 = 54;    //
constexpr uint32_t kUnstored = 55;    // alice's message to carol without a row, receipts asked
constexpr uint32_t kToBob = 56;       // alice's messages to bob
constexpr uint32_t kToBob2 = 57;      //
constexpr uint32_t kByUid = 58;       // alice's message to carol's uid alone
constexpr uint32_t kFromCarol = 7;    // carol's message to alice
constexpr uint32_t kFromBob = 8;      // bob's message to alice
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
const Giver kBlocked = {kBob, "bob"};  // once alice blocks his messages
const Giver kNewMember = {kFrank, "frank"};

class StatusSendersPairTest : public AppPairTest {
 protected:
  // listener: alice's application listener instead of alice.rec; change:
  // the service's configuration.
  bool start(INotify* listener = nullptr, const std::function<void(TestServiceConfig*)>& change = nullptr) {
    PairSide unused;
    return start_service(change) && test_service_add_user(&service, kCarol, "carol", &unused.token) == 0 &&
           test_service_add_user(&service, kDave, "dave", &unused.token) == 0 &&
           test_service_add_user(&service, kEve, "eve", &unused.token) == 0 &&
           test_service_add_user(&service, kFrank, "frank", &unused.token) == 0 &&
           test_service_add_group(&service, kGroup, {kAlice, kCarol, kDave}) == 0 &&
           test_service_add_group(&service, kOther, {kCarol, kDave}) == 0 && up(&alice, kAlice, "alice", 0, listener);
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
  // Alice's decisions about the contact at address (her sync flags for it).
  int32_t set_synced(const char* address, uint32_t flags) {
    ContactRecord c;
    memset(&c, 0, sizeof c);
    c.profile.address = Blob{0, (uint32_t)strlen(address), (uint8_t*)address};
    c.synced = flags;
    return alice.app->set_contact(&c);
  }
  // Alice's message id to bob, acknowledged.
  bool alice_sent_bob(uint32_t id) {
    MessageParams p = store_test::plain(id);
    return alice.app->message(&p, "bob", "hi", 2) == 0 && engine_clock_advance(kClockMs) == 0 &&
           run_clock_until([&] { return status_of(id) == MSG_STATUS_SENT; });
  }
  // A control message to alice from the giver: code and its argument word.
  void push_control(const Giver& from, uint16_t code, uint64_t arg) {
    TsMessage m;
    m.id = 3000 + (uint64_t)++nth;
    m.flags = CONTROL_FLAGS;
    m.channel = CHANNEL_CONTROL;
    m.type = code;
    m.ackid = arg;
    m.expiry = 86400;
    m.data = {' '};
    push(from, m);
  }
  // Alice's message rows (id, status, sender) but carol's texts (flushed
  // adds them), the contacts she forgot, the statuses she was told and the
  // messages of anyone but carol: what a record could change.
  std::string everything() {
    std::string s;
    for (const std::string& row : rows(&alice, "select mid, status, sender from messages where sender!='carol' or "
                                               "cast(mid as integer) < 4294967296 order by mid"))
      s += row + ";";
    s += "forgotten " +
         std::to_string(
             number(&alice, "select count(*) from synced where (f & " + std::to_string(SYNC_FLAG_DELETED) + ") != 0")) +
         ";";
    size_t messages = 0;
    for (const qf::Seen& m : alice.rec.all_messages()) messages += m.peer != "carol" ? 1 : 0;
    return s + "told " + std::to_string(alice.rec.all_statuses().size()) + " " + std::to_string(messages);
  }
  // Alice's message id to carol or to the group: answered 0. The engine
  // clock then moves on a millisecond, so that each of her messages has a
  // time of its own: a read marks its conversation's rows up to the read
  // row's time, those of the same millisecond with it.
  int32_t alice_sends(uint32_t id, uint32_t gid, uint64_t flags = 0) {
    MessageParams p = store_test::plain(id);
    p.groupid = gid;
    p.flags = flags;
    const int32_t r = alice.app->message(&p, gid ? nullptr : "carol", "hi", 2);
    engine_clock_advance(kClockMs);
    return r;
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
  void push_text(const Giver& from, uint64_t id, uint32_t gid, const std::string& text, uint64_t flags = 0) {
    TsMessage m;
    m.id = id;
    m.groupid = gid;
    m.flags = flags;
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
  // group's flags, member rows and forced status, and what was told. (A
  // record kept aside has the group's list asked again: its times change.)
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
    for (const std::string& row : rows(&alice, "select address, type from members where gid=" + std::to_string(kGroup) +
                                                   " and type not between 11 and 13 order by address"))
      s += row + ";";
    return s + "flags " + std::to_string(group_flags()) + " forced " + std::to_string(group_forced()) + " told " +
           std::to_string(alice.rec.all_statuses().size());
  }

  // Alice's group records kept aside until the group's member list says.
  int64_t kept_aside() { return number(&alice, "select count(*) from settings where name like '%kestro.aside-%'"); }
  // The rows alice holds of the sender's message id in group gid.
  int64_t stored(const Giver& from, uint32_t id, uint32_t gid) {
    const uint64_t mid = ((uint64_t)from.uid << 32) | id;
    return number(
        &alice, "select count(*) from messages where mid='" + std::to_string(mid) + "' and gid=" + std::to_string(gid));
  }
  // The member list requests (42) of gid alice sent.
  size_t member_asks(uint32_t gid) {
    size_t n = 0;
    for (const TsProfileRequest& r : test_service_profile_requests(&service))
      n += r.from_uid == kAlice && r.code == TS_CODE_GROUP_MEMBERS && r.groupid == gid ? 1 : 0;
    return n;
  }
  // The service's whole member list of gid (list flags 0x18), pushed to
  // alice.
  void push_whole_list(uint32_t gid, const std::vector<std::string>& members) {
    TsProfile list;
    list.list = members;
    ts_items_add_uint(&list.fields, 7, gid);
    ts_items_add_uint(&list.fields, 15, 0x18);
    TsControlPush c;
    c.to_uid = kAlice;
    c.code = TS_CODE_MEMBERS;
    c.arg = members.size();
    ts_profile_encode(list, &c.body);
    c.msg.id = 7000 + (uint64_t)++nth;
    ASSERT_EQ(0, test_service_push_control(&service, &c));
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
    ASSERT_TRUE(run_clock_until([&] { return kept_aside() == 0; }));  // the member list asked has come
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

// A status moves alice's message only the way its giver may move it, and
// only forward: the recipient (or a member) gives a delivery, a read or a
// failure it reports, the service its own statuses; none of them puts a
// message back to waiting (it would be sent again), makes it a received one
// or shows a failed one as sent.
TEST_F(StatusSendersPairTest, AStatusMovesAMessageOnlyForwardAndAsItsGiverMay) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(group_known());
  ASSERT_TRUE(alice_sent(kToCarol, 0));
  ASSERT_TRUE(alice_sent(kToCarol2, 0));
  ASSERT_TRUE(alice_sent(kToGroup, kGroup));
  ASSERT_TRUE(flushed());
  const Giver kService = {config.system_uid, "1"};
  struct Case {
    const char* what;
    Giver from;
    uint64_t id;
    uint16_t status;
    uint32_t gid;
    int64_t after;  // the row's status then
  };
  const Case cases[] = {
      {"received, by the recipient", kRecipient, kToCarol, MSG_STATUS_RECEIVED, 0, MSG_STATUS_SENT},
      {"received and read, by the recipient", kRecipient, kToCarol, MSG_STATUS_RECEIVED_READ, 0, MSG_STATUS_SENT},
      {"received, by a member", kMember, kToGroup, MSG_STATUS_RECEIVED, kGroup, MSG_STATUS_SENT},
      {"received, by the service", kService, kToCarol, MSG_STATUS_RECEIVED, 0, MSG_STATUS_SENT},
      {"waiting, by the recipient", kRecipient, kToCarol, MSG_STATUS_PENDING, 0, MSG_STATUS_SENT},
      {"sent, by the recipient", kRecipient, kToCarol, MSG_STATUS_SENT, 0, MSG_STATUS_SENT},
      {"held back, by the recipient", kRecipient, kToCarol, RECEIVE_HELD_BY_CHECK, 0, MSG_STATUS_SENT},
      {"held back offline, by the recipient", kRecipient, kToCarol, RECEIVE_HELD_OFFLINE, 0, MSG_STATUS_SENT},
      {"delivered, by the recipient", kRecipient, kToCarol, MSG_STATUS_DELIVERED, 0, MSG_STATUS_DELIVERED},
      {"failed after the delivery, by the recipient", kRecipient, kToCarol, kFailed, 0, MSG_STATUS_DELIVERED},
      {"read, by the recipient", kRecipient, kToCarol, MSG_STATUS_READ, 0, MSG_STATUS_READ},
      {"delivered after the read", kRecipient, kToCarol, MSG_STATUS_DELIVERED, 0, MSG_STATUS_READ},
      {"failed, by the recipient", kRecipient, kToCarol2, kFailed, 0, kFailed},
      {"sent after the failure, by the recipient", kRecipient, kToCarol2, MSG_STATUS_SENT, 0, kFailed},
      {"sent after the failure, by the service", kService, kToCarol2, MSG_STATUS_SENT, 0, kFailed},
      {"waiting after the failure, by the recipient", kRecipient, kToCarol2, MSG_STATUS_PENDING, 0, kFailed},
      {"waiting after the failure, by the service", kService, kToCarol2, MSG_STATUS_PENDING, 0, kFailed},
      {"received after the failure, by the recipient", kRecipient, kToCarol2, MSG_STATUS_RECEIVED, 0, kFailed},
      {"forced, by the service", kService, kToGroup, kForced, kGroup, kForced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    push_status(c.from, c.id, c.status, c.gid);
    ASSERT_TRUE(flushed());
    EXPECT_EQ(c.after, status_of(c.id));
  }
  // The failed message was not sent again: a later send goes, alone.
  ASSERT_TRUE(alice_sent(60, 0));
  size_t sent = 0;
  for (const TsRecord& r : test_service_records(&service))
    sent += r.from_uid == kAlice && r.msg.id == kToCarol2 ? 1 : 0;
  EXPECT_EQ(1u, sent) << "a peer's status had the message sent again";
}

// Nothing bob sends once alice blocks his messages changes her data: his
// statuses of her messages to him, his remote clear (517) and his "forget
// me" (518). The same from carol, whom she does not block, is taken.
TEST_F(StatusSendersPairTest, NothingFromABlockedPeerChangesTheUsersData) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(alice_sent_bob(kToBob));
  ASSERT_TRUE(alice_sent_bob(kToBob2));
  ASSERT_TRUE(alice_sent(kToCarol, 0));
  push_text(kBlocked, kFromBob, 0, "from bob");
  push_text(kRecipient, kFromCarol, 0, "from carol");
  ASSERT_TRUE(run_clock_until([&] { return shown("from bob") && shown("from carol"); }));
  ASSERT_EQ(0, set_synced("bob", SYNC_FLAG_BLOCK_MESSAGES));
  ASSERT_TRUE(flushed());

  struct Case {
    const char* what;
    std::function<void()> record;
    bool changes;
  };
  const Case cases[] = {
      {"bob's delivery", [&] { push_status(kBlocked, kToBob, MSG_STATUS_DELIVERED, 0); }, false},
      {"bob's read", [&] { push_status(kBlocked, kToBob, MSG_STATUS_READ, 0); }, false},
      {"bob's failure", [&] { push_status(kBlocked, kToBob2, kFailed, 0); }, false},
      {"bob's remote clear", [&] { push_control(kBlocked, CTRL_REMOTE_OPS, REMOTE_OP_CLEAR); }, false},
      {"bob's forget me", [&] { push_control(kBlocked, CTRL_CONTACT_FLAGS, NOTICE_FORGET_ME); }, false},
      {"carol's read", [&] { push_status(kRecipient, kToCarol, MSG_STATUS_READ, 0); }, true},
      {"carol's remote clear", [&] { push_control(kRecipient, CTRL_REMOTE_OPS, REMOTE_OP_CLEAR); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = everything();
    c.record();
    ASSERT_TRUE(flushed());
    if (c.changes) EXPECT_NE(before, everything());
    else EXPECT_EQ(before, everything());
  }
  EXPECT_EQ(MSG_STATUS_SENT, status_of(kToBob));
  EXPECT_EQ(MSG_STATUS_SENT, status_of(kToBob2));
  EXPECT_EQ(1, number(&alice, "select count(*) from messages where sender='bob' and status=18"));
  EXPECT_EQ(0, number(&alice, "select count(*) from messages where mid='" + std::to_string(kToCarol) + "'"));
}

// A blocked member's status of alice's group message, where she holds no
// whole list of the group, is not kept aside for the list either: once
// the list names him a member, his read still changes nothing.
TEST_F(StatusSendersPairTest, ABlockedMembersGroupStatusIsNotTakenOnceTheListComes) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(alice_sent(kToGroup, kGroup));
  ASSERT_EQ(0, set_synced(kMember.address, SYNC_FLAG_BLOCK_MESSAGES));
  ASSERT_TRUE(flushed());
  const size_t was_told = told(kToGroup);
  push_status(kMember, kToGroup, MSG_STATUS_READ, kGroup);
  ASSERT_TRUE(flushed());
  EXPECT_EQ(0, kept_aside());
  ASSERT_TRUE(group_known());  // the list names him
  ASSERT_TRUE(run_clock_until([&] { return kept_aside() == 0; }));
  ASSERT_TRUE(flushed());
  EXPECT_EQ(MSG_STATUS_SENT, status_of(kToGroup));
  EXPECT_EQ(0, number(&alice, "select count(*) from mstatus where id=" + std::to_string(kToGroup)))
      << "his read was counted";
  EXPECT_EQ(was_told, told(kToGroup));
}

// With "only class A may write", a stranger's text is refused whatever his
// own flag word says (0x1000, passive, is his to set); the service's text,
// and a class A contact's, are taken.
TEST_F(StatusSendersPairTest, ASendersFlagNeverPassesThePermissionSetting) {
  ASSERT_TRUE(start());
  ASSERT_EQ(0, set_synced("carol", SYNC_FLAG_CLASS_A));
  session_lock(alice.app);
  alice.app->state->contact_permission = PERMIT_CLASS_A;
  session_unlock(alice.app);
  const Giver kService = {config.system_uid, "1"};
  struct Case {
    const char* what;
    Giver from;
    uint64_t flags;
    bool shown;
  };
  const Case cases[] = {
      {"a stranger's text", kStranger, 0, false},
      {"a stranger's passive text", kStranger, MSG_FLAG_PASSIVE, false},
      {"the service's text", kService, 0, true},
      {"a class A contact's text", kRecipient, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = std::string("text: ") + c.what;
    push_text(c.from, 4000 + (uint64_t)++nth, 0, text, c.flags);
    ASSERT_TRUE(flushed());
    EXPECT_EQ(c.shown, shown(text));
  }
}

// A message sent to a uid alone keeps where it went: its recipient's
// delivery and read are taken, a stranger's are not.
TEST_F(StatusSendersPairTest, AMessageSentByUidAloneTakesItsRecipientsReports) {
  ASSERT_TRUE(start());
  push_text(kRecipient, kFromCarol, 0, "from carol");  // alice knows carol's uid
  ASSERT_TRUE(run_clock_until([&] { return shown("from carol"); }));
  MessageParams p = store_test::plain(kByUid);
  p.uid = kCarol;
  ASSERT_EQ(0, alice.app->message(&p, nullptr, "hi", 2));
  ASSERT_TRUE(run_clock_until([&] { return status_of(kByUid) == MSG_STATUS_SENT; }));
  EXPECT_EQ("carol", rows(&alice, "select sender from messages where mid='" + std::to_string(kByUid) + "'")[0]);
  struct Case {
    const char* what;
    Giver from;
    uint16_t status;
    int64_t after;
  };
  const Case cases[] = {
      {"a stranger's delivery", kStranger, MSG_STATUS_DELIVERED, MSG_STATUS_SENT},
      {"the recipient's delivery", kRecipient, MSG_STATUS_DELIVERED, MSG_STATUS_DELIVERED},
      {"the recipient's read", kRecipient, MSG_STATUS_READ, MSG_STATUS_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    push_status(c.from, kByUid, c.status, 0);
    ASSERT_TRUE(flushed());
    EXPECT_EQ(c.after, status_of(kByUid));
  }
}

// An update names the sender's own message: one from bob naming carol's
// message (by its whole 8-byte id, with either update flag) changes no row
// and tells the application nothing; carol's own edit is taken.
TEST_F(StatusSendersPairTest, AnUpdateReachesOnlyItsSendersOwnMessage) {
  ASSERT_TRUE(start());
  push_text(kRecipient, kFromCarol, 0, "from carol");
  ASSERT_TRUE(run_clock_until([&] { return shown("from carol"); }));
  struct Case {
    const char* what;
    Giver from;
    uint64_t id;
    uint64_t flags;
    bool taken;
  };
  const Case cases[] = {
      {"bob's update of carol's message", kStranger, carol_id(kFromCarol), MSG_FLAG_UPDATE, false},
      {"bob's accepted update of carol's message", kStranger, carol_id(kFromCarol), MSG_FLAG_STATUS_UPDATE, false},
      {"bob's update of his own id", kStranger, kFromCarol, MSG_FLAG_UPDATE, false},
      {"carol's update of her message", kRecipient, kFromCarol, MSG_FLAG_UPDATE, true},
  };
  const std::string body = "select message from messages where mid='" + std::to_string(carol_id(kFromCarol)) + "'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = std::string("edited: ") + c.what;
    const size_t told = alice.rec.all_messages().size();
    push_text(c.from, c.id, 0, text, c.flags);
    ASSERT_TRUE(flushed());
    EXPECT_EQ(c.taken, rows(&alice, body)[0] == text);
    EXPECT_EQ(c.taken, shown(text));
    EXPECT_EQ(told + (c.taken ? 2 : 1), alice.rec.all_messages().size()) << "told of another's message";
  }
}

// The locations an application was told: each one's sender and group.
class Located : public qf::Collector {
 public:
  int32_t on_location(uint64_t, uint8_t, uint8_t, uint32_t, const Blob* address, uint32_t gid) override {
    std::lock_guard<std::mutex> hold(lock_);
    told_.push_back(std::string(address ? (const char*)address->data : "", address ? address->len : 0) + "@" +
                    std::to_string(gid));
    return 0;
  }
  std::vector<std::string> told() {
    std::lock_guard<std::mutex> hold(lock_);
    return told_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> told_;  // guarded by lock_
};

// Alice's listener outlives her engine (stopped in TearDown).
class StatusSendersLocationTest : public StatusSendersPairTest {
 protected:
  Located located;
};

// A location naming the group, where alice holds its whole member list, is
// told from a member and not from a stranger.
TEST_F(StatusSendersLocationTest, AGroupLocationIsTakenOnlyFromAMember) {
  ASSERT_TRUE(start(&located));
  ASSERT_TRUE(group_known());
  for (const Giver& from : {kStranger, kMember}) {
    TsLocationPush push;
    push.to_uid = kAlice;
    push.msg.uid = from.uid;
    push.msg.address = from.address;
    push.msg.groupid = kGroup;
    push.pdu.type = TS_PDU_TYPE_7;  // a notice, told as it is
    ASSERT_EQ(0, test_service_push_location(&service, &push));
  }
  const std::string member = std::string(kMember.address) + "@" + std::to_string(kGroup);
  ASSERT_TRUE(run_clock_until([&] { return !located.told().empty() && located.told().back() == member; }));
  EXPECT_EQ(std::vector<std::string>{member}, located.told()) << "a stranger's location was told";
}

}  // namespace

namespace {

// One record of the wire to alice: a text (status 0) or a status of her
// group message kToGroup.
struct Record {
  Giver from;
  uint16_t status;
  uint32_t gid;
  uint32_t id;  // a text's id
};

// In a group whose whole member list alice never held, a record from a
// sender not known to be a member waits until the list the service gives
// says: a non-member's text and statuses are then dropped (also in a group
// she was never in), a member's taken.
TEST_F(StatusSendersPairTest, AGroupRecordWaitsForTheMemberListThenIsTakenOrDropped) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(alice_sent(kToGroup, kGroup));
  push_count(kToGroup, kGroup, 2);  // read by all: by carol and dave
  ASSERT_TRUE(flushed());
  struct Case {
    const char* what;
    std::vector<Record> records;
    bool taken;
    bool waits = true;  // false: a value no peer gives, dropped without asking the list
  };
  const Case cases[] = {
      {"a stranger's text", {{kStranger, 0, kGroup, 81}}, false},
      {"a text to a group alice was never in", {{kRecipient, 0, kOther, 82}}, false},
      {"a stranger marks her message failed", {{kStranger, kFailed, kGroup, 0}}, false},
      {"a stranger marks her message delivered", {{kStranger, MSG_STATUS_DELIVERED, kGroup, 0}}, false},
      {"a stranger marks her message received", {{kStranger, MSG_STATUS_RECEIVED_READ, kGroup, 0}}, false, false},
      {"two strangers read her message",
       {{kStranger, MSG_STATUS_READ, kGroup, 0}, {kStranger2, MSG_STATUS_READ, kGroup, 0}},
       false},
      {"a member's text", {{kMember, 0, kGroup, 83}}, true},
      {"a member's read", {{kMember, MSG_STATUS_READ, kGroup, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_test::RawDb(alice.db).exec("delete from members");  // no whole list held
    const int64_t status = status_of(kToGroup);
    const size_t was_told = told(kToGroup);
    const size_t asked = member_asks(c.records[0].gid);
    for (const Record& r : c.records) {
      if (r.status) push_status(r.from, kToGroup, r.status, r.gid);
      else push_text(r.from, r.id, r.gid, std::string("text ") + std::to_string(r.id));
    }
    ASSERT_TRUE(flushed());
    EXPECT_TRUE(run_clock_until([&] {
      return (member_asks(c.records[0].gid) > asked) == c.waits && kept_aside() == 0;
    })) << "the member list was not asked, or what waits for it stayed";
    ASSERT_TRUE(flushed());
    for (const Record& r : c.records) {
      if (r.status) continue;
      EXPECT_EQ(c.taken, shown(std::string("text ") + std::to_string(r.id)));
      EXPECT_EQ(c.taken ? 1 : 0, stored(r.from, r.id, r.gid));
    }
    const bool status_record = c.records[0].status != 0;
    EXPECT_EQ(c.taken && status_record, told(kToGroup) > was_told);
    if (!c.taken) {
      EXPECT_EQ(status, status_of(kToGroup));
    }
  }
  EXPECT_EQ(MSG_STATUS_SENT, status_of(kToGroup)) << "non-members' reads completed the group count";
}

// A new member's messages that reach alice before the service's push
// naming him wait for the member list she asks, and are stored then, once
// each and in their order.
TEST_F(StatusSendersPairTest, ANewMembersEarlyMessagesAreStoredOnceMembershipIsKnown) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(group_known());
  ASSERT_EQ(0, test_service_add_group(&service, kGroup, {kAlice, kCarol, kDave, kFrank}));  // no push to alice yet
  TsMessage first, second;
  first.id = 91;
  second.id = 92;
  for (TsMessage* m : {&first, &second}) {
    m->uid = kFrank;
    m->address = "frank";
    m->groupid = kGroup;
    m->expiry = 86400;
    const std::string text = "frank " + std::to_string(m->id);
    m->data.assign(text.begin(), text.end());
  }
  ASSERT_EQ(0, test_service_push(&service, kAlice, {first, second}, TS_SENDER_UID_ADDRESS));
  ASSERT_TRUE(run_clock_until([&] { return shown("frank 91") && shown("frank 92"); }));
  ASSERT_TRUE(flushed());
  EXPECT_EQ(1, stored(kNewMember, 91, kGroup));
  EXPECT_EQ(1, stored(kNewMember, 92, kGroup));
  std::vector<std::string> order;
  for (const qf::Seen& m : alice.rec.all_messages())
    if (m.data.rfind("frank ", 0) == 0) order.push_back(m.data);
  EXPECT_EQ((std::vector<std::string>{"frank 91", "frank 92"}), order);
  EXPECT_EQ(0, kept_aside());
}

// A record kept aside is in alice's file: a restart before the member list
// comes loses nothing, the list is asked again at the connection, and the
// record is taken once it says.
TEST_F(StatusSendersPairTest, ARecordKeptAsideOutlivesARestart) {
  ASSERT_TRUE(start(nullptr, [](TestServiceConfig* c) { c->answer_groups = 0; }));
  push_whole_list(kGroup, {"alice", "carol", "dave"});
  ASSERT_TRUE(flushed());
  push_text(kNewMember, 95, kGroup, "frank's first");
  ASSERT_TRUE(flushed());
  ASSERT_TRUE(run_clock_until([&] { return kept_aside() == 1 && member_asks(kGroup) == 1; }));
  stop(&alice);
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  ASSERT_TRUE(run_clock_until([&] { return member_asks(kGroup) == 2; })) << "not asked again at the connection";
  EXPECT_FALSE(shown("frank's first"));
  push_whole_list(kGroup, {"alice", "carol", "dave", "frank"});
  ASSERT_TRUE(run_clock_until([&] { return shown("frank's first"); }));
  ASSERT_TRUE(flushed());
  EXPECT_EQ(1, stored(kNewMember, 95, kGroup));
  EXPECT_EQ(0, kept_aside());
}

// What is kept aside is bounded: a flood of strangers' records keeps 256
// of them (the rest dropped, with one log line for the flood) and asks the member list once;
// records whose list never comes go at a connection after 7 days.
TEST_F(StatusSendersPairTest, WhatIsKeptAsideIsBounded) {
  ASSERT_TRUE(start(nullptr, [](TestServiceConfig* c) { c->answer_groups = 0; }));
  LogCapture log;
  std::vector<TsMessage> flood;
  for (uint32_t i = 0; i < 260; i++) {
    TsMessage m;
    m.uid = kBob;
    m.address = "bob";
    m.id = 2000 + i;
    m.groupid = kGroup;
    m.expiry = 86400;
    m.data = {'x'};
    flood.push_back(m);
  }
  ASSERT_EQ(0, test_service_push(&service, kAlice, flood, TS_SENDER_UID_ADDRESS));
  ASSERT_TRUE(flushed());
  EXPECT_EQ(256, kept_aside());
  EXPECT_EQ(1u, log.count("records kept aside already")) << "logged for each record past the bound";
  // The ask goes out on the connection before alice's next message.
  ASSERT_TRUE(run_clock_until([&] { return member_asks(kGroup) >= 1; }));
  ASSERT_TRUE(alice_sent(60, 0));
  EXPECT_EQ(1u, member_asks(kGroup));
  stop(&alice);
  engine_clock_advance(8ull * 86400 * kClockSecond);
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  EXPECT_TRUE(run_clock_until([&] { return kept_aside() == 0; }));
  EXPECT_EQ(1u, log.count("256 records kept aside dropped: no member list came for them"));
}

}  // namespace
