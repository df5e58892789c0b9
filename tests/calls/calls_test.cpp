// The call state an engine starts with, the TURN credentials, and the hooks
// the engine's worker and receive path call.
#include "calls/calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "calls/groupcall.h"
#include "calls/ice.h"
#include "engine/capi.h"
#include "kestro/engine_entry.h"

namespace {

// The engine lives for the process (reachable from here for the leak
// checker).
CAPI* g_engine = nullptr;

CAPI* engine() {
  if (!g_engine) g_engine = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  return g_engine;
}

TEST(CallState, DefaultsAfterConstruction) {
  CAPI* e = engine();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(nullptr, e->calls.current);
  EXPECT_EQ(nullptr, e->calls.waiting);
  EXPECT_EQ(0u, e->calls.missed_batch_ms);
  EXPECT_NE(nullptr, e->calls.pool);
  EXPECT_EQ(0, e->calls.options.capability);
  EXPECT_EQ(0, e->calls.options.no_early_media);
  EXPECT_EQ(1, e->calls.options.call_waiting);
  EXPECT_EQ(60000u, e->calls.options.request_timeout_ms);
  EXPECT_EQ(60000u, e->calls.options.answer_timeout_ms);
  EXPECT_EQ(60000u, e->calls.options.media_timeout_ms);
  EXPECT_EQ(15000u, e->calls.options.ack_timeout_ms);
  // The call lock works.
  EXPECT_EQ(0, mutex_trylock(&e->calls.lock));
  EXPECT_EQ(0, mutex_unlock(&e->calls.lock));
}

TEST(CallState, WithoutCallsNothingIsPendingAndNoRecordIsTheCalls) {
  CAPI* e = engine();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0, check_call_timers(e));
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 77;
  p.channel = 128;
  p.status = 2;
  EXPECT_EQ(-1, process_call_delivery(e, &p));
  EXPECT_EQ(0, groupcall_process_message(e, &p, "x", 1));
  // A missed-call batch that is not yet due bounds the wait.
  e->calls.missed_batch_ms = wallclock_ms() + 60000;
  int64_t wait = check_call_timers(e);
  EXPECT_GT(wait, 50000);
  EXPECT_LE(wait, 60000);
  e->calls.missed_batch_ms = 0;
}

TEST(TurnCredentials, StoredWhenBothFit) {
  CAPI* e = engine();
  ASSERT_NE(nullptr, e);
  std::string max(32, 'u');
  std::string over(33, 'c');
  EXPECT_EQ(0, e->set_turn_credentials(0, "user", max.c_str()));
  EXPECT_STREQ("user", e->calls.turn_user);
  EXPECT_EQ(max, e->calls.turn_credential);
  // Refusals leave what was stored.
  EXPECT_EQ(-1, e->set_turn_credentials(0, "", "pw"));
  EXPECT_EQ(-1, e->set_turn_credentials(0, "user2", ""));
  EXPECT_EQ(-1, e->set_turn_credentials(0, nullptr, "pw"));
  EXPECT_EQ(-1, e->set_turn_credentials(0, "user2", over.c_str()));
  EXPECT_EQ(-1, e->set_turn_credentials(0, over.c_str(), "pw"));
  EXPECT_STREQ("user", e->calls.turn_user);
  EXPECT_EQ(max, e->calls.turn_credential);
}

TEST(IceProvider, ResetForgetsTheSources) {
  CAPI* e = engine();
  ASSERT_NE(nullptr, e);
  for (const char* url : {"https://a.test/ice", "https://b.test/ice?x=1", "https://c.test/ice"})
    ASSERT_EQ(0, ice_provider_add(&e->ice, url, "uid=1", "", 0, nullptr, 0));
  EXPECT_EQ(3, e->ice_provider_count());
  ice_provider_reset(&e->ice);
  EXPECT_EQ(0, e->ice_provider_count());
  ice_provider_reset(nullptr);
}

}  // namespace
