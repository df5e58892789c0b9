// Contact sync and linked-device sync between storage-backed engines and the
// loopback service, which keeps each account's contact list, answers
// contact-sync requests (31) with replies (32) and copies what one device of
// an account sends to its other devices (14).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_pair_fixture.h"
#include "engine/profile.h"
#include "engine/queue.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "store/contact_sync.h"
#include "store/control.h"
#include "store/synced_store.h"
#include "support/store_now.h"

using store_test::AppPairTest;
using store_test::PairSide;
using store_test::RawDb;

namespace {

constexpr uint32_t kServerFlagSync = 1u << 12;
constexpr uint32_t kAlice2 = 1003;  // alice's second device
constexpr uint32_t kBatch = 100;

MessageParams blank() {
  MessageParams p;
  memset(&p, 0, sizeof p);
  return p;
}

uint64_t item(const TsItems& items, uint16_t tag) {
  uint64_t v = 0;
  return ts_items_uint(items, tag, &v) == 0 ? v : 0;
}

class ContactSyncPair : public AppPairTest {
 protected:
  void TearDown() override {
    stop(&alice2);
    AppPairTest::TearDown();
  }
  bool start(uint32_t batch = 0) {
    return start_service([&](TestServiceConfig* c) {
      c->server_flags = kServerFlagSync;
      if (batch) ts_items_add_uint(&c->session_extra, 13, batch);
    });
  }
  // The contact-sync requests the service took from uid.
  std::vector<TsProfileRequest> requests(uint32_t uid) {
    std::vector<TsProfileRequest> out;
    for (const TsProfileRequest& r : test_service_profile_requests(&service))
      if (r.code == TS_CODE_CONTACT_SYNC && r.from_uid == uid) out.push_back(r);
    return out;
  }
  // Addresses "<prefix><i>" for i in [from, to), stored as changed with flags.
  void add_rows(PairSide* s, const std::string& prefix, int from, int to, uint64_t flags) {
    std::vector<std::string> texts;
    for (int i = from; i < to; i++) texts.push_back(prefix + std::to_string(i));
    std::vector<Blob> blobs;
    for (const std::string& t : texts) blobs.push_back(Blob{0, (uint32_t)t.size(), (uint8_t*)t.data()});
    ASSERT_EQ(0, addContactsToSync(store_now(s->app), blobs.data(), (int32_t)blobs.size(), flags, 0xffff, 1, 0));
  }
  // The rows the side's login put into synced (its own address) go out and
  // are answered; then the service forgets what it saw.
  void settle(PairSide* s) {
    SessionState* st = s->app->state;
    ASSERT_TRUE(wait_for(
        [&] {
          const int64_t last = number(s, "select ifnull(max(id), 0) from synced");
          const bool answered = __atomic_load_n(&st->sync_answer_ms, __ATOMIC_RELAXED) >=
                                __atomic_load_n(&st->sync_request_ms, __ATOMIC_RELAXED);
          if (answered && __atomic_load_n(&st->sync_position_2, __ATOMIC_RELAXED) >= (uint64_t)last) return true;
          if (can_sync_contacts(s->app)) in_store_call(s->app, [&] { return contact_sync(s->app, 0, 0); });
          return false;
        },
        30000));
    test_service_clear(&service);
  }
  // A control record from uid (0: the system) to the side.
  void push(PairSide* to, uint16_t code, uint64_t arg, const std::vector<uint8_t>& body, uint32_t from_uid = 0,
            const char* from_address = "") {
    TsControlPush c;
    c.to_uid = to->uid;
    c.code = code;
    c.arg = arg;
    c.body = body;
    c.msg.id = ++pushed;
    c.msg.uid = from_uid;
    c.msg.address = from_address;
    ASSERT_EQ(0, test_service_push_control(&service, &c));
  }
  // alice and her second device, both online; bob.
  bool linked() {
    return test_service_add_user(&service, kAlice2, "alice2", &alice2.token) == 0 &&
           test_service_link_device(&service, kAlice2, kAlice) == 0 && both_up() && up(&alice2, kAlice2, "alice2");
  }
  uint32_t send_text(PairSide* from, const char* to, const char* text) {
    MessageParams p = blank();
    p.id = from->app->new_message_id();
    p.expiry = 3600;
    EXPECT_EQ(0, from->app->message(&p, to, text, (int32_t)strlen(text)));
    return (uint32_t)p.id;
  }

