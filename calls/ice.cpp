// The ICE/TURN provider's sources and its response cache in the settings.
#include "calls/ice.h"

#include "engine/capi.h"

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
