// The account scope: one device switches from alice to carol and back, with
// alice active in every area that belongs to an account, against the
// loopback service. Nothing of alice's reaches carol's session at the
// service, carol's file, carol's listener or carol's keys, and alice finds
// her own rows, statuses and identity again.
#include "engine/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../calls/call_pair_fixture.h"
#include "calls/timers.h"
#include "engine/dispatch.h"
#include "engine/e2e.h"
#include "engine/e2e_store.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/token.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "services/file_transfer.h"
#include "services/http.h"
#include "services/location.h"
#include "store/message_query.h"
#include "store/presence.h"
#include "store/read_session.h"
#include "support/fault_inject.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/store_now.h"
#include "support/test_token.h"
#include "support/wait.h"

namespace {

using call_test::CallEvent;
using call_test::CallPairTest;
using call_test::CallSide;
using call_test::ice_provider_start;
using store_test::RawDb;

constexpr int kEventMs = 30000;

class AccountSwitchTest : public CallPairTest {
 protected:
  void TearDown() override {
    fault_disarm();
    CallPairTest::TearDown();
  }

  // A plain message id from -> to with the text, through the engine.
  int32_t send(CallSide* from, const char* to, uint32_t id, const std::string& text) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = 86400;
    return from->app->message(&p, to, text.data(), (int32_t)text.size());
  }
  // A message of dave's (no engine here) pushed to uid.
  void push_from_dave(uint32_t to_uid, uint64_t id, const std::string& text) {
    TsMessage m;
    m.uid = kDave;
    m.address = "dave";
    m.id = id;
    m.expiry = 3600;
    m.data.assign(text.begin(), text.end());
    ASSERT_EQ(0, test_service_push(&service, to_uid, {m}, TS_SENDER_UID_ADDRESS));
  }
  // How often the listener was shown the message id (low half) from peer.
  static int shown(CallSide* s, uint32_t id, const std::string& peer) {
    int n = 0;
    for (const qf::Seen& seen : s->rec.all_messages()) n += (uint32_t)seen.p.id == id && seen.peer == peer;
    return n;
  }
  // How often the listener was told the status of its own message id.
  static int told(CallSide* s, uint32_t id, int status) {
    int n = 0;
    for (const qf::Seen& seen : s->rec.all_statuses()) n += (uint32_t)seen.p.id == id && seen.p.status == status;
    return n;
  }
  // The records of uid's batches at the service: all, or of one id.
  std::vector<TsRecord> from(uint32_t uid, uint64_t id = 0) {
    std::vector<TsRecord> out;
    for (const TsRecord& r : test_service_records(&service))
      if (r.from_uid == uid && (!id || (uint32_t)r.msg.id == id)) out.push_back(r);
    return out;
  }
  int presence_subscriptions(uint32_t from_uid, const std::string& address) {
    int n = 0;
    for (const TsPresenceSub& s : test_service_presence_subscriptions(&service))
      for (const std::string& a : s.addresses) n += s.from_uid == from_uid && a == address;
    return n;
  }
  std::string own_identity(CallSide* s) {
    E2eContext* ctx = s->app->e2e;
    e2e_lock(ctx);
    std::string key(reinterpret_cast<const char*>(ctx->identity_public.key), ctx->identity_public.key_len);
    e2e_unlock(ctx);
    return key;
  }
  // The engine runs as the token's account; with open, over its own file.
  void switch_to(const TestToken& token, bool open) {
    ASSERT_EQ(0, alice.app->set_credentials(token.text));
    if (open) {
      ASSERT_EQ(0, alice.app->open_database("m.db"));
    }
  }
  // Alice's own message 5 is acknowledged while her disk (the folder of
  // her file db) is full, and stays so: its status is owed. Faults stay
  // armed.
  void owe_status_of_five(const std::string& db) {
    FaultPlan plan;
    plan.ops = FAULT_WRITE;
    plan.fail_at = 1;
    plan.error = SQLITE_FULL;
    plan.persist = 1;
    plan.prefix = db.substr(0, db.rfind('/'));
    test_service_configure(&service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; });
    ASSERT_EQ(0, send(&alice, "bob", 5, "alice's five"));  // stored when it returns
    fault_arm(plan);
    ASSERT_TRUE(wait_for([&] { return shown(&bob, 5, "alice") == 1; }, kEventMs));
    test_service_configure(&service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_NOW; });
    test_service_release_acks(&service);
    ASSERT_TRUE(wait_for([&] { return told(&alice, 5, MSG_STATUS_SENT) == 1; }, kEventMs));
    ASSERT_TRUE(wait_for([&] { return alice.app->status_owed.count() == 1; }, kEventMs))
        << "the status of 5 was written: " << fault_count() << " writes, " << fault_fired() << " failed, status "
        << number(db, "select status from messages where mid='5'");
  }
  bool online() {
    return run_clock_until([&] { return alice.app->get_connection_status() == CONN_ONLINE; }, kEventMs);
  }
  int64_t number(const std::string& db, const std::string& sql) {
    RawDb raw(db);
    return raw.number(sql);
  }
  // A well-formed token of the test application for uid whose token id is
  // tid.
  TestToken token_with_id(uint32_t uid, uint64_t tid) {
    UserToken decoded;
    EXPECT_EQ(0, user_token_decode(alice.token.text, (int32_t)strlen(alice.token.text), &decoded));
    TestTokenSpec spec = {};
    spec.aid = decoded.aid;
    spec.uid = uid;
    spec.tid = tid;
    TestToken out{};
    EXPECT_EQ(0, test_token_mint(&spec, &out));
    return out;
  }

  // Alice and bob talk with protection on until each holds an active
  // session with the other.
  bool protect_with_bob() {
    alice.app->e2e_set_level(1, 0);
    bob.app->e2e_set_level(1, 0);
    for (int i = 0; i < 6; i++)
      if (!barrier(&alice, &bob) || !barrier(&bob, &alice)) return false;
    return wait_for(
        [&] {
          return alice.app->e2e_get_peer_status("bob") == E2E_STATUS_ACTIVE &&
                 bob.app->e2e_get_peer_status("alice") == E2E_STATUS_ACTIVE;
        },
        kEventMs);
  }
  // A well-formed token for uid under the application account aid whose
  // token id is tid.
  static TestToken token_of_account(uint32_t aid, uint32_t uid, uint64_t tid) {
    TestTokenSpec spec = {};
    spec.aid = aid;
    spec.uid = uid;
    spec.tid = tid;
    TestToken out{};
    EXPECT_EQ(0, test_token_mint(&spec, &out));
    return out;
  }
  // The saved state kept in the file db, as hex ("" none).
  static std::string saved_state_of(const std::string& db) {
    return RawDb(db).column("select hex(vb) from settings where name='g_data'");
  }
  // Alice's side on a new engine over folder, with token installed (none:
  // NULL), not yet started: the engine an application makes at its next run.
  bool engine_over(const std::string& folder, const TestToken* token) {
    alice.rec.clear();
    alice.app = store_test::make_app(folder, 0);
    if (!alice.app) return false;
    apps_.push_back(alice.app);
    return loopback_engine_setup(alice.app, &service, config.app_id.c_str(), &port, &alice.rec, token) == 0;
  }
  // Alice's side on a new engine over folder that opens "m.db" before its
  // token, as an application may (the file has no uid in its name); first,
  // when given, is installed before the open (a token id below 1024 leaves
  // no user), then next. The engine is not started.
  bool open_before_token(const std::string& folder, const TestToken* first, const TestToken& next) {
    mkdir(folder.c_str(), 0700);
    alice.rec.clear();
    alice.app = store_test::make_app(folder, 0);
    if (!alice.app) return false;
    apps_.push_back(alice.app);
    if (loopback_engine_setup(alice.app, &service, config.app_id.c_str(), &port, &alice.rec, nullptr) != 0)
      return false;
    if (first && alice.app->set_credentials(first->text) != -1) return false;
    if (alice.app->open_database("m.db") != 0) return false;
    const MessageStore* file = store_now(alice.app);
    if (!file || std::string(file->path) != folder + "/Databases/m.db") return false;
    return alice.app->set_credentials(next.text) == 0;
  }
  // Alice's engine ends as at the process's end: stopped, its file closed.
  void end_engine() {
    alice.app->stop();
    alice.app->join();
    store_replace(alice.app, nullptr);
    alice.app = nullptr;
  }
  // Alice runs on an engine that opened folder's "m.db" before her token,
  // talks to bob with protection on and sends him 31, "alice secret to
  // bob". Her identity key.
  std::string alice_protected_on_unnamed_file(const std::string& folder) {
    stop(&alice);  // the engine both_up made, over a file of her uid
    EXPECT_TRUE(open_before_token(folder, nullptr, alice.token));
    EXPECT_EQ(0, alice.app->start());
    EXPECT_TRUE(online());
    EXPECT_TRUE(protect_with_bob());
    EXPECT_EQ(0, send(&alice, "bob", 31, "alice secret to bob"));
    EXPECT_TRUE(wait_for([&] { return shown(&bob, 31, "alice") == 1; }, kEventMs));
    return own_identity(&alice);
  }
  // The text of message 31 as the engine's store answers it ("" none).
  std::string message_31() {
    MessageParams p;
    Blob body = {0, 0, nullptr};
    RichInfo rich;
    if (alice.app->get_message(31, &p, &rich, &body, nullptr) != 0) return "";
    std::string text(static_cast<const char*>(static_cast<const void*>(rich.data)), (size_t)rich.datalen);
    read_message_release(&p, nullptr, &body);
    return text;
  }
  // Carol starts on alice's engine and comes online without alice's
  // identity key, her protected session with bob or the login cookie the
  // service gave her.
  void carol_online_with_nothing_of_alices(const std::string& alice_identity) {
    ASSERT_EQ(0, alice.app->start());
    ASSERT_TRUE(online());
    EXPECT_NE(alice_identity, own_identity(&alice)) << "carol signs with alice's identity key";
    EXPECT_NE(E2E_STATUS_ACTIVE, alice.app->e2e_get_peer_status("bob")) << "alice's protected session is carol's";
    for (const TsLogin& l : test_service_logins(&service))
      EXPECT_FALSE(l.uid == kCarol && l.verdict.find("mismatch") != std::string::npos)
          << "carol's login was signed over alice's cookie: " << l.verdict;
  }
  // Carol runs on alice's engine and holds nothing of alice's: not her
  // identity key, her protected session with bob, her messages or the
  // login cookie the service gave her. Alice's file is closed untouched.
  void carol_holds_nothing_of_alices(const std::string& alice_identity, const std::string& alices) {
    ASSERT_EQ(kCarol, alice.app->uid);
    EXPECT_EQ(nullptr, store_now(alice.app)) << "carol runs on alice's file";
    EXPECT_EQ("", message_31()) << "carol reads alice's message";
    carol_online_with_nothing_of_alices(alice_identity);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(1, number(alices, "select count(*) from messages where mid='31'")) << "alice's file was changed";
    EXPECT_EQ(0, number(alices, "select count(*) from messages where sender='carol'"));
  }
};

