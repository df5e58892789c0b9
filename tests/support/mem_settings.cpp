// The in-memory settings store of the tests.
#include "support/mem_settings.h"

#include <cstdlib>
#include <cstring>

int32_t MemSettings::set_binary(const char* name, const void* data, int32_t len) {
  std::lock_guard<std::mutex> g(mu);
  // The length is passed on, so zero bytes inside a value are kept.
  values[name] = std::string(static_cast<const char*>(data), size_t(len));
  return 0;
}

int32_t MemSettings::get_binary(const char* name, Blob* out) {
  std::lock_guard<std::mutex> g(mu);
  *out = Blob{0, 0, nullptr};
  auto it = values.find(name);
  // An absent name gives -1, a stored empty value gives 0 with len 0: only the result tells them
  // apart.
  if (it == values.end()) return -1;
  // A malloc copy of its own, so a later set_binary or remove cannot change what the caller holds.
  out->data = static_cast<uint8_t*>(malloc(it->second.size()));
  memcpy(out->data, it->second.data(), it->second.size());
  out->len = uint32_t(it->second.size());
  return 0;
}

uint64_t MemSettings::get_int(const char*, uint64_t default_value) { return default_value; }

int32_t MemSettings::remove(const char* name) {
  std::lock_guard<std::mutex> g(mu);
  values.erase(name);
  return 0;
}

int32_t MemSettings::reset(uint32_t) { return 0; }
