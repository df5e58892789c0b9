// The engine object: creation through the entry point, the listener table,
// connection-status reports, identity queries, the plain engine's answers
// to the storage-backed operations and the engine's string pool.
#include "engine/capi.h"
#include "engine/session_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "runtime/tlv.h"
#include "services/location.h"
#include "support/log_capture.h"

namespace {

// Engines live for the process; keeping them reachable here (a plain array:
// nothing frees it at exit) tells the leak checker so.
IKestro* g_engines[64];
// Both the number of engines held and the next free index of g_engines.
size_t g_engine_count = 0;

// A null engine is ignored, and so is one that arrives when all 64 places are taken. This lets
// callers pass a creation result before they have checked it.
void keep(IKestro* e) {
  if (e && g_engine_count < sizeof g_engines / sizeof g_engines[0]) g_engines[g_engine_count++] = e;
}

// The engine is already registered with keep() here, so tests call keep() themselves only for
// engines made another way. A failed creation comes back as null, since casting a null pointer
// gives null, which is why tests assert the result before using it.
CAPI* make_engine(int size = 0) {
  IKestro* e = query_kestro_base(nullptr, size);
  keep(e);
  return static_cast<CAPI*>(e);
}

// A listener that records the connection statuses it is told.
class Recorder : public QuietListener {
 public:
  // The id only matters when several recorders share one order vector; there it tells which of
  // them was called.
  explicit Recorder(int id = 0) : id_(id) {}
  // The last two arguments are expected to be 0 and null. A deviation is counted rather than
  // asserted, so a test can check bad_extra once after several reports.
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t zero, void* p) override {
    statuses.push_back({status, argument});
    if (order) order->push_back(id_);
    if (zero != 0 || p != nullptr) bad_extra++;
    return 0;
  }

  // One (status, argument) pair per call, oldest first, so a recorder registered at two entries
  // gets two pairs for one report.
  std::vector<std::pair<int32_t, int32_t>> statuses;
  // Optional and not owned. Recorders pointing at the same vector append their ids to it, which
  // shows the order of calls across listeners; null turns this off.
  std::vector<int>* order = nullptr;
  int bad_extra = 0;

 private:
  int id_;
};

// The shape of a storage-backed engine: a listener first, the engine second;
// it registers itself through the engine's own add_listener body and keeps
// the application's listener for itself.
class StoreEngine : public Recorder, public CAPI {
 public:
  // The call is qualified because an unqualified one would run the override below, which only
  // stores its argument in upper and would leave the engine's table empty. Index 0 with
  // make-default 1 makes this object the listener for entries that have none of their own. Both
  // bases are complete by the time the body runs, so converting this to INotify is valid.
  StoreEngine() : CAPI(nullptr, 0) { CAPI::add_listener(0, static_cast<INotify*>(this), 1); }
  // The index and the make-default flag are ignored, so a later call replaces the listener of an
  // earlier one, and the engine's own table is not touched.
  int32_t add_listener(int32_t, INotify* listener, int32_t) override {
    upper = listener;
    return 0;
  }
  // Not owned, and null until add_listener is called from outside.
  INotify* upper = nullptr;
};

// Creation through the entry point: the size rule of the output ring, and the other interfaces
// obtained from the base pointer.
TEST(EngineEntry, QueryKestroBaseMakesAPlainEngine) {
  EXPECT_EQ(4, query_kestro_interface_version());
  LogCapture log;
  IKestro* base = query_kestro_base("", 1000);
  ASSERT_NE(nullptr, base);
  keep(base);
  CAPI* e = static_cast<CAPI*>(base);
  // The addresses are compared as void pointers on purpose. Typed pointers would be converted to a
  // common type first, which would hide an offset between the engine object and its IKestro part.
  EXPECT_EQ((void*)e, (void*)base);  // the engine's primary interface
  // The log carries the size as requested, 1000, not the raised size the ring is checked for
  // below.
  EXPECT_TRUE(log.contains("kestro init - dl 0 buf 1000\n"));

  // A small buffer is raised; the ring has its slack on top.
  ASSERT_NE(nullptr, e->out_ring);
  // 1000 is below the minimum of 256000, so the ring has 256000 + 4096 = 260096 bytes.
  EXPECT_EQ(256000u + 4096u, e->out_ring->size);
  CAPI* big = make_engine(300000);
  ASSERT_NE(nullptr, big);
  // 300000 is above the minimum and is kept, giving 304096 bytes with the slack.
  EXPECT_EQ(300000u + 4096u, big->out_ring->size);

  // The query functions take the base interface and return another interface of the same object,
  // so the expected pointers come from casting the engine itself. A null base gives null for sfu
  // and conf.
  IKestroSfu* sfu = query_sfu(base);
  ASSERT_NE(nullptr, sfu);
  EXPECT_EQ(static_cast<IKestroSfu*>(e), sfu);
  EXPECT_EQ(nullptr, query_sfu(nullptr));
  EXPECT_EQ(static_cast<IKestroConf*>(e), query_conf(base));
  EXPECT_EQ(static_cast<IKestroUtils*>(e), query_utils(base));
  EXPECT_EQ(nullptr, query_conf(nullptr));
}

