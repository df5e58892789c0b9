// Shared pieces of the phone-contact sync tests: a storage-backed engine
// over a temporary folder that records what it hands to its contact
// synchronisation, a listener that records on_phone_contacts, and a fixture
// on the manual engine clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/quiet_listener.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "services/areas.h"
#include "services/phone.h"
#include "services/phone_sync.h"
#include "store/store_fixture.h"
#include "support/wait.h"

namespace ps {

constexpr uint32_t kUid = 1001;
constexpr uint64_t kStartMs = 1700000000000ull;
// Keep every number that has digits, hand batches to the application, leave
// the usage statistics alone.
constexpr uint32_t kAllToApp = PHONE_SYNC_KEEP_VALID | PHONE_SYNC_KEEP_INVALID | PHONE_SYNC_KEEP_POSSIBLE |
                               PHONE_SYNC_TO_APP;
constexpr uint32_t kNoCount = PHONE_NO_COUNT;

// One batch handed on.
struct Batch {
  std::vector<std::string> numbers;
  uint32_t a, b, c;  // set_contacts_sync_state's values (a: addition); for on_phone_contacts a is the code
  int32_t option, start_now;
  bool to_app;
};

inline std::vector<std::string> strings(const char** list, int32_t count) {
  std::vector<std::string> out;
  for (int32_t i = 0; list && i < count; i++) out.emplace_back(list[i]);
  return out;
}
inline std::vector<std::string> texts(const void* list, int32_t count) {
  std::vector<std::string> out;
  const Blob* items = static_cast<const Blob*>(list);
  for (int32_t i = 0; list && i < count; i++) {
    out.emplace_back(reinterpret_cast<const char*>(items[i].data), items[i].len);
  }
  return out;
}

// The storage-backed engine with its contact synchronisation recorded; with
// to_store the batches also go to the store's table, and only those it
// takes are recorded.
class SyncApp : public DBApp {
 public:
  explicit SyncApp(const std::string& folder) : DBApp(folder.c_str(), 0) { services_setup(this); }
  int32_t set_contacts_sync_state(const char** items, int32_t count, uint32_t a, uint32_t b, uint32_t c, int32_t option,
                                  int32_t start_now) override {
    int32_t r = to_store ? DBApp::set_contacts_sync_state(items, count, a, b, c, option, 0) : 0;
    std::lock_guard<std::mutex> g(mu);
    if (r >= 0) batches.push_back({strings(items, count), a, b, c, option, start_now, false});
    return r;
  }
  bool to_store = false;
  std::vector<Batch> all() {
    std::lock_guard<std::mutex> g(mu);
    return batches;
  }
  std::mutex mu;
  std::vector<Batch> batches;
};

// Records on_phone_contacts; on_ask (when set) runs on the reminder's asks,
// on_batch on every batch handed to the application.
class PhoneListener : public QuietListener {
 public:
  int32_t on_phone_contacts(void* list, int32_t count, int32_t value) override {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> g(mu);
      if (list) {
        batches.push_back({texts(list, count), (uint32_t)value, 0, 0, 0, 0, true});
        call = on_batch;
      } else {
        asks.push_back(value);
        call = on_ask;
      }
    }
    if (call) call();
    return 0;
  }
  std::vector<Batch> all() {
    std::lock_guard<std::mutex> g(mu);
    return batches;
  }
  size_t ask_count() {
    std::lock_guard<std::mutex> g(mu);
    return asks.size();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    batches.clear();
  }
  std::mutex mu;
  std::vector<Batch> batches;
  std::vector<int32_t> asks;
  std::function<void()> on_ask;
  std::function<void()> on_batch;
};

inline std::vector<size_t> sizes(const std::vector<Batch>& batches) {
  std::vector<size_t> out;
  for (const Batch& b : batches) out.push_back(b.numbers.size());
  return out;
}

