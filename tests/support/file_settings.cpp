// Values kept in files of a folder, replaced by renaming.
#include "support/file_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/hex.h"

namespace {

std::string path_of(const std::string& folder, const std::string& name) {
  return folder + "/" + hex(name.data(), name.size());
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace

int file_value_put(const std::string& folder, const std::string& name, const void* data, size_t len) {
  const std::string path = path_of(folder, name), draft = path + ".new";
  int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const bool written = write_all(fd, data, len);
  if (close(fd) != 0 || !written || rename(draft.c_str(), path.c_str()) != 0) {
    unlink(draft.c_str());
    return -1;
  }
  return 0;
}

int file_value_get(const std::string& folder, const std::string& name, std::string* out) {
  out->clear();
  int fd = open(path_of(folder, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return 0;
}

int file_value_remove(const std::string& folder, const std::string& name) {
  return unlink(path_of(folder, name).c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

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
  return file_value_put(folder_, std::string("setting:") + name, data, len > 0 ? size_t(len) : 0);
}

int32_t FileSettings::get_binary(const char* name, Blob* out) {
  *out = Blob{0, 0, nullptr};
  std::string value;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (file_value_get(folder_, std::string("setting:") + name, &value) != 0) return -1;
  }
  out->data = static_cast<uint8_t*>(malloc(value.size() ? value.size() : 1));
  memcpy(out->data, value.data(), value.size());
  out->len = uint32_t(value.size());
  return 0;
}

uint64_t FileSettings::get_int(const char*, uint64_t default_value) { return default_value; }

int32_t FileSettings::remove(const char* name) {
  std::lock_guard<std::mutex> g(mu_);
  return file_value_remove(folder_, std::string("setting:") + name);
}

int32_t FileSettings::reset(uint32_t) { return 0; }