  PairSide alice2;
  uint64_t pushed = 0x9000;
};

// 250 changed rows of equal flags and a batch of 100: three requests, each
// naming its last row in tag 19; the service's positions entry moves
// position B each time. Five rows of other flags follow in a request of
// their own. Then nothing is left to send; the state survives a restart.
TEST_F(ContactSyncPair, ACycleSendsEveryChangedRowInBatches) {
  ASSERT_TRUE(start(kBatch));
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  ASSERT_EQ(kBatch, alice.app->get_session_config_13());
  settle(&alice);
  add_rows(&alice, "c", 0, 250, 0x2);
  add_rows(&alice, "x", 0, 5, 0x3);
  const std::vector<std::string> ids = rows(&alice,
                                            "select id from synced where address not in ('alice', '1') order by id");
  ASSERT_EQ(255u, ids.size());
  in_store_call(alice.app, [&] { return contact_sync(alice.app, 0, 0); });
  SessionState* s = alice.app->state;
  // Four round trips of a few hundred rows each: on a loaded 2-core machine
  // under the sanitizers they took more than 30 s.
  ASSERT_TRUE(wait_for([&] { return requests(kAlice).size() >= 4; }, 120000)) << requests(kAlice).size() << " requests";
  ASSERT_TRUE(wait_for([&] { return s->sync_position_2 == std::stoull(ids[254]); }, 120000));
  const std::vector<TsProfileRequest> seen = requests(kAlice);
  ASSERT_EQ(4u, seen.size()) << seen[0].profile.list[0];
  const uint64_t counts[] = {100, 100, 50, 5};
  const size_t last[] = {99, 199, 249, 254};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(counts[i], seen[i].arg) << i;
    EXPECT_EQ(counts[i], seen[i].profile.list.size()) << i;
    EXPECT_EQ(std::stoull(ids[last[i]]), item(seen[i].profile.fields, 19)) << i;
    EXPECT_EQ(i < 3 ? 2u : 3u, item(seen[i].profile.fields, 16)) << i;
  }
  size_t listed = 0;
  for (const TsContact& c : test_service_contacts(&service, kAlice))
    if (c.address[0] == 'c' || c.address[0] == 'x') listed++;
  EXPECT_EQ(255u, listed);
  // Every row went: once the last reply is in, a further sync sends nothing.
  ASSERT_TRUE(wait_for([&] {
    return __atomic_load_n(&s->sync_answer_ms, __ATOMIC_RELAXED) >=
           __atomic_load_n(&s->sync_request_ms, __ATOMIC_RELAXED);
  }));
  in_store_call(alice.app, [&] { return contact_sync(alice.app, 0, 0); });
  // The worker may still hold the claim while it looks for more rows after
  // the last reply: the call then defers, and the claim's end finds nothing.
  EXPECT_TRUE(wait_for([&] { return alice.app->sync_deferred.load() == 0; }));
  EXPECT_EQ(4u, requests(kAlice).size());

  const uint64_t a = s->sync_position, b = s->sync_position_2;
  EXPECT_NE(0u, a);
  stop(&alice);
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  SessionState* again = alice.app->state;
  EXPECT_EQ(a, again->sync_position);
  EXPECT_EQ(b, again->sync_position_2);
  EXPECT_NE(0u, again->sync_answer_ms);
}