// The state before any login, configuration or listener. Other tests build on these values, for
// example on uid 0 and on the app name "kestro".
TEST(EngineEntry, DefaultsAfterConstruction) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0, e->get_connection_status());
  EXPECT_EQ(0u, e->get_uid());
  EXPECT_EQ(nullptr, e->get_address());
  EXPECT_STREQ("kestro", e->get_app_name());
  EXPECT_EQ(0xFFFFFFFFu, e->get_system_uid());
  EXPECT_EQ(100, e->get_session_config_13());
  EXPECT_EQ(19, e->get_profile_time_mask());
  EXPECT_EQ(0, e->get_server_flag_6());
  EXPECT_EQ(0, e->is_fresh_state());
  EXPECT_EQ(0, e->get_logged_in());
  // -1 means that no entry is the default, so the lookup of the empty entry 0 on the next line has
  // nothing to fall back on and gives null.
  EXPECT_EQ(-1, e->default_listener);
  EXPECT_EQ(nullptr, e->get_listener(0));
  EXPECT_STREQ(".", e->root_path());
  EXPECT_EQ(nullptr, e->databases_path());
  EXPECT_STREQ(ENGINE_DEFAULT_CLOUD_HOST, e->cloud_host);
  EXPECT_STREQ(ENGINE_DEFAULT_ONPREM_HOST, e->onprem_host);
  EXPECT_EQ(2070000u, e->protocol_version);
  // -1 rather than 0 marks the absent connection, because 0 is a valid descriptor.
  EXPECT_EQ(-1, e->server_fd);
  // Both wake descriptors are already open after construction. The check accepts 0, which is a
  // valid descriptor too.
  EXPECT_GE(e->wake_fds[0], 0);
  EXPECT_GE(e->wake_fds[1], 0);
  EXPECT_EQ(1, e->use_tls);
  EXPECT_EQ(1, e->is_foreground());
  EXPECT_EQ(2, e->presence_mode);
  EXPECT_EQ(4u, e->presence_setting);
  EXPECT_EQ(0, e->get_presence_class());
  EXPECT_EQ(30000000u, e->response_timeout_base_us);
  EXPECT_TRUE(e->network_type == 0 || e->network_type == 3 || e->network_type == 255);
  // Location thresholds and picture limits the engine starts with.
  EXPECT_EQ(200u, e->location.min_distance);
  EXPECT_EQ(50u, e->location.share_min_distance);
  // In microseconds, so 15 seconds.
  EXPECT_EQ(15000000u, e->location.min_interval_us);
  EXPECT_EQ(800, e->image_full.max_width);
  EXPECT_EQ(128, e->image_thumb.max_height);
  EXPECT_EQ(1, e->calls.options.call_waiting);
  EXPECT_EQ(60000u, e->calls.options.request_timeout_ms);
  EXPECT_EQ(0, e->ice_provider_count());
}

// Whether p lies in one of the pool's chunks.
bool in_pool(const AllocPool* pool, const void* p) {
  // Byte pointers, so that the bounds below are counted in bytes.
  auto b = static_cast<const uint8_t*>(p);
  // Only the used part of a chunk counts, with its end excluded: for 64 used bytes, offset 63 is
  // inside and offset 64 is not. A pointer into the unused tail of a chunk is therefore not taken
  // for an allocation.
  for (const PoolChunk* c = pool->first; c; c = c->next)
    if (b >= c->data && b < c->data + c->used) return true;
  return false;
}