TEST_F(AccountSwitchTest, NothingOfOneAccountReachesTheNextAndTheFirstFindsItsOwnAgain) {
  FaultScope faults;
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const std::string alices = store_now(app)->path;
  std::string carols = alices;
  carols.replace(carols.rfind("-1001"), 5, "-1003");

  // Protection with bob.
  ASSERT_TRUE(protect_with_bob());
  const std::string alice_identity = own_identity(&alice);
  ASSERT_FALSE(alice_identity.empty());

  // A received batch: dave's message 77.
  push_from_dave(kAlice, 77, "dave to alice");
  ASSERT_TRUE(wait_for([&] { return shown(&alice, 77, "dave") == 1; }, kEventMs));

  // A read session on the conversation with bob, whose presence is followed.
  const uint32_t session = app->read_session_open(0, 0, 0, "bob", 0, nullptr, nullptr);
  ASSERT_NE(0u, session);
  app->is_online("bob");
  ASSERT_TRUE(wait_for([&] { return presence_subscriptions(kAlice, "bob") > 0; }, kEventMs));

  // An owed status: alice's own message 5 is acknowledged while her disk
  // is full, and stays so until she has left (what else alice writes
  // meanwhile fails too).
  owe_status_of_five(alices);
  ASSERT_FALSE(HasFatalFailure());
  const std::string alice_rows = RawDb(alices).column("select mid from messages order by mid");

  // --- Carol, over her own file. Her own message 5 waits in it. ---
  ASSERT_EQ(1u, app->status_owed.count()) << "the status of 5 was written before the switch";
  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  fault_disarm();
  ASSERT_EQ(0, app->open_database("m.db"));
  EXPECT_EQ(carols, std::string(store_now(app)->path));
  ASSERT_EQ(0, send(&alice, "bob", 5, "carol's five"));
  const size_t carol_records_before_start = from(kCarol).size();
  EXPECT_EQ(0u, carol_records_before_start);
  // Past the shortest time between two subscriptions to one contact.
  ASSERT_TRUE(wait_answered({bob.app}));
  engine_clock_advance(PRESENCE_ASK_GAP_MS * kClockMs + kClockSecond);
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());

  // 1. Carol's 5 leaves and is reported sent to her once.
  EXPECT_TRUE(wait_for([&] { return shown(&bob, 5, "carol") == 1; }, kEventMs)) << "carol's 5 never left";
  EXPECT_TRUE(wait_for([&] { return told(&alice, 5, MSG_STATUS_SENT) == 2; }, kEventMs));
  // 2. Dave's 77 comes for carol too: stored in her file and shown.
  push_from_dave(kCarol, 77, "dave to carol");
  EXPECT_TRUE(wait_for([&] { return shown(&alice, 77, "dave") == 2; }, kEventMs)) << "carol never shown dave's 77";
  EXPECT_EQ(1, number(carols, "select count(*) from messages where sender='dave'"));
  // 4. Carol signs with an identity of her own.
  EXPECT_NE(alice_identity, own_identity(&alice)) << "carol holds alice's identity key";
  // 6. Carol follows nobody of alice's, and alice's read session is gone.
  ASSERT_TRUE(barrier(&alice, &bob));
  EXPECT_EQ(0, presence_subscriptions(kCarol, "bob")) << "carol subscribed to alice's contact";
  EXPECT_LT(app->read_session_count(session, 0), 0) << "alice's read session reads on for carol";

  // --- Back to alice: her file as she left it. ---
  app->stop();
  app->join();
  switch_to(alice.token, true);
  EXPECT_EQ(alices, std::string(store_now(app)->path));
  EXPECT_EQ(alice_rows, RawDb(alices).column("select mid from messages order by mid"));
  EXPECT_EQ(1, number(alices, "select count(*) from messages where sender='dave'"));

  // 3. Alice writes 7777 while stopped; carol runs next without opening a
  // file: alice's file is not hers.
  ASSERT_EQ(0, send(&alice, "bob", 7777, "alice's waiting row"));
  switch_to(carol_token, false);
  EXPECT_EQ(nullptr, store_now(app)) << "carol runs on alice's file";
  const int retries = alice.rec.connection_count(CONN_FAILED_RETRYING);
  ASSERT_EQ(0, app->start());
  ASSERT_EQ(0, send(&bob, "carol", 4242, "bob to carol"));
  // Carol's batch with 4242 comes and waits for a file of hers (a login's
  // resend pass has gone by then).
  EXPECT_TRUE(run_clock_until(
      [&] { return alice.rec.connection_count(CONN_FAILED_RETRYING) >= retries + 2 || shown(&alice, 4242, "bob") > 0; },
      kEventMs));
  EXPECT_EQ(0, shown(&alice, 4242, "bob")) << "shown to carol without a file of hers";
  EXPECT_TRUE(from(kCarol, 7777).empty()) << "alice's waiting row went out as carol's";
  EXPECT_EQ(0, number(alices, "select count(*) from messages where mid like '%4242'")) << "carol's in alice's file";

  // Alice again, with her file: 7777 leaves once, as hers; 5 stays sent.
  app->stop();
  app->join();
  switch_to(alice.token, true);
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  EXPECT_EQ(alice_identity, own_identity(&alice)) << "alice's identity was not her own again";
  EXPECT_TRUE(wait_for([&] { return number(alices, "select status from messages where mid='5'") >= MSG_STATUS_SENT; },
                       kEventMs))
      << "alice's owed status went elsewhere";
  EXPECT_TRUE(wait_for([&] { return shown(&bob, 7777, "alice") == 1; }, kEventMs));
  ASSERT_TRUE(barrier(&alice, &bob));
  EXPECT_EQ(1u, from(kAlice, 5).size()) << "alice's 5 went out again";
  EXPECT_EQ(2, told(&alice, 5, MSG_STATUS_SENT)) << "sent told again (once for alice, once for carol)";
  EXPECT_EQ(1, shown(&bob, 7777, "alice"));

  // 5. Alice in a call with bob, dave's call waiting; carol (with her file)
  // comes while alice is online.
  const uint32_t call_id = ring(0, true);
  ASSERT_NE(0u, call_id);
  inject(&alice, kDave, "dave", 4711, CALL_STATUS_REQUEST);
  ASSERT_TRUE(wait_for([&] { return app->call_has_waiting() == 1; }, kEventMs));
  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  EXPECT_EQ(0u, app->call_get_id());
  const char* peer = app->call_get_peer();
  EXPECT_TRUE(!peer || !*peer) << "carol's current call is alice's call with " << peer;
  EXPECT_EQ(0, app->call_has_waiting()) << "dave's call to alice waits for carol";
  // Told as alice (what goes to bob is protected: bob's side reads it).
  EXPECT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP, 1, kEventMs)) << "bob's call never ended";
  EXPECT_TRUE(wait_sent(&alice, "dave", CALL_STATUS_BUSY)) << "alice never told dave";
  ASSERT_TRUE(barrier(&alice, &bob));
  for (const TsRecord& r : from(kCarol))
    EXPECT_NE(CALL_CHANNEL, r.msg.channel) << "a call status of alice's from carol";
  EXPECT_EQ(0, number(carols, "select count(*) from messages where channel=128")) << "alice's call in carol's file";
}

