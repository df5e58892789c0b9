// Data folders: the root, the folders below it and their cached paths.
#include "runtime/datafolder.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"

namespace {

// First chunk and growth of the pool that holds the paths.
constexpr size_t kPoolFirst = 4096;
constexpr uint32_t kPoolGrowth = 4096;

const char* const kMediaNames[MEDIA_TYPE_COUNT] = {"Files", "Images", "Videos", "Audios"};

const char* const kImageExtensions[] = {"png", "jpg", "jpeg", "jfif", "bmp", "tif", "tiff", "gif", nullptr};
const char* const kVideoExtensions[] = {"mp4", "m4p", "m4v", "avi", "mpg",   "mpeg", "webm",
                                        "wmv", "mov", "qt",  "flv", "avchd", "swf",  nullptr};
const char* const kAudioExtensions[] = {"mp3", "m4a",  "aac", "amr", "ogg",  "oga",
                                        "ogc", "flac", "wav", "pcm", "aiff", nullptr};
const char* const kWebExtensions[] = {"html", "htm", "asp", nullptr};

// A formatted text carved from the pool; NULL when out of memory.
__attribute__((format(printf, 2, 3))) const char* pool_printf(AllocPool* pool, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  char* out = static_cast<char*>(allocpool_alloc(pool, (size_t)n + 1));
  if (!out) return nullptr;
  va_start(ap, fmt);
  vsnprintf(out, (size_t)n + 1, fmt, ap);
  va_end(ap);
  return out;
}

// Length without trailing '/'; a text made only of '/' keeps one.
uint32_t trimmed_length(const uint8_t* data, uint32_t len) {
  uint32_t n = len;
  while (n > 0 && data[n - 1] == '/') n--;
  if (n == 0 && len > 0) n = 1;
  return n;
}

void write_nomedia(const char* folder, int platform) {
  if (platform != DATAFOLDER_NOMEDIA_PLATFORM || !folder) return;
  char path[4096];
  int n = snprintf(path, sizeof path, "%s/.nomedia", folder);
  if (n > 0 && (size_t)n < sizeof path) file_write(path, " ", 1);
}

// Caller holds the mutex. The folder "name" below prefix, created with its
// ".nomedia" marker; NULL when out of memory.
const char* make_folder_below(DataFolders* df, const char* prefix, const char* name, int platform) {
  const char* path = pool_printf(df->pool, "%s%s", prefix, name);
  if (!path) return nullptr;
  mkdir_default(path);
  write_nomedia(path, platform);
  return path;
}

// Caller holds the mutex. The folder "name" below the root, created (with
// its ".nomedia" marker) the first time.
const char* folder_path_locked(DataFolders* df, const char** field, const char* name, int platform) {
  if (!*field) *field = make_folder_below(df, df->prefix, name, platform);
  return *field;
}

// One field read under the mutex (the texts themselves never change).
const char* read_locked(DataFolders* df, const char* const* field) {
  mutex_lock(&df->mutex);
  const char* r = *field;
  mutex_unlock(&df->mutex);
  return r;
}

void reset_locked(DataFolders* df) {
  df->temp = nullptr;
  df->thumbnails = nullptr;
  df->profiles = nullptr;
  df->databases = nullptr;
  df->logs = nullptr;
  for (int i = 0; i < MEDIA_TYPE_COUNT; i++) {
    df->media[i].name = kMediaNames[i];
    df->media[i].inbox = nullptr;
    df->media[i].sent = nullptr;
  }
}

// A root asked for and the folders set_path makes below it, not yet in use.
struct RootFolders {
  const char* root;
  uint32_t root_len;
  const char* prefix;
  const char* temp;
  const char* databases;
  const char* logs;
};

// Caller holds the mutex. The temp folder (the explicit one when temp holds
// a path, else "Temp"), "Databases" and "logs" of next made; the folders of
// the root in use are taken as they are (not made again).
void make_root_folders(DataFolders* df, RootFolders* next, const Blob* temp, int platform) {
  if (temp && temp->data && temp->len > 0) {
    char* t = allocpool_memdup(df->pool, temp->data, trimmed_length(temp->data, temp->len));
    if (t) {
      mkdir_default(t);
      write_nomedia(t, platform);
      next->temp = t;
    }
  } else if (!next->temp) {
    next->temp = make_folder_below(df, next->prefix, "Temp", platform);
  }
  if (!next->databases) next->databases = make_folder_below(df, next->prefix, "Databases", platform);
  if (!next->logs) next->logs = make_folder_below(df, next->prefix, "logs", platform);
}

// Caller holds the mutex. Puts next in use; another root than the one in
// use forgets the cached folders first.
void use_root_folders(DataFolders* df, const RootFolders* next, bool same_root) {
  if (!same_root) reset_locked(df);
  df->root = next->root;
  df->root_len = (int32_t)next->root_len;
  df->prefix = next->prefix;
  df->temp = next->temp;
  df->databases = next->databases;
  df->logs = next->logs;
}

// Temporary files not accessed for this long are old.
constexpr uint32_t kTempMaxAgeSeconds = 2592000;  // 30 days

// Body of the temp scan's thread; arg is its own copy of the folder path.
void* temp_scan_thread(void* arg) {
  char* folder = static_cast<char*>(arg);
  dir_count_old(folder, kTempMaxAgeSeconds);
  free(folder);
  return nullptr;
}

// Scans a temp folder for old files on a thread of its own, only when the
// folder is one of ours ("/Temp" or "/temp" in its path). The thread holds
// its own copy of the path: it may outlive this DataFolders.
void start_temp_scan(const char* folder) {
  if (!folder || (!strstr(folder, "/Temp") && !strstr(folder, "/temp"))) return;
  char* copy = strdup(folder);
  if (copy && thread_start(temp_scan_thread, copy) != 0) free(copy);
}

}  // namespace

