// The calls area's set-up on an engine and its entries for the engine's
// worker and receive path.
#include "calls/call_area.h"

#include "calls/calls.h"
#include "calls/groupcall.h"
#include "calls/ice.h"
#include "calls/proxy_rtc.h"
#include "engine/capi.h"

namespace {

CallsArea g_calls_area;  // keeps no state: one serves every engine

}  // namespace

int calls_area_attach(CAPI* e) {
  if (e->call_area == &g_calls_area) return 0;
  if (calls_init(e) != 0) return -1;
  e->call_area = &g_calls_area;
  return 0;
}

int64_t CallsArea::check_timers(CAPI* e) { return check_call_timers(e); }
int CallsArea::on_delivery(CAPI* e, MessageParams* params) { return process_call_delivery(e, params); }
int CallsArea::on_call_message(CAPI* e, MessageParams* params, const char* peer, const void* data, int32_t len,
                               int linked, int replay) {
  return process_call_message(e, params, peer, data, len, linked, replay);
}
int CallsArea::on_groupcall_message(CAPI* e, MessageParams* params, const void* data, int32_t len) {
  return groupcall_process_message(e, params, data, len);
}
void CallsArea::reset_ice_provider(CAPI* e) { ice_provider_reset(&e->ice); }
void CallsArea::release(CAPI* e) {
  call_observer_release(e);
  proxy_rtc_engine_end(e, 0);
}