// A listener that calls again whenever a call ends, also while the account
// ends its calls: the call it places then is the ending account's too, and
// ends with it. The next account starts with no call, and its hang-up
// touches nothing of the old account's records.
TEST_F(AccountSwitchTest, ACallPlacedFromTheEndedCallsNoticeEndsWithTheAccount) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  ASSERT_NE(0u, ring(0, true));
  std::atomic<int> placed{0};
  alice.rec.call_hook = [&](const CallEvent& ev) {
    if (ev.status == CALL_STATUS_HUNG_UP && !(ev.flags & call_test::kProxyEvent) && placed.load() < 4) {
      placed++;
      app->call_place("bob", 0);
    }
  };
  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  alice.rec.call_hook = nullptr;
  EXPECT_GT(placed.load(), 0) << "no call ended at the switch";
  EXPECT_EQ(0u, app->call_get_id()) << "carol holds a call alice's listener placed";
  const char* peer = app->call_get_peer();
  EXPECT_TRUE(!peer || !*peer) << "carol's current call is one of alice's with " << peer;
  app->call_hangup(0, -1, 0);
}

// The address call_get_peer handed out during alice's call stays readable
// after the switch ended the call and freed her peer records. Before, it was
// the record's own text (a use of freed memory under AddressSanitizer).
TEST_F(AccountSwitchTest, TheCallPeerTextOutlivesTheSwitch) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  ASSERT_NE(0u, ring(0, true));
  const char* peer = app->call_get_peer();
  ASSERT_NE(nullptr, peer);
  const std::string before = peer;
  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  EXPECT_EQ(before, std::string(peer));
}

