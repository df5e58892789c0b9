// Switches of account against the threads that may meet them: a start
// asked from a notice the switch raises, a second switch asked from
// another thread at the same time, and sends from another thread. Run under the thread checker too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../calls/call_pair_fixture.h"
#include "engine/account.h"
#include "engine/holds.h"
#include "engine/token.h"
#include "engine/worker.h"
#include "support/log_capture.h"
#include "support/store_now.h"
#include "support/wait.h"

namespace {

using call_test::CallEvent;
using call_test::CallPairTest;

constexpr int kEventMs = 30000;

// One message to bob with id, as an application sends it; the answer.
int32_t send_one(DBApp* app, uint32_t id) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = id;
  p.expiry = 3600;
  const std::string text = "m" + std::to_string(id);
  return app->message(&p, "bob", text.data(), (int32_t)text.size());
}

// An application thread that sends to bob back to back, each send's own
// wait (for a switch under way) its only pace.
struct Sender {
  explicit Sender(DBApp* app)
      : thread([this, app] {
          for (uint32_t id = 1; !done.load(); id++) {
            if (send_one(app, id) == 0) answered.push_back(id);
            sent++;
          }
        }) {}
  ~Sender() {
    if (thread.joinable()) finish();
  }
  // Stops the sends; the ids answered 0.
  std::vector<uint32_t> finish() {
    done = true;
    thread.join();
    return answered;
  }
  std::atomic<bool> done{false};
  std::atomic<uint32_t> sent{0};
  std::vector<uint32_t> answered;  // the sending thread's until finish
  std::thread thread;
};

class AccountConcurrencyTest : public CallPairTest {
 protected:
  // The ids of answered that have a row in neither alice's nor carol's file.
  std::vector<uint32_t> rowless(const std::vector<uint32_t>& answered) {
    const std::string folder = std::string(alice.app->databases_path());
    std::set<uint32_t> rows;
    for (uint32_t uid : {kAlice, kCarol}) {
      const std::string file = folder + "/m-" + std::to_string(uid) + ".db";
      if (access(file.c_str(), F_OK) != 0) continue;
      store_test::RawDb raw(file);
      std::stringstream ids(raw.column("select mid from messages"));
      std::string id;
      while (std::getline(ids, id, '|'))
        if (!id.empty() && id != "NULL") rows.insert((uint32_t)std::stoull(id));
    }
    std::vector<uint32_t> out;
    for (uint32_t id : answered)
      if (!rows.count(id)) out.push_back(id);
    return out;
  }
  // What became of alice's sends, kept as it comes by the recorders' hooks
  // (set before the engines start): the ids that reached bob, and those
  // reported undeliverable to alice's application. Asking it while the
  // engines run copies nothing and holds no recorder's lock.
  void watch_outcomes() {
    bob.rec.message_hook = [this](MessageParams* p, const char*, const void*, int32_t) {
      std::lock_guard<std::mutex> g(outcome_mu);
      reached.insert((uint32_t)p->id);
    };
    alice.rec.status_hook = [this](MessageParams* p, const char*, int32_t) {
      if (p->status != MSG_STATUS_UNDELIVERABLE) return;
      std::lock_guard<std::mutex> g(outcome_mu);
      failed.insert((uint32_t)p->id);
    };
  }
  std::mutex outcome_mu;
  std::set<uint32_t> reached;  // outcome_mu
  std::set<uint32_t> failed;   // outcome_mu