int datafolder_init(DataFolders* df) {
  memset(df, 0, sizeof *df);
  mutex_init(&df->mutex);
  df->pool = allocpool_create(kPoolFirst, kPoolGrowth);
  if (!df->pool) return -1;
  df->root = ".";
  df->root_len = 1;
  df->prefix = "./";
  reset_locked(df);
  return 0;
}

void datafolder_reset(DataFolders* df) {
  mutex_lock(&df->mutex);
  reset_locked(df);
  mutex_unlock(&df->mutex);
}

int datafolder_set_path(DataFolders* df, const Blob* root, const Blob* temp, int platform) {
  if (!root || !root->data || root->len == 0) return -1;
  uint32_t len = trimmed_length(root->data, root->len);
  mutex_lock(&df->mutex);
  // Cached folders belong to one root: only the very same root keeps them.
  // (A comparison over the new root's length alone would keep "/a/bc"'s
  // folders for "/a/b".)
  const bool same_root = (uint32_t)df->root_len == len && memcmp(df->root, root->data, len) == 0;
  RootFolders next = {nullptr, len, nullptr, nullptr, nullptr, nullptr};
  if (same_root) next = {df->root, len, df->prefix, df->temp, df->databases, df->logs};
  char* copy = allocpool_memdup(df->pool, root->data, len);
  const char* prefix = !copy ? nullptr : (len == 1 && copy[0] == '/') ? "/" : pool_printf(df->pool, "%s/", copy);
  if (!prefix) {
    mutex_unlock(&df->mutex);
    return -1;
  }
  next.root = copy;
  next.prefix = prefix;
  int root_errno = mkdir_default(copy) == 0 ? 0 : errno;
  make_root_folders(df, &next, temp, platform);
  int made = 0;
  const char* const made_folders[] = {next.temp, next.databases, next.logs};
  for (const char* folder : made_folders)
    if (folder && dir_exists(folder) == 0) made++;
  if (made == 0) {
    LOG_E("data folder %s: no folder could be made: %s (errno %d)\n", copy, strerror(root_errno), root_errno);
    mutex_unlock(&df->mutex);
    return -1;
  }
  use_root_folders(df, &next, same_root);
  start_temp_scan(df->temp);
  mutex_unlock(&df->mutex);
  return 0;
}

const char* datafolder_thumbnails(DataFolders* df, int platform) {
  mutex_lock(&df->mutex);
  const char* path = folder_path_locked(df, &df->thumbnails, "tn", platform);
  mutex_unlock(&df->mutex);
  return path;
}

const char* datafolder_profiles(DataFolders* df, int platform) {
  mutex_lock(&df->mutex);
  const char* path = folder_path_locked(df, &df->profiles, "Profiles", platform);
  mutex_unlock(&df->mutex);
  return path;
}

