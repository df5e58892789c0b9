// An engine with no calls set up on it: its call operations answer as an
// engine without calls, through the plain area.
#include "engine/call_area.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/capi.h"
#include "engine/entry.h"

namespace {

// The engine lives for the process (reachable from here for the leak
// checker).
CAPI* g_engine = nullptr;

CAPI* plain_engine() {
  if (!g_engine) g_engine = engine_new(nullptr, 0);
  return g_engine;
}

TEST(PlainCallArea, EveryCallOperationIsRefused) {
  CAPI* e = plain_engine();
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(call_area_plain(), e->call_area);
  uint32_t pair[2] = {1, 2};
  char record[64] = {};
  struct {
    const char* name;
    int32_t result;
  } cases[] = {
      {"call_place", e->call_place("bob", 0)},
      {"call_place video", e->call_place("bob", 1)},
      {"call_answer", e->call_answer(0, 0, 0)},
      {"call_answer waiting", e->call_answer(0, 0, 1)},
      {"call_hangup", e->call_hangup(0, 0, 0)},
      {"call_hangup waiting", e->call_hangup(0, 0, 1)},
      {"call_mute", e->call_mute(1, 1, 1)},
      {"call_hold", e->call_hold(1)},
      {"call_prepare_media", e->call_prepare_media(0)},
      {"call_send_info", e->call_send_info(1, 2, 3)},
      {"call_set_external_state", e->call_set_external_state(1, 0)},
      {"set_call_option", e->set_call_option(258, 0, nullptr)},
      {"call_observer_event", e->call_observer_event(2, nullptr, 0)},
      {"groupcall_start", e->groupcall_start(5)},
      {"groupcall_join", e->groupcall_join(0)},
      {"groupcall_leave", e->groupcall_leave(0)},
      {"groupcall_add_local_stream", e->groupcall_add_local_stream(1, 1)},
      {"groupcall_call", e->groupcall_call(7, 1, 1, 0, 0)},
      {"groupcall_hangup", e->groupcall_hangup(7, 1)},
      {"groupcall_mute", e->groupcall_mute(7, 1, 1, 0, 1)},
      {"groupcall_set_resolution", e->groupcall_set_resolution(7, 1, 2, 0)},
      {"groupcall_send_media_data", e->groupcall_send_media_data(7, 1, 0, 1, "a", "b", 0)},
      {"groupcall_send_text", e->groupcall_send_text(1, 2, "hi")},
      {"sfu_send", e->sfu_send(5, "x", 1)},
      {"sfu_send_participant", e->sfu_send_participant(record, 0)},
      {"sfu_send_info", e->sfu_send_info(record, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(-1, c.result) << c.name;
  e->groupcall_send_message(100, 1, 2, 3, 4, pair, 1);
  e->set_call_factory(1, nullptr);
  // Nothing of the above made a call or a conference.
  EXPECT_EQ(0, e->call_has_waiting());
  EXPECT_EQ(0u, e->call_get_id());
  EXPECT_EQ(0, e->call_get_mute_state());
  EXPECT_EQ(0, e->call_get_type(0, 0));
  EXPECT_EQ(nullptr, e->call_get_peer());
  EXPECT_EQ(0u, e->groupcall_get_gid());
  EXPECT_EQ(nullptr, e->calls.current);
  EXPECT_EQ(nullptr, e->groupcall.streams);
}

// The worker's and the receive path's questions: no timer, no record is a
// call's (so a delivery report goes to the listener), call messages and
// media reports are dropped.
TEST(PlainCallArea, TheEngineSideFindsNoCall) {
  CAPI* e = plain_engine();
  ASSERT_NE(nullptr, e);
  CallArea* area = e->call_area;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 77;
  p.channel = 128;
  p.status = 2;
  EXPECT_EQ(0, area->check_timers(e));
  EXPECT_EQ(-1, area->on_delivery(e, &p));
  EXPECT_EQ(0, area->on_call_message(e, &p, "bob", "x", 1, 0, 0));
  EXPECT_EQ(0, area->on_groupcall_message(e, &p, "x", 1));
  EXPECT_EQ(0, e->call_observer()->on_call_state(2));
  EXPECT_EQ(0, e->call_observer()->on_call_data("x", 1));
  EXPECT_EQ(0, e->turn_listener()->on_ice_server(2, "turn:h", "u", "c"));
  area->reset_ice_provider(e);
  EXPECT_EQ(nullptr, e->calls.current);
}

}  // namespace