// The pool helpers copy into memory owned by the engine, so the test frees nothing. It covers the
// copies, their placement, the refused inputs and an engine without a pool.
TEST(EnginePool, CopiesLandInTheEnginesPool) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  char* text = pool_strdup(e, "com.example.app");
  char* cut = pool_strndup(e, "abcdef", 3);
  // The length rules here, not the NUL in the middle: all three bytes have to arrive, which a
  // string copy would cut to one.
  char* bytes = pool_memdup(e, "x\0y", 3);
  void* block = pool_alloc(e, 40);
  ASSERT_TRUE(text && cut && bytes && block);
  EXPECT_STREQ("com.example.app", text);
  EXPECT_STREQ("abc", cut);
  EXPECT_STREQ("ab", pool_strndup(e, "ab", 16));  // a text shorter than n ends at its NUL
  EXPECT_EQ(0, memcmp(bytes, "x\0y\0", 4));       // the bytes and a NUL after them
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % ALLOCPOOL_ALIGN);
  // The elements of a braced list in a range-for need one common type, hence the casts of the char
  // pointers to const void*.
  for (const void* p : {static_cast<const void*>(text), static_cast<const void*>(cut), static_cast<const void*>(bytes),
                        static_cast<const void*>(block)})
    EXPECT_TRUE(in_pool(e->pool, p));

  // The pool's refusals: nothing to copy, nothing to allocate.
  EXPECT_EQ(nullptr, pool_strdup(e, nullptr));
  // An empty text gives null instead of an empty copy, so a caller cannot tell it from a failed
  // allocation by the result.
  EXPECT_EQ(nullptr, pool_strdup(e, ""));
  EXPECT_EQ(nullptr, pool_memdup(e, "abc", 0));
  EXPECT_EQ(nullptr, pool_alloc(e, 0));

  // An engine whose pool could not be made answers NULL, quietly.
  AllocPool* kept = e->pool;
  // The pointer is only taken out of the engine; the pool and the copies made above stay alive.
  e->pool = nullptr;
  LogCapture log;
  EXPECT_EQ(nullptr, pool_strdup(e, "text"));
  EXPECT_EQ(nullptr, pool_strndup(e, "text", 2));
  EXPECT_EQ(nullptr, pool_memdup(e, "text", 2));
  EXPECT_EQ(nullptr, pool_alloc(e, 16));
  EXPECT_TRUE(log.lines().empty());
  // Puts the pool back so that it is reachable through the engine again. Otherwise the only
  // pointer to it would end with this test, and the leak checker could report the pool.
  e->pool = kept;
}

// Setting the host replaces the built-in cloud host. The result is 0 in all three cases, including
// the ignored null and the shortened name, so callers learn nothing from it about either.
TEST(EngineSettings, ServerHostIsASetting) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0, e->set_server_host("messaging.test.example"));
  EXPECT_STREQ("messaging.test.example", e->cloud_host);
  EXPECT_EQ(0, e->set_server_host(nullptr));  // ignored
  EXPECT_STREQ("messaging.test.example", e->cloud_host);
  std::string long_host(100, 'h');
  EXPECT_EQ(0, e->set_server_host(long_host.c_str()));
  // The 100 characters are cut to 63, and strlen finding an end there shows that the cut text is
  // still terminated.
  EXPECT_EQ(63u, strlen(e->cloud_host));
}

// Entry 0x34 holds a without being the default, and entry 3 holds b as the default. Channel 0x1234
// reduces to 0x34 and finds a; 0x77 has no entry of its own and resolves to b.
TEST(EngineListeners, LookupFallsBackToTheDefault) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  Recorder a, b;
  EXPECT_EQ(0, e->add_listener(0x34, &a, 0));
  EXPECT_EQ(0, e->add_listener(3, &b, 1));
  EXPECT_EQ(&a, e->get_listener(0x1234));  // the channel's low byte
  EXPECT_EQ(&b, e->get_listener(0x77));    // empty entry: the default
  EXPECT_EQ(&b, e->get_listener(3));
}

