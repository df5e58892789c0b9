// The calls set up on an engine: the engine then holds the calls area, with
// the call state's defaults made once.
#include "calls/call_area.h"

#include <gtest/gtest.h>

#include "calls/calls.h"
#include "engine/capi.h"
#include "engine/entry.h"
#include "kestro/engine_entry.h"

namespace {

// Engines live for the process (reachable from here for the leak checker).
CAPI* g_engines[2] = {nullptr, nullptr};

TEST(CallsArea, SetUpOnAnEngineMakesTheCallStateOnce) {
  CAPI* e = engine_new(nullptr, 0);
  ASSERT_NE(nullptr, e);
  g_engines[0] = e;
  EXPECT_EQ(call_area_plain(), e->call_area);
  EXPECT_EQ(nullptr, e->calls.pool) << "the plain engine makes no call state";
  ASSERT_EQ(0, calls_area_attach(e));
  EXPECT_NE(call_area_plain(), e->call_area);
  AllocPool* pool = e->calls.pool;
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(60000u, e->calls.options.request_timeout_ms);
  EXPECT_EQ(0, e->set_call_option(CALL_OPT_REQUEST_TIMEOUT, 20000, nullptr));
  EXPECT_EQ(20000u, e->calls.options.request_timeout_ms);
  // A second set-up changes nothing: the options stay, the pool is the same.
  ASSERT_EQ(0, calls_area_attach(e));
  EXPECT_EQ(20000u, e->calls.options.request_timeout_ms);
  EXPECT_EQ(pool, e->calls.pool);
}

// What the library's entry point hands out has the calls set up.
TEST(CallsArea, TheEntryPointsEngineHasTheCalls) {
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  ASSERT_NE(nullptr, e);
  g_engines[1] = e;
  EXPECT_NE(call_area_plain(), e->call_area);
  EXPECT_EQ(0, e->set_call_option(CALL_OPT_WAITING, 0, nullptr));
  EXPECT_EQ(0, e->call_has_waiting());
}

}  // namespace
