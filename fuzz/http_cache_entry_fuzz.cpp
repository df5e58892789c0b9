// Reading a response-cache entry file: the bytes come from a file in the
// cache folder (texts the server sent, and whatever else lies there). The
// reader never reads past the file or the header, accepts an entry only
// when its items fill the header and its body fills the rest of the file,
// and every text it hands back ends inside the header.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "services/http_cache.h"

static void check(bool ok) {
  if (!ok) abort();
}

static void check_text(const HttpCacheEntry* e, const char* text, uint32_t header_len) {
  if (!text) return;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  check(p >= e->header && p < e->header + header_len);
  check(memchr(p, 0, (size_t)(e->header + header_len - p)) != nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("http_cache_entry", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != (ssize_t)size) {
    close(fd);
    return 0;
  }
  // The key is compared when the file holds one; half the inputs bring none.
  const char* key = (size % 2) ? "127.0.0.1:80/x" : nullptr;
  HttpCacheEntry* e = http_cache_entry_read(fd, size, key);
  if (!e) {
    close(fd);
    return 0;
  }
  check(size >= 8);
  uint32_t header_len = (uint32_t)data[4] | (uint32_t)data[5] << 8 | (uint32_t)data[6] << 16 | (uint32_t)data[7] << 24;
  check(header_len <= HTTP_CACHE_HEADER_MAX);
  check(8 + (uint64_t)header_len + e->body_length == size);
  check(lseek(e->fd, 0, SEEK_CUR) == (off_t)(8 + header_len));
  for (const char* text : {e->etag, e->key, e->content_encoding, e->file_name, e->content_type}) {
    check_text(e, text, header_len);
  }
  if (key && e->key) check(strcmp(key, e->key) == 0);
  http_cache_entry_free(e);
  return 0;
}
