// Control messages between two storage-backed engines and the loopback
// service: the one sender check over the account codes (the service acts,
// a contact that sends the same code changes nothing), where the builder
// sends, blocking told with codes 36 and 518, and a contact's remote
// deletions (517) within the edit window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_pair_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "store/contact_checks.h"
#include "store/contact_flags.h"
#include "store/contact_rows.h"
#include "store/contact_sync.h"
#include "store/control.h"
#include "store/message_rows.h"
#include "store/status_history.h"
#include "store/synced_store.h"
#include "store/uid_map.h"
#include "support/store_now.h"

using store_test::AppPairTest;
using store_test::PairSide;

namespace {

constexpr uint32_t kSystemUid = 1;  // the service's default system uid
constexpr uint32_t kServerFlagSync = 1u << 12;

MessageParams blank() {
  MessageParams p;
  memset(&p, 0, sizeof p);
  return p;
}

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A profile body with a group id and a status (tag 128).
std::vector<uint8_t> group_status_body(uint32_t gid, uint32_t status) {
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  r.group_id = gid;
  r.value128 = status;
  std::vector<uint8_t> out((size_t)profile_encode_size(&r, nullptr, 0));
  int32_t n = profile_encode_full(out.data(), (uint32_t)out.size(), &r, 0, nullptr, 0, 0);
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

class ControlTest : public AppPairTest {
 protected:
  bool start() {
    return start_service([](TestServiceConfig* c) { c->server_flags = kServerFlagSync; }) && both_up();
  }
  // A control record the service pushes to the side as the system uid.
  void push_system(PairSide* to, uint16_t code, uint64_t arg, uint64_t refid, const std::vector<uint8_t>& body) {
    TsMessage m;
    m.uid = kSystemUid;
    m.address = "1";
    m.id = ++pushed;
    m.channel = CHANNEL_CONTROL;
    m.flags = MSG_FLAG_SYSTEM;
    m.type = code;
    m.ackid = arg;
    m.refid = refid;
    m.expiry = 3600;
    m.data = body;
    ASSERT_EQ(0, test_service_push(&service, to->uid, {m}, TS_SENDER_UID_ADDRESS));
  }
  // A control message the side sends to address through its builder.
  int32_t send_control(PairSide* from, uint16_t code, uint64_t arg, uint64_t refid, const std::vector<uint8_t>& body,
                       const char* address) {
    MessageParams p = blank();
    p.ackid = arg;
    p.refid = refid;
    return send_control_message(from->app, &p, code, address, body.data(), (int32_t)body.size());
  }
  // A text from one side to the other, stored by the receiver: everything
  // the sender sent before it has been handled there.
  void barrier(PairSide* from, PairSide* to) {
    MessageParams p = blank();
    p.id = from->app->new_message_id();
    p.expiry = 3600;
    ASSERT_EQ(0, from->app->message(&p, to->address.c_str(), "sync", 4));
    const std::string where = "select count(*) from messages where mid='" +
                              std::to_string(((uint64_t)from->uid << 32) | p.id) + "'";
    ASSERT_TRUE(wait_for([&] { return number(to, where) == 1; }, 20000)) << "barrier " << p.id;
    barrier_rows.push_back(((uint64_t)from->uid << 32) | p.id);
  }
  // Every row of the tables control codes write; left out are the barrier
  // messages and the sender's own contact row (its presence times move).
  std::vector<std::string> snapshot(PairSide* s) {
    std::string skip;
    for (uint64_t id : barrier_rows) skip += (skip.empty() ? "'" : ",'") + std::to_string(id) + "'";
    std::vector<std::string> out;
    const std::vector<std::string> tables = {
        "select * from contacts where address != 'bob' order by rowid", "select * from synced order by rowid",
        "select * from members order by rowid",
        "select * from messages where mid not in (" + (skip.empty() ? std::string("''") : skip) + ") order by rowid"};
    for (const std::string& sql : tables)
      for (const std::string& row : rows(s, sql)) out.push_back(row);
    return out;
  }

  uint64_t pushed = 0x7000;
  std::vector<uint64_t> barrier_rows;
};

// The account codes as one table: each acts when the service sends it; the
// same code from bob through the service leaves alice's file and peer
// records as they were.
TEST_F(ControlTest, AccountCodesActOnlyFromTheService) {
  ASSERT_TRUE(start());
  const uint32_t kGroupCounted = 700, kGroupLeft = 701;
  const uint32_t kCounted = 51, kMoved = 52, kNewId = 53;
  MessageParams p = blank();
  p.id = kCounted;
  p.groupid = kGroupCounted;
  p.status = MSG_STATUS_SENT;
  ASSERT_EQ(0, alice.app->add_message(&p, "", "to the group", 12));
  p = blank();
  p.id = kMoved;
  p.status = MSG_STATUS_SENT;
  ASSERT_EQ(0, alice.app->add_message(&p, "carol", "to carol", 8));
  DBApp* a = alice.app;

  struct Case {
    const char* name;
    uint16_t code;
    uint64_t arg;
    uint64_t refid;
    std::vector<uint8_t> body;
    std::function<bool()> acted;
  };
  const std::vector<Case> cases = {
      {"13 maps", CTRL_UID_MAP, 4242, 0, bytes("dora"),
       [&] {
         PeerEntry* e = get_peer(a, "dora", 0);
         return e && peer_uid(e) == 4242;
       }},
      {"30 counts", CTRL_GROUP_COUNT, 5, kCounted, bytes(" "),
       [&] {
         GroupEntry* g = get_group(a, kGroupCounted, 0);
         return g && g->member_count == 5 &&
                number(&alice, "select gmc from messages where mid='" + std::to_string(kCounted) + "'") == 5;
       }},
      {"46 status 11", CTRL_GROUP_STATUS, 0, 0, group_status_body(kGroupLeft, CONTROL_GROUP_STATUS_LEFT),
       [&] {
         GroupEntry* g = get_group(a, kGroupLeft, 0);
         return g && g->forced_status == MSG_STATUS_FORCED_B && (peer_contact_flags(g) & CONTACT_FLAG_LEFT) &&
                g->forced_until != 0;
       }},
      {"529 re-ids", CTRL_NEW_ID, kNewId, kMoved, bytes(" "),
       [&] { return number(&alice, "select count(*) from messages where mid='" + std::to_string(kNewId) + "'") == 1; }},
      {"36 sets flags", CTRL_SYNC_FLAGS, SYNC_FLAG_CLASS_A, 0, bytes("erin"),
       [&] {
         PeerEntry* e = get_peer(a, "erin", 0);
         return e && peer_sync_flags(e) == SYNC_FLAG_CLASS_A &&
                number(&alice, "select f from synced where address='erin'") == SYNC_FLAG_CLASS_A;
       }},
  };
  barrier(&bob, &alice);  // bob's own records exist before the snapshots
  for (const Case& c : cases) {
    const std::vector<std::string> before = snapshot(&alice);
    ASSERT_EQ(0, send_control(&bob, c.code, c.arg, c.refid, c.body, "alice")) << c.name;
    barrier(&bob, &alice);
    EXPECT_FALSE(c.acted()) << c.name << " from bob";
    EXPECT_EQ(before, snapshot(&alice)) << c.name << " from bob";
  }
  EXPECT_EQ(nullptr, get_peer(a, "dora", 0));
  EXPECT_EQ(nullptr, get_peer(a, "erin", 0));
  EXPECT_EQ(nullptr, get_group(a, kGroupLeft, 0));

  // The engine seconds around the group status's handling: the clock runs
  // with real time, and the cases after it can take seconds on a slow machine.
  uint64_t left_from_s = 0, left_to_s = 0;
  for (const Case& c : cases) {
    const uint64_t from_s = a->now_ms() / 1000;
    push_system(&alice, c.code, c.arg, c.refid, c.body);
    EXPECT_TRUE(wait_for(c.acted, 20000)) << c.name << " from the service";
    if (c.code == CTRL_GROUP_STATUS) {
      left_from_s = from_s;
      left_to_s = a->now_ms() / 1000;
    }
  }
  // The left group's sends are held with status 131 for 900 s.
  GroupEntry* left = get_group(a, kGroupLeft, 0);
  ASSERT_NE(nullptr, left);
  EXPECT_GE(left->forced_until, left_from_s + 900);
  EXPECT_LE(left->forced_until, left_to_s + 900);
  EXPECT_EQ(0, number(&alice, "select count(*) from messages where mid='" + std::to_string(kMoved) + "'"));
}

// The builder: no address goes to the system uid, "1" to the service's own
// address; neither is stored.
TEST_F(ControlTest, ControlMessagesGoToTheSystemUidOrTheServiceAddress) {
  ASSERT_TRUE(start());
  test_service_clear(&service);
  ASSERT_EQ(0, send_control(&alice, CTRL_GROUP_LIST, 0, 0, bytes(" "), "  "));
  ASSERT_EQ(0, send_control(&alice, CTRL_SUMMARY, 7, 0, bytes(" "), "1"));
  // The engine's own service messages may pass too: only these two count.
  std::vector<TsRecord> seen;
  ASSERT_TRUE(wait_for([&] {
    seen.clear();
    for (const TsRecord& r : test_service_records(&service))
      if (r.from_uid == kAlice && (r.msg.type == CTRL_GROUP_LIST || r.msg.type == CTRL_SUMMARY)) seen.push_back(r);
    return seen.size() >= 2;
  }));
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(kSystemUid, seen[0].msg.uid);
  EXPECT_EQ("", seen[0].msg.address);
  EXPECT_EQ(CTRL_GROUP_LIST, seen[0].msg.type);
  EXPECT_EQ(0u, seen[1].msg.uid);
  EXPECT_EQ("1", seen[1].msg.address);
  EXPECT_EQ(7u, seen[1].msg.ackid);
  for (const TsRecord& r : seen) {
    EXPECT_EQ(CHANNEL_CONTROL, r.msg.channel);
    EXPECT_TRUE(r.msg.flags & MSG_FLAG_SYSTEM);
    EXPECT_EQ(CONTROL_EXPIRY_S, r.msg.expiry);
    EXPECT_EQ(bytes(" "), r.msg.data);
  }
  EXPECT_EQ(0, number(&alice, "select count(*) from messages"));
}

// Records the service saw from a side, and a mark that everything the side
// queued before it reached the service: a control message to the service
// itself.
class BlockingTest : public ControlTest {
 protected:
  std::vector<TsRecord> from(PairSide* s, const std::function<bool(const TsMessage&)>& pick) {
    std::vector<TsRecord> out;
    for (const TsRecord& r : test_service_records(&service))
      if (r.from_uid == s->uid && pick(r.msg)) out.push_back(r);
    return out;
  }
  void flushed(PairSide* s) {
    const uint64_t mark = ++marks;
    ASSERT_EQ(0, send_control(s, CTRL_SUMMARY, mark, 0, bytes(" "), "1"));
    ASSERT_TRUE(wait_for([&] {
      return !from(s, [&](const TsMessage& m) { return m.type == CTRL_SUMMARY && m.ackid == mark; }).empty();
    }));
  }
  uint32_t send_text(PairSide* s, PairSide* to, const char* text) {
    MessageParams p = blank();
    p.id = s->app->new_message_id();
    p.expiry = 3600;
    EXPECT_EQ(0, s->app->message(&p, to->address.c_str(), text, (int32_t)strlen(text)));
    return (uint32_t)p.id;
  }
  int64_t status_of(PairSide* s, uint32_t id) {
    return number(s, "select status from messages where mid='" + std::to_string(id) + "'");
  }
  std::vector<TsRecord> notices_from_bob(uint64_t flags) {
    return from(&bob, [&](const TsMessage& m) { return m.type == CTRL_CONTACT_FLAGS && m.ackid == flags; });
  }
  uint64_t marks = 0;
};

// Bob's account blocks alice (code 36 from the service): bob tells alice
// (518, 0x4); alice holds what she sends to bob; a text of hers that the
// service kept until then is dropped by bob and answered once, naming it,
// and shows as sent at alice. Code 36 with 0 lifts both sides' blocks.
TEST_F(BlockingTest, BlockTravelsToTheContactAndIsLifted) {
  ASSERT_TRUE(start());
  // The rows each side keeps of the other once their uids are mapped.
  ASSERT_EQ(0, addUser(store_now(alice.app), kBob, "bob") < 0 ? -1 : 0);
  ASSERT_EQ(0, addUser(store_now(bob.app), kAlice, "alice") < 0 ? -1 : 0);
  barrier(&alice, &bob);

  // Bob goes offline; the service keeps the block and alice's next text.
  stop(&bob);
  push_system(&bob, CTRL_SYNC_FLAGS, SYNC_FLAG_BLOCK_MESSAGES, 0, bytes("alice"));
  const uint32_t kept = send_text(&alice, &bob, "kept by the service");
  flushed(&alice);
  ASSERT_TRUE(up(&bob, kBob, "bob"));

  // Two notices: the block itself, then the answer to the dropped text.
  ASSERT_TRUE(wait_for([&] { return notices_from_bob(NOTICE_BLOCKS_MESSAGES).size() >= 2; }, 20000));
  std::vector<TsRecord> told = notices_from_bob(NOTICE_BLOCKS_MESSAGES);
  EXPECT_EQ(0u, told[0].msg.refid);
  EXPECT_EQ(((uint64_t)kAlice << 32) | kept, told[1].msg.refid);
  EXPECT_TRUE(told[1].msg.address == "alice" || told[1].msg.uid == kAlice) << told[1].msg.address;
  EXPECT_EQ(SYNC_FLAG_BLOCK_MESSAGES, number(&bob, "select f from synced where address='alice'"));
  EXPECT_EQ(0, number(&bob, "select count(*) from messages where sender='alice' and message='kept by the service'"));
  PeerEntry* bob_at_alice = get_peer(alice.app, "bob", 0);
  ASSERT_NE(nullptr, bob_at_alice);
  ASSERT_TRUE(wait_for([&] { return (peer_contact_flags(bob_at_alice) & CONTACT_FLAG_BLOCKS_MESSAGES) != 0; }));
  EXPECT_TRUE(wait_for(
      [&] { return number(&alice, "select flag from contacts where address='bob'") == CONTACT_FLAG_BLOCKS_MESSAGES; }));
  EXPECT_TRUE(wait_for([&] { return status_of(&alice, kept) == MSG_STATUS_SENT; }));

  // Alice now holds her texts to bob: stored, reported sent, never queued.
  MessageParams probe = blank();
  probe.expiry = 3600;
  EXPECT_EQ(CHECK_HOLD, alice.app->check_sender(&probe, "bob", 0));
  const uint32_t held = send_text(&alice, &bob, "held");
  flushed(&alice);
  EXPECT_TRUE(from(&alice, [&](const TsMessage& m) { return m.id == held; }).empty());
  EXPECT_EQ(MSG_STATUS_SENT, status_of(&alice, held));
  // The dropped text was answered once.
  EXPECT_EQ(1u, from(&bob, [&](const TsMessage& m) { return m.type == CTRL_CONTACT_FLAGS && m.refid != 0; }).size());

  // Unblocked: bob tells alice (518, 0), both sides let texts through.
  push_system(&bob, CTRL_SYNC_FLAGS, 0, 0, bytes("alice"));
  ASSERT_TRUE(wait_for([&] { return notices_from_bob(0).size() == 1; }, 20000));
  ASSERT_TRUE(wait_for([&] { return (peer_contact_flags(bob_at_alice) & CONTACT_FLAG_BLOCKS_MESSAGES) == 0; }));
  EXPECT_EQ(0, number(&alice, "select flag from contacts where address='bob'"));
  EXPECT_EQ(0, number(&bob, "select f from synced where address='alice'"));
  barrier(&alice, &bob);
  barrier(&bob, &alice);
}

// A contact's remote operations (517) at bob, asked by alice through her
// builder.
class RemoteOpsTest : public BlockingTest {
 protected:
  static constexpr uint32_t kCarol = 3003;
  // A received row of from at bob, age_s seconds old.
  void stored_at_bob(uint32_t from_uid, const char* from, uint32_t low, int status, uint64_t age_s) {
    MessageParams p = blank();
    p.id = ((uint64_t)from_uid << 32) | low;
    p.status = (uint16_t)status;
    p.when = bob.app->now_ms() - age_s * 1000;
    p.expiry = 86400;
    std::string text = std::string("from ") + from + " " + std::to_string(low);
    ASSERT_EQ(0, saveMessage(store_now(bob.app), &p, from, text.data(), (int32_t)text.size()));
  }
  int64_t bob_count(const std::string& where) { return number(&bob, "select count(*) from messages where " + where); }
  std::vector<std::string> carol_rows() {
    std::vector<std::string> out = rows(&bob, "select * from messages where sender='carol' order by rowid");
    for (const std::string& r : rows(&bob, "select * from contacts where address='carol'")) out.push_back(r);
    for (const std::string& r : rows(&bob, "select * from synced where address='carol'")) out.push_back(r);
    return out;
  }
};

// Alice asks bob to blank 150 of her messages and 2 that are older than the
// edit window: bob blanks the 150 (an unread one goes completely), keeps the
// old ones and carol's rows with the same low ids, and tells his other
// devices of 128 of them.
TEST_F(RemoteOpsTest, DeletionsStayInsideTheEditWindowAndReportAtMost128) {
  ASSERT_TRUE(start());
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= 150; i++) {
    stored_at_bob(kAlice, "alice", i, i == 1 ? MSG_STATUS_RECEIVED : MSG_STATUS_RECEIVED_READ, 60);
    stored_at_bob(kCarol, "carol", i, MSG_STATUS_RECEIVED_READ, 60);
    ids.push_back(i);
  }
  for (uint32_t i = 151; i <= 152; i++) {
    stored_at_bob(kAlice, "alice", i, MSG_STATUS_RECEIVED_READ, DBAPP_EDIT_WINDOW_S + 1);
    ids.push_back(i);
  }
  const std::vector<std::string> carol = carol_rows();
  test_service_clear(&service);
  ASSERT_EQ(0, in_store_call(alice.app, [&] {
              return send_delete_request(alice.app, ids.data(), (int32_t)ids.size(), "bob", 0, 1);
            }));
  std::vector<TsRecord> sync;
  ASSERT_TRUE(wait_for(
      [&] {
        sync = from(&bob, [](const TsMessage& m) { return m.type == CTRL_DELETE_SYNC; });
        return !sync.empty();
      },
      20000));
  ASSERT_EQ(1u, sync.size());
  EXPECT_EQ("1", sync[0].msg.address);
  EXPECT_EQ(REMOTE_OP_BLANK, sync[0].msg.ackid);
  ASSERT_EQ(128u * 8, sync[0].msg.data.size());
  uint64_t first;
  memcpy(&first, sync[0].msg.data.data(), 8);
  EXPECT_EQ(((uint64_t)kAlice << 32) | 1, first);

  const std::string alice_rows = "sender='alice' and mid >= '" + std::to_string((uint64_t)kAlice << 32) + "'";
  EXPECT_EQ(149,
            bob_count(alice_rows + " and (flag & " + std::to_string(MSG_FLAG_BLANKED) + ") != 0 and message=' - '"));
  EXPECT_EQ(0, bob_count("mid='" + std::to_string(((uint64_t)kAlice << 32) | 1) + "'"));  // unread: removed
  EXPECT_EQ(2, bob_count(alice_rows + " and (flag & " + std::to_string(MSG_FLAG_BLANKED) + ") = 0"));
  EXPECT_EQ(carol, carol_rows());
  // Each deletion reached bob's application once.
  size_t reported = 0;
  for (const qf::Seen& seen : bob.rec.all_statuses())
    if (seen.p.flags & (MSG_FLAG_BLANKED | MSG_FLAG_REMOVED)) reported++;
  EXPECT_EQ(150u, reported);
}

// Clearing the conversation (0x100) and forgetting the contact (0x1000)
// touch alice's conversation and row at bob, nothing of carol's.
TEST_F(RemoteOpsTest, ClearAndForgetTouchOnlyTheSender) {
  ASSERT_TRUE(start());
  ASSERT_LE(0, addUser(store_now(bob.app), kAlice, "alice"));
  ASSERT_LE(0, addUser(store_now(bob.app), kCarol, "carol"));
  Blob carol = {0, 5, (uint8_t*)"carol"};
  ASSERT_EQ(0, addContactsToSync(store_now(bob.app), &carol, 1, SYNC_FLAG_TO_SYNC, 0xffffffffu, 0, 0));
  for (uint32_t i = 1; i <= 3; i++) {
    stored_at_bob(kAlice, "alice", i, MSG_STATUS_RECEIVED_READ, 60);
    stored_at_bob(kCarol, "carol", i, MSG_STATUS_RECEIVED_READ, 60);
  }
  // A text of alice's makes bob learn her uid, which offers her address to
  // contact sync (flag 2); carol's synced row goes out too. Each answer
  // rewrites rows (carol's contact row, both synced rows): the test reads
  // them once every synced row went out and was answered.
  send_text(&alice, &bob, "hello");
  ASSERT_TRUE(wait_for([&] { return number(&bob, "select count(*) from synced where address='alice'") == 1; }, 20000));
  SessionState* st = bob.app->state;
  ASSERT_TRUE(wait_for(
      [&] {
        const int64_t last = number(&bob, "select ifnull(max(id), 0) from synced");
        const bool answered = __atomic_load_n(&st->sync_answer_ms, __ATOMIC_RELAXED) >=
                              __atomic_load_n(&st->sync_request_ms, __ATOMIC_RELAXED);
        if (answered && __atomic_load_n(&st->sync_position_2, __ATOMIC_RELAXED) >= (uint64_t)last &&
            number(&bob, "select ifnull(max(flag), 0) from contacts where address='carol'") != 0)
          return true;
        if (can_sync_contacts(bob.app)) in_store_call(bob.app, [&] { return contact_sync(bob.app, 1, 0); });
        return false;
      },
      30000));
  const std::vector<std::string> before = carol_rows();
  const int64_t alice_synced = number(&bob, "select f from synced where address='alice'");
  // The answer echoes the row's flags with the report mark.
  EXPECT_EQ(SYNC_FLAG_TO_SYNC, alice_synced & (SYNC_FLAG_TO_SYNC | SYNC_FLAG_DELETED));

  ASSERT_EQ(0, send_control(&alice, CTRL_REMOTE_OPS, REMOTE_OP_CLEAR, 0, bytes(" "), "bob"));
  ASSERT_TRUE(wait_for([&] { return bob_count("sender='alice'") == 0; }, 20000));
  EXPECT_EQ(1, number(&bob, "select count(*) from contacts where address='alice'"));
  EXPECT_EQ(alice_synced, number(&bob, "select f from synced where address='alice'"));  // the clear left it

  stored_at_bob(kAlice, "alice", 4, MSG_STATUS_RECEIVED_READ, 60);
  ASSERT_EQ(0, in_store_call(alice.app, [&] { return send_contact_reset(alice.app, "bob"); }));
  // The synced flag and the deletion are two steps: wait for both.
  ASSERT_TRUE(wait_for(
      [&] {
        return number(&bob, "select f from synced where address='alice'") == (SYNC_FLAG_DELETED | alice_synced) &&
               bob_count("sender='alice'") == 0;
      },
      20000));
  EXPECT_EQ(before, carol_rows());
}

}  // namespace