  // Every send answered 0 has a row in one of the two files, reaches bob
  // over the account that sent it, or was reported failed to the
  // application (MSG_STATUS_UNDELIVERABLE).
  void expect_none_lost(const std::vector<uint32_t>& answered) {
    ASSERT_FALSE(answered.empty());
    const std::vector<uint32_t> without_row = rowless(answered);
    std::vector<uint32_t> last_lost;
    auto lost = [&] {
      std::lock_guard<std::mutex> g(outcome_mu);
      last_lost.clear();
      for (uint32_t id : without_row)
        if (!reached.count(id) && !failed.count(id)) last_lost.push_back(id);
      return last_lost.size();
    };
    auto failed_count = [&] {
      std::lock_guard<std::mutex> g(outcome_mu);
      return failed.size();
    };
    // The first lost ids, each with the statuses reported for it.
    auto lost_ids = [&] {
      const std::vector<qf::Seen> statuses = alice.rec.all_statuses();
      std::string out;
      for (size_t i = 0; i < last_lost.size() && i < 8; i++) {
        out += std::to_string(last_lost[i]) + " (";
        for (const qf::Seen& seen : statuses)
          if ((uint32_t)seen.p.id == last_lost[i]) out += std::to_string(seen.p.status) + " ";
        out += ") ";
      }
      return out;
    };
    // A lost send never arrives; one still queued keeps arriving, at the
    // machine's pace: the wait ends when none arrived for kEventMs.
    for (size_t left = lost(); left > 0; left = lost())
      if (!run_clock_until([&] { return lost() < left; }, kEventMs)) break;
    EXPECT_EQ(0u, lost()) << "of " << answered.size() << " sends answered 0, " << without_row.size()
                          << " without a row, " << failed_count() << " reported failed; lost: " << lost_ids();
  }
  // A switch of alice's engine to the account of token. A busy engine (a
  // worker that did not come back from its callbacks within its limit)
  // refuses it with KR_BUSY, ending nothing and stopping the engine: the
  // application sets the token again, as it may.
  int32_t switch_to(const char* token) {
    int32_t r = KR_BUSY;
    const auto began = std::chrono::steady_clock::now();
    while ((r = alice.app->set_credentials(token)) == KR_BUSY &&
           std::chrono::steady_clock::now() - began < std::chrono::milliseconds(kEventMs)) {
    }
    return r;
  }
  bool online() {
    return run_clock_until([&] { return alice.app->get_connection_status() == CONN_ONLINE; }, kEventMs);
  }
  // Alice's call ends in an offline switch to carol; act runs from the
  // call-ended notice, on the switching thread. The switch's answer.
  int32_t switch_acting_from_its_notice(const std::function<void()>& act) {
    if (!both_up() || ring(0, true) == 0) return -100;
    alice.app->stop();
    alice.app->join();
    alice.rec.call_hook = [&](const CallEvent& ev) {
      if (ev.status == CALL_STATUS_HUNG_UP && !(ev.flags & call_test::kProxyEvent)) act();
    };
    const int32_t switched = alice.app->set_credentials(carol_token.text);
    alice.rec.call_hook = nullptr;
    return switched;
  }
};

// Alice's call ends in an offline switch; the listener starts the engine
// from the call-ended notice, which comes on the switching thread while
// the account's records are freed: the start is refused (-1, logged), no
// worker reads what the switch frees and installs, and carol logs in
// afterwards.
TEST_F(AccountConcurrencyTest, AStartFromANoticeOfTheSwitchRunsNoWorker) {
  LogCapture log;
  std::atomic<int> started{1000};
  ASSERT_EQ(0, switch_acting_from_its_notice([&] { started = alice.app->start(); }));
  DBApp* app = alice.app;
  EXPECT_EQ(-1, started.load());
  EXPECT_EQ(WORKER_NONE, app->running.load()) << "a worker runs across the switch";
  EXPECT_TRUE(log.contains("start refused: the account is being switched"));
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  EXPECT_TRUE(online()) << "carol never logged in";
}

// Two application threads switch the stopped engine at once, one to carol
// and one back to alice, many times: each switch runs whole before the
// other begins, so the engine ends with one of the two identities whole.
TEST_F(AccountConcurrencyTest, TwoSwitchesAtOnceRunOneAfterTheOther) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  app->stop();
  app->join();
  constexpr int kRounds = 40;
  std::atomic<int> failed{0};
  auto switcher = [&](const char* text) {
    for (int i = 0; i < kRounds; i++)
      if (app->set_credentials(text) != 0) failed++;
  };
  std::thread to_carol(switcher, carol_token.text);
  std::thread to_alice(switcher, alice.token.text);
  to_carol.join();
  to_alice.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_TRUE(app->uid == kCarol || app->uid == kAlice) << app->uid;
  const char* expected = app->uid == kCarol ? carol_token.text : alice.token.text;
  EXPECT_STREQ(expected, app->token.text) << "the identity and the token text are of two switches";
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  EXPECT_TRUE(online());
}