const char* datafolder_media_path(DataFolders* df, int type, int dated, int sent, uint64_t now_ms) {
  if (type < MEDIA_TYPE_IMAGE || type > MEDIA_TYPE_AUDIO) type = MEDIA_TYPE_FILE;
  mutex_lock(&df->mutex);
  MediaFolder* row = &df->media[type];
  const char* out = row->name;
  if (dated) {
    const char** field = sent ? &row->sent : &row->inbox;
    if (!*field) {
      time_t secs = (time_t)(now_ms / 1000);
      struct tm tm;
      memset(&tm, 0, sizeof tm);
      localtime_r(&secs, &tm);
      const char* path = pool_printf(df->pool, "%s%s/%s/%04d-%02d", df->prefix, row->name, sent ? "Sent" : "Inbox",
                                     tm.tm_year + 1900, tm.tm_mon + 1);
      if (path) {
        mkdir_default(path);
        *field = path;
      }
    }
    out = *field;
  }
  mutex_unlock(&df->mutex);
  return out;
}

const char* datafolder_root(DataFolders* df) { return read_locked(df, &df->root); }
const char* datafolder_prefix(DataFolders* df) { return read_locked(df, &df->prefix); }
const char* datafolder_temp(DataFolders* df) { return read_locked(df, &df->temp); }
const char* datafolder_databases(DataFolders* df) { return read_locked(df, &df->databases); }

int datafolder_temp_file(DataFolders* df, const char* prefix, const char* extension, char* buf, size_t size) {
  return temp_file_name(datafolder_temp(df), prefix ? prefix : "kestro", extension ? extension : "tmp", buf, size);
}

int datafolder_is_app_path(DataFolders* df, const char* path) {
  if (str_is_blank(path)) return 0;
  const char* prefix = datafolder_prefix(df);
  return strncmp(path, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

const char* datafolder_relative(DataFolders* df, const char* path) {
  if (!datafolder_is_app_path(df, path)) return path;
  return path + strlen(datafolder_prefix(df));
}

const char* datafolder_make_folder(DataFolders* df, const Blob* explicit_path, const char* name) {
  const char* path = nullptr;
  mutex_lock(&df->mutex);
  if (explicit_path && explicit_path->data && explicit_path->len > 0) {
    path = allocpool_memdup(df->pool, explicit_path->data, trimmed_length(explicit_path->data, explicit_path->len));
  } else if (name) {
    path = pool_printf(df->pool, "%s%s", df->prefix, name);
  }
  mutex_unlock(&df->mutex);
  if (path) mkdir_default(path);
  return path;
}

int extension_in_list(const char* text, const char* const* list) {
  if (!text || !list) return -1;
  for (; *list; list++) {
    if (strcasecmp(text, *list) == 0) return 0;
  }
  return -1;
}

int url_file_type(const char* url, char* buf, size_t size) {
  char local[256];
  if (!buf || size < 2) {
    buf = local;
    size = sizeof local;
  }
  buf[0] = 0;
  if (url_file_extension(url, buf, size - 1) != 0) return FILE_KIND_OTHER;
  if (extension_in_list(buf, kImageExtensions) == 0) return FILE_KIND_IMAGE;
  if (extension_in_list(buf, kVideoExtensions) == 0) return FILE_KIND_VIDEO;
  if (extension_in_list(buf, kAudioExtensions) == 0) return FILE_KIND_AUDIO;
  if (extension_in_list(buf, kWebExtensions) == 0) return FILE_KIND_WEB;
  return FILE_KIND_OTHER;
}

int url_file_type_short(const char* url) {
  char buf[8];
  return url_file_type(url, buf, sizeof buf);
}

int blob_slot_set(BlobSlots* record, int n, const void* data, int32_t len) {
  if (!record || n < 0 || n >= BLOB_SLOT_COUNT) return -1;
  record->items[n].data = static_cast<uint8_t*>(const_cast<void*>(data));
  record->items[n].len = (uint32_t)len;
  return 0;
}

void* blob_slot_get(BlobSlots* record, int n, int32_t* len) {
  if (!record || n < 0 || n >= BLOB_SLOT_COUNT) return nullptr;
  if (len) *len = (int32_t)record->items[n].len;
  return record->items[n].data;
}
