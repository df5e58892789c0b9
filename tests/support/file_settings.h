// Settings and end-to-end peer states kept in files of a folder, for tests
// whose engine runs in a process that dies: what it had written is there for
// the next process, what it was writing is not.
//
// Each value is a file of its own, named by the hex of its prefixed name and
// replaced whole (file_replace: a temporary renamed over it), so a reader
// finds the old bytes or the new ones, never a part.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/session_state.h"

// Writes bytes as the value called name in folder. 0, or -1.
int file_value_put(const std::string& folder, const std::string& name, const void* data, size_t len);
// Reads the value called name into *out. 0, or -1 when there is none.
int file_value_get(const std::string& folder, const std::string& name, std::string* out);
// Removes the value called name (none is fine). 0, or -1.
int file_value_remove(const std::string& folder, const std::string& name);

// A store's answer to the engine's load_e2e_state with the stored bytes of
// a peer state: copied into the engine's buffer (state->len bytes) when they
// fit, else into a malloc'd one that the engine frees (type 1). 0.
int32_t peer_state_answer(const std::string& stored, Blob* state);

// The engine's settings store over a folder (names prefixed "setting:");
// get_int answers the default, as the in-memory store does.
class FileSettings : public ISettingsStore {
 public:
  explicit FileSettings(const std::string& folder) : folder_(folder) {}
  int32_t set_binary(const char* name, const void* data, int32_t len) override;
  int32_t get_binary(const char* name, Blob* out) override;
  uint64_t get_int(const char* name, uint64_t default_value) override;
  int32_t remove(const char* name) override;
  int32_t reset(uint32_t mask) override;

 private:
  std::string folder_;
  std::mutex mu_;  // one writer of a value at a time (the temporary file is shared)
};