// A positions entry with 0x8 asks again at once, also without local rows;
// the service's answer with nothing (" ") clears both times.
TEST_F(ContactSyncPair, MoreWaitingAsksAgainAtOnce) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  settle(&alice);
  TsProfile positions;
  ts_items_add_uint(&positions.fields, 15, SYNC_ENTRY_POSITIONS | SYNC_ENTRY_MORE);
  ts_items_add_uint(&positions.fields, 17, 1000);
  test_service_script_contact_reply(&service, kAlice, ts_profiles_body({positions}));
  test_service_script_contact_reply(&service, kAlice, {' '});
  in_store_call(alice.app, [&] { return contact_sync(alice.app, 1, 0); });
  ASSERT_TRUE(wait_for([&] { return requests(kAlice).size() >= 2; }, 30000));
  SessionState* s = alice.app->state;
  // The worker clears the request time, then the answer time, each under
  // the session lock of its own: a look between the two sees the first
  // reply's answer time still.
  ASSERT_TRUE(wait_for(
      [&] {
        return __atomic_load_n(&s->sync_request_ms, __ATOMIC_RELAXED) == 0 &&
               __atomic_load_n(&s->sync_answer_ms, __ATOMIC_RELAXED) == 0;
      },
      30000))
      << s->sync_request_ms << " " << s->sync_answer_ms;
  EXPECT_EQ(1000u, s->sync_position);
  const std::vector<TsProfileRequest> seen = requests(kAlice);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(0u, seen[1].arg);
  EXPECT_EQ(1000u, item(seen[1].profile.fields, 17));
}

// Syncs started together on several threads, the clock standing still (so
// the answer comes in the request's own millisecond): one request goes, and
// the service's own sender never became a synced row.
TEST_F(ContactSyncPair, SyncsStartedTogetherSendOneRequest) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  settle(&alice);
  add_rows(&alice, "c", 0, 5, 0x2);
  std::vector<std::thread> threads;
  std::atomic<int> ready(0);
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      ready++;
      while (ready.load() < 4) std::this_thread::yield();
      in_store_call(alice.app, [&] { return contact_sync(alice.app, 0, 0); });
    });
  for (std::thread& t : threads) t.join();
  SessionState* s = alice.app->state;
  ASSERT_TRUE(wait_for(
      [&] {
        return requests(kAlice).size() >= 1 && __atomic_load_n(&s->sync_answer_ms, __ATOMIC_RELAXED) >=
                                                   __atomic_load_n(&s->sync_request_ms, __ATOMIC_RELAXED);
      },
      30000));
  in_store_call(alice.app, [&] { return contact_sync(alice.app, 0, 0); });
  const std::vector<TsProfileRequest> seen = requests(kAlice);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(5u, seen[0].arg);
  EXPECT_EQ(0, number(&alice, "select count(*) from synced where address = '1'"));
}

// Offline, a request waits; once the connection is up it goes, once.
TEST_F(ContactSyncPair, AnOfflineRequestGoesWhenTheConnectionIsUp) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  settle(&alice);
  // Every login is closed unanswered until the request was made: with one
  // such login only, the engine (its waits between attempts passing at once)
  // could be back online before a slow test thread asks.
  auto shut = std::make_shared<std::atomic<bool>>(true);
  test_service_set_hook(&service, [shut](TsConn* conn, const TsFrame& f) {
    if (f.kind != TS_KIND_LOGIN || !shut->load()) return 0;
    ts_conn_close(conn);
    return 1;
  });
  ASSERT_EQ(0, test_service_close(&service, kAlice));
  ASSERT_TRUE(wait_for([&] { return alice.app->get_connection_status() != CONN_ONLINE; }, 20000));
  add_rows(&alice, "c", 0, 3, 0x2);
  in_store_call(alice.app, [&] { return contact_sync(alice.app, 0, 0); });
  EXPECT_EQ(1, alice.app->sync_deferred.load());
  *shut = false;
  ASSERT_TRUE(run_clock_until([&] { return requests(kAlice).size() == 1; }, 30000));
  EXPECT_EQ(3u, requests(kAlice)[0].arg);
  EXPECT_TRUE(run_clock_until([&] { return alice.app->sync_deferred.load() == 0; }));
  EXPECT_EQ(1u, requests(kAlice).size());
}

