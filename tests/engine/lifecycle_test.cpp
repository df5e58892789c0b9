// Life-cycle and configuration operations of the engine, without a
// connection: settings, the server-status handler and the hold-back of
// sends, foreground and presence, push tokens, network changes, start's
// refusals, clocks and map URLs.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/frames.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "runtime/clock.h"
#include "runtime/geo.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

// Engines are recorded here and nothing in these tests deletes them, so a pointer stays valid and
// reachable until the process ends.
CAPI* g_engines[64];
size_t g_engine_count = 0;

// A null engine or a full table is not an error: the pointer is returned as it came and just not
// recorded.
CAPI* keep(CAPI* e) {
  if (e && g_engine_count < sizeof g_engines / sizeof g_engines[0]) g_engines[g_engine_count++] = e;
  return e;
}

// The result is not checked here, so a failed creation would show up in the test that first uses
// the pointer.
CAPI* make_engine() { return keep(static_cast<CAPI*>(query_kestro_base(nullptr, 0))); }

// Records connection statuses, uid-mapping resets and presences sent.
class Recorder : public QuietListener {
 public:
  int32_t on_uid_mapping(uint32_t uid, const char* address, PeerEntry* entry) override {
    // Only the call with uid 0 and both pointers null counts as a reset of the whole mapping.
    // Ordinary mapping calls are ignored.
    if (uid == 0 && !address && !entry) mapping_resets++;
    return 0;
  }
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t, void*) override {
    // The lock lets a callback on another thread append while a test copies the list through
    // all().
    std::lock_guard<std::mutex> g(mu);
    statuses.push_back({status, argument});
    return 0;
  }

  // Returns a copy made under the lock, so the caller can loop over it without holding the mutex.
  std::vector<std::pair<int, int>> all() {
    std::lock_guard<std::mutex> g(mu);
    return statuses;
  }

  std::mutex mu;
  std::vector<std::pair<int, int>> statuses;
  std::atomic<int> mapping_resets{0};
};

// A plain engine whose presence operation is observable.
class PresenceEngine : public CAPI {
 public:
  PresenceEngine() : CAPI(nullptr, 0) {}
  // Takes the place of the real operation, so nothing is sent. The two expectations run on each
  // call, which means a nonzero value or interval fails whichever test caused it.
  int32_t send_presence(MessageParams* params, const char*, int32_t activity, int32_t value,
                        int32_t interval) override {
    sent.push_back({params->groupid, activity});
    EXPECT_EQ(0, value);
    EXPECT_EQ(0, interval);
    return 0;
  }
  std::vector<std::pair<uint32_t, int32_t>> sent;
};

// How often the worker was woken. Not the bytes in the wake pair: wakes
// that find a byte still undrained write none.
int wakes_asked(CAPI* e) { return (int)e->worker.wakes.load(); }

// inet_addr gives the address in network byte order. Tests use this helper for both the argument
// and the expected value, so the two compare directly.
uint32_t ip(const char* dotted) { return inet_addr(dotted); }

