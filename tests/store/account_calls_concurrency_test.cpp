// The storage-backed engine's calls that find a contact's or a group's
// record hold the installed account: one application thread calls one of
// them in a loop while another switches the engine between alice and
// carol. A switch frees the ending account's records only once no call
// holds them, and a call made during a switch waits for it and acts on the
// next account: nothing is read or written in a freed record
// (AddressSanitizer, ThreadSanitizer), the contact followed for its
// presence is never one of an ended account's, and every read session of
// the ending account is closed by its switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../engine/kept_release.h"
#include "../engine/quiet_listener.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "store/dbapp.h"
#include "store/presence.h"
#include "store/read_session.h"
#include "store_fixture.h"
#include "support/loopback_engine.h"
#include "support/temp_folder.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

constexpr int kEventMs = 30000;
constexpr uint32_t kAlice = 1001, kCarol = 1003;
constexpr uint32_t kGroup = 77;
// The same presence again within this long is not sent again: the call
// reads the record and returns.
constexpr int32_t kRepeatMs = 3600000;
constexpr int kItems = 64;  // items of one presence subscription

class Listener : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online = 1;
    return 0;
  }
  std::atomic<int> online{0};
};

// One call of the table, made with bob (or the group) as its contact.
struct CallCase {
  const char* name;
  bool online;   // the engine logs in after each switch (the presence query asks it)
  bool store;    // the account's database is opened after each switch (the call reads it)
  int switches;  // alice and carol alternating
  std::function<void(DBApp*)> call;
};

MessageParams blank() {
  MessageParams p;
  memset(&p, 0, sizeof p);
  return p;
}

const CallCase kCases[] = {
    {"LastSeen", false, false, 150, [](DBApp* a) { a->last_seen("bob"); }},
    {"CheckSender", false, true, 150,
     [](DBApp* a) {
       MessageParams p = blank();
       p.status = MSG_STATUS_RECEIVED;
       a->check_sender(&p, "bob", 1);
     }},
    {"SendPresenceToPeer", false, false, 150,
     [](DBApp* a) {
       MessageParams p = blank();
       a->send_presence(&p, "bob", PRESENCE_ACTIVITY, 0, kRepeatMs);
     }},
    {"SendPresenceToGroup", false, false, 150,
     [](DBApp* a) {
       MessageParams p = blank();
       p.groupid = kGroup;
       a->send_presence(&p, nullptr, PRESENCE_ACTIVITY, 0, kRepeatMs);
     }},
    {"HasActivity", false, false, 150, [](DBApp* a) { a->has_activity("bob", 0); }},
    {"InActivity", false, false, 150, [](DBApp* a) { a->in_activity("bob", kGroup); }},
    {"SubscribePresence", false, false, 150,
     [](DBApp* a) {
       // Each item's record is looked up and read for its block.
       Blob items[kItems];
       for (Blob& item : items) item = Blob{0, 3, (uint8_t*)"bob"};
       a->subscribe_presence(items, kItems, 0, 0, 0, 60, 0);
     }},
    {"ReadSessionOpen", false, true, 150,
     [](DBApp* a) {
       const uint32_t id = a->read_session_open(0, RS_RECEIPTS | RS_NO_PRESENCE, 0, "bob", 0, nullptr, nullptr);
       if (id) a->read_session_read(id, 1);
     }},
    {"IsOnline", true, true, 20, [](DBApp* a) { a->is_online("bob"); }},
    {"ReadSessionOpenOnline", true, true, 20,
     [](DBApp* a) { a->read_session_open(0, RS_RECEIPTS, 0, "bob", 0, nullptr, nullptr); }},
};

// Read sessions that follow a record the installed account does not have:
// an ended account's, left open by the switch that ended it.
int stale_sessions(DBApp* a) {
  int stale = 0;
  LockedList* list = a->read_sessions;
  mutex_lock(&list->mutex);
  for (ListItem* it = list->head; it; it = it->next) {
    const ReadSessionInfo* s = static_cast<const ReadSessionInfo*>(it->payload);
    if (s->peer && s->peer != peer_get_by_address(a, s->address, 0)) stale++;
  }
  mutex_unlock(&list->mutex);
  return stale;
}

class AccountCallRacingSwitch : public ::testing::TestWithParam<CallCase> {};

// Before, these calls found the record with no hold of the account: the
// switch freed it under them (a use of freed memory, a write into it), an
// online query left the freed record as the next account's followed
// contact, and a session opened during the switch outlived it.
TEST_P(AccountCallRacingSwitch, TouchesNoRecordTheSwitchFrees) {
  const CallCase& c = GetParam();
  TempFolder folder;
  ClockRunner clock;
  TestServiceConfig config;
  TestService service;
  ASSERT_EQ(0, test_service_start(&service, &config));
  TestToken alice{}, bob{}, carol{};
  ASSERT_EQ(0, test_service_add_user(&service, kAlice, "alice", &alice));
  ASSERT_EQ(0, test_service_add_user(&service, 1002, "bob", &bob));
  ASSERT_EQ(0, test_service_add_user(&service, kCarol, "carol", &carol));
  uint16_t port = service.port;
  Listener listener;
  DBApp* a = store_test::make_app(folder.path, 0);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, loopback_engine_setup(a, &service, config.app_id.c_str(), &port, &listener, &alice));
  ASSERT_EQ(0, a->open_database("m.db"));
  auto go_online = [&] {
    listener.online = 0;
    return a->start() == 0 && wait_for([&] { return listener.online.load() == 1; }, kEventMs);
  };
  if (c.online) {
    ASSERT_TRUE(go_online());
  }

  std::atomic<uint64_t> calls{0};
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop.load()) {
      c.call(a);
      calls++;
    }
  });
  int stale = 0;
  for (int k = 0; k < c.switches; k++) {
    // The caller is under way between two switches.
    const uint64_t made = calls.load();
    if (!wait_for([&] { return calls.load() > made + 1; }, kEventMs)) {
      ADD_FAILURE() << "the caller stopped";
      break;
    }
    const TestToken* next = k % 2 ? &alice : &carol;
    EXPECT_EQ(0, a->set_credentials(next->text)) << "switch " << k;
    stale += stale_sessions(a);
    if (c.store) {
      EXPECT_EQ(0, a->open_database("m.db")) << "switch " << k;
    }
    if (c.online && !go_online()) {
      ADD_FAILURE() << "not online after switch " << k;
      break;
    }
  }
  stop = true;
  caller.join();
  EXPECT_EQ(0, stale) << "read sessions of an ended account left open";
  RecordProperty("calls", (int)calls.load());
  release_keeping_blocks(a);
  test_service_stop(&service);
}

INSTANTIATE_TEST_SUITE_P(Calls, AccountCallRacingSwitch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CallCase>& param) { return std::string(param.param.name); });

}  // namespace