// What alice sends on one device is stored on the other as sent, at the
// batch's time, and reaches its listener; deleting the conversation up to a
// time there deletes the same rows on the other device and keeps the newer.
TEST_F(ContactSyncPair, TheSecondDeviceKeepsTheSameConversation) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(linked());
  std::vector<uint32_t> ids;
  uint64_t previous = 0;
  const std::string where = "select count(*) from messages where sender='bob' and status=1";
  for (const char* text : {"one", "two", "three"}) {
    // Distinct times, one message at a time (each reaches the second device
    // before the next goes): the deletion below splits them.
    ASSERT_TRUE(wait_for([&] { return alice.app->now_ms() > previous; }));
    previous = alice.app->now_ms();
    ids.push_back(send_text(&alice, "bob", text));
    ASSERT_TRUE(wait_for([&] { return number(&alice2, where) == (int64_t)ids.size(); }, 30000));
  }
  for (uint32_t id : ids) {
    const std::string row = "select count(*) from messages where mid='" + std::to_string(id) + "'";
    EXPECT_EQ(1, number(&alice2, row)) << id;
  }
  bool heard = false;
  for (const qf::Seen& m : alice2.rec.all_messages())
    if (m.p.id == ids[2] && m.data == "three") heard = true;
  EXPECT_TRUE(heard);
  const int64_t copied = number(&alice2, "select ts from messages where mid='" + std::to_string(ids[0]) + "'");
  const int64_t sent = number(&alice, "select ts from messages where mid='" + std::to_string(ids[0]) + "'");
  // The time the service took the batch: alice2 takes the age the service
  // gives (real time) from its engine clock, which the clock runner moves in
  // steps and which stands behind real time while the runner waits for the
  // processor; on a loaded machine that is more than the few milliseconds
  // between alice sending and the service taking the batch. A wrong field
  // (seconds instead of milliseconds, none at all) is far outside a second.
  EXPECT_GE(copied, sent - 1000);
  EXPECT_LE(copied, (int64_t)alice2.app->now_ms());

  const uint64_t up_to = (uint64_t)number(&alice, "select ts from messages where mid='" + std::to_string(ids[1]) + "'");
  ASSERT_EQ(2, alice.app->delete_conversation(0, "bob", 0, up_to));
  const std::string third = "select count(*) from messages where mid='" + std::to_string(ids[2]) + "'";
  ASSERT_TRUE(wait_for([&] { return number(&alice2, "select count(*) from messages") == 1; }, 30000));
  EXPECT_EQ(1, number(&alice2, third));
  // The deletion went as ids to the service, not as the conversation.
  bool as_ids = false;
  for (const TsRecord& r : test_service_records(&service))
    if (r.from_uid == kAlice && r.msg.type == CTRL_DELETE_SYNC) {
      EXPECT_EQ("1", r.msg.address);
      EXPECT_EQ(4u, r.msg.ackid);
      EXPECT_EQ(16u, r.msg.data.size());
      as_ids = true;
    }
  EXPECT_TRUE(as_ids);
}

