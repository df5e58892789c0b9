// A listener that calls the library back from every callback it gets (on
// the worker and on the application's threads) while two application
// threads send, switch the location service on and off, read and stop: no
// deadlock, no stop undone, no memory used after it was freed, and no data
// race under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "app_pair_fixture.h"
#include "engine/worker.h"
#include "store/message_reader.h"
#include "store/read_session.h"

using store_test::AppPairTest;
using store_test::PairSide;

namespace {

constexpr uint32_t kLocationOption = 0x10;  // set_options: the location service
constexpr int kSends = 24;                  // per sending thread
constexpr int kReplies = 8;                 // messages the listener sends from callbacks
constexpr int kHangMs = 60000;              // a deadlock never ends; the whole run takes seconds

// Calls the engine from each callback: what it may call is anything; what
// each call answers is not the point here, that it answers is.
class Reentrant : public qf::Collector {
 public:
  int32_t on_message(MessageParams* p, const char* peer, const void* data, int32_t len) override {
    if (DBApp* a = app.load()) {
      a->message_count(0, "bob", 0, COUNT_ANY);
      a->is_online("bob");
    }
    called();
    return qf::Collector::on_message(p, peer, data, len);
  }
  int32_t on_message_status(MessageParams* p, const char* peer, int32_t value) override {
    if (DBApp* a = app.load()) {
      a->set_options(kLocationOption, (int32_t)((worker_calls.load() + app_thread_calls.load()) & 1));
      uint32_t id = a->read_session_open(0, RS_NO_PRESENCE, 0, "bob", 0, nullptr, nullptr);
      if (id) {
        a->read_session_read(id, 2);
        a->read_session_open(id, RS_CLOSE, 0, nullptr, 0, nullptr, nullptr);
      }
      if (replies.fetch_add(1) < kReplies) {
        MessageParams reply;
        memset(&reply, 0, sizeof reply);
        reply.id = 90000 + (uint32_t)replies.load();
        reply.expiry = 3600;
        a->message(&reply, "bob", "from a callback", 15);
      }
    }
    called();
    return qf::Collector::on_message_status(p, peer, value);
  }
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t zero, void* unused) override {
    if (DBApp* a = app.load()) {
      a->get_connection_status();
      if (status == CONN_STOPPED) {
        stopped_start = a->start();  // the application's stop stands
        a->join();                   // the worker does not wait for itself
      }
    }
    called();
    return qf::Collector::on_connection_status(status, argument, zero, unused);
  }
  int32_t on_presence(MessageParams*, const char*, int32_t, int32_t) override {
    if (DBApp* a = app.load()) a->last_seen("bob");
    called();
    return 0;
  }
  int32_t on_e2e_status(const char* address, int32_t state) override {
    if (DBApp* a = app.load()) a->last_seen("bob");
    called();
    return qf::Collector::on_e2e_status(address, state);
  }
  // A call back counted by the thread it came on, while app is set.
  void called() {
    DBApp* a = app.load();
    if (!a) return;
    if (a->worker.thread_id.load() == sys_gettid()) worker_calls++;
    else app_thread_calls++;
  }
  std::atomic<DBApp*> app{nullptr};
  std::atomic<int> worker_calls{0};
  std::atomic<int> app_thread_calls{0};
  std::atomic<int> replies{0};
  std::atomic<int> stopped_start{-2};
};

class CallbackReentryTest : public AppPairTest {
 protected:
  Reentrant listener;  // outlives the engines, which the fixture stops last
};

TEST_F(CallbackReentryTest, ListenerCallsBackWhileTwoThreadsSendSwitchReadAndStop) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(up(&bob, kBob, "bob"));
  ASSERT_TRUE(up(&alice, kAlice, "alice", 0, &listener));
  DBApp* app = alice.app;
  listener.app = app;
  std::atomic<int> refused{0};
  std::atomic<int> first_read_rows{-2};
  // The rows a read hands on reach the listener on the reading thread. A
  // send's row is in the store when the send returns, so the reader, which
  // begins once the first send returned, reads at least that one row: the
  // listener is called back on an application thread in every run, however
  // the threads are scheduled (a reader that ran all its reads before the
  // first send read nothing).
  std::promise<void> first_sent;
  std::shared_future<void> first_sent_done = first_sent.get_future().share();
  finish_within(
      [&] {
        std::thread sender([&] {
          for (int i = 0; i < kSends; i++) {
            MessageParams p;
            memset(&p, 0, sizeof p);
            p.id = 1000 + (uint32_t)i;
            p.expiry = i % 4 == 0 ? 0 : 3600;  // now and then one that must go at once
            if (app->message(&p, "bob", "hello bob", 9) != 0) refused++;
            if (i == 0) first_sent.set_value();
            if (i % 5 == 0) app->set_options(kLocationOption, i % 2);
          }
        });
        std::thread reader([&] {
          first_sent_done.wait();
          for (int i = 0; i < kSends; i++) {
            uint32_t id = app->read_session_open(0, RS_NO_PRESENCE, 0, "bob", 0, nullptr, nullptr);
            int32_t rows = app->read_session_read(id, 4);
            if (i == 0) first_read_rows = rows;
            app->read_session_open(id, RS_CLOSE, 0, nullptr, 0, nullptr, nullptr);
            if (i % 3 == 0) app->set_options(kLocationOption, (i / 3) % 2);
          }
          app->stop();
          app->join();
        });
        sender.join();
        reader.join();
      },
      kHangMs, "the listener's calls back while two threads send, read, switch location and stop");
  listener.app = nullptr;
  EXPECT_EQ(0, app->running.load()) << "the stop was undone";
  EXPECT_EQ(0, refused.load());
  // The run called the listener back on both kinds of threads it is about:
  // the worker reports the stop, and the reader's first read hands on the
  // first send's row (how often else depends on how far the sends get
  // before the stop).
  EXPECT_GT(first_read_rows.load(), 0) << "the first send's row was not read back";
  EXPECT_GT(listener.worker_calls.load(), 0) << "never called back on the worker";
  EXPECT_GT(listener.app_thread_calls.load(), 0) << "never called back on an application thread";
  EXPECT_EQ(-1, listener.stopped_start.load());
}

}  // namespace