// Switches back and forth while each account is in a protected call with
// bob: nothing of the ended accounts is left over (the leak check at exit
// counts them).
TEST_F(AccountSwitchTest, SwitchesDuringProtectedCallsLeaveNothingBehind) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  app->e2e_set_level(1, 0);
  bob.app->e2e_set_level(1, 0);
  const TestToken* tokens[2] = {&carol_token, &alice.token};
  const char* addresses[2] = {"carol", "alice"};
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 6; i++) {
      ASSERT_TRUE(barrier(&alice, &bob));
      ASSERT_TRUE(barrier(&bob, &alice));
    }
    ASSERT_TRUE(wait_for([&] { return app->e2e_get_peer_status("bob") == E2E_STATUS_ACTIVE; }, kEventMs))
        << "round " << round;
    ASSERT_NE(0u, ring(0, true)) << "round " << round;
    ASSERT_EQ(0, app->set_credentials(tokens[round % 2]->text));
    alice.address = addresses[round % 2];  // the engine's side is the next account
    ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP, 1, kEventMs)) << "round " << round;
    ASSERT_EQ(0, app->open_database("m.db"));
    ASSERT_EQ(0, app->start());
    ASSERT_TRUE(online()) << "round " << round;
    app->e2e_set_level(1, 0);
  }
}

// A download of alice's runs while her engine is stopped (no connection:
// the stop cancelled nothing); the switch to carol ends it, so that its
// outcome reaches neither carol's listener nor her file.
TEST_F(AccountSwitchTest, AnOfflineSwitchEndsTheOldAccountsTransfers) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  app->stop();
  app->join();
  ASSERT_EQ(0, http_init());
  PlainServer s;
  HtsReply stalled = hts_answer(200, std::string(100000, 'k'));
  stalled.stop = HTS_STOP_STALL;
  stalled.stop_at = 1000;
  http_test_server_add(&s.server, "/alices.jpg", stalled);
  const std::string target = dir_ + "/alices.jpg";
  ASSERT_EQ((int32_t)FILE_TRANSFER_DOWNLOAD,
            app->file_transfer_add(7, 1, 0, target.c_str(), s.url("/alices.jpg").c_str()));
  ASSERT_EQ(0, app->file_transfer_start(7, 1, nullptr, nullptr));
  ASSERT_TRUE(http_test_server_wait_requests(&s.server, 1, kEventMs));
  ASSERT_EQ(1, app->file_transfer_active_count());
  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  http_test_server_release(&s.server);
  ASSERT_TRUE(wait_for([&] { return app->file_transfer_active_count() == 0; }, kEventMs));
  int64_t size = 0;
  EXPECT_FALSE(file_exists(target.c_str(), &size) == 0 && size == 100000) << "alice's download ran on for carol";
}

// The auth text the application gave for alice's file transfers stands in
// for her access token at the storage service: it ends with her account,
// and carol's transfer authenticates with her own token (the URL stays).
TEST_F(AccountSwitchTest, AlicesTransferAuthTextEndsWithHerAccount) {
  ASSERT_EQ(0, http_init());
  PlainServer s;
  HtsReply stored = hts_answer(200, "{\"result\": true, \"url\": \"http://127.0.0.1/f\"}");
  stored.repeat = 1;
  http_test_server_add(&s.server, "", stored);
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  ASSERT_EQ(0, app->file_transfer_set_url(s.url("/api").c_str(), "alice-storage-auth"));
  const std::string photo = dir_ + "/photo.jpg";
  ASSERT_EQ(4, file_write(photo.c_str(), "jpeg", 4));
  // An upload's form (the auth included), as the storage service sees it.
  auto form_of_upload = [&](uint64_t id) -> std::string {
    http_test_server_clear(&s.server);
    if (app->file_transfer_add(id, 1, 0, photo.c_str(), "") != FILE_TRANSFER_UPLOAD) return "no upload";
    if (app->file_transfer_start(id, 1, nullptr, nullptr) != 0) return "not started";
    if (!http_test_server_wait_requests(&s.server, 1, kEventMs)) return "never sent";
    if (!wait_for([&] { return app->file_transfer_active_count() == 0; }, kEventMs)) return "never ended";
    return http_test_server_requests(&s.server)[0].body;
  };
  EXPECT_NE(std::string::npos, form_of_upload(1).find("alice-storage-auth"));

  switch_to(carol_token, true);
  const std::string carols = form_of_upload(2);
  EXPECT_NE(std::string::npos, carols.find(std::to_string(kCarol))) << carols;
  EXPECT_EQ(std::string::npos, carols.find("alice-storage-auth")) << "carol's transfer carries alice's auth";
}

// Alice is in group 500's conference when carol comes: the conference is
// alice's and ends with her account (carol is in none, and speaks in none).
TEST_F(AccountSwitchTest, TheOldAccountsConferenceEndsWithIt) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  ASSERT_EQ(0, app->groupcall_start(500));
  ASSERT_EQ(500u, app->groupcall.gid.load());
  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  EXPECT_EQ(0u, app->groupcall.gid.load()) << "carol is in alice's conference";
  EXPECT_EQ(-1, app->groupcall_leave(0)) << "carol leaves alice's conference";
}

// A listener asks for carol's account from within a message notice, on the
// worker: the switch cannot happen there (the worker would wait for
// itself) and is refused, and nothing of alice's ends for it: her call goes
// on.
TEST_F(AccountSwitchTest, ASwitchAskedOnTheWorkerIsRefusedWholeAndEndsNoCall) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const uint32_t call_id = ring(0, true);
  ASSERT_NE(0u, call_id);
  std::atomic<int> result{1000};
  alice.rec.message_hook = [&](MessageParams*, const char*, const void* data, int32_t len) {
    if (std::string(static_cast<const char*>(data), (size_t)len) == "switch")
      result = app->set_credentials(carol_token.text);
  };
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = bob.app->new_message_id();
  p.expiry = 600;
  ASSERT_LE(0, bob.app->message(&p, "alice", "switch", 6));
  ASSERT_TRUE(wait_for([&] { return result.load() != 1000; }, kEventMs));
  alice.rec.message_hook = nullptr;
  EXPECT_EQ(KR_BUSY, result.load());
  EXPECT_EQ(call_id, app->call_get_id()) << "alice's call ended for a switch that was refused";
}

// The listener switches to carol while a read of alice's conversation with
// bob hands it rows (an application thread). The read holds alice's account
// (its rows reach her records), as a send does: the switch, which would
// wait for the read, is refused at once (157), and the read goes on with
// alice's rows for alice, who stays installed.
TEST_F(AccountSwitchTest, ASwitchFromWithinAReadIsRefused) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  for (int i = 0; i < 4; i++) ASSERT_TRUE(barrier(&bob, &alice));
  app->stop();
  app->join();
  const uint32_t session = app->read_session_open(0, 0, 0, "bob", 0, nullptr, nullptr);
  ASSERT_NE(0u, session);
  int switched = 0, after = 0;
  alice.rec.message_hook = [&](MessageParams* p, const char*, const void*, int32_t) {
    if (p->origin != READ_MODE_SESSION) return;
    if (switched) {
      after++;
      return;
    }
    switched = 1;
    EXPECT_EQ(KR_BUSY, app->set_credentials(carol_token.text));
  };
  app->read_session_read(session, 10);
  alice.rec.message_hook = nullptr;
  EXPECT_EQ(1, switched);
  EXPECT_LT(0, after) << "the read ended for a switch that was refused";
  EXPECT_EQ(kAlice, app->get_uid());
}