// Two ways into the table with different limits: add_listener refuses the indexes 128 and 200
// tried here, while register_listener accepts 200. The rest is about clearing entries without
// losing the default by accident.
TEST(EngineListeners, RefusalsAndClearing) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  Recorder a, d;
  EXPECT_EQ(-1, e->add_listener(200, &a, 0));
  EXPECT_EQ(-1, e->add_listener(128, &a, 1));
  // A refused call must leave the entry empty, not merely return -1.
  EXPECT_EQ(nullptr, e->listeners[200]);
  EXPECT_EQ(0, e->register_listener(200, &a, 0, 0));
  EXPECT_EQ(&a, e->get_listener(200));

  EXPECT_EQ(0, e->add_listener(9, &d, 1));
  EXPECT_EQ(9, e->default_listener);
  // The default entry cannot be cleared through the make-default path.
  EXPECT_EQ(-1, e->register_listener(9, nullptr, 1, 0));
  EXPECT_EQ(&d, e->listeners[9]);
  EXPECT_EQ(&d, e->get_listener(50));
  // Without make-default it is cleared; empty entries then resolve to no
  // listener.
  EXPECT_EQ(0, e->register_listener(9, nullptr, 0, 0));
  EXPECT_EQ(nullptr, e->listeners[9]);
  EXPECT_EQ(nullptr, e->get_listener(50));
  // The index stays 9 although its entry is now empty, so a default_listener other than -1 does
  // not prove that a default listener exists.
  EXPECT_EQ(9, e->default_listener);
  // A NULL with make-default at another index clears that index and leaves
  // the default where it was.
  EXPECT_EQ(0, e->register_listener(200, nullptr, 1, 0));
  EXPECT_EQ(nullptr, e->listeners[200]);
  EXPECT_EQ(9, e->default_listener);
}

// Follows the two registrations of a storage-backed engine: its own at entry 0, made while it is
// constructed, and the application's, which never enters the engine's table.
TEST(EngineListeners, AStorageEngineIsListenerZeroAndKeepsTheUpperListener) {
  StoreEngine* s = new StoreEngine();
  keep(s);
  INotify* self = static_cast<INotify*>(s);
  EXPECT_EQ(0, s->default_listener);
  EXPECT_EQ(self, s->get_listener(0x99));
  Recorder app;
  // Called through the base interface as an application would do it, so the check depends on
  // virtual dispatch reaching the override in StoreEngine.
  IKestro* api = s;
  EXPECT_EQ(0, api->add_listener(5, &app, 1));  // reaches the override
  EXPECT_EQ(&app, s->upper);
  EXPECT_EQ(nullptr, s->listeners[5]);
  // Entry 5 is still empty, so the lookup falls back to entry 0, the engine itself, and not to the
  // application's listener.
  EXPECT_EQ(self, s->get_listener(5));
}

// Reports go by table entry, not by distinct listener: a sits at two entries and is told twice.
TEST(EngineStatus, FanOutOncePerEntryInIndexOrder) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  std::vector<int> order;
  Recorder a(1), b(2), c(3);
  a.order = b.order = c.order = &order;
  ASSERT_EQ(0, e->add_listener(5, &a, 0));
  ASSERT_EQ(0, e->add_listener(0, &a, 1));
  ASSERT_EQ(0, e->add_listener(20, &b, 0));
  // Index 250 is in the upper part of the table, so it is filled with register_listener, as index
  // 200 is in the refusal test.
  ASSERT_EQ(0, e->register_listener(250, &c, 0, 0));

  e->set_connection_status(CONN_CONNECTING, 0);
  ASSERT_EQ(2u, a.statuses.size());  // registered at 0 and 5: told twice
  EXPECT_EQ(1u, b.statuses.size());
  EXPECT_EQ(1u, c.statuses.size());
  // Entries 0, 5, 20 and 250 hold a, a, b and c, which gives the ids 1, 1, 2, 3.
  EXPECT_EQ((std::vector<int>{1, 1, 2, 3}), order);
  EXPECT_EQ(6, e->get_connection_status());

  e->set_connection_status(CONN_ONLINE, 42);
  EXPECT_EQ(1, e->get_connection_status());
  // The argument travels to the listener unchanged beside the status; the getter gives the status
  // alone.
  EXPECT_EQ(std::make_pair(1, 42), a.statuses.back());
  EXPECT_EQ(0, a.bad_extra);
}

