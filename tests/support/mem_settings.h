// Settings kept in memory: the engine's settings store for tests, shared
// by engines that restart on the same "disk".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/session_state.h"

// Every setting a binary value by name (get_int answers the default). Safe
// for the worker and application threads at once; a test reading values
// while an engine runs takes mu.
class MemSettings : public ISettingsStore {
 public:
  int32_t set_binary(const char* name, const void* data, int32_t len) override;
  int32_t get_binary(const char* name, Blob* out) override;
  uint64_t get_int(const char* name, uint64_t default_value) override;
  int32_t remove(const char* name) override;
  int32_t reset(uint32_t mask) override;

  std::mutex mu;
  std::map<std::string, std::string> values;  // mu
};