// Alice's own message 5 is acknowledged while her disk is full (its status
// owed), and she opens another database of hers, then hers again: the owed
// status belongs to the first file's row, reaches no other file and is
// written when its file is back; 5 does not go out again.
TEST_F(AccountSwitchTest, AnOwedStatusStaysWithItsFileAcrossAnotherOpen) {
  FaultScope faults;
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const std::string alices = store_now(app)->path;
  owe_status_of_five(alices);
  ASSERT_FALSE(HasFatalFailure());
  app->stop();
  app->join();
  fault_disarm();
  ASSERT_EQ(0, app->open_database("other.db"));
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  ASSERT_TRUE(barrier(&alice, &bob));
  app->stop();
  app->join();
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  EXPECT_TRUE(wait_for([&] { return number(alices, "select status from messages where mid='5'") >= MSG_STATUS_SENT; },
                       kEventMs))
      << "the status owed to 5 went to another file";
  ASSERT_TRUE(barrier(&alice, &bob));
  EXPECT_EQ(1u, from(kAlice, 5).size()) << "alice's 5 went out again";
}

// Repeated switches between two accounts, each with peers, groups, armed
// peer timers and end-to-end states: every record is freed at each switch
// (the leak check at exit counts them), no timer of a freed record stays
// armed, and the receive path continues with no sender of the old account.
TEST_F(AccountSwitchTest, RepeatedSwitchesFreeEveryRecordOfTheEndedAccount) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  app->stop();
  app->join();
  const TestToken* tokens[2] = {&carol_token, &alice.token};
  for (int round = 0; round < 6; round++) {
    PeerEntry* p = get_peer(app, "bob", 1);
    GroupEntry* g = get_group(app, 500 + (uint32_t)round, 1);
    ASSERT_TRUE(p && g);
    ASSERT_NE(nullptr, peer_e2e_loaded(app, p));
    ASSERT_EQ(0, activity_timer_set(app, 600000, &p->offline_timer, PEER_TIMER_KIND, PEER_TIMER_OFFLINE));
    app->dispatch.sender = p;
    const void* owner = p;  // compared, never followed
    ASSERT_EQ(0, app->set_credentials(tokens[round % 2]->text));
    EXPECT_EQ(0u, app->peers_by_address.count());
    EXPECT_EQ(0u, app->groups_by_gid.count());
    EXPECT_EQ(nullptr, app->dispatch.sender) << "the next account's records would continue the old sender";
    EXPECT_EQ(nullptr, app->timers.find(owner, PEER_TIMER_KIND, PEER_TIMER_OFFLINE));
  }
}

// Alice is in a call with bob when a token of id 5 comes, then carol's: the
// token of id 5 leaves the engine without a user, which ends alice's
// account as any other change of user does. Bob is told over alice's
// connection, and carol holds none of alice's call, records or file.
TEST_F(AccountSwitchTest, ATokenIdBelow1024EndsTheAccountItLeaves) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  ASSERT_NE(0u, ring(0, true));
  ASSERT_NE(nullptr, get_peer(app, "bob", 0));
  const TestToken low = token_with_id(kCarol, 5);
  EXPECT_EQ(-1, app->set_credentials(low.text));
  EXPECT_EQ(0u, app->uid);
  EXPECT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP, 1, kEventMs)) << "bob's call never ended";
  EXPECT_EQ(nullptr, store_now(app)) << "alice's file stays open without a user";

  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  EXPECT_EQ(0u, app->call_get_id()) << "carol holds alice's call";
  EXPECT_EQ(0u, app->peers_by_address.count()) << "carol holds alice's peer records";
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
}

// Dave calls alice while her account leaves (its calls ended, their peers
// being told over its connection): the call is not taken, and dave is told
// busy over alice's connection instead of being rung for an account that
// ends.
TEST_F(AccountSwitchTest, ACallArrivingWhileTheAccountLeavesIsAnsweredBusy) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  ASSERT_NE(0u, ring(0, true));
  std::atomic<int> injected{0};
  alice.rec.call_hook = [&](const CallEvent& ev) {
    if (ev.status != CALL_STATUS_HUNG_UP || (ev.flags & call_test::kProxyEvent) || injected.exchange(1)) return;
    // The notice comes on the switching thread while the account leaves:
    // dave's request reaches alice's worker before the leave goes on.
    inject(&alice, kDave, "dave", 4711, CALL_STATUS_REQUEST);
    EXPECT_TRUE(wait_for([&] { return !sent_statuses(&alice, "dave").empty(); }, kEventMs))
        << "alice's engine never answered dave";
  };
  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  alice.rec.call_hook = nullptr;
  ASSERT_EQ(1, injected.load());
  EXPECT_TRUE(wait_sent(&alice, "dave", CALL_STATUS_BUSY)) << "dave was never told busy";
  for (uint32_t status : sent_statuses(&alice, "dave"))
    EXPECT_NE(CALL_STATUS_RINGING, status) << "dave rang for an account that ended";
  // Told as a missed call, never as one that rings.
  for (const CallEvent& ev : alice.rec.events())
    EXPECT_FALSE(ev.status == CALL_STATUS_REQUEST && !(ev.flags & CALL_EVENT_MISSED))
        << "alice's listener was told dave's call rings";
}

// A listener holds alice's worker in a callback while the application
// switches to carol from its own thread: the worker could neither tell bob
// nor stop, so the switch is refused before anything of alice's ends: her
// call goes on.
TEST_F(AccountSwitchTest, ASwitchWhileTheWorkerIsHeldIsRefusedBeforeAnythingEnds) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const uint32_t call_id = ring(0, true);
  ASSERT_NE(0u, call_id);
  std::atomic<int> held{0}, let_go{0};
  alice.rec.message_hook = [&](MessageParams*, const char*, const void* data, int32_t len) {
    if (std::string(static_cast<const char*>(data), (size_t)len) != "hold") return;
    held = 1;
    wait_for([&] { return let_go.load() != 0; }, kEventMs);
  };
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = bob.app->new_message_id();
  p.expiry = 600;
  ASSERT_LE(0, bob.app->message(&p, "alice", "hold", 4));
  ASSERT_TRUE(wait_for([&] { return held.load() != 0; }, kEventMs));
  EXPECT_EQ(KR_BUSY, app->set_credentials(carol_token.text));
  EXPECT_EQ(call_id, app->call_get_id()) << "alice's call ended for a switch that was refused";
  EXPECT_EQ(kAlice, app->uid);
  let_go = 1;
  // The stop the switch asked for stands; alice runs again.
  app->join();
  alice.rec.message_hook = nullptr;
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  ASSERT_TRUE(barrier(&alice, &bob));
  EXPECT_EQ(0, bob.rec.count(CALL_STATUS_HUNG_UP)) << "bob's call ended for a switch that was refused";
}