// Some statuses are events rather than states. Listeners hear of them, but get_connection_status
// must go on giving the last real state.
TEST(EngineStatus, InternalAndNoticeStatusesReachListenersButAreNotStored) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  Recorder a;
  ASSERT_EQ(0, e->add_listener(0, &a, 1));
  // Sets a known stored state, 1, so that an event status stored by mistake would show up in the
  // loop.
  e->set_connection_status(CONN_ONLINE, 0);
  for (int32_t status : {CONN_BATCH_ACKED, CONN_NOTICE, CONN_NOTICE_FLAGGED}) {
    // Emptied before each report, so that the size check below counts this report alone.
    a.statuses.clear();
    e->set_connection_status(status, 7);
    // Has to be an ASSERT, because the next line indexes the first element.
    ASSERT_EQ(1u, a.statuses.size()) << status;
    EXPECT_EQ(std::make_pair(status, 7), a.statuses[0]);
    EXPECT_EQ(1, e->get_connection_status()) << status;
  }
  // An ordinary status after the events is stored again, so the events have not blocked later
  // changes.
  e->set_connection_status(CONN_OFFLINE, 0);
  EXPECT_EQ(2, e->get_connection_status());
}

// The advice logged for a failed authentication depends on the platform and on the token. The
// settings carry over from block to block, while each block has its own LogCapture, so the checks
// for absent text see only their own report.
TEST(EngineStatus, AuthenticationFailureIsExplained) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  Recorder a;
  ASSERT_EQ(0, e->add_listener(0, &a, 1));
  char appid[] = "com.example.app";
  e->app_id = appid;
  {
    LogCapture log;
    // Platform 1 gets the advice about the package name and no hint about the token.
    e->platform = 1;
    e->set_connection_status(CONN_AUTH_FAILED, 0);
    EXPECT_TRUE(log.contains("kestro authentication failed"));
    EXPECT_TRUE(log.contains("package name set in Android Studio `com.example.app`"));
    EXPECT_TRUE(log.contains("kestro will stop now"));
    EXPECT_FALSE(log.contains("Incorrect or expired token"));
  }
  {
    LogCapture log;
    // Platform 3 names the setAppId() call instead and adds the token hint. It stays set for the
    // blocks below.
    e->platform = 3;
    e->set_connection_status(CONN_AUTH_FAILED, 0);
    EXPECT_TRUE(log.contains("for the appid `com.example.app` which you set using setAppId() API."));
    EXPECT_TRUE(log.contains("Incorrect or expired token"));
  }
  {
    LogCapture log;
    // With this flag the app id advice is left out, since such a token holds no id to compare
    // with, but the token hint remains.
    e->token_flags = 4;  // a token made without application id
    e->set_connection_status(CONN_AUTH_FAILED, 0);
    EXPECT_FALSE(log.contains("setAppId()"));
    EXPECT_TRUE(log.contains("Incorrect or expired token"));
  }
  {
    LogCapture log;
    // This silences the log only. The status is still stored and still reported to the listener,
    // which the count after the blocks relies on.
    e->token_check = 1;  // the token check reports it itself
    e->set_connection_status(CONN_AUTH_FAILED, 0);
    EXPECT_FALSE(log.contains("authentication failed"));
    e->token_check = 0;
  }
  EXPECT_EQ(4, e->get_connection_status());
  // One report for each of the four blocks, the silent one included.
  EXPECT_EQ(4u, a.statuses.size());
}