// The application guards its own state with a mutex that it also holds
// around setAccessToken, and its listener takes that mutex. A message
// comes while alice's account leaves: the worker waits in the listener for
// the application, the application waits in the switch for the worker. The
// switch gives up (busy) instead of waiting for ever, alice stays the
// installed account, and the switch asked again once the worker has
// stopped goes through.
TEST_F(AccountConcurrencyTest, AListenerWaitingForTheSwitchingApplicationDoesNotHoldTheSwitchForEver) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  ASSERT_NE(0u, ring(0, true));
  std::mutex app_state;
  std::atomic<int> waiting{0}, got{-1}, pushed{0};
  alice.rec.message_hook = [&](MessageParams*, const char*, const void* data, int32_t len) {
    if (std::string(static_cast<const char*>(data), (size_t)len) != "hold") return;
    waiting = 1;
    const bool locked = wait_for([&] { return app_state.try_lock(); }, kEventMs);
    if (locked) app_state.unlock();
    got = locked ? 1 : 0;
  };
  alice.rec.call_hook = [&](const CallEvent& ev) {
    if (ev.status != CALL_STATUS_HUNG_UP || (ev.flags & call_test::kProxyEvent) || pushed.exchange(1)) return;
    TsMessage m;
    m.uid = kDave;
    m.address = "dave";
    m.id = 77;
    m.expiry = 3600;
    m.data = {'h', 'o', 'l', 'd'};
    EXPECT_EQ(0, test_service_push(&service, kAlice, {m}, TS_SENDER_UID_ADDRESS));
    EXPECT_TRUE(wait_for([&] { return waiting.load() != 0; }, kEventMs)) << "dave's message never reached alice";
  };
  int32_t switched = 0;
  {
    std::lock_guard<std::mutex> hold(app_state);
    switched = app->set_credentials(carol_token.text);
  }
  alice.rec.call_hook = nullptr;
  ASSERT_EQ(1, pushed.load());
  ASSERT_TRUE(wait_for([&] { return got.load() >= 0; }, 2 * kEventMs));
  EXPECT_EQ(1, got.load()) << "the switch kept the application's mutex until its listener gave up";
  EXPECT_EQ(KR_BUSY, switched);
  EXPECT_EQ(kAlice, app->uid) << "the identity changed while the worker ran";
  app->join();
  alice.rec.message_hook = nullptr;
  ASSERT_EQ(0, app->set_credentials(carol_token.text));
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  EXPECT_TRUE(online()) << "carol never logged in";
}

// Alice's call ends in an offline switch; the listener opens a database
// from the call-ended notice, on the switching thread while alice's account
// ends: the open is refused (-1, logged) and names no file after either
// account; carol's own open afterwards goes through.
TEST_F(AccountConcurrencyTest, AnOpenFromANoticeOfTheSwitchIsRefused) {
  LogCapture log;
  std::atomic<int> opened{1000};
  ASSERT_EQ(0, switch_acting_from_its_notice([&] { opened = alice.app->open_database("n.db"); }));
  DBApp* app = alice.app;
  EXPECT_EQ(-1, opened.load());
  EXPECT_TRUE(log.contains("open_database refused: the account is being switched"));
  const std::string folder = std::string(app->databases_path());
  for (uint32_t uid : {kAlice, kCarol}) {
    struct stat st;
    EXPECT_NE(0, stat((folder + "/n-" + std::to_string(uid) + ".db").c_str(), &st)) << uid;
  }
  ASSERT_EQ(0, app->open_database("m.db"));
  EXPECT_EQ(kCarol, store_now(app)->uid);
}

// One application thread switches between alice and carol, while another
// opens the database again and again. An open and a switch run one after
// the other: each open names its file after the account installed when it
// runs and records that account on the store, and no open uses a store the
// switch closed. (The engine is stopped: the worker reads the store in use
// without a hold, which is its own part, not the application threads'.)
TEST_F(AccountConcurrencyTest, OpensOnAnotherThreadWhileSwitchingKeepEachFileItsOwnAccounts) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  app->stop();
  app->join();
  constexpr int kSwitches = 16;
  std::atomic<bool> done{false};
  std::atomic<int> opens{0}, failed{0}, foreign{0};
  std::thread opener([&] {
    while (!done.load()) {
      if (app->open_database("m.db") != 0) failed++;
      MessageStore* held = store_hold(app);
      const std::string own = "-" + std::to_string(held ? held->uid : 0) + ".db";
      const std::string path = held && held->path ? held->path : "";
      if (held && path.compare(path.size() - std::min(path.size(), own.size()), own.size(), own) != 0) foreign++;
      store_let_go(app, held);
      opens++;
    }
  });
  for (int i = 0; i < kSwitches; i++) {
    ASSERT_EQ(0, switch_to(i % 2 ? alice.token.text : carol_token.text)) << i;
    // The opener counts an open once it returned: the first count after the
    // switch may be an open that ran before it; the second is of one that
    // began after the switch, for the account it installed.
    const int after = opens.load();
    EXPECT_TRUE(wait_for([&] { return opens.load() >= after + 2; }, kEventMs)) << "no open after switch " << i;
  }
  done = true;
  opener.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, foreign.load()) << "a store recorded another account than the one naming its file";
  const std::string folder = std::string(app->databases_path());
  for (uint32_t uid : {kAlice, kCarol}) {
    store_test::RawDb raw(folder + "/m-" + std::to_string(uid) + ".db");
    EXPECT_EQ(std::to_string(uid), raw.column("select val from settings where name='uid'")) << uid;
  }
}