// A newer token for the same user (a refresh) is no switch: alice's call,
// her open file and her uid stay, and bob is told of no end.
TEST_F(AccountSwitchTest, ARefreshOfTheSameUsersTokenEndsNothing) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const uint32_t call_id = ring(0, true);
  ASSERT_NE(0u, call_id);
  const MessageStore* file = store_now(app);
  UserToken installed;
  ASSERT_EQ(0, user_token_decode(alice.token.text, (int32_t)strlen(alice.token.text), &installed));
  const TestToken refresh = token_with_id(kAlice, installed.tid + 1);
  ASSERT_EQ(0, app->set_credentials(refresh.text));
  EXPECT_EQ(kAlice, app->uid);
  EXPECT_EQ(call_id, app->call_get_id()) << "a refresh ended alice's call";
  EXPECT_EQ(file, store_now(app)) << "a refresh closed alice's file";
  EXPECT_EQ(0, bob.rec.count(CALL_STATUS_HUNG_UP)) << "bob was told alice's call ended";
}

// The largest uid is an account like any other: alice switches to it and
// back, each logs in over its own file.
TEST_F(AccountSwitchTest, TheLargestUidSwitchesLikeAnyOther) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const std::string alices = store_now(app)->path;
  TestToken largest{};
  ASSERT_EQ(0, test_service_add_user(&service, 0xFFFFFFFFu, "largest", &largest));
  ASSERT_EQ(0, app->set_credentials(largest.text));
  EXPECT_EQ(0xFFFFFFFFu, app->uid);
  ASSERT_EQ(0, app->open_database("m.db"));
  EXPECT_NE(alices, store_now(app)->path) << "the largest uid opened alice's file";
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  ASSERT_EQ(0, app->set_credentials(alice.token.text));
  ASSERT_EQ(0, app->open_database("m.db"));
  EXPECT_EQ(alices, store_now(app)->path);
  ASSERT_EQ(0, app->start());
  EXPECT_TRUE(online());
}

// Alice's application opens its database before it sets her token, so the
// file has no uid in its name; she talks to bob with protection on. After a
// restart the application opens the file again before a token, carol's
// this time: the file and the state in it are alice's, and carol starts
// with none of it, as after a switch from alice. Alice, next, finds them
// all again.
TEST_F(AccountSwitchTest, AStateLoadedBeforeAnyTokenIsNotTheNextUsersAfterARestart) {
  ASSERT_TRUE(both_up());
  const std::string folder = dir_ + "/early";
  const std::string alices = folder + "/Databases/m.db";
  const std::string alice_identity = alice_protected_on_unnamed_file(folder);
  ASSERT_FALSE(HasFailure());
  end_engine();

  ASSERT_TRUE(open_before_token(folder, nullptr, carol_token));
  carol_holds_nothing_of_alices(alice_identity, alices);
  end_engine();

  // Alice's own again: her key, her session with bob, her message.
  ASSERT_TRUE(open_before_token(folder, nullptr, alice.token));
  EXPECT_EQ(alices, std::string(store_now(alice.app)->path));
  EXPECT_EQ("alice secret to bob", message_31());
  ASSERT_EQ(0, alice.app->start());
  ASSERT_TRUE(online());
  EXPECT_EQ(alice_identity, own_identity(&alice));
  EXPECT_EQ(E2E_STATUS_ACTIVE, alice.app->e2e_get_peer_status("bob"));
}

// The same after a token of id below 1024 on the engine that opens the
// file: the refused token leaves no user, the open loads alice's state, and
// carol's token then ends it.
TEST_F(AccountSwitchTest, AStateLoadedAfterARefusedTokenIsNotTheNextUsers) {
  ASSERT_TRUE(both_up());
  const std::string folder = dir_ + "/early";
  const std::string alice_identity = alice_protected_on_unnamed_file(folder);
  ASSERT_FALSE(HasFailure());
  end_engine();

  const TestToken low = token_with_id(kCarol, 5);
  ASSERT_TRUE(open_before_token(folder, &low, carol_token));
  carol_holds_nothing_of_alices(alice_identity, folder + "/Databases/m.db");
}

// A file opened before any token holds no user's state yet when alice's
// token comes: it becomes hers at once. She writes a message and the
// application ends before she ever starts; after a restart carol's token
// does not get the file, and alice's message leaves as hers when she runs.
TEST_F(AccountSwitchTest, AFileOfNoUserYetBecomesTheFirstInstalledUsers) {
  ASSERT_TRUE(both_up());
  stop(&alice);
  const std::string folder = dir_ + "/early";
  const std::string alices = folder + "/Databases/m.db";
  ASSERT_TRUE(open_before_token(folder, nullptr, alice.token));
  ASSERT_EQ(0, send(&alice, "bob", 7777, "alice's waiting row"));
  end_engine();

  ASSERT_TRUE(open_before_token(folder, nullptr, carol_token));
  EXPECT_EQ(nullptr, store_now(alice.app)) << "carol runs on alice's file";
  ASSERT_EQ(0, alice.app->start());
  ASSERT_TRUE(online());
  ASSERT_TRUE(barrier(&alice, &bob));
  EXPECT_TRUE(from(kCarol, 7777).empty()) << "alice's waiting row went out as carol's";
  end_engine();

  ASSERT_TRUE(open_before_token(folder, nullptr, alice.token));
  EXPECT_EQ(alices, std::string(store_now(alice.app)->path));
  ASSERT_EQ(0, alice.app->start());
  ASSERT_TRUE(online());
  EXPECT_TRUE(wait_for([&] { return shown(&bob, 7777, "alice") == 1; }, kEventMs));
}

// Alice runs on a file opened before her token; a token of id below 1024
// leaves the engine without a user, then carol's token comes with no new
// open: alice's file is not carol's store, as at a direct switch.
TEST_F(AccountSwitchTest, AFileOpenedBeforeAnyTokenIsNotKeptAcrossATokenThatLeavesNoUser) {
  ASSERT_TRUE(both_up());
  const std::string folder = dir_ + "/early";
  const std::string alices = folder + "/Databases/m.db";
  const std::string alice_identity = alice_protected_on_unnamed_file(folder);
  ASSERT_FALSE(HasFailure());
  alice.app->stop();
  alice.app->join();

  const TestToken low = token_with_id(kCarol, 5);
  EXPECT_EQ(-1, alice.app->set_credentials(low.text));
  ASSERT_EQ(0, alice.app->set_credentials(carol_token.text));
  carol_holds_nothing_of_alices(alice_identity, alices);
  send(&alice, "bob", 4242, "carol to bob");  // stored, where it is, when it returns
  EXPECT_EQ(0, number(alices, "select count(*) from messages where mid='4242'")) << "carol's message in alice's file";
}

