// The HTTP client's response cache: the index and its rebuild, entry files
// (reading, checking, writing under a temporary name), eviction, and the
// hooks the request path calls.
#include "services/http_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/tlv.h"

// An entry being written by one exchange.
struct HttpCacheWriter {
  HttpCache* cache;  // counts the writer while its temporary exists
  int fd;
  char* temp_path;  // owned: where the bytes go
  char* path;       // owned: where the entry goes once complete
  char name[HTTP_CACHE_NAME_SIZE];
};

namespace {

const char kTempSuffix[] = ".tmp";
const uint32_t kPrefixLen = 8;  // magic and header length
// Seconds between download progress reports of a served copy below 100 percent.
const uint64_t kServeReportUs = 1000000;
// Longest numeric header item taken: the time stored, else 4 bytes.
const uint32_t kNumberMax = 4;
const uint32_t kStoredMax = 8;

HttpCache* make_cache() {
  HttpCache* cache = static_cast<HttpCache*>(calloc(1, sizeof(HttpCache)));
  if (!cache) abort();
  mutex_init(&cache->mutex);
  cache->index.init();
  return cache;
}

uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

uint64_t now_s() { return engine_clock_s(); }

// "<dir>/<name>" (owned), or none.
char* join_path(const char* dir, const char* name) {
  char* path = nullptr;
  return asprintf(&path, "%s/%s", dir, name) < 0 ? nullptr : path;
}

// The entry's path while the cache is on (owned), or none.
char* entry_path(HttpCache* cache, const char* name) {
  mutex_lock(&cache->mutex);
  char* path = cache->cache_dir ? join_path(cache->cache_dir, name) : nullptr;
  mutex_unlock(&cache->mutex);
  return path;
}

bool cache_on(HttpCache* cache) {
  mutex_lock(&cache->mutex);
  bool on = cache->cache_dir != nullptr;
  mutex_unlock(&cache->mutex);
  return on;
}

// ---- The index (cache mutex held) -----------------------------------------------------

void index_remove_locked(HttpCache* cache, const char* name) {
  HttpCacheIndexItem* item = static_cast<HttpCacheIndexItem*>(cache->index.get(name));
  if (!item) return;
  cache->index.remove(name);
  cache->total -= std::min(cache->total, item->size);
  free(item);
}

void index_put_locked(HttpCache* cache, const char* name, int32_t bits, uint64_t size, uint64_t used_s) {
  HttpCacheIndexItem* item = static_cast<HttpCacheIndexItem*>(calloc(1, sizeof(HttpCacheIndexItem)));
  if (!item) return;
  snprintf(item->name, sizeof item->name, "%s", name);
  item->bits = bits;
  item->size = size;
  item->used_s = used_s;
  // The map keeps the first key pointer of a name: the old item goes first.
  index_remove_locked(cache, name);
  if (cache->index.put(item->name, item) == HT_PUT_FAILED) {
    free(item);
    return;
  }
  cache->total += size;
}

int free_item(void*, const char* key, void* value) {
  free(value);
  return key ? 1 : 0;
}

void index_clear_locked(HttpCache* cache) {
  cache->index.visit(nullptr, free_item);
  cache->total = 0;
}

// Removes the index item and deletes the file of an entry name.
void drop_entry(HttpCache* cache, const char* name) {
  mutex_lock(&cache->mutex);
  index_remove_locked(cache, name);
  char* path = cache->cache_dir ? join_path(cache->cache_dir, name) : nullptr;
  mutex_unlock(&cache->mutex);
  if (path) unlink(path);
  free(path);
}

// ---- The rebuild ----------------------------------------------------------------------

bool temp_name(const char* name) {
  size_t len = strlen(name);
  return len >= HTTP_CACHE_NAME_SIZE && len > sizeof kTempSuffix &&
         strcmp(name + len - (sizeof kTempSuffix - 1), kTempSuffix) == 0;
}

// One file of the folder: an entry candidate is indexed with its size and,
// as time of use, its modification time (a lookup touches the file); a
// temporary left by an interrupted writer is deleted. While a writer of this
// process is at work a temporary may be its own: they then stay for a later
// rebuild.
#if defined(_WIN32)
// Windows has no descriptors of folders: the entry is named by its path.
void rebuild_one(HttpCache* cache, const char* dir, const char* name) {
  char path[FILES_WALK_PATH_MAX + 1];
  if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path) return;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (temp_name(name)) {
    mutex_lock(&cache->mutex);
    if (cache->writers == 0) unlink(path);
#else
void rebuild_one(HttpCache* cache, int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (temp_name(name)) {
    mutex_lock(&cache->mutex);
    if (cache->writers == 0) unlinkat(dir_fd, name, 0);
#endif
    mutex_unlock(&cache->mutex);
    return;
  }
  if (strlen(name) >= HTTP_CACHE_NAME_SIZE) return;
  mutex_lock(&cache->mutex);
  // An entry a request indexed meanwhile is newer than what the folder says.
  if (!cache->index.get(name)) index_put_locked(cache, name, -1, (uint64_t)st.st_size, (uint64_t)st.st_mtime);
  mutex_unlock(&cache->mutex);
}

void rebuild(HttpCache* cache, const char* dir) {
  mutex_lock(&cache->mutex);
  index_clear_locked(cache);
  mutex_unlock(&cache->mutex);
  DIR* d = opendir(dir);
  if (!d) {
    LOG_E("http cache folder not readable: %s (%d)\n", dir, errno);
    return;
  }
  for (struct dirent* e; (e = readdir(d)) != nullptr;) {
#if defined(_WIN32)
    if (e->d_name[0] != '.') rebuild_one(cache, dir, e->d_name);
#else
    if (e->d_name[0] != '.') rebuild_one(cache, dirfd(d), e->d_name);
#endif
  }
  closedir(d);
  mutex_lock(&cache->mutex);
  bool over = cache->high_mark > 0 && cache->total > cache->high_mark;
  mutex_unlock(&cache->mutex);
  if (over) http_cache_evict(cache);
}

struct RebuildJob {
  HttpCache* cache;
  char* dir;  // owned copy: a later set-up may replace the cache's
};

void* rebuild_thread(void* arg) {
  RebuildJob* job = static_cast<RebuildJob*>(arg);
  rebuild(job->cache, job->dir);
  mutex_lock(&job->cache->mutex);
  job->cache->rebuilds++;
  mutex_unlock(&job->cache->mutex);
  free(job->dir);
  free(job);
  return nullptr;
}

int start_rebuild(HttpCache* cache, const char* dir) {
  RebuildJob* job = static_cast<RebuildJob*>(calloc(1, sizeof(RebuildJob)));
  if (job) job->dir = strdup(dir);
  if (!job || !job->dir) {
    free(job);
    return -1;
  }
  job->cache = cache;
  if (thread_start(rebuild_thread, job) != 0) {
    free(job->dir);
    free(job);
    return -1;
  }
  return 0;
}

// ---- Entry files ------------------------------------------------------------------------

int read_at(int fd, void* buf, size_t len, off_t at) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done, at + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

int write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

// A text item: its NUL must end it.
int take_text(const uint8_t* value, uint32_t len, const char** out) {
  if (len == 0 || value[len - 1] != 0) return -1;
  *out = reinterpret_cast<const char*>(value);
  return 0;
}

// One header item into the entry. 0, or -1 for a text without its NUL.
int take_item(HttpCacheEntry* e, uint16_t type, uint32_t len, const uint8_t* value) {
  uint32_t number = 0;
  if (len > 0 && len <= kNumberMax) memcpy(&number, value, len);
  switch (type) {
    case HTTP_CACHE_TAG_MAX_AGE:
      if (len <= kNumberMax) e->max_age = number;
      return 0;
    case HTTP_CACHE_TAG_LENGTH:
      if (len <= kNumberMax) e->body_length = number;
      return 0;
    case HTTP_CACHE_TAG_BITS:
      if (len <= kNumberMax) e->bits = number;
      return 0;
    case HTTP_CACHE_TAG_STORED:
      if (len > 0 && len <= kStoredMax) memcpy(&e->stored_us, value, len);
      return 0;
    case HTTP_CACHE_TAG_KEY: return take_text(value, len, &e->key);
    case HTTP_CACHE_TAG_ETAG: return take_text(value, len, &e->etag);
    case HTTP_CACHE_TAG_ENCODING: return take_text(value, len, &e->content_encoding);
    case HTTP_CACHE_TAG_FILE_NAME: return take_text(value, len, &e->file_name);
    case HTTP_CACHE_TAG_TYPE: return take_text(value, len, &e->content_type);
    default: return 0;
  }
}

// The header items must fill the header exactly.
int parse_header(HttpCacheEntry* e, uint32_t len) {
  TlvCursor c;
  tlv_init(&c, e->header, len);
  while ((uint32_t)c.pos < len) {
    uint16_t type = 0;
    uint32_t item_len = 0;
    const uint8_t* value = nullptr;
    if (tlv_get(&c, &type, &item_len, &value) != 0 || take_item(e, type, item_len, value) != 0) return -1;
  }
  return 0;
}

// Builds the header items of the response after the 8-byte prefix. H, or -1.
int add_items(const HttpExchange* ex, const char* key, uint8_t* at, uint32_t room) {
  TlvCursor c;
  tlv_init(&c, at, room);
  uint32_t max_age = ex->max_age > 0 ? (uint32_t)ex->max_age : 0;
  int64_t length = ex->body_length >= 0 ? ex->body_length : ex->content_size >= 0 ? ex->content_size : 0;
  uint32_t length32 = (uint32_t)length;
  uint32_t bits = ex->cache_control;
  uint64_t stored = engine_clock_us();
  int r = tlv_add(&c, HTTP_CACHE_TAG_MAX_AGE, sizeof max_age, &max_age, 1);
  r |= tlv_add(&c, HTTP_CACHE_TAG_LENGTH, sizeof length32, &length32, 1);
  r |= tlv_add(&c, HTTP_CACHE_TAG_BITS, sizeof bits, &bits, 1);
  r |= tlv_add(&c, HTTP_CACHE_TAG_STORED, sizeof stored, &stored, 1);
  r |= tlv_add(&c, HTTP_CACHE_TAG_KEY, (uint32_t)strlen(key) + 1, key, 0);
  r |= tlv_add(&c, HTTP_CACHE_TAG_ETAG, (uint32_t)strlen(ex->etag) + 1, ex->etag, 0);
  const struct {
    uint32_t tag;
    const char* text;
  } optional[] = {{HTTP_CACHE_TAG_ENCODING, ex->content_encoding},
                  {HTTP_CACHE_TAG_FILE_NAME, ex->file_name},
                  {HTTP_CACHE_TAG_TYPE, ex->content_type}};
  for (const auto& o : optional) {
    if (o.text) r |= tlv_add(&c, o.tag, (uint32_t)strlen(o.text) + 1, o.text, 0);
  }
  return r != 0 ? -1 : c.pos;
}

void writer_count(HttpCache* cache, int delta) {
  mutex_lock(&cache->mutex);
  cache->writers += (uint32_t)delta;
  mutex_unlock(&cache->mutex);
}

// Closes and frees a writer whose temporary is gone (renamed or deleted).
void free_writer(HttpCacheWriter* w) {
  if (w->fd >= 0) close(w->fd);
  free(w->temp_path);
  free(w->path);
  writer_count(w->cache, -1);
  free(w);
}

// A writer for the URL's entry: the header written to a new temporary file.
HttpCacheWriter* create_writer(HttpCache* cache, const HttpExchange* ex) {
  HttpCacheKey key;
  if (!ex->etag || http_cache_key(&ex->url, &key) != 0) return nullptr;
  uint8_t header[HTTP_CACHE_HEADER_MAX];
  int n = http_cache_entry_header(ex, key.text, header);
  free(key.text);
  HttpCacheWriter* w = static_cast<HttpCacheWriter*>(calloc(1, sizeof(HttpCacheWriter)));
  if (n < 0 || !w) {
    free(w);
    return nullptr;
  }
  w->fd = -1;
  w->cache = cache;
  writer_count(cache, 1);  // before the temporary exists: a rebuild leaves it alone
  snprintf(w->name, sizeof w->name, "%s", key.name);
  char temp[HTTP_CACHE_NAME_SIZE + 32];
  snprintf(temp, sizeof temp, "%s.%016" PRIx64 "%s", key.name, random_secure64(), kTempSuffix);
  w->path = entry_path(cache, key.name);
  w->temp_path = entry_path(cache, temp);
  if (w->path && w->temp_path) w->fd = open(w->temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILES_FILE_MODE);
  if (w->fd < 0 || write_all(w->fd, header, (size_t)n) != 0) {
    if (w->fd >= 0) unlink(w->temp_path);
    free_writer(w);
    return nullptr;
  }
  return w;
}

// The complete entry goes into place and into the index.
void commit_writer(HttpCache* cache, HttpCacheWriter* w, int32_t bits, uint64_t size) {
  int r = close(w->fd);
  w->fd = -1;
  if (r != 0 || rename(w->temp_path, w->path) != 0) {
    LOG_E("http cache entry not stored: %d\n", errno);
    unlink(w->temp_path);
    return;
  }
  http_cache_index_add(cache, w->name, bits, size);
}

void drop_writer(HttpExchange* ex) {
  HttpCacheWriter* w = ex->cache_writer;
  ex->cache_writer = nullptr;
  if (!w) return;
  close(w->fd);
  w->fd = -1;
  unlink(w->temp_path);
  free_writer(w);
}

// Frees the entry the exchange holds; deleted stays it in the folder or not.
void release_cached(HttpExchange* ex, int delete_it) {
  HttpCacheEntry* e = ex->cached;
  ex->cached = nullptr;
  if (!e) return;
  if (delete_it) drop_entry(http_cache_instance(), e->name);
  http_cache_entry_free(e);
}

// ---- Serving ----------------------------------------------------------------------------

void replace_text(char** field, const char* value) {
  free(*field);
  *field = value ? strdup(value) : nullptr;
}

// The exchange answers as a 200 with the entry's texts and lengths.
void take_response(HttpExchange* ex, const HttpCacheEntry* e) {
  ex->status = 200;
  ex->error_class = HTTP_ERR_NONE;
  ex->error_text = nullptr;
  ex->state = HTTP_STATE_HEADERS;
  replace_text(&ex->content_type, e->content_type);
  replace_text(&ex->content_encoding, e->content_encoding);
  replace_text(&ex->etag, e->etag);
  replace_text(&ex->file_name, e->file_name);
  ex->cache_control = HTTP_CACHE_SERVED_BITS;
  ex->body_length = (int64_t)e->body_length;
  ex->max_age = (int32_t)e->max_age;
  ex->received = 0;
  ex->body_offset = 0;
  ex->percent = 0;
  ex->last_progress_us = now_us();
  ex->fill = ex->pos = 0;
}

// A download file starts again at its first byte.
int restart_download(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  req->range_start = 0;
  if (req->download_fd <= 0) return 0;
  if (ftruncate(req->download_fd, 0) != 0 || lseek(req->download_fd, 0, SEEK_SET) < 0) return -1;
  return 0;
}

int read_piece(HttpExchange* ex, int fd, size_t want) {
  for (;;) {
    ssize_t n = read(fd, ex->buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return (int)n;
  }
}

// One data report; its answer is not used.
void report(HttpExchange* ex, const char* data, size_t len) {
  ex->data = data;
  ex->data_len = len;
  http_notify(ex);
  ex->data = nullptr;
  ex->data_len = 0;
}

// Progress after a piece: to the download file only when the percentage
// grew (at most once a second below 100, committed at 100), else with the
// piece's data. 0, or -1 when the download file could not be committed.
int report_piece(HttpExchange* ex, size_t len) {
  uint64_t total = (uint64_t)ex->body_length;
  int32_t before = ex->percent;
  ex->percent = (uint64_t)ex->received >= total ? 100 : (int32_t)((uint64_t)ex->received * 100 / total);
  if (ex->request->download_fd <= 0) {
    report(ex, len ? ex->buf : nullptr, len);
    return 0;
  }
  uint64_t now = now_us();
  if (ex->percent <= before || (ex->percent < 100 && now - ex->last_progress_us < kServeReportUs)) return 0;
  ex->last_progress_us = now;
  if (ex->percent == 100 && http_finish_download(ex, 1, 0) != 0) return -1;
  report(ex, nullptr, 0);
  return 0;
}

int serve_fail(HttpExchange* ex) {
  if (ex->error_class == HTTP_ERR_NONE) http_set_status(ex, HTTP_CODE_FILE);
  return -1;
}

// The body, from its first byte, to the download file or the data callback.
int copy_body(HttpExchange* ex, HttpCacheEntry* e) {
  if (e->body_length == 0) return report_piece(ex, 0);
  while ((uint64_t)ex->received < e->body_length) {
    size_t want = (size_t)std::min<uint64_t>(ex->buf_size, e->body_length - (uint64_t)ex->received);
    int n = read_piece(ex, e->fd, want);
    if (n <= 0) {
      LOG_E("http cache entry %s short: %d\n", e->name, errno);
      return serve_fail(ex);
    }
    if (ex->request->download_fd > 0 && write_all(ex->request->download_fd, ex->buf, (size_t)n) != 0) {
      http_set_errno(ex);
      return serve_fail(ex);
    }
    ex->received += n;
    if (report_piece(ex, (size_t)n) != 0) return -1;
  }
  return 0;
}

bool fresh(const HttpExchange* ex, const HttpCacheEntry* e) {
  if (ex->request->flags & HTTP_CACHE_ANY_AGE) return true;
  uint64_t age = (engine_clock_us() - e->stored_us) / 1000000;
  return (uint64_t)e->max_age >= age && !(e->bits & 3);
}

// Requests the cache answers or stores for, while it is on.
bool cacheable_request(const HttpExchange* ex) {
  const HttpRequest* req = ex->request;
  return !ex->url.dynamic && !req->post && req->upload_fd <= 0 && cache_on(http_cache_instance());
}

}  // namespace

// ---- Set-up -----------------------------------------------------------------------

HttpCache* http_cache_instance(void) {
  static HttpCache* cache = make_cache();
  return cache;
}

int http_cache_setup(const char* folder, int64_t limit) {
  HttpCache* cache = http_cache_instance();
  mutex_lock(&cache->mutex);
  if (limit >= 0) {
    cache->high_mark = (uint64_t)((double)limit * 1.1);
    cache->low_mark = (uint64_t)((double)limit * 0.9);
  }
  mutex_unlock(&cache->mutex);
  if (!folder) return 0;
  char* base = strdup(folder);
  char* dir = base ? join_path(base, "c") : nullptr;
  // Cached bodies are the user's: the folder is private like the data folder.
  if (!dir || mkdir_p(dir, FILES_DIR_MODE, 0) != 0) {
    LOG_E("http cache folder not made: %s (%d)\n", folder, errno);
    free(base);
    free(dir);
    return -1;
  }
  mutex_lock(&cache->mutex);
  free(cache->base_dir);
  free(cache->cache_dir);
  cache->base_dir = base;
  cache->cache_dir = dir;
  cache->total = 0;
  int r = start_rebuild(cache, dir);
  mutex_unlock(&cache->mutex);
  return r;
}

// ---- Hooks ------------------------------------------------------------------------

int http_cache_check(HttpExchange* ex) {
  release_cached(ex, 0);
  // A public-only request is answered by the address it connects to alone:
  // what another request stored of the same URL may be of the user's own
  // machine or network.
  if (!cacheable_request(ex) || (ex->request->flags & (HTTP_HEAD | HTTP_CACHE_BYPASS | HTTP_PUBLIC_ONLY))) return 1;
  HttpCacheEntry* e = http_cache_lookup(http_cache_instance(), &ex->url);
  if (!e) return 1;
  ex->cached = e;
  if (fresh(ex, e)) return http_cache_serve(ex);
  return 2;
}

const char* http_cache_etag(const HttpExchange* ex) { return ex->cached ? ex->cached->etag : nullptr; }

int http_cache_revalidated(HttpExchange* ex) {
  if (!ex->cached) return 1;
  if (ex->status != 304) {
    release_cached(ex, 1);
    return 1;
  }
  if (http_cache_serve(ex) == 0) return 0;
  LOG_E("http cache error\n");
  return -1;
}

int http_cache_serve(HttpExchange* ex) {
  HttpCacheEntry* e = ex->cached;
  ex->cached = nullptr;
  if (!e) return -1;
  take_response(ex, e);
  if (restart_download(ex) != 0) {
    http_set_errno(ex);
    http_cache_entry_free(e);
    return serve_fail(ex);
  }
  if (http_notify(ex) < 0) {
    http_cache_entry_free(e);
    http_set_status(ex, HTTP_CODE_CANCELED);
    return -1;
  }
  ex->state = HTTP_STATE_BODY;
  int r = copy_body(ex, e);
  http_cache_entry_free(e);
  return r;
}

void http_cache_begin(HttpExchange* ex) {
  const HttpRequest* req = ex->request;
  drop_writer(ex);
  if (!cacheable_request(ex) || !ex->etag) return;
  if ((ex->cache_control & 2) && !(req->flags & HTTP_STORE_ALWAYS)) return;
  if (req->flags & (HTTP_HEAD | HTTP_NO_STORE)) return;
  ex->cache_writer = http_cache_create(http_cache_instance(), ex);
}

void http_cache_write(HttpExchange* ex, const char* bytes, size_t len) {
  if (!ex->cache_writer || len == 0) return;
  if (write_all(ex->cache_writer->fd, bytes, len) != 0) {
    LOG_E("http cache write failed: %d\n", errno);
    drop_writer(ex);
  }
}

void http_cache_end(HttpExchange* ex, int failed) {
  release_cached(ex, failed);
  if (!ex->cache_writer) return;
  if (failed) {
    drop_writer(ex);
    return;
  }
  HttpCacheWriter* w = ex->cache_writer;
  ex->cache_writer = nullptr;
  commit_writer(http_cache_instance(), w, (int32_t)ex->cache_control, (uint64_t)std::max<int64_t>(ex->received, 0));
  free_writer(w);
}

// ---- The store ----------------------------------------------------------------------

int http_cache_key(const HttpUrl* url, HttpCacheKey* out) {
  out->text = nullptr;
  out->name[0] = 0;
  // The scheme is part of the key: an answer fetched in the clear is never
  // served for the https URL of the same host and port.
  const char* path = url->path ? url->path : "/";
  if (asprintf(&out->text, "%s://%s:%u%s", url->scheme, url->host, (unsigned)url->port, path) < 0) {
    out->text = nullptr;
    return -1;
  }
  md5_hex_of(out->text, (int32_t)strlen(out->text), out->name);
  return 0;
}

HttpCacheEntry* http_cache_entry_read(int fd, uint64_t size, const char* key) {
  uint8_t prefix[kPrefixLen];
  if (read_at(fd, prefix, sizeof prefix, 0) != 0) return nullptr;
  uint32_t header_len = le32(prefix + 4);
  if (le32(prefix) != HTTP_CACHE_MAGIC || header_len > HTTP_CACHE_HEADER_MAX) return nullptr;
  if (kPrefixLen + (uint64_t)header_len > size) return nullptr;
  HttpCacheEntry* e = static_cast<HttpCacheEntry*>(calloc(1, sizeof(HttpCacheEntry)));
  if (!e) return nullptr;
  e->fd = -1;
  e->header = static_cast<uint8_t*>(malloc(header_len + 1));
  bool ok = e->header && read_at(fd, e->header, header_len, kPrefixLen) == 0 && parse_header(e, header_len) == 0 &&
            kPrefixLen + (uint64_t)header_len + e->body_length == size &&
            (!key || !e->key || strcmp(key, e->key) == 0) && lseek(fd, kPrefixLen + header_len, SEEK_SET) >= 0;
  if (!ok) {
    http_cache_entry_free(e);
    return nullptr;
  }
  e->fd = fd;
  return e;
}

void http_cache_entry_free(HttpCacheEntry* entry) {
  if (!entry) return;
  if (entry->fd >= 0) close(entry->fd);
  free(entry->header);
  free(entry);
}

HttpCacheEntry* http_cache_lookup(HttpCache* cache, const HttpUrl* url) {
  HttpCacheKey key;
  if (http_cache_key(url, &key) != 0) return nullptr;
  char* path = nullptr;
  mutex_lock(&cache->mutex);
  HttpCacheIndexItem* item = static_cast<HttpCacheIndexItem*>(cache->index.get(key.name));
  if (item && cache->cache_dir) {
    item->used_s = now_s();
    path = join_path(cache->cache_dir, key.name);
  }
  mutex_unlock(&cache->mutex);
  HttpCacheEntry* e = nullptr;
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (path && fd < 0) {
    mutex_lock(&cache->mutex);
    index_remove_locked(cache, key.name);
    mutex_unlock(&cache->mutex);
  } else if (fd >= 0) {
    e = http_cache_entry_read(fd, (uint64_t)std::max<int64_t>(fd_file_size(fd), 0), key.text);
    if (e) {
      snprintf(e->name, sizeof e->name, "%s", key.name);
      fd_touch(fd);
    } else {
      close(fd);
      LOG_E("http cache entry %s invalid: deleted\n", key.name);
      drop_entry(cache, key.name);
    }
  }
  free(path);
  free(key.text);
  return e;
}

int http_cache_entry_header(const HttpExchange* ex, const char* key, uint8_t* out) {
  if (!ex->etag || !key) return -1;
  int header_len = add_items(ex, key, out + kPrefixLen, HTTP_CACHE_HEADER_MAX - kPrefixLen);
  if (header_len < 0) return -1;
  put_le32(out, HTTP_CACHE_MAGIC);
  put_le32(out + 4, (uint32_t)header_len);
  return (int)kPrefixLen + header_len;
}

HttpCacheWriter* http_cache_create(HttpCache* cache, const HttpExchange* ex) { return create_writer(cache, ex); }

void http_cache_index_add(HttpCache* cache, const char* name, int32_t bits, uint64_t size) {
  mutex_lock(&cache->mutex);
  if (cache->cache_dir) index_put_locked(cache, name, bits, size, now_s());
  mutex_unlock(&cache->mutex);
}

void http_cache_delete(HttpCache* cache, const HttpUrl* url) {
  HttpCacheKey key;
  if (http_cache_key(url, &key) != 0) return;
  drop_entry(cache, key.name);
  free(key.text);
}

namespace {

// Newest first.
int by_use(const void* a, const void* b) {
  const HttpCacheIndexItem* x = *static_cast<HttpCacheIndexItem* const*>(a);
  const HttpCacheIndexItem* y = *static_cast<HttpCacheIndexItem* const*>(b);
  if (x->used_s != y->used_s) return x->used_s > y->used_s ? -1 : 1;
  return 0;
}

}  // namespace

void http_cache_evict(HttpCache* cache) {
  mutex_lock(&cache->mutex);
  void** items = nullptr;
  int count = cache->cache_dir ? cache->index.values(&items, by_use) : 0;
  uint64_t sum = 0;
  int i = 0;
  for (; i < count; i++) {
    sum += static_cast<HttpCacheIndexItem*>(items[i])->size;
    if (sum > cache->low_mark) break;
  }
  for (; i < count; i++) {
    HttpCacheIndexItem* item = static_cast<HttpCacheIndexItem*>(items[i]);
    char* path = join_path(cache->cache_dir, item->name);
    index_remove_locked(cache, item->name);
    if (path) unlink(path);
    free(path);
  }
  mutex_unlock(&cache->mutex);
  free(items);
}