// "+49 30 1<7 digits>": distinct international numbers whose canonical
// form is 49301 followed by i in seven digits.
inline std::string number(int i) {
  char text[32];
  snprintf(text, sizeof text, "+49 30 1%07d", i);
  return text;
}
inline std::string canonical(int i) {
  char text[32];
  snprintf(text, sizeof text, "49301%07d", i);
  return text;
}

class PhoneSyncTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_own_country(nullptr);  // the number module is process-wide
  }
  void TearDown() override {
    for (SyncApp* a : engines_) stop_reminder(a);
    for (PhoneListener& l : listeners_) l.on_ask = l.on_batch = nullptr;
    StoreTest::TearDown();
  }
  // A storage-backed engine over this test's folder with uid kUid, its
  // database opened (and its saved state loaded), listener as application.
  // A listener that lives until the reminders are stopped (a reminder may
  // still ask while the test body ends).
  PhoneListener& new_listener() {
    listeners_.emplace_back();
    return listeners_.back();
  }
  SyncApp* engine(PhoneListener* listener) {
    auto* a = new SyncApp(dir_);
    store_test::keep(a);
    set_up(a, listener);
    apps_.push_back(a);
    engines_.push_back(a);
    return a;
  }
  // As engine, for an engine the test releases itself.
  void set_up(SyncApp* a, PhoneListener* listener) {
    Blob root = {0, (uint32_t)dir_.size(), (uint8_t*)dir_.data()};
    EXPECT_EQ(0, a->set_path(&root, nullptr, 0));
    TestTokenSpec spec = {};
    spec.aid = 77;
    spec.uid = kUid;
    spec.tid = 5000000 + kUid;
    TestToken token;
    EXPECT_EQ(0, test_token_mint(&spec, &token));
    EXPECT_EQ(0, a->set_credentials(token.text));
    EXPECT_EQ(0, a->open_database("phone.db"));
    if (listener) a->add_listener(0, listener, 1);
  }
  // A whole sync: begin, the numbers, end; the end's result.
  static int32_t sync(CAPI* e, const std::vector<std::string>& numbers, uint32_t mode = kAllToApp,
                      uint32_t parse_flags = kNoCount) {
    EXPECT_EQ(0, e->contacts_sync_begin(parse_flags, mode, 0));
    for (const std::string& n : numbers) e->contacts_sync_add(n.c_str(), nullptr);
    return e->contacts_sync_end();
  }
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back(number(i));
    return out;
  }
  // The stored list as numbers (empty when none).
  static std::vector<uint64_t> stored(CAPI* e) {
    Blob b = {0, 0, nullptr};
    e->get_setting_binary(PHONE_SYNC_SETTING, &b);
    std::vector<uint64_t> out(b.len / 8);
    if (b.data) memcpy(out.data(), b.data, out.size() * 8);
    free(b.data);
    return out;
  }
  static void store_raw(CAPI* e, const std::vector<uint64_t>& v) {
    ASSERT_LE(0, e->set_setting_binary(PHONE_SYNC_SETTING, v.data(), (int32_t)(v.size() * 8)));
  }
  // Ends a reminder thread as a sync begun would: the schedule cleared.
  static void stop_reminder(CAPI* e) {
    PhoneSync* s = phone_sync_of(e);
    auto running = [s] {
      mutex_lock(&s->lock);
      int r = s->thread_running;
      mutex_unlock(&s->lock);
      return r != 0;
    };
    if (!s || !running()) return;
    mutex_lock(&s->lock);
    s->scheduled = 0;
    s->wake++;
    mutex_unlock(&s->lock);
    EXPECT_TRUE(wait_for([&] { return !running(); }));
  }
  static int thread_running(CAPI* e) {
    PhoneSync* s = phone_sync_of(e);
    mutex_lock(&s->lock);
    int r = s->thread_running;
    mutex_unlock(&s->lock);
    return r;
  }
  ManualClockScope clock_{kStartMs};
  std::vector<SyncApp*> engines_;
  std::deque<PhoneListener> listeners_;  // see new_listener
};

}  // namespace ps