// Alice's application opens her file before her token every run; once, an
// open of another name fails meanwhile, with no user installed yet: no
// account runs whose file hers could be another's, so it stays, and her
// token finds her history and her key in it.
TEST_F(AccountSwitchTest, AFailedOpenBeforeAnyTokenKeepsTheFileOpenBefore) {
  ASSERT_TRUE(both_up());
  const std::string folder = dir_ + "/early";
  const std::string alices = folder + "/Databases/m.db";
  const std::string alice_identity = alice_protected_on_unnamed_file(folder);
  ASSERT_FALSE(HasFailure());
  end_engine();

  ASSERT_TRUE(engine_over(folder, nullptr));
  ASSERT_EQ(0, alice.app->open_database("m.db"));
  EXPECT_EQ(-1, alice.app->open_database(std::string(DBAPP_NAME_MAX, 'x').c_str()));
  ASSERT_EQ(0, alice.app->set_credentials(alice.token.text));
  ASSERT_NE(nullptr, store_now(alice.app)) << "a failed open closed alice's file";
  EXPECT_EQ(alices, std::string(store_now(alice.app)->path));
  EXPECT_EQ("alice secret to bob", message_31());
  ASSERT_EQ(0, alice.app->start());
  ASSERT_TRUE(online());
  EXPECT_EQ(alice_identity, own_identity(&alice));
}

// Alice's nearby search (query 77 around latitude 48) has its results when
// carol's token comes: the search ends with alice's account, and carol's
// follow-up of it has nothing to send.
TEST_F(AccountSwitchTest, ASwitchEndsTheNearbySearch) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  TsNearbyResult found;
  found.uid = kBob;
  found.address = "bob";
  test_service_set_nearby(&service, {found});
  LocationQuery q;
  memset(&q, 0, sizeof q);
  q.id = 77;
  q.expiry = 600;
  q.distance = 2000;
  q.latitude = 48.0;
  q.longitude = 11.5;
  ASSERT_EQ(0, app->location_search_nearby(&q, 1, 0));
  auto answered = [&] {
    location_lock(app);
    const bool got = app->location.results_time_s != 0;
    location_unlock(app);
    return got;
  };
  ASSERT_TRUE(wait_for(answered, kEventMs)) << "the search was never answered";

  switch_to(carol_token, true);
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  EXPECT_EQ(-3, app->location_search_more(77)) << "alice's search goes on for carol";
  ASSERT_TRUE(barrier(&alice, &bob));
  for (const TsNearbySearch& search : test_service_nearby_searches(&service))
    EXPECT_NE(kCarol, search.from_uid) << "alice's query was sent as carol's";
}

// Alice's incoming call fetches its TURN servers from the ICE provider
// (her uid and token in the request, TURN credentials of her own stored).
// Carol comes next on the engine and logs in without the provider named,
// her saved state keeping it: her call's request and the credentials she
// is handed are her own, never alice's.
TEST_F(AccountSwitchTest, CarolsIceRequestAndTurnCredentialsAreHerOwn) {
  // No user name or credential in the answer: the source's own go with it.
  // It never expires.
  HttpTestServer ice;
  ASSERT_EQ(0, ice_provider_start(&ice, "{\"urls\": [\"stun:s.test\", \"turn:t.test?transport=udp\"], "
                                        "\"lifetimeDuration\": 0}"));
  const std::string url = http_test_server_url(&ice, "/ice");
  ASSERT_TRUE(both_up([&](TestServiceConfig* t) {
    ts_items_add_uint(&t->response_extra, 31, 1);  // TURN over UDP
    ts_items_add_text(&t->response_extra, 24, url.c_str(), 1);
  }));
  DBApp* app = alice.app;
  const uint32_t udp = CALL_FLAG_TURN_VALID | CALL_FLAG_TURN_UDP;
  // Carol's own file learns the provider at a login of hers.
  app->stop();
  app->join();
  switch_to(carol_token, true);
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  app->stop();
  app->join();
  switch_to(alice.token, true);
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());

  const std::string alice_key = std::string(alice.token.text).substr(0, 32);
  ASSERT_EQ(0, app->set_turn_credentials(0, "alice-user", "alice-credential"));
  inject(&alice, kDave, "dave", 4001, CALL_STATUS_REQUEST, udp);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_REQUEST));
  ASSERT_EQ(0, app->call_prepare_media(0));
  ASSERT_EQ(1u, http_test_server_requests(&ice).size());
  EXPECT_EQ("uid=" + std::to_string(kAlice) + "&key=" + alice_key, http_test_server_requests(&ice)[0].body);
  ASSERT_EQ(0, app->call_hangup(0, -1, 0));
  ASSERT_TRUE(wait_for([&] { return app->call_get_id() == 0; }));

  // Carol's login names no provider.
  test_service_configure(&service, [](TestServiceConfig* c) {
    c->response_extra = TsItems();
    ts_items_add_uint(&c->response_extra, 31, 1);
  });
  app->stop();
  app->join();
  switch_to(carol_token, true);
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  alice.rec.clear_calls();
  inject_to(&alice, kCarol, kDave, "dave", 4002, CALL_STATUS_REQUEST, udp);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_REQUEST));
  ASSERT_EQ(0, app->call_prepare_media(0));
  const std::string carol_key = std::string(carol_token.text).substr(0, 32);
  const std::vector<HtsRequest> requests = http_test_server_requests(&ice);
  ASSERT_EQ(2u, requests.size()) << "carol's call was served alice's answer";
  EXPECT_EQ("uid=" + std::to_string(kCarol) + "&key=" + carol_key, requests[1].body);
  EXPECT_EQ(std::string::npos, requests[1].body.find(alice_key)) << "alice's token text went with carol's request";
  EXPECT_EQ(std::vector<std::string>({"1 turn:t.test?transport=udp", "1 NULL"}), alice.rec.ice_list());
  ASSERT_FALSE(alice.rec.ice_credentials.empty());
  EXPECT_EQ(std::to_string(app->token_id) + " " + carol_key, alice.rec.ice_credentials[0])
      << "carol was handed credentials not her own";
  down();
  http_test_server_stop(&ice);
}