// Covers the fallbacks between own, linked and second uid, and the split of a 64-bit message id
// into a sender uid in the upper half and a message number in the lower half.
TEST(EngineIdentity, OwnUidAndOwnMessageIds) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  // 0 stands for "no uid", so it must not match the engine's own unset uid, although the two are
  // equal.
  EXPECT_EQ(0, e->is_own_uid(0));  // no uid yet: nothing is own
  e->uid = 5;
  EXPECT_EQ(1, e->is_own_uid(5));
  EXPECT_EQ(0, e->is_own_uid(6));
  // The upper half is 5, the own uid, so the lower half 7 is returned. An id with an empty upper
  // half, as on the next line, is taken as own as well.
  EXPECT_EQ(7u, e->own_message_id((5ull << 32) + 7));
  EXPECT_EQ(7u, e->own_message_id(7));
  // The upper half 9 is a foreign uid; 0 is the answer for "not own".
  EXPECT_EQ(0u, e->own_message_id((9ull << 32) + 7));
  // With the uid changed to 6, the id that was own a moment ago turns foreign, until 5 is set as
  // the linked uid.
  e->uid = 6;
  EXPECT_EQ(0u, e->own_message_id((5ull << 32) + 7));
  e->linked_uid = 5;  // a linked account's ids count as own
  EXPECT_EQ(1, e->is_own_uid(5));
  EXPECT_EQ(7u, e->own_message_id((5ull << 32) + 7));
  // The linked uid takes precedence over the own uid 6, and clearing it brings the own uid back.
  EXPECT_EQ(5u, e->get_linked_or_own_uid());
  e->linked_uid = 0;
  EXPECT_EQ(6u, e->get_linked_or_own_uid());
  // As long as second_id is unset, the own uid stands in for it.
  EXPECT_EQ(6u, e->get_secondary_uid());
  e->second_id = 11;
  EXPECT_EQ(11u, e->get_secondary_uid());
}

// Addresses must agree in length as well as in bytes, and the linked address counts only together
// with a linked uid.
TEST(EngineIdentity, OwnAddressMatchesWholeAddressesOnly) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  char own[] = "alice";
  char linked[] = "team";
  // The Blob points at the text in place and carries its length without the NUL, so the text must
  // outlive the Blob.
  auto blob = [](const char* s) { return Blob{0, (uint32_t)strlen(s), (uint8_t*)s}; };
  Blob b = blob("alice");
  EXPECT_EQ(0, e->is_own_address(&b));  // no own address yet
  e->own_address = own;
  EXPECT_EQ(1, e->is_own_address(&b));
  // "ali" and "alice2" agree with "alice" over the shorter length, so comparing only that many
  // bytes would accept both.
  b = blob("ali");  // a prefix is another user's address
  EXPECT_EQ(0, e->is_own_address(&b));
  b = blob("alice2");
  EXPECT_EQ(0, e->is_own_address(&b));
  // The pointer is the own address itself but the length is 0. A comparison of zero bytes would
  // succeed, so an empty address needs its own refusal.
  b = Blob{0, 0, (uint8_t*)own};
  EXPECT_EQ(0, e->is_own_address(&b));
  b = blob("team");
  ASSERT_EQ(0, session_state_init(e));
  ASSERT_EQ(0, linked_address_set(e, linked, (int)strlen(linked)));
  // The address alone is not enough: the same Blob is accepted only once linked_uid is set two
  // lines below.
  EXPECT_EQ(0, e->is_own_address(&b));  // linked address without a linked uid
  e->linked_uid = 9;
  EXPECT_EQ(1, e->is_own_address(&b));
  EXPECT_STREQ("team", e->get_linked_or_own_address());
}

// The order of preference is the feature block's name, then the session block's, then "kestro".
// The names are set from the weakest to the strongest, so each step shows one override.
TEST(EngineIdentity, AppNameFromTheConfigurationBlocks) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  char one[] = "x";
  char session_name[] = "session-app";
  char feature_name[] = "feature-app";
  // A one-byte name counts as missing, so it hides neither the built-in name nor the session name
  // set next.
  e->feature_app_name = Blob{0, 1, (uint8_t*)one};  // too short to count
  EXPECT_STREQ("kestro", e->get_app_name());
  e->session_app_name = Blob{0, (uint32_t)strlen(session_name), (uint8_t*)session_name};
  EXPECT_STREQ("session-app", e->get_app_name());
  e->feature_app_name = Blob{0, (uint32_t)strlen(feature_name), (uint8_t*)feature_name};
  EXPECT_STREQ("feature-app", e->get_app_name());
}

// Appends one TLV item.
void add_item(std::vector<uint8_t>* out, uint32_t type, const std::string& value) {
  // Enough for the values used here, the longest of which has 70 bytes plus the item's header.
  uint8_t buf[300];
  int n = tlv_encode(buf, sizeof buf, type, (uint32_t)value.size(), value.data(), 0, 0);
  // An ASSERT in a helper ends only the helper. The calling test would go on with the item missing
  // from its buffer.
  ASSERT_GT(n, 0);
  out->insert(out->end(), buf, buf + n);
}

