// A settings store for tests that keeps every blob stored (thread-safe);
// reads find nothing.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/session_state.h"

class RecordingStore : public ISettingsStore {
 public:
  int32_t set_binary(const char*, const void* data, int32_t len) override {
    std::lock_guard<std::mutex> g(mu);
    blobs.emplace_back(static_cast<const char*>(data), (size_t)len);
    return 1;
  }
  int32_t get_binary(const char*, Blob* out) override {
    *out = Blob{0, 0, nullptr};
    return 0;
  }
  uint64_t get_int(const char*, uint64_t d) override { return d; }
  int32_t remove(const char*) override { return 0; }
  int32_t reset(uint32_t) override { return 0; }
  std::mutex mu;
  std::vector<std::string> blobs;
};
