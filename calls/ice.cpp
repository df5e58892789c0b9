// The ICE/TURN provider's sources and its response cache in the settings.
#include "calls/ice.h"

#include "engine/capi.h"
#include "engine/session_state.h"
#include "runtime/log.h"

namespace {

constexpr uint32_t kPermitTurn = 0x2 | 0x10;  // call permission bits that allow TURN

// The end of the list of servers.
void ice_list_end(CAPI* e) {
  INotify* l = e->get_listener(0);
  if (l) l->on_ice_servers(1, nullptr, nullptr, nullptr);
}

}  // namespace

void ice_provider_reset(IceProvider* provider) {
  if (provider) provider->source_count = 0;
}

int32_t CAPI::ice_cache_store(const char* key, const char* value) {
  if (!key) return -1;
  return value ? set_setting(key, value) : delete_setting(key);
}

int32_t CAPI::ice_cache_load(const char* key, char** value) {
  if (value) *value = nullptr;
  if (!key || !value) return -1;
  return get_settings(key, value);
}

int set_ice_servers(CAPI* e, int disable_turn) {
  const uint32_t turn = e->session ? e->session->turn_transport : 0;
  if (disable_turn || turn == 0 || !(e->config.feature.call_permissions & kPermitTurn)) {
    ice_list_end(e);
    LOG_E("turn server disabled for this call\n");
    return 0;
  }
  // The servers themselves come from the TURN host or the provider.
  ice_list_end(e);
  return 0;
}