// An engine that passes start's identity checks.
void give_identity(CAPI* e, uint64_t token_id) {
  // These values are the valid baseline. The start tests call this first and then spoil or replace
  // one part, so it has to run before their own changes.
  e->uid = 1001;
  e->app_account_id = 77;
  e->token_id = token_id;
  e->set_device(3, "test", "com.kestro.test", "1.2.3", "5.0", nullptr);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

TEST(LifecycleSettings, DeviceBuildsTheIdentificationLine) {
  CAPI* e = make_engine();
  ASSERT_EQ(0, e->set_device(4, "sdk", "Com.Example.App", "1.2.3", "10.4", "12:30 pm"));
  // The line keeps the application id in the case it was given, while app_id below holds the
  // lower-case form.
  EXPECT_STREQ("kestro python api: 1.2.3 protocol: 2.7.0 os: 10.4 app: Com.Example.App", e->ident_line);
  EXPECT_STREQ("com.example.app", e->app_id);
  // Each version part has a fixed weight: 1.2.3 gives 1 * 1000000 + 2 * 10000 + 3 * 100 = 1020300,
  // and 10.4 gives 10 * 1000000 + 4 * 10000 = 10040000.
  EXPECT_EQ(1020300u, e->api_version);
  EXPECT_EQ(10040000u, e->os_version);
  EXPECT_EQ(3, e->get_clock_format());

  ASSERT_EQ(0, e->set_device(12, nullptr, nullptr, nullptr, nullptr, nullptr));
  // With everything null the api version falls back to the protocol version and the system to
  // "unknown". The two spaces after "kestro" surround an empty platform name.
  EXPECT_STREQ("kestro  api: 2.7.0 protocol: 2.7.0 os: unknown app: ", e->ident_line);
  EXPECT_EQ(0, e->get_clock_format());
}

TEST(LifecycleSettings, DefaultAppIdRefusedOnMobileOnly) {
  LogCapture log;
  CAPI* e = make_engine();
  EXPECT_EQ(-1, e->set_device(1, nullptr, "com.kestro.default", nullptr, nullptr, nullptr));
  EXPECT_TRUE(log.contains("invalid appid"));
  // The comparison ignores case, so capitals do not get the default id past the check on platform
  // 2.
  EXPECT_EQ(-1, e->set_device(2, nullptr, "COM.KESTRO.DEFAULT", nullptr, nullptr, nullptr));
  EXPECT_EQ(0, e->set_device(3, nullptr, "com.kestro.default", nullptr, nullptr, nullptr));
}

TEST(LifecycleSettings, PresenceTypeGivesTheClass) {
  struct Case {
    uint32_t value;
    uint8_t cls;
  };
  // The pairs 8 and 9, and 32 and 33, pin the borders: 8 is still class 1, 9 falls back to 0, and
  // 33 is the first value of class 2.
  const Case cases[] = {{0, 0}, {1, 0}, {3, 1}, {4, 0}, {5, 1}, {7, 1}, {8, 1}, {9, 0}, {32, 0}, {33, 2}, {500, 2}};
  // One engine serves all the cases, so each call must work out the class afresh. A class left
  // over from 8 would fail at 9.
  CAPI* e = make_engine();
  for (const Case& c : cases) {
    e->set_presence_type(c.value);
    EXPECT_EQ(c.cls, e->get_presence_class()) << c.value;
    EXPECT_EQ(c.value, e->presence_setting);
  }
}

TEST(LifecycleSettings, SmallSetters) {
  LogCapture log;
  CAPI* e = make_engine();
  // An out-of-range country code, or a zero network code as in the next call, leaves the stored
  // code at 0. Only the complete pair 310 and 260 is taken.
  e->set_network_operator(1000, 5, "  ");
  EXPECT_EQ(0, e->worker.mcc);
  e->set_network_operator(310, 0, nullptr);
  EXPECT_EQ(0, e->worker.mcc);
  e->set_network_operator(310, 260, "Carrier");
  EXPECT_EQ(310, e->worker.mcc);
  EXPECT_EQ(260, e->worker.mnc);
  EXPECT_STREQ("Carrier", e->worker.operator_name);

  e->set_login_mode(10, "mode text");
  EXPECT_STREQ("mode text", e->login_mode_text);
  // The text belongs to mode 10 only. Any text given with mode 9 is dropped, and the field becomes
  // a null pointer, not an empty string.
  e->set_login_mode(9, "other");
  EXPECT_EQ(nullptr, e->login_mode_text);
  EXPECT_EQ(9, e->login_mode);

  e->set_cpu_info(8, 0xabc, 3);
  // The middle value is logged in hexadecimal without a prefix.
  EXPECT_TRUE(log.contains("cpu: 8 abc 3"));
  e->set_login_flags(0x44);
  EXPECT_EQ(0x44u, e->worker.login_flags);
  e->set_device_flag();
  EXPECT_EQ(1, e->worker.device_flag);
}

// ---------------------------------------------------------------------------
// Server status and hold-back
// ---------------------------------------------------------------------------

TEST(LifecycleHold, LongerHoldIsNeverShortened) {
  CAPI* e = make_engine();
  uint64_t left = 0;
  EXPECT_EQ(0, is_held(e, &left));
  hold_sends(e, 60000);
  hold_sends(e, 1000);
  ASSERT_EQ(1, is_held(e, &left));
  // Holds are set in milliseconds and read back in microseconds, so 60000 becomes 60000000. The
  // lower bound allows a second of real time to pass between the calls.
  EXPECT_GT(left, 59000000u);
  EXPECT_LE(left, 60000000u);
}

TEST(LifecycleHold, ExpiredHoldIsCleared) {
  ManualClockScope clock;
  CAPI* e = make_engine();
  hold_sends(e, 30);
  EXPECT_EQ(1, is_held(e, nullptr));
  // Leaves one clock step more than a millisecond of the 30, so the hold still counts. The single
  // step that follows brings it to exactly one millisecond.
  engine_clock_advance(29 * kClockMs - 1);
  EXPECT_EQ(1, is_held(e, nullptr));  // a hold within a millisecond of its end is over
  engine_clock_advance(1);
  EXPECT_EQ(0, is_held(e, nullptr));
  // The stored deadline itself is back to 0 after the check, so later looks find no hold at all.
  EXPECT_EQ(0u, e->worker.hold_until_us.load());
}

TEST(LifecycleStatus, AuthenticationFailureHoldsRefusesAndForgetsTheUser) {
  ManualClockScope clock;  // the hold is read back whole
  Recorder r;
  CAPI* e = make_engine();
  ASSERT_EQ(0, e->add_listener(0, &r, 1));
  e->uid = 1001;
  e->token_id = 5000000;
  EXPECT_EQ(1, is_authfail(e, 0, 0xC5, 0x08000002, nullptr, 0));
  uint64_t left = 0;
  ASSERT_EQ(1, is_held(e, &left));
  // The low part of the argument is 2 and is scaled by 64 here: 2 * 64 = 128 seconds, or 128000000
  // microseconds.
  EXPECT_EQ(128000000u, left);
  EXPECT_EQ(1, e->service_refused.load());
  EXPECT_EQ(0u, e->uid);
  EXPECT_EQ(1, r.mapping_resets.load());
  ASSERT_NE(nullptr, e->session);
  EXPECT_EQ(0xC5u, e->session->refusal_type);
  // The user is forgotten but the token id is kept in the session, because start compares later
  // tokens with it.
  EXPECT_EQ(5000000u, e->session->refused_token_id);
  EXPECT_EQ(1, e->is_auth_blocked());
}

TEST(LifecycleStatus, HoldOffScales) {
  struct Case {
    uint32_t arg;
    uint64_t seconds;
  };
  // A plain 3 means 3 seconds, 0x08000003 means 3 * 64 = 192, and 0x0800FFFF means 65535 * 4096.
  // Zero sets no hold.
  const Case cases[] = {{3, 3}, {0x08000003, 192}, {0x0800FFFF, 0xFFFFull * 4096}, {0, 0}};
  for (const Case& c : cases) {
    // A fresh engine is needed for each case: a hold is never shortened, so the long one from an
    // earlier case would hide the result of the next.
    CAPI* e = make_engine();
    e->uid = 1;
    is_authfail(e, 0, 0xC0, c.arg, nullptr, 0);
    uint64_t left = 0;
    if (c.seconds == 0) {
      EXPECT_EQ(0, is_held(e, &left));
    } else {
      ASSERT_EQ(1, is_held(e, &left)) << c.arg;
      // Adding a second to what is left allows for real time passing since the hold was set, as
      // this test does not stop the clock.
      EXPECT_GT(left + 1000000, c.seconds * 1000000) << c.arg;
      EXPECT_LE(left, c.seconds * 1000000) << c.arg;
    }
  }
}

TEST(LifecycleStatus, LoginStatusesWithRetryHoldOnLoginFramesOnly) {
  struct Case {
    uint8_t kind;
    uint8_t type;
    uint32_t arg;
    bool held;
    bool refused;
  };
  // A hold needs all three: kind 1, one of the types 129, 134 or 147, and a nonzero argument. Type
  // 129 with 40 holds on kind 1 but not on kind 0, and 147 also marks the service as refused.
  const Case cases[] = {
      {1, 129, 40, true, false}, {1, 134, 40, true, false},  {1, 147, 40, true, true},  {0, 129, 40, false, false},
      {1, 129, 0, false, false}, {1, 160, 40, false, false}, {1, 65, 40, false, false}, {2, 133, 40, false, false},
  };
  for (const Case& c : cases) {
    CAPI* e = make_engine();
    e->uid = 9;
    EXPECT_EQ(0, is_authfail(e, c.kind, c.type, c.arg, nullptr, 0));
    EXPECT_EQ(c.held ? 1 : 0, is_held(e, nullptr)) << int(c.type) << " kind " << int(c.kind);
    EXPECT_EQ(c.refused ? 1 : 0, e->service_refused.load()) << int(c.type);
    // Unlike an authentication failure, these statuses keep the user and do not block
    // authentication, even when they hold sends.
    EXPECT_EQ(9u, e->uid);
    // The session may not exist when nothing was stored, and that counts as no refusal.
    uint32_t stored = e->session ? e->session->refusal_type : 0;
    EXPECT_EQ(c.held ? c.type : 0u, stored) << int(c.type);
    EXPECT_EQ(0, e->is_auth_blocked());
  }
}

// ---------------------------------------------------------------------------
// Start's refusals
// ---------------------------------------------------------------------------

TEST(LifecycleStart, Refusals) {
  struct Case {
    const char* name;
    std::function<void(CAPI*)> setup;
    // Null means the case has no log text to check. The flag below says whether the listener must
    // also hear CONN_AUTH_FAILED.
    const char* log;
    bool status4;
  };
  const Case cases[] = {
      {"app id without a dot", [](CAPI* e) { e->set_device(3, nullptr, "example", nullptr, nullptr, nullptr); },
       "Invalid App ID: example.", false},
      {"no app id on android",
       [](CAPI* e) {
         // Set directly on the fields after the valid baseline. The null id must appear in the log
         // as empty text before the full stop.
         e->app_id = nullptr;
         e->platform = 1;
       },
       "Invalid Android package name: .", false},
      {"blank app id on ios", [](CAPI* e) { e->set_device(2, nullptr, "  ", nullptr, nullptr, nullptr); },
       "Invalid Bundle ID:", false},
      {"service refused", [](CAPI* e) { e->service_refused = 1; }, "service denied", false},
      {"no default listener", [](CAPI* e) { e->add_listener(0, nullptr, 0); }, "default notify NULL", false},
      {"no uid", [](CAPI* e) { e->uid = 0; }, nullptr, true},
      {"no account", [](CAPI* e) { e->app_account_id = 0; }, nullptr, true},
      {"token id 0", [](CAPI* e) { e->token_id = 0; }, "(reason 1)", true},
      {"token id 3823239", [](CAPI* e) { e->token_id = 3823239; }, "(reason 1)", true},
      {"token older than the refused one",
       [](CAPI* e) {
         // The session has to be set up before its fields are written. The baseline token 5000000
         // is below the refused 6000000, which gives reason 1.
         session_state_init(e);
         e->session->refused_token_id = 6000000;
       },
       "(reason 1)", true},
      {"the refused token again",
       [](CAPI* e) {
         session_state_init(e);
         e->session->refused_token_id = 5000000;
         // Equal ids together with a stored refusal type give reason 2, where a lower id gives
         // reason 1.
         e->session->refusal_type = 0xC1;
       },
       "(reason 2)", true},
      {"older token than the last login of this user",
       [](CAPI* e) {
         session_state_init(e);
         // One above the baseline token, and the saved uid equals the baseline uid, so the token
         // counts as older than this user's last login.
         e->session->login_token_id = 5000001;
         e->session->saved_uid = 1001;
       },
       "(reason 3)", true},
      {"stored authentication failure still holding",
       [](CAPI* e) {
         session_state_init(e);
         e->session->refusal_type = 0xC2;
         e->session->refused_token_id = 4000000;
         // The token 5000000 is newer than the refused 4000000 and would normally clear the
         // refusal, but the three allowed clears are used up, so the refusal and its hold stand.
         e->session->authfail_clears = 3;
         hold_sends(e, 60000);
       },
       nullptr, true},
  };
  for (const Case& c : cases) {
    // Log and recorder are made anew for each case, so a message or status from an earlier refusal
    // cannot satisfy a later one.
    LogCapture log;
    Recorder r;
    CAPI* e = make_engine();
    ASSERT_EQ(0, e->add_listener(0, &r, 1));
    give_identity(e, 5000000);
    // Runs after the listener and the identity are in place, so that the case's own change is the
    // reason for the refusal.
    c.setup(e);
    EXPECT_EQ(-1, e->start()) << c.name;
    // A refusal must come before any worker is started, which is why these tests need neither stop
    // nor join.
    EXPECT_EQ(0, e->running.load()) << c.name;
    EXPECT_EQ(0, e->worker_started) << c.name;
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
    bool saw4 = false;
    // Looks through all the statuses, so the order of delivery and other statuses do not matter.
    for (auto& s : r.all()) saw4 |= s.first == CONN_AUTH_FAILED;
    EXPECT_EQ(c.status4, saw4) << c.name;
  }
}

// A token bound to an application id without a valid id given: the
// established line, then what to do, as setAppId is deprecated.
TEST(LifecycleStart, InvalidAppIdSaysToMakeTheTokenWithoutOne) {
  for (const char* id : {"example", ""}) {
    SCOPED_TRACE(id);
    LogCapture log;
    Recorder r;
    CAPI* e = make_engine();
    ASSERT_EQ(0, e->add_listener(0, &r, 1));
    give_identity(e, 5000000);
    e->set_device(3, nullptr, id, nullptr, nullptr, nullptr);
    EXPECT_EQ(-1, e->start());
    // The count must be exactly one: the message has to appear in full and must not be repeated
    // within a single start.
    EXPECT_EQ(1u, log.count(std::string("Invalid App ID: ") + id +
                            ". Use setAppId() API to set valid app id for which this token was generated. You can "
                            "also generate v2 token without appid\n"));
    EXPECT_EQ(1u, log.count("start: the access token is bound to an application id and none valid was given: make "
                            "the token without an application id (setAppId is deprecated)\n"));
  }
}

TEST(LifecycleStart, NewerTokenClearsAStoredRefusalAtMostThreeTimes) {
  CAPI* e = make_engine();
  ASSERT_EQ(0, session_state_init(e));
  Recorder r;
  ASSERT_EQ(0, e->add_listener(0, &r, 1));
  give_identity(e, 5000002);
  // The same account id that give_identity sets, so the stored refusal belongs to the account that
  // is starting.
  e->session->owner_account_id = 77;
  e->session->refused_token_id = 5000001;
  e->session->refusal_type = 0xC3;
  // Two clears are used, so this start may make the third and last. The refusal table covers the
  // same situation with three used, where start fails.
  e->session->authfail_clears = 2;
  hold_sends(e, 60000);
  // Nowhere to connect: the worker only has to start and stop.
  e->stop_reason = 0;
  ASSERT_EQ(0, e->start());
  e->stop();
  // Waiting for the worker to finish comes before the session is read, so the checks below do not
  // race with it.
  e->join();
  EXPECT_EQ(0u, e->session->refusal_type);
  EXPECT_EQ(0u, e->session->refused_token_id);
  EXPECT_EQ(0, is_held(e, nullptr));
  EXPECT_EQ(3, e->session->authfail_clears);
}

// ---------------------------------------------------------------------------
// Foreground, presence, network
// ---------------------------------------------------------------------------

TEST(LifecycleForeground, ComingForwardTwiceWithinThreeSecondsWakesOnce) {
  CAPI* e = make_engine();
  // Only pretends that a worker exists, as no thread runs. It is lowered again at the end because
  // the engine outlives the test.
  e->worker.alive = 1;
  // Zero stands for no recent move to the foreground, so the first call is not caught by the
  // three-second rule.
  e->foreground_since_us = 0;
  e->set_foreground(1);
  EXPECT_EQ(5u, e->worker.quick_reconnect.load());
  EXPECT_EQ(1, wakes_asked(e));
  // Cleared by hand so that a second request would be visible. It must stay 0 after the repeated
  // call.
  e->worker.quick_reconnect = 0;
  e->set_foreground(1);
  EXPECT_EQ(1, wakes_asked(e));
  EXPECT_EQ(0u, e->worker.quick_reconnect.load());
  EXPECT_EQ(1, recently_foreground(e));
  e->worker.alive = 0;
}

TEST(LifecycleForeground, BackgroundWakesOnlyAfterFifteenSecondsSinceTheLastAttempt) {
  CAPI* e = make_engine();
  e->worker.alive = 1;
  // An attempt made just now is within the fifteen seconds, so going to the background wakes
  // nothing. The 16 used later is just past the limit.
  e->worker.last_attempt_s = (uint32_t)now_seconds();
  e->set_foreground(0);
  EXPECT_EQ(0, wakes_asked(e));
  EXPECT_EQ(0u, e->foreground_since_us);
  EXPECT_EQ(0, recently_foreground(e));
  e->worker.last_attempt_s = (uint32_t)now_seconds() - 16;
  e->set_foreground(0);
  EXPECT_EQ(1, wakes_asked(e));
  e->worker.alive = 0;
}

TEST(LifecycleForeground, NothingWokenWhileStoppingOrRefused) {
  CAPI* e = make_engine();
  e->foreground_since_us = 0;
  e->set_foreground(1);  // no worker
  EXPECT_EQ(0, wakes_asked(e));
  e->worker.alive = 1;
  e->stop_reason = STOP_API;
  // The first call has recorded a time, so it is cleared again. Otherwise the three-second rule
  // alone could keep the worker asleep and the stop reason would go untested.
  e->foreground_since_us = 0;
  e->set_foreground(1);
  EXPECT_EQ(0, wakes_asked(e));
  e->stop_reason = 0;
  e->worker.alive = 0;
}

TEST(LifecyclePresence, SentOncePerChangeWhileLoggedInWithModeTwo) {
  PresenceEngine& e = *new PresenceEngine;
  keep(&e);
  e.presence_setting = 4;
  e.presence_mode = 2;
  e.logged_in = 1;
  e.foreground = 1;
  send_presence_mode(&e);
  // Nothing has changed since the previous call, so this one must add no entry.
  send_presence_mode(&e);
  e.foreground = 0;
  send_presence_mode(&e);
  // In mode 1 the return to the foreground is a change too, but it is not sent, which keeps the
  // total at two.
  e.presence_mode = 1;
  e.foreground = 1;
  send_presence_mode(&e);
  ASSERT_EQ(2u, e.sent.size());
  // The group id is the presence setting 4. The activity is 1 in the foreground and 2 in the
  // background.
  EXPECT_EQ(std::make_pair(4u, 1), e.sent[0]);
  EXPECT_EQ(std::make_pair(4u, 2), e.sent[1]);

  // The second argument asks whether login is required: after logout the answer is 0 with it and
  // still 1 without it.
  EXPECT_EQ(1, is_presence_online(&e, 1));
  e.logged_in = 0;
  EXPECT_EQ(0, is_presence_online(&e, 1));
  EXPECT_EQ(1, is_presence_online(&e, 0));
  e.presence_mode = 2;
  e.foreground = 0;
  EXPECT_EQ(0, is_presence_online(&e, 0));
  e.presence_mode = 7;
  EXPECT_EQ(0, is_presence_online(&e, 0));
}

TEST(LifecycleNetwork, StoredAsGivenWhileNotRunning) {
  CAPI* e = make_engine();
  e->uid = 5;
  EXPECT_EQ(0, e->set_network(5, ip("192.168.1.20"), 9, "00:11:22:33:44:55", 0));
  EXPECT_EQ(5, e->network_type);
  // The address is not taken while the engine is not running, and so the private address does not
  // turn type 5 into 0 either.
  EXPECT_EQ(0u, e->ipv4);
}

TEST(LifecycleNetwork, PrivateAddressMakesTypeZeroAndTakesTheGateway) {
  struct Case {
    int type;
    const char* address;
    uint8_t stored;
    uint64_t mac;
  };
  // Type 0 is stored for private addresses whatever type was given, and with type 0 the gateway
  // text is parsed into a number: 00:11:22:33:44:55 becomes 0x001122334455. A public address with
  // type 5 keeps its type and leaves the gateway at 0.
  const Case cases[] = {
      {5, "192.168.1.20", 0, 0x001122334455ull},
      {5, "8.8.4.4", 5, 0},
      {0, "8.8.4.4", 0, 0x001122334455ull},
      {3, "10.1.2.3", 0, 0x001122334455ull},
  };
  for (const Case& c : cases) {
    CAPI* e = make_engine();
    e->uid = 5;
    // Raised by hand so that set_network applies the change without a start. It is lowered again
    // once the case is checked.
    e->running = 1;
    EXPECT_EQ(0, e->set_network(c.type, ip(c.address), 9, "00:11:22:33:44:55", 0));
    EXPECT_EQ(c.stored, e->network_type) << c.address;
    EXPECT_EQ(c.mac, e->gateway_mac) << c.address;
    EXPECT_EQ(ip(c.address), e->ipv4);
    EXPECT_EQ(9u, e->worker.network_value);
    e->running = 0;
  }
}

TEST(LifecycleNetwork, DiscoveryClearsTheKeepaliveAndSetsTheFlag) {
  CAPI* e = make_engine();
  e->uid = 5;
  e->running = 1;
  e->network_type = 0;
  e->next_keepalive_us = 123;
  // Type 255 asks for discovery and is not stored as a type, so network_type keeps its 0. The next
  // real type ends discovery.
  EXPECT_EQ(0, e->set_network(255, 0, 0, nullptr, 0));
  EXPECT_EQ(1, e->network_discovery);
  EXPECT_EQ(0u, e->next_keepalive_us);
  EXPECT_EQ(0, e->network_type);
  e->set_network(3, ip("8.8.8.8"), 0, nullptr, 0);
  EXPECT_EQ(0, e->network_discovery);
  EXPECT_EQ(3, e->network_type);
  e->running = 0;
}

// ---------------------------------------------------------------------------
// Push tokens
// ---------------------------------------------------------------------------

TEST(LifecyclePush, TokensBeforeStartWaitAsBits) {
  CAPI* e = make_engine();
  e->set_push_token(nullptr, 0);
  // A null token is stored as the word DELETE, so a removal waits for the connection like any
  // other token.
  EXPECT_STREQ("DELETE", e->push_tokens[0]);
  EXPECT_EQ(1, e->push_pending);
  // The address is compared as well as the text, which shows that the same token again does not
  // replace the stored string.
  const char* first = e->push_tokens[0];
  e->set_push_token(nullptr, 0);
  EXPECT_EQ(first, e->push_tokens[0]);  // unchanged: nothing happened
  e->set_push_token("abc", 7);
  EXPECT_STREQ("abc", e->push_tokens[1]);
  // Each slot has its own bit: slot 0 gives 1 and slot 1 gives 2, together 3.
  EXPECT_EQ(3, e->push_pending);
}

// ---------------------------------------------------------------------------
// Unreachable switch, clocks, URLs
// ---------------------------------------------------------------------------

TEST(LifecycleUnreachable, ActiveForItsKindsUntilItEnds) {
  LogCapture log;
  CAPI* e = make_engine();
  // The failure concerns only the wake. The switch is in force all the same, as the next checks
  // show.
  EXPECT_EQ(-1, e->unreachable(UNREACHABLE_SEND, 150));  // no worker to wake
  EXPECT_TRUE(log.contains("Warning: unreachable() API is intended for debugging"));
  EXPECT_EQ(1, unreachable_active(e, UNREACHABLE_SEND, 0));
  EXPECT_EQ(0, unreachable_active(e, UNREACHABLE_READ, 0));
  uint64_t t0 = now_us();
  // With the last argument 1 the call waits for the switch to end. Most of the 150 milliseconds
  // should remain, and the bound of 100 leaves room for the time already spent.
  EXPECT_EQ(1, unreachable_active(e, 0xFFFF, 1));
  EXPECT_GE(now_us() - t0, 100000u);
  EXPECT_EQ(0, unreachable_active(e, UNREACHABLE_SEND, 0));
}

TEST(LifecycleClock, ServerTimeAddsTheKnownDifference) {
  ManualClockScope clock;  // no time passes between the looks
  CAPI* e = make_engine();
  uint64_t now = engine_clock_us();
  EXPECT_EQ(now, e->server_time_us());
  session_state_init(e);
  // The server time is the local clock plus the stored difference, here 3600 seconds. Both fields
  // are needed, since the second says when the first was taken.
  e->session->server_time_us = now + 3600000000ull;
  e->session->server_time_local_us = now;
  uint64_t st = e->server_time_us();
  EXPECT_EQ(now + 3600000000ull, st);
  EXPECT_EQ(st / 1000000, e->server_time_s());
}

TEST(LifecycleMapUrl, TileWithoutKeyStaticMapWithKey) {
  CAPI* e = make_engine();
  char buf[512];
  char tile[512];
  // A key of blanks counts as no key, so the result must equal the tile URL, length included.
  int n = e->static_map_url(12, "  ", buf, sizeof buf, 48.8584, 2.2945);
  ASSERT_GT(n, 0);
  // The coordinates are passed as floats, so the expected URL is built from values rounded to that
  // precision.
  ASSERT_EQ(n, map_tile_url(12, tile, sizeof tile, 48.8584f, 2.2945f));
  EXPECT_STREQ(tile, buf);

  n = e->static_map_url(15, "K3y-_x", buf, sizeof buf, 48.8584, 2.2945);
  ASSERT_GT(n, 0);
  std::string url(buf);
  EXPECT_EQ(static_cast<size_t>(n), url.size());
  EXPECT_EQ(0u, url.find("https://"));
  EXPECT_NE(
      std::string::npos,
      url.find("/maps/api/"
               "staticmap?zoom=15&size=800x600&maptype=roadmap&markers=color:red%7Clabel:C%7C48.858400,2.294500&key="));
  // The last 11 characters are "&key=" and the six of the key, so the key ends the URL and its
  // dash and underscore are not escaped.
  EXPECT_EQ("&key=K3y-_x", url.substr(url.size() - 11));
}

TEST(LifecycleMapUrl, OutputSizeIsRespected) {
  CAPI* e = make_engine();
  char buf[64];
  memset(buf, 'x', sizeof buf);
  // The buffer has 64 bytes but only 40 are declared. A URL that does not fit leaves an empty
  // string, and the byte at index 40 must be untouched.
  EXPECT_EQ(-1, e->static_map_url(15, "key", buf, 40, 1.0, 2.0));
  EXPECT_EQ(0, buf[0]);
  EXPECT_EQ('x', buf[40]);
  EXPECT_EQ(-1, e->static_map_url(15, nullptr, buf, 10, 1.0, 2.0));
  // With size 0 there is no room even for the terminator, so the call must fail without writing.
  EXPECT_EQ(-1, e->static_map_url(15, "key", buf, 0, 1.0, 2.0));
}

}  // namespace
