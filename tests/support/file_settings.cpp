// Values kept in files of a folder, replaced by renaming.
#include "support/file_settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/files.h"
#include "support/hex.h"

namespace {

// Hex makes any name a single path component, even one with a slash or colon: "a1" becomes "6131".
std::string path_of(const std::string& folder, const std::string& name) {
  return folder + "/" + hex(name.data(), name.size());
}

}  // namespace

int file_value_put(const std::string& folder, const std::string& name, const void* data, size_t len) {
  return file_replace(path_of(folder, name).c_str(), data, uint32_t(len)) == int(len) ? 0 : -1;
}

int file_value_get(const std::string& folder, const std::string& name, std::string* out) {
  // Cleared first, so a failed read leaves *out empty, not with an old value.
  out->clear();
  const std::string path = path_of(folder, name);
  uint32_t size = 0;
  char* bytes = read_file(path.c_str(), &size);
  if (!bytes) {
    int64_t length = -1;
    return file_exists(path.c_str(), &length) == 0 && length == 0 ? 0 : -1;  // an empty value
  }
  out->assign(bytes, size);
  free(bytes);
  return 0;
}

int file_value_remove(const std::string& folder, const std::string& name) {
  // A value that was never there counts as removed.
  return unlink(path_of(folder, name).c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// On entry state->len is the room in the caller's buffer, on return the value's size. With room
// for 64, a 40-byte value is copied in place; a 100-byte one gets a malloc'd buffer, marked by
// type 1.
int32_t peer_state_answer(const std::string& stored, Blob* state) {
  if (stored.size() > state->len) {
    state->data = static_cast<uint8_t*>(malloc(stored.size()));
    state->type = 1;
  }
  memcpy(state->data, stored.data(), stored.size());
  state->len = uint32_t(stored.size());
  return 0;
}

int32_t FileSettings::set_binary(const char* name, const void* data, int32_t len) {
  std::lock_guard<std::mutex> g(mu_);
  // The "setting:" prefix keeps settings apart from other names in the folder. A negative length
  // stores an empty value.
  return file_value_put(folder_, std::string("setting:") + name, data, len > 0 ? size_t(len) : 0);
}

int32_t FileSettings::get_binary(const char* name, Blob* out) {
  *out = Blob{0, 0, nullptr};
  std::string value;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (file_value_get(folder_, std::string("setting:") + name, &value) != 0) return -1;
  }
  // At least one byte is allocated, so an empty value still has a data pointer, unlike a missing
  // one.
  out->data = static_cast<uint8_t*>(malloc(value.size() ? value.size() : 1));
  memcpy(out->data, value.data(), value.size());
  out->len = uint32_t(value.size());
  return 0;
}

// No integers are kept here, so the caller's default comes back for every name.
uint64_t FileSettings::get_int(const char*, uint64_t default_value) { return default_value; }

int32_t FileSettings::remove(const char* name) {
  std::lock_guard<std::mutex> g(mu_);
  return file_value_remove(folder_, std::string("setting:") + name);
}

int32_t FileSettings::reset(uint32_t) { return 0; }