// The buffer holds three items: type 3 with 3 bytes, type 40 with 70 bytes, and type 7 with none.
// The result is the value's length, and value points at its first byte.
TEST(EngineTlv, FindTlvValue) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  std::vector<uint8_t> buf;
  add_item(&buf, 3, "abc");
  add_item(&buf, 40, std::string(70, 'z'));
  add_item(&buf, 7, "");
  const uint8_t* value = nullptr;
  EXPECT_EQ(3, e->find_tlv_value(buf.data(), (int32_t)buf.size(), 3, &value));
  EXPECT_EQ(0, memcmp(value, "abc", 3));
  EXPECT_EQ(70, e->find_tlv_value(buf.data(), (int32_t)buf.size(), 40, &value));
  EXPECT_EQ('z', value[69]);
  // An empty item gives 0, just as a missing one does, so the result alone cannot tell them apart.
  EXPECT_EQ(0, e->find_tlv_value(buf.data(), (int32_t)buf.size(), 7, &value));
  // Reset first because a missing type leaves the pointer as it was; without this it would still
  // hold the result of an earlier search.
  value = nullptr;
  EXPECT_EQ(0, e->find_tlv_value(buf.data(), (int32_t)buf.size(), 9, &value));  // not there
  EXPECT_EQ(nullptr, value);
  EXPECT_EQ(0, e->find_tlv_value(buf.data(), 0, 3, &value));
  // A truncated item.
  EXPECT_EQ(-1, e->find_tlv_value(buf.data(), 6, 40, &value));

  // An item of type 0 ends the walk, even before the wanted type.
  std::vector<uint8_t> zero;
  add_item(&zero, 0, "q");
  add_item(&zero, 3, "abc");
  value = nullptr;
  // Type 3 follows the type 0 item, but the walk has already ended, so the answer is the one for a
  // missing type.
  EXPECT_EQ(0, e->find_tlv_value(zero.data(), (int32_t)zero.size(), 3, &value));
  EXPECT_EQ(nullptr, value);
}

// Without storage the engine still answers each of these calls: the writes with -1, the lookups of
// times and sessions with 0, and the integer setting with the default the caller passes in.
TEST(EngineStorage, PlainEngineAnswers) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  IKestro* api = e;
  MessageParams p;
  memset(&p, 0, sizeof p);
  EXPECT_EQ(-1, api->add_message(&p, "bob", "x", 1));
  EXPECT_EQ(-1, api->set_setting("a", "b"));
  EXPECT_EQ(-1, api->get_setting_binary("g_data", nullptr));
  EXPECT_EQ(-1, api->reset_database(7));
  EXPECT_EQ(-1, api->resend_from("bob", 5));
  EXPECT_EQ(-1, api->reserved_slot_206());
  EXPECT_EQ(1234u, api->get_setting_int("n", 1234));
  EXPECT_EQ(0u, api->get_contact_profile_time(0));
  EXPECT_EQ(0u, api->read_session_open(0, 0, 0, "bob", 0, nullptr, nullptr));
  // Here 0 comes from a check and not from a lookup, so the plain engine raises no objection to
  // the sender.
  EXPECT_EQ(0, api->check_sender(&p, "bob", 1));
  EXPECT_EQ(0u, api->last_seen("bob"));
  // Starts at 99 to show that the call writes 0 through the pointer instead of leaving it alone.
  uint64_t t = 99;
  EXPECT_EQ(0u, e->last_message("bob", &t));
  EXPECT_EQ(0u, t);
  EXPECT_EQ(-1, e->subscribe_location(0, "bob", 1, 1, 1));
  EXPECT_EQ(-1, e->prepare_message_bundle(&p, "bob", nullptr, 0));
  // The reserved slots do not share one answer: some give 0 and others -1, so each keeps its own
  // value when the interface changes.
  EXPECT_EQ(0, api->reserved_slot_48(1, 2));
  EXPECT_EQ(0, api->reserved_slot_164());
  EXPECT_EQ(-1, api->reserved_slot_175());
  EXPECT_EQ(-1, e->reserved_slot_253());
  EXPECT_EQ(-1, e->reserved_slot_255());
  // Message ids of a plain engine come from the shared generator.
  uint32_t a = api->new_message_id();
  uint32_t b = api->new_message_id();
  // Only inequality is checked, because a generator shared between engines gives no fixed first
  // id.
  EXPECT_NE(a, b);
}