// One application thread sends to bob back to back while another switches
// alice and carol, each time opening the account's database and starting
// it online. A send during a switch waits for it and goes with the account
// installed after it: every send answered 0 has a row in one of the two
// accounts' files, reaches bob, or was reported failed; none is answered 0
// and lost.
TEST_F(AccountConcurrencyTest, SendsOnAnotherThreadWhileSwitchingOnlineAreNeverLost) {
  watch_outcomes();
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  constexpr int kSwitches = 8;
  Sender sender(app);
  for (int i = 0; i < kSwitches; i++) {
    const uint32_t before = sender.sent.load();
    ASSERT_EQ(0, switch_to(i % 2 ? alice.token.text : carol_token.text)) << i;
    ASSERT_EQ(0, app->open_database("m.db")) << i;
    ASSERT_EQ(0, app->start()) << i;
    ASSERT_TRUE(online()) << i;
    EXPECT_TRUE(wait_for([&] { return sender.sent.load() > before + 2; }, kEventMs)) << "no send during switch " << i;
  }
  expect_none_lost(sender.finish());
}

// The same two application threads, but the application switches to carol
// and back to alice once a send or two went meanwhile, opening and starting
// only alice: what was sent while carol was installed went with carol, with
// no database open. It is reported failed when her account ends; none is
// answered 0 and lost.
TEST_F(AccountConcurrencyTest, SendsDuringASwitchToAnAccountNeverStartedAreNeverLost) {
  watch_outcomes();
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  constexpr int kRounds = 10;
  Sender sender(app);
  for (int i = 0; i < kRounds; i++) {
    ASSERT_EQ(0, switch_to(carol_token.text)) << i;
    // A send counted from here on, past the one that may have ended before
    // the switch, went with carol.
    const uint32_t before = sender.sent.load();
    EXPECT_TRUE(wait_for([&] { return sender.sent.load() > before + 1; }, kEventMs)) << "no send to carol " << i;
    ASSERT_EQ(0, switch_to(alice.token.text)) << i;
    ASSERT_EQ(0, app->open_database("m.db")) << i;
    ASSERT_EQ(0, app->start()) << i;
    ASSERT_TRUE(online()) << i;
  }
  expect_none_lost(sender.finish());
}

// Alice online; work holds her account, so that the switch to carol waits
// for it; another application thread sends M meanwhile, which waits for the
// switch and goes with carol (no database open). The application never
// starts carol: it switches straight back to alice and opens and starts
// her. M was answered 0: it reaches bob, has a row, or is reported failed.
TEST_F(AccountConcurrencyTest, ASendThatWaitedForASwitchIsNotLostWhenItsAccountEndsUnstarted) {
  watch_outcomes();
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  AccountHold work;
  ASSERT_EQ(0, account_hold(app, &work));
  account_hold_unmark(&work);  // held as a transfer holds it, on no thread
  std::atomic<bool> sending{false};
  std::vector<uint32_t> answered;
  std::thread other([&] {
    wait_for([&] { return account_holds_state(app) == HOLDS_CLOSED; }, kEventMs);
    sending = true;
    if (send_one(app, 77) == 0) answered.push_back(77);
  });
  std::thread holder([&] {
    wait_for([&] { return sending.load(); }, kEventMs);
    account_let_go(app, &work);
  });
  EXPECT_EQ(0, switch_to(carol_token.text));
  holder.join();
  other.join();
  ASSERT_EQ(1u, answered.size());
  ASSERT_EQ(0, switch_to(alice.token.text));
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(online());
  expect_none_lost(answered);
}

}  // namespace