// Alice's call fetches its TURN servers, and the provider holds its answer
// while alice's account ends and carol's call comes in. The answer, with
// alice's TURN credentials, ends alice's fetch: carol's call is handed
// nothing of it, not even the end of alice's list.
TEST_F(AccountSwitchTest, AnIceAnswerInFlightAtASwitchReachesNoCallOfTheNextAccount) {
  HttpTestServer ice;
  HttpTestServerConfig tls;
  tls.tls = HTS_TLS;
  ASSERT_EQ(0, http_test_server_start(&ice, &tls));
  ASSERT_EQ(0, ssl_set_ca_location(ice.ca_path, nullptr));
  HtsReply held = hts_answer(200, "{\"urls\": [\"stun:s.test\", \"turn:t.test?transport=udp\"], "
                                  "\"username\": \"alice-turn\", \"credential\": \"alice-secret\"}");
  held.stop = HTS_STOP_STALL;
  held.stop_at = 0;
  http_test_server_add(&ice, "/ice", held);
  const std::string url = http_test_server_url(&ice, "/ice");
  ASSERT_TRUE(both_up([&](TestServiceConfig* t) {
    ts_items_add_uint(&t->response_extra, 31, 1);  // TURN over UDP
    ts_items_add_text(&t->response_extra, 24, url.c_str(), 1);
  }));
  DBApp* app = alice.app;
  const uint32_t udp = CALL_FLAG_TURN_VALID | CALL_FLAG_TURN_UDP;
  inject(&alice, kDave, "dave", 4001, CALL_STATUS_REQUEST, udp);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_REQUEST));
  std::thread prepare([&] { app->call_prepare_media(0); });
  ASSERT_TRUE(http_test_server_wait(
      &ice, [](const HtsState& s) { return !s.requests.empty(); }, kEventMs));
  ASSERT_EQ(0, app->call_hangup(0, -1, 0));
  ASSERT_TRUE(wait_for([&] { return app->call_get_id() == 0; }));

  app->stop();
  app->join();
  switch_to(carol_token, true);
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  alice.rec.clear_calls();
  inject_to(&alice, kCarol, kDave, "dave", 4002, CALL_STATUS_REQUEST, udp);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_REQUEST));
  ASSERT_NE(0u, app->call_get_id());
  http_test_server_release(&ice);
  prepare.join();
  EXPECT_EQ(std::vector<std::string>(), alice.rec.ice_list()) << "alice's answer reached carol's call";
  down();
  http_test_server_stop(&ice);
}

// A token of another application account for alice's uid is another user's
// (the same rule as for another uid), whether alice's file was opened after
// her token (named for her uid) or before any token: it gets no file of
// hers, reads nothing of hers, and the service's refusal of it is not kept
// in her file. Alice's own start, on the engine of her next run, works, and
// her history is hers.
TEST_F(AccountSwitchTest, AnotherApplicationAccountWithAlicesUidGetsNothingOfHers) {
  for (const bool early : {false, true}) {
    SCOPED_TRACE(early ? "file opened before the token" : "file named for the uid");
    ASSERT_TRUE(both_up());
    UserToken alices_token;
    ASSERT_EQ(0, user_token_decode(alice.token.text, (int32_t)strlen(alice.token.text), &alices_token));
    const TestToken other = token_of_account(alices_token.aid + 1, kAlice, alices_token.tid + 1);
    std::string folder = dir_ + "/early" + std::to_string(round);
    std::string alices = folder + "/Databases/m.db";
    std::string alice_identity;
    if (early) {
      alice_identity = alice_protected_on_unnamed_file(folder);
      ASSERT_FALSE(HasFailure());
      alice.app->stop();
      alice.app->join();
    } else {
      alices = store_now(alice.app)->path;
      folder = alices.substr(0, alices.rfind("/Databases/"));
      ASSERT_EQ(0, send(&alice, "bob", 31, "alice secret to bob"));
      ASSERT_TRUE(wait_for([&] { return shown(&bob, 31, "alice") == 1; }, kEventMs));
      alice_identity = own_identity(&alice);
      alice.app->stop();
      alice.app->join();
    }
    const std::string alice_state = saved_state_of(alices);
    ASSERT_FALSE(alice_state.empty());

    if (early) {
      end_engine();
      ASSERT_TRUE(open_before_token(folder, nullptr, other));
    } else {
      ASSERT_EQ(0, alice.app->set_credentials(other.text));
      EXPECT_EQ(nullptr, store_now(alice.app)) << "alice's file stayed open for the other account";
      EXPECT_EQ(-1, alice.app->open_database("m.db"));
    }
    ASSERT_EQ(kAlice, alice.app->uid);
    EXPECT_EQ(nullptr, store_now(alice.app)) << "the other account runs on alice's file";
    EXPECT_EQ("", message_31()) << "the other account reads alice's message";
    EXPECT_EQ(0, alice.app->start());
    EXPECT_TRUE(run_clock_until([&] { return alice.rec.connection_count(CONN_AUTH_FAILED) > 0; }, kEventMs));
    end_engine();
    EXPECT_TRUE(alice_state == saved_state_of(alices)) << "alice's saved state changed";

    // Alice's next run: her start works, over her own history and key.
    if (early) {
      ASSERT_TRUE(open_before_token(folder, nullptr, alice.token));
    } else {
      ASSERT_TRUE(engine_over(folder, &alice.token));
      ASSERT_EQ(0, alice.app->open_database("m.db"));
    }
    ASSERT_NE(nullptr, store_now(alice.app));
    EXPECT_EQ(alices, std::string(store_now(alice.app)->path));
    EXPECT_EQ("alice secret to bob", message_31());
    ASSERT_EQ(0, alice.app->start());
    EXPECT_TRUE(online()) << "alice's start was refused";
    EXPECT_EQ(alice_identity, own_identity(&alice));
    down();
  }
}

// With no token installed, the application opens alice's file (her saved
// state loaded from it), then another that holds no saved state: nothing of
// alice's stays in memory, so carol's token runs over that file, and
// nothing of alice's is saved into it.
TEST_F(AccountSwitchTest, AFileWithNoSavedStateOpenedAfterAlicesIsTheNextUsers) {
  ASSERT_TRUE(both_up());
  const std::string folder = dir_ + "/early";
  const std::string alice_identity = alice_protected_on_unnamed_file(folder);
  ASSERT_FALSE(HasFailure());
  end_engine();

  ASSERT_TRUE(engine_over(folder, nullptr));
  ASSERT_EQ(0, alice.app->open_database("m.db"));
  ASSERT_EQ(0, alice.app->open_database("c.db"));
  ASSERT_EQ(0, alice.app->set_credentials(carol_token.text));
  ASSERT_NE(nullptr, store_now(alice.app)) << "carol's file was closed as alice's";
  EXPECT_EQ(folder + "/Databases/c.db", std::string(store_now(alice.app)->path));
  carol_online_with_nothing_of_alices(alice_identity);
}

}  // namespace