// A contact-sync request copied from the other device is applied and
// forwarded with one more hop; with 4 hops it is refused.
TEST_F(ContactSyncPair, CopiedContactSyncRequestsStopAfterThreeHops) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(linked());
  auto copy = [&](const std::string& address, uint32_t hops) {
    TsProfile profile;
    profile.list = {address};
    ts_items_add_uint(&profile.fields, 16, 0x2);
    ts_items_add_uint(&profile.fields, 42, hops);
    TsMessage m;
    m.uid = kAlice;
    m.address = "alice";
    m.id = ++pushed;
    m.channel = 0;
    m.type = CTRL_CONTACT_SYNC;
    m.flags = MSG_FLAG_SYSTEM;
    m.ackid = 1;
    m.expiry = 3600;
    m.data = ts_profiles_body({profile});
    push(&alice2, TS_CODE_LINKED_COPY, 0, ts_records_body({m}));
  };
  // alice2's requests that forward a copy with the given hop count (its
  // own syncs, which a busy machine can delay until now, carry none).
  auto forwarded = [&](uint64_t hops) {
    size_t n = 0;
    for (const TsProfileRequest& r : requests(kAlice2)) n += item(r.profile.fields, 42) == hops ? 1 : 0;
    return n;
  };
  copy("hop3", 3);
  ASSERT_TRUE(wait_for([&] { return forwarded(4) >= 1; }, 30000));
  EXPECT_EQ(2, number(&alice2, "select f from synced where address='hop3'"));
  EXPECT_EQ(1u, forwarded(4));
  copy("hop4", 4);
  copy("hop3b", 3);  // a marker: everything before it was handled
  ASSERT_TRUE(wait_for([&] { return number(&alice2, "select count(*) from synced where address='hop3b'") == 1; }));
  EXPECT_EQ(0, number(&alice2, "select count(*) from synced where address='hop4'"));
}

// A group message of alice read by every member tells her other devices:
// code 28 to "1" with the status and the id.
TEST_F(ContactSyncPair, AGroupMessageReadByAllIsReported) {
  constexpr uint32_t kGroup = 78;
  ASSERT_TRUE(start());
  ASSERT_EQ(0, test_service_add_group(&service, kGroup, {kAlice, kBob}));
  ASSERT_TRUE(both_up());
  RawDb(alice.db).exec("insert into contacts (uid, gid, address, gmc, gmts) values (0, " + std::to_string(kGroup) +
                       ", '', 1, 1)");
  MessageParams p = blank();
  p.id = alice.app->new_message_id();
  p.expiry = 3600;
  p.groupid = kGroup;
  ASSERT_EQ(0, alice.app->message(&p, nullptr, "all", 3));
  ASSERT_TRUE(wait_for(
      [&] { return number(&bob, "select count(*) from messages where gid=" + std::to_string(kGroup)) == 1; }, 30000));
  ASSERT_EQ(0, test_service_send_status(&service, kAlice, p.id, kBob, TS_MSG_STATUS_READ));
  std::vector<TsRecord> told;
  ASSERT_TRUE(wait_for(
      [&] {
        told.clear();
        for (const TsRecord& r : test_service_records(&service))
          if (r.from_uid == kAlice && r.msg.type == CTRL_READ_SYNC) told.push_back(r);
        return !told.empty();
      },
      30000));
  EXPECT_EQ("1", told[0].msg.address);
  EXPECT_EQ((uint64_t)MSG_STATUS_READ, told[0].msg.ackid);
  ASSERT_EQ(8u, told[0].msg.data.size());
  uint64_t id = 0;
  memcpy(&id, told[0].msg.data.data(), 8);
  EXPECT_EQ(p.id, id);
}