// Recorder overrides nothing but the connection status, so these calls reach the bodies it
// inherits. They must accept null pointers and zeroed parameters.
TEST(EngineNotify, DefaultBodies) {
  Recorder r;
  INotify* n = &r;
  MessageParams p;
  memset(&p, 0, sizeof p);
  EXPECT_EQ(0, n->dispatch_system_message(&p, "bob", "x", 1));
  EXPECT_EQ(0, n->on_uid_mapping(0, nullptr, nullptr));
  EXPECT_EQ(0, n->on_group_record(nullptr));
  EXPECT_EQ(0, n->on_profile_time(1, "bob", 0, 2, 1));
  EXPECT_EQ(0, n->on_profile_list(1, "x", 1));
  n->on_sync_end(1, 2, 3);
}

// Limits set by the application: an interval of 0 selects the default, and picture sizes above the
// engine's maximum are lowered without an error.
TEST(EngineServices, LocationAndPictureLimits) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  // The interval is given in milliseconds and stored in microseconds: 20000 becomes 20000000. A 0,
  // as in the second call, brings back the starting value of 15000000.
  e->location_set_params(10, 20, 20000);
  EXPECT_EQ(1, e->location.params_set);
  EXPECT_EQ(10u, e->location.min_distance);
  EXPECT_EQ(20u, e->location.share_min_distance);
  EXPECT_EQ(20000000u, e->location.min_interval_us);
  e->location_set_params(10, 20, 0);
  EXPECT_EQ(15000000u, e->location.min_interval_us);

  // The last argument selects the thumbnail with 1 and the full picture with 0. The width 5000 is
  // lowered to the thumbnail maximum of 256, 100 is kept, and the zeros stay 0 rather than being
  // raised.
  EXPECT_EQ(0, e->profile_image_set_limits(5000, 100, 0, 0, 1));
  EXPECT_EQ(256, e->image_thumb.max_width);
  EXPECT_EQ(100, e->image_thumb.max_height);
  EXPECT_EQ(0, e->image_thumb.max_long_side);
  EXPECT_EQ(0u, e->image_thumb.max_pixels);
  // The maximum for the full picture is 2048 per side, and the pixel count is held to 2048 * 2048
  // = 4194304.
  EXPECT_EQ(0, e->profile_image_set_limits(5000, 5000, 5000, 99999999, 0));
  EXPECT_EQ(2048, e->image_full.max_width);
  EXPECT_EQ(2048, e->image_full.max_long_side);
  EXPECT_EQ(2048u * 2048u, e->image_full.max_pixels);
  // Nothing of the location service is due while it holds no fixes.
  EXPECT_EQ(0u, location_timer(e));
  EXPECT_EQ(0, location_report_due(e));
  EXPECT_EQ(0u, location_take_pending_age(e, 1));
}

// A sample of the utility calls through the interface that query_utils returns, followed by a
// lookup in an empty slot record.
TEST(EngineUtils, ForwardsToTheFoundation) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  IKestroUtils* u = query_utils(e);
  EXPECT_EQ(0u, u->utils_crc32("", 0));
  // A null pointer gives 0 even with a length of 5, so the bytes are not read.
  EXPECT_EQ(0u, u->utils_crc32(nullptr, 5));
  // The well-known check value of CRC-32 for these nine digits.
  EXPECT_EQ(0xCBF43926u, u->utils_crc32("123456789", 9));
  char buf[32];
  EXPECT_EQ(0, u->utils_file_extension("/x/y.png", buf, sizeof buf));
  EXPECT_STREQ("png", buf);
  char name[64];
  // No size is passed for the output, so the caller has to provide enough room. The title gets a
  // capital and a full stop, and the surname is dropped.
  u->utils_short_name("mr john smith", name);
  EXPECT_STREQ("Mr. John", name);
  // An odd starting value shows that a missing slot leaves the length untouched. Callers must
  // therefore go by the returned pointer.
  int32_t len = -3;
  BlobSlots rec;
  memset(&rec, 0, sizeof rec);
  EXPECT_EQ(nullptr, e->blob_slot_get(&rec, 6, &len));
  EXPECT_EQ(-3, len);
}

}  // namespace