// Codes 14, 25, 32 and 37 from another account change nothing; from the
// service they act.
TEST_F(ContactSyncPair, AccountCodesFromAnotherAccountChangeNothing) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(both_up());
  TsProfile carol;
  carol.list = {"carol"};
  ts_items_add_uint(&carol.fields, 16, 0x2);
  TsProfile positions;
  ts_items_add_uint(&positions.fields, 15, SYNC_ENTRY_POSITIONS);
  ts_items_add_uint(&positions.fields, 17, 9);
  TsMessage text;
  text.uid = kBob;
  text.address = "bob";
  text.id = 4242;
  text.expiry = 3600;
  text.data = {'h', 'i'};
  struct Case {
    uint16_t code;
    uint64_t arg;
    std::vector<uint8_t> body;
  };
  const std::vector<Case> cases = {
      {TS_CODE_LINKED_COPY, 0, ts_records_body({text})},
      {TS_CODE_CONTACT_NOTICE, SYNC_NOTICE_RESET | SYNC_NOTICE_RESYNC, {' '}},
      {TS_CODE_CONTACT_REPLY, 0, ts_profiles_body({carol, positions})},
      {TS_CODE_FLAG_LIST, 0, ts_profiles_body({carol})},
  };
  SessionState* s = alice.app->state;
  s->sync_position = 5;
  for (const Case& c : cases) push(&alice, c.code, c.arg, c.body, kBob, "bob");
  // A marker from bob that alice stores: everything before it was handled.
  send_text(&bob, "alice", "marker");
  ASSERT_TRUE(wait_for([&] { return number(&alice, "select count(*) from messages where sender='bob'") == 1; }, 30000));
  EXPECT_EQ(0, number(&alice, "select count(*) from synced where address='carol'"));
  EXPECT_EQ(0, number(&alice, "select count(*) from contacts where address='carol'"));
  EXPECT_EQ(5u, s->sync_position);
  EXPECT_EQ(0u, s->sync_flags);
  EXPECT_EQ(0, number(&alice, "select count(*) from messages where mid='4242'"));

  for (const Case& c : cases) push(&alice, c.code, c.arg, c.body);
  EXPECT_TRUE(
      wait_for([&] { return number(&alice, "select count(*) from contacts where address='carol'") == 1; }, 30000));
  EXPECT_TRUE(wait_for([&] { return number(&alice, "select count(*) from messages where mid='4242'") == 1; }, 30000));
}

// The engine refuses a request (its queue is full): no request is out, so
// the request time is the earlier one again and the sync goes once there is
// room, on the same connection.
TEST_F(ContactSyncPair, ARefusedRequestLetsTheNextOneGo) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(up(&alice, kAlice, "alice", QUEUE_MIN_SIZE));
  settle(&alice);
  const uint64_t logins = test_service_stats(&service).logins_ok;
  SessionState* s = alice.app->state;
  const uint64_t before = __atomic_load_n(&s->sync_request_ms, __ATOMIC_RELAXED);
  // The clock stands still while the service withholds its acknowledgement:
  // no response time-out ends the connection meanwhile.
  ManualClockScope still;
  test_service_configure(&service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; });
  // Another part of the application fills the queue with the smallest
  // records (no row, no echo): once a batch awaits its acknowledgement, the
  // queue only grows until it refuses one.
  auto small = [&] {
    MessageParams p = blank();
    p.expiry = 3600;
    p.flags = MSG_FLAG_NO_ECHO;
    return alice.app->CAPI::message(&p, "bob", "x", 1);
  };
  ASSERT_EQ(0, small());
  ASSERT_TRUE(wait_for([&] { return test_service_stats(&service).acks_withheld >= 1; }));
  int32_t r = 0;
  for (int i = 0; i < 100000 && r == 0; i++) r = small();
  ASSERT_EQ(KR_NO_ROOM, r);

  in_store_call(alice.app, [&] { return contact_sync(alice.app, 1, 0); });
  EXPECT_EQ(before, __atomic_load_n(&s->sync_request_ms, __ATOMIC_RELAXED));
  EXPECT_EQ(1, alice.app->sync_deferred.load());
  EXPECT_TRUE(requests(kAlice).empty());

  test_service_configure(&service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_NOW; });
  test_service_release_acks(&service);
  ASSERT_TRUE(wait_for([&] { return requests(kAlice).size() == 1; }, 30000));
  ASSERT_TRUE(wait_for([&] {
    return __atomic_load_n(&s->sync_answer_ms, __ATOMIC_RELAXED) >=
           __atomic_load_n(&s->sync_request_ms, __ATOMIC_RELAXED);
  }));
  // An explicit request asked for later goes too.
  in_store_call(alice.app, [&] { return contact_sync(alice.app, 1, 0); });
  ASSERT_TRUE(wait_for([&] { return requests(kAlice).size() == 2; }, 30000));
  EXPECT_EQ(logins, test_service_stats(&service).logins_ok);  // one connection throughout
}

}  // namespace
