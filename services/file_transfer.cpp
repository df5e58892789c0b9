// File transfers: registration, start and stop, the request callbacks, and
// the progress reports that turn into update_file_transfer calls and status
// updates.
#include "services/file_transfer.h"

#include <strings.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/records.h"
#include "runtime/datafolder.h"
#include "runtime/digest.h"
#include "runtime/files.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "runtime/url.h"
#include "services/http.h"

namespace {

const size_t kPoolFirstChunk = 5712;
const uint32_t kPoolGrowth = 1024;

const uint32_t kConnectTimeoutMs = 15000;
const int32_t kHeaderTimeoutMs = 30000;
const int32_t kBodyTimeoutMs = 30000;
const uint32_t kTotalTimeoutPerMiBMs = 60000;
const uint32_t kTotalTimeoutMinMs = 90000;
const uint32_t kTotalTimeoutMaxMs = 300000;
const int32_t kRedirectLimit = 10;

// Message flag: a file transfer is registered for the message.
const uint64_t kMsgFlagTransfer = 1ull << 44;
// File flags of a message: 0x1 never download automatically, 0x4 download
// by a form POST to the storage endpoint.
const uint32_t kFileFlagNoAutoDownload = 0x1;
const uint32_t kFileFlagFormDownload = 0x4;
// Local flags: 0x4000 report only 0 and the outcome; 0x80000 marks the
// RichInfo of a transfer's status update.
const uint32_t kLocalFlagOutcomeOnly = 0x4000;
const uint32_t kLocalFlagTransferStatus = 0x80000;
// A typed transfer's id in its status update: the low 52 bits.
const uint64_t kTypedIdMask = (1ull << 52) - 1;
const int32_t kTypeMax = 255;

const char kUploadField[] = "photo";

// ---- Registries (callers hold transfer_lock) --------------------------------------------

uint64_t typed_key(uint64_t id, int32_t type) { return id | (uint64_t)type << 56; }

FileTransfer* find_locked(CAPI* engine, uint64_t id, int32_t type) {
  void* found = type == 0 ? engine->transfers_by_mid.get(id) : engine->transfers_typed.get(typed_key(id, type));
  return static_cast<FileTransfer*>(found);
}

// Removes the transfer from every registry, once.
void unregister_locked(FileTransfer* t) {
  if (t->unregistered) return;
  t->unregistered = 1;
  CAPI* engine = t->engine;
  if (t->type != 0) {
    if (engine->transfers_typed.get(t->key) == t) engine->transfers_typed.remove(t->key);
    return;
  }
  if (engine->transfers_by_mid.get(t->key) == t) engine->transfers_by_mid.remove(t->key);
  if (t->path && engine->transfers_by_path.get(t->path) == t) engine->transfers_by_path.remove(t->path);
}

// ---- Records ----------------------------------------------------------------------------

// A zeroed transfer in a pool of its own, or none when memory runs out.
FileTransfer* transfer_new(CAPI* engine, uint64_t key, int32_t type, const char* path, const char* url) {
  AllocPool* pool = allocpool_create(kPoolFirstChunk, kPoolGrowth);
  if (!pool) return nullptr;
  FileTransfer* t = static_cast<FileTransfer*>(allocpool_calloc(pool, 1, sizeof(FileTransfer)));
  if (!t) {
    allocpool_cleanup(pool);
    return nullptr;
  }
  t->pool = pool;
  t->engine = engine;
  t->key = key;
  t->type = type;
  t->last_percent = -1;
  t->duplicate_fd = -1;
  t->path = allocpool_strdup(pool, path);
  t->url = allocpool_strdup(pool, url);
  if ((path && *path && !t->path) || (url && *url && !t->url)) {
    allocpool_cleanup(pool);
    return nullptr;
  }
  return t;
}

// Closes the stored duplicate the transfer kept open, if any.
void close_duplicate(FileTransfer* t) {
  if (t->duplicate_fd >= 0) close(t->duplicate_fd);
  t->duplicate_fd = -1;
}

void transfer_free(FileTransfer* t) {
  close_duplicate(t);
  allocpool_cleanup(t->pool);
}

void active_decrement(CAPI* engine) {
  int32_t n = engine->transfers_active.load();
  while (n > 0 && !engine->transfers_active.compare_exchange_weak(n, n - 1)) {
  }
}

// ---- Progress ---------------------------------------------------------------------------

enum ReportKind { REPORT_NONE, REPORT_OUTCOME, REPORT_STATUS };

// What a progress report hands on once the lock is released.
struct Report {
  ReportKind kind;
  int32_t percent;
  char tag[FILE_TRANSFER_TAG_MAX];
  char* path;  // heap copy (the transfer may be freed once the lock is released)
};

// The outcome of a message transfer: it leaves the registries and refuses
// every later report.
void finish_locked(FileTransfer* t, int32_t percent, Report* r) {
  unregister_locked(t);
  t->finished = 1;
  if (percent == 100) t->succeeded = 1;
  if (t->type != 0) return;
  r->kind = REPORT_OUTCOME;
  r->percent = percent;
  if (percent < 0) return;  // a failure names no tag and no path
  memcpy(r->tag, t->file_tag, sizeof r->tag);
  r->path = t->path ? strdup(t->path) : nullptr;
}

// Decides what a report of percent does to the transfer. The upload form of
// a percentage: an upload shows at most 99 until its reply named a URL.
void progress_locked(FileTransfer* t, int32_t percent, const char* url, Report* r) {
  t->running = 1;
  if (percent < 0 && t->type == 0) {
    finish_locked(t, -1, r);
    return;
  }
  if (t->mode == FILE_TRANSFER_UPLOAD && percent > 0) {
    if (!str_is_blank(url)) {
      percent = 100;
    } else {
      if (t->last_percent == 99) return;
      if (percent >= 100) percent = 99;
    }
  }
  if (percent >= 0 && percent <= 99 && percent == t->last_percent) return;
  t->last_percent = percent;
  if (percent >= 1 && percent <= 99 && (t->local_flags & kLocalFlagOutcomeOnly)) return;
  if (percent < 0 || percent == 100) finish_locked(t, percent, r);
  if (r->kind == REPORT_NONE) {
    r->kind = REPORT_STATUS;
    r->percent = t->last_percent;
  }
}

// A status update of a transfer: shown by the store, not stored.
void send_status(CAPI* engine, uint64_t id, int32_t type, int32_t percent, const char* url) {
  MessageParams params;
  memset(&params, 0, sizeof params);
  params.id = type != 0 ? id & kTypedIdMask : id;
  params.flags = MSG_FLAG_STATUS_UPDATE;
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  rich.source = (uint16_t)type;
  rich.progress = (int16_t)percent;
  rich.transfer_mode = FILE_TRANSFER_RUNNING;
  rich.localflags = kLocalFlagTransferStatus;
  rich.fileurl = url;
  engine->prepare_message_bundle(&params, nullptr, &rich, 1);
}

void send_report(CAPI* engine, uint64_t id, int32_t type, const char* url, Report* r) {
  if (r->kind == REPORT_OUTCOME) {
    if (r->percent < 0) {
      engine->update_file_transfer(id, -1, nullptr, nullptr, nullptr, nullptr);
    } else {
      engine->update_file_transfer(id, r->percent, nullptr, url, r->tag[0] ? r->tag : nullptr, r->path);
    }
  } else if (r->kind == REPORT_STATUS) {
    send_status(engine, id, type, r->percent, url);
  }
  free(r->path);
}

// A report from the transfer's own request or start: id and type are its.
// The caller goes on with the transfer and its engine afterwards: a release
// of the engine from the listener the report reaches is refused. The report
// acts for the transfer's hold (on its store); a switch asked from its
// listener is refused rather than waiting for this thread.
void report(FileTransfer* t, int32_t percent, const char* url) {
  uint64_t id = t->type != 0 ? t->key & ((1ull << 56) - 1) : t->key;
  EngineUse use;
  engine_in_use_begin(&use, t->engine, "file-transfer job");
  account_hold_mark(&t->hold);
  t->engine->file_transfer_progress(id, t->type, percent, t, url);
  account_hold_unmark(&t->hold);
  engine_in_use_end(&use);
}

// Frees the transfer and lets go of what it held: the engine may end once
// this returns.
void transfer_end(FileTransfer* t) {
  CAPI* engine = t->engine;
  AccountHold hold = t->hold;
  transfer_free(t);
  account_let_go(engine, &hold);
}

// ---- Upload reply -----------------------------------------------------------------------

// Appends a piece of the reply. -1 when the reply grows over its limit.
int append_reply(FileTransfer* t, const char* data, size_t len) {
  if (!data || len == 0) return 0;
  if (len > FILE_TRANSFER_REPLY_MAX - t->reply_len) {
    t->reply_state = 1;  // the completion step reports the failure
    return -1;
  }
  memcpy(t->reply + t->reply_len, data, len);
  t->reply_len += (uint32_t)len;
  t->reply[t->reply_len] = 0;
  return 0;
}

// The whole reply: a URL reports success, anything else fails the upload.
void parse_reply(FileTransfer* t) {
  t->reply_state = 1;
  t->reply[t->reply_len] = 0;
  char url[FILE_TRANSFER_REPLY_MAX + 1];
  if (file_transfer_read_reply(t->reply, url, sizeof url) != 0) {
    LOG_E("file transfer %" PRIu64 ": upload refused (%d bytes of reply)\n", t->key, (int)t->reply_len);
    report(t, -1, nullptr);
  } else {
    report(t, 1, url);
  }
}

// ---- Request callbacks ------------------------------------------------------------------

int on_data(HttpRequest* req, int state, int percent, const char* data, size_t len) {
  FileTransfer* t = static_cast<FileTransfer*>(req->user_data);
  if (state == HTTP_STATE_DONE) {
    t->failed = 1;  // the completion step reports it
    return 0;
  }
  if (percent < 0) return -1;
  if (state == HTTP_STATE_UPLOAD) {
    if (t->mode == FILE_TRANSFER_UPLOAD) report(t, percent, nullptr);
    return 0;
  }
  if (state != HTTP_STATE_BODY) return 0;
  if (t->mode == FILE_TRANSFER_DOWNLOAD) {
    report(t, percent, nullptr);
    return 0;
  }
  if (t->reply_state != 0 || append_reply(t, data, len) != 0) return -1;
  if (percent >= 100) parse_reply(t);
  return 0;
}

// Keeps the ETag of a message download without its quotes.
void take_tag(FileTransfer* t, const char* etag) {
  while (*etag == '"') etag++;
  snprintf(t->file_tag, sizeof t->file_tag, "%s", etag);
  char* quote = strchr(t->file_tag, '"');
  if (quote) *quote = 0;
}

// The absolute form of a path of the data folder; a heap text, or none.
char* absolute_path(CAPI* engine, const char* path) {
  if (path[0] == '/') return strdup(path);
  const char* root = engine->root_path();
  if (!root) return nullptr;
  size_t n = strlen(root) + strlen(path) + 2;
  char* out = static_cast<char*>(malloc(n));
  if (out) snprintf(out, n, "%s/%s", root, path);
  return out;
}

// Whether the MD5 digest, in hex, of what is left to read of the open file
// is the tag (any case): the server's word alone never makes a stored file
// the download's duplicate.
bool content_has_digest(int fd, const char* tag) {
  if (strlen(tag) != 32) return false;
  Md5Context md5;
  md5_init_local(&md5);
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) md5_update(&md5, buf, (int32_t)n);
  if (n < 0) return false;
  md5_final(&md5);
  char hex[33];
  md5_hex(&md5, hex);
  return strcasecmp(hex, tag) == 0;
}

// A stored file with the response's tag and length whose content is what
// the tag names (its digest): it is copied instead of downloaded. Its size
// and digest are read from one open of it, kept open in the transfer: the
// copy is made from that very file, never from what its name leads to
// later. 1 when found.
int find_duplicate(FileTransfer* t, int64_t length) {
  Blob stored;
  memset(&stored, 0, sizeof stored);
  if (t->engine->file_path_for_tag(t->file_tag, &stored) != 0 || !stored.data) return 0;
  char* path = str_is_blank((const char*)stored.data) ? nullptr : absolute_path(t->engine, (const char*)stored.data);
  blob_free(&stored);
  const bool target = path && t->path && strcmp(path, t->path) == 0;
  const int fd = path && !target ? file_open_read_regular(path) : -1;
  free(path);
  if (fd < 0) return 0;
  if (fd_file_size(fd) != length || !content_has_digest(fd, t->file_tag)) {
    close(fd);
    return 0;
  }
  t->duplicate_fd = fd;
  return 1;
}

int on_headers(HttpRequest* req, int, const HttpResponseInfo* info) {
  FileTransfer* t = static_cast<FileTransfer*>(req->user_data);
  if (info->status < 200 || info->status > 299) return -1;
  t->content_length = (int32_t)info->length;
  if (t->type != 0 || t->mode != FILE_TRANSFER_DOWNLOAD || !info->etag) return 0;
  take_tag(t, info->etag);
  if (!t->file_tag[0] || info->length <= 0 || !find_duplicate(t, info->length)) return 0;
  mutex_lock(&t->engine->transfer_lock);
  t->succeeded = 1;
  mutex_unlock(&t->engine->transfer_lock);
  return -1;  // not downloaded: the completion step copies the stored file
}

void on_done(HttpRequest* req) {
  FileTransfer* t = static_cast<FileTransfer*>(req->user_data);
  CAPI* engine = t->engine;
  // A reply without a length (chunked or ended by the close) is whole now.
  if (t->mode == FILE_TRANSFER_UPLOAD && !t->failed && t->reply_state == 0) parse_reply(t);
  mutex_lock(&engine->transfer_lock);
  unregister_locked(t);
  int succeeded = t->succeeded;
  mutex_unlock(&engine->transfer_lock);
  if (t->duplicate_fd >= 0) {
    // The stored file whose digest was checked, copied from the open file
    // it was read from into a new file of the transfer's own, renamed over
    // the target: nothing put at either name meanwhile is read, opened or
    // written through.
    int copied = fd_copy_into_place(t->duplicate_fd, t->path) == 0;
    close_duplicate(t);
    if (!copied) LOG_E("file transfer %" PRIu64 ": copy of the stored file failed\n", t->key);
    report(t, copied ? 100 : -1, nullptr);
  } else if (!succeeded) {
    report(t, -1, nullptr);
  }
  active_decrement(engine);
  transfer_end(t);
}

// ---- Start ------------------------------------------------------------------------------

// 1 when the URL names a plain origin (no user part or stray characters in
// its authority) equal to the storage URL's.
int same_storage_origin(const char* url, const char* storage) {
  if (!url || !storage) return 0;
  char host_a[256], host_b[256];
  uint16_t port_a = 0, port_b = 0;
  const char* path = nullptr;
  int tls_a = 0, tls_b = 0;
  if (httprequest_parse_url(url, host_a, sizeof host_a, &port_a, &path, &tls_a) != 0) return 0;
  if (httprequest_parse_url(storage, host_b, sizeof host_b, &port_b, &path, &tls_b) != 0) return 0;
  const char* authority = strstr(url, "://") + 3;
  size_t len = strcspn(authority, "/");
  if (strcspn(authority, "@?#\\ ") < len) return 0;
  return tls_a == tls_b && port_a == port_b && strcasecmp(host_a, host_b) == 0;
}

// The storage form: op, mid, source, uid, size and filename (uploads),
// auth, sender.
void build_form(CAPI* engine, FileTransfer* t) {
  QueryBuilder q;
  query_init(&q, t->form, sizeof t->form);
  query_add_string(&q, "op", t->mode == FILE_TRANSFER_UPLOAD ? "upload" : "download");
  query_add_ulong(&q, "mid", t->key);
  query_add_int(&q, "source", t->type);
  query_add_uint(&q, "uid", engine->get_linked_or_own_uid());
  if (t->mode == FILE_TRANSFER_UPLOAD) {
    if (t->size != 0) query_add_int(&q, "size", (int32_t)t->size);
    query_add_string(&q, "filename", t->file_name);
  }
  const char* auth = engine->transfer_auth.load();
  query_add_string(&q, "auth", auth ? auth : engine->token.text);
  query_add_string(&q, "sender", engine->get_address());
  query_finish(&q);
}

// Fills the request: URL, body, time-outs, files and callbacks. 0, or -1
// when no storage endpoint is known or memory runs out.
int prepare_request(CAPI* engine, FileTransfer* t, const char* url, const char* form) {
  const char* storage = !str_is_blank(url) ? url : engine->transfer_url.load();
  const char* target = storage;
  int trusted = 1;
  if (t->mode == FILE_TRANSFER_DOWNLOAD && is_http_url(t->url)) {
    target = t->url;
    trusted = t->type != 0 || same_storage_origin(t->url, storage);
  }
  if (str_is_blank(target)) {
    LOG_E("file transfer %" PRIu64 ": no storage endpoint is set\n", t->key);
    return -1;
  }
  HttpRequest* req = &t->request;
  req->url = t->request_url = allocpool_strdup(t->pool, target);
  if (!req->url) return -1;
  if (trusted && !str_is_blank(form)) {
    req->post = allocpool_strdup(t->pool, form);
    if (!req->post) return -1;
  } else if (trusted && (t->mode == FILE_TRANSFER_UPLOAD || (t->file_flags & kFileFlagFormDownload))) {
    build_form(engine, t);
    req->post = t->form;
  }
  req->connect_timeout = kConnectTimeoutMs;
  req->header_timeout = kHeaderTimeoutMs;
  req->body_timeout = kBodyTimeoutMs;
  req->total_timeout = file_transfer_total_timeout(t->size);
  req->redirect_limit = kRedirectLimit;
  if (t->mode == FILE_TRANSFER_UPLOAD) {
    req->upload_path = t->path;
    req->upload_field = kUploadField;
  } else {
    req->temp_folder = engine->get_temp_path();
    req->download_path = t->path;
    req->flags = HTTP_RESUME | HTTP_CACHE_ANY_AGE;
  }
  req->user_data = t;
  req->data_cb = on_data;
  req->status_cb = on_headers;
  req->done_cb = on_done;
  req->embedded = 1;
  return 0;
}

// Registers the transfer of a stored message that has none yet. 0, or -1.
int register_stored_message(CAPI* engine, uint64_t mid) {
  MessageParams params;
  RichInfo rich;
  Blob body;
  memset(&params, 0, sizeof params);
  memset(&rich, 0, sizeof rich);
  memset(&body, 0, sizeof body);
  char* sender = nullptr;
  if (engine->get_message(mid, &params, &rich, &body, &sender) != 0) return -1;
  int result = -1;
  if (!(params.flags & MSG_FLAG_RICH) || str_is_blank(params.filepath)) {
    LOG_E("*** BUG *** bad flags %u of filepath %s\n", (unsigned)params.flags,
          params.filepath ? params.filepath : "(null)");
  } else {
    char* path = absolute_path(engine, params.filepath);
    if (path) {
      rich.filepath = path;
      file_transfer_get_mode(engine, mid, &rich);
      result = file_transfer_add_message(engine, mid, &params, &rich) < 0 ? -1 : 0;
      free(path);
    }
  }
  free(params.filepath);
  free(const_cast<uint8_t*>(params.thumbnail));
  blob_free(&body);
  free(sender);
  return result;
}

// Ends a transfer that could not start: it reports -1, leaves the count of
// active transfers and is freed.
int32_t fail_unstarted(FileTransfer* t) {
  active_decrement(t->engine);
  report(t, -1, nullptr);
  mutex_lock(&t->engine->transfer_lock);
  unregister_locked(t);
  mutex_unlock(&t->engine->transfer_lock);
  transfer_end(t);
  return -1;
}

// ---- Stop -------------------------------------------------------------------------------

int cancel_started(void*, uint64_t, void* value) {
  FileTransfer* t = static_cast<FileTransfer*>(value);
  if (t && t->started) http_request_cancel(&t->request);
  return 0;
}

// ---- Registration -----------------------------------------------------------------------

// Registers a new message transfer in both registries. 0, or -1 (nothing
// registered).
int register_message_locked(CAPI* engine, FileTransfer* t) {
  if (engine->transfers_by_mid.put(t->key, t) < 0) return -1;
  if (t->path && engine->transfers_by_path.put(t->path, t) < 0) {
    engine->transfers_by_mid.remove(t->key);
    return -1;
  }
  return 0;
}

// 1 when a message file of this kind is downloaded by itself.
int downloadable_kind(const RichInfo* rich) {
  int kind = rich->filetype != 0 ? rich->filetype : url_file_type(rich->fileurl, nullptr, 0);
  return kind == FILE_KIND_IMAGE || kind == FILE_KIND_VIDEO || kind == FILE_KIND_AUDIO || kind == FILE_KIND_OTHER;
}

const char* skip_blanks(const char* text) {
  while (text && (*text == ' ' || *text == '\t')) text++;
  return text;
}

}  // namespace

int file_transfer_read_reply(char* reply, char* url, size_t url_size) {
  url[0] = 0;
  const nx_json* json = json_load(reply);
  int stored = json ? json_get_bool(json, "result", 0) : 0;
  const char* text = json ? json_get_string(json, "url", nullptr) : nullptr;
  int ok = stored && !str_is_blank(text) && strlen(text) < url_size;
  if (ok) memcpy(url, text, strlen(text) + 1);
  json_release(json);
  return ok ? 0 : -1;
}

uint32_t file_transfer_total_timeout(uint32_t size) {
  uint32_t ms = (size >> 20) * kTotalTimeoutPerMiBMs;
  if (ms < kTotalTimeoutMinMs) return kTotalTimeoutMinMs;
  return ms > kTotalTimeoutMaxMs ? kTotalTimeoutMaxMs : ms;
}

// ---- Upcalls (engine/upcalls.h) ---------------------------------------------------------

void file_transfer_stop_all(CAPI* engine) {
  if (engine->transfers_active.load() < 1) return;
  LOG_E("stopping file transfers\n");
  mutex_lock(&engine->transfer_lock);
  engine->transfers_by_mid.visit(nullptr, cancel_started);
  engine->transfers_typed.visit(nullptr, cancel_started);
  mutex_unlock(&engine->transfer_lock);
}

int file_transfer_get_mode(CAPI*, uint64_t, RichInfo* rich) {
  int64_t size = 0;
  int exists = !str_is_blank(rich->filepath) && file_exists(rich->filepath, &size) == 0;
  int has_url = !str_is_blank(rich->fileurl);
  rich->transfer_mode = FILE_TRANSFER_NONE;
  if (exists && size > 0 && !has_url) {
    rich->transfer_mode = FILE_TRANSFER_UPLOAD;
    return 0;
  }
  if (!has_url) return 0;
  if (exists && (rich->filesize == 0 || (int64_t)rich->filesize <= size)) return 0;
  if ((rich->fileflags & kFileFlagNoAutoDownload) || !downloadable_kind(rich)) return 0;
  rich->transfer_mode = FILE_TRANSFER_DOWNLOAD;
  if (!str_is_blank(rich->filepath)) mkdir_parents(rich->filepath);
  return 0;
}

int file_transfer_add_message(CAPI* engine, uint64_t mid, MessageParams* params, RichInfo* rich) {
  if (rich->transfer_mode == FILE_TRANSFER_NONE) return -1;
  mutex_lock(&engine->transfer_lock);
  FileTransfer* t = find_locked(engine, mid, 0);
  if (!t && !str_is_blank(rich->filepath))
    t = static_cast<FileTransfer*>(engine->transfers_by_path.get(rich->filepath));
  int result;
  if (t) {
    if (t->running || t->started) rich->transfer_mode = FILE_TRANSFER_RUNNING;
    rich->progress = (int16_t)t->last_percent;
    result = rich->transfer_mode;
  } else if ((t = transfer_new(engine, mid, 0, rich->filepath, rich->fileurl)) != nullptr) {
    t->mode = rich->transfer_mode;
    t->file_name = allocpool_strdup(t->pool, rich->filename);
    t->size = rich->filesize;
    t->file_flags = rich->fileflags;
    t->local_flags = rich->localflags;
    result = register_message_locked(engine, t) == 0 ? t->mode : -1;
    if (result < 0) {
      transfer_free(t);
    } else {
      rich->progress = -1;
      params->flags |= kMsgFlagTransfer;
    }
  } else {
    result = -1;
  }
  mutex_unlock(&engine->transfer_lock);
  return result;
}

// ---- Engine operations ------------------------------------------------------------------

int32_t FileTransferService::set_url(CAPI* e, const char* url, const char* auth) {
  url = skip_blanks(url);
  if (!is_http_url(url)) return -1;
  const char* url_copy = pool_strdup(e, url);
  if (!url_copy) return -1;
  const char* auth_copy = auth ? pool_strdup(e, auth) : nullptr;
  e->transfer_url.store(url_copy);
  e->transfer_auth.store(auth_copy);
  return 0;
}

int32_t FileTransferService::add(CAPI* e, uint64_t id, int32_t type, uint32_t flags, const char* path,
                                 const char* url) {
  if (type <= 0 || type > kTypeMax) return -1;
  mutex_lock(&e->transfer_lock);
  FileTransfer* t = find_locked(e, id, type);
  int32_t result = -1;
  if (t) {
    result = t->running || t->started ? (int32_t)FILE_TRANSFER_RUNNING : (int32_t)t->mode;
  } else if ((t = transfer_new(e, typed_key(id, type), type, path, url)) != nullptr) {
    t->mode = str_is_blank(url) ? FILE_TRANSFER_UPLOAD : FILE_TRANSFER_DOWNLOAD;
    t->local_flags = flags;
    if (e->transfers_typed.put(t->key, t) < 0) {
      transfer_free(t);
    } else {
      result = t->mode;
    }
  }
  mutex_unlock(&e->transfer_lock);
  return result;
}

namespace {

// The transfer to start, claimed (its hold taken) under transfer_lock; NULL
// with *result set when there is none to start. A claimed transfer is
// counted active and marked started there, before anything of its start
// can run a listener or wait: from then on what cancels the running
// transfers (file_transfer_stop_all) reaches it. When what ends its account
// closed the holds, or a stop began ending the engine's work, after the
// hold was taken, that cancel may have looked before the claim: the
// transfer is cancelled here (its start then ends it with -1).
FileTransfer* claim(CAPI* e, uint64_t id, int32_t type, AccountHold* hold, int32_t* result) {
  mutex_lock(&e->transfer_lock);
  FileTransfer* t = find_locked(e, id, type);
  if (!t && type == 0) {
    mutex_unlock(&e->transfer_lock);
    if (register_stored_message(e, id) != 0) return nullptr;
    mutex_lock(&e->transfer_lock);
    t = find_locked(e, id, type);
  }
  if (t && ((t->mode != FILE_TRANSFER_UPLOAD && t->mode != FILE_TRANSFER_DOWNLOAD) || t->running || t->started)) {
    *result = 0;
    t = nullptr;
  }
  if (t) {
    t->running = 1;
    t->started = 1;
    t->hold = *hold;
    e->transfers_active++;
    if (account_work_refused(e)) http_request_cancel(&t->request);
  }
  mutex_unlock(&e->transfer_lock);
  return t;
}

}  // namespace

int32_t FileTransferService::start(CAPI* e, uint64_t id, int32_t type, const char* url, const char* form) {
  // Held from here to its end; refused while a switch or the release ends
  // the account it would act for.
  AccountHold hold;
  if (account_hold_if_open(e, &hold) != 0) {
    LOG_EF("file_transfer_start", "transfer %" PRIu64 " refused: the account or the engine is ending, or it stops\n",
           id);
    return -1;
  }
  account_hold_unmark(&hold);  // the transfer's reports act for it
  int32_t result = -1;
  FileTransfer* t = claim(e, id, type, &hold, &result);
  if (!t) {
    account_let_go(e, &hold);
    return result;
  }
  mutex_lock(&e->transfer_lock);
  int prepared = prepare_request(e, t, url, form);
  mutex_unlock(&e->transfer_lock);
  // From here on only this thread frees the transfer until its request is
  // queued; after that only the request's completion does. A stop meanwhile
  // sets the cancel flag under the lock, which the hand-over also holds.
  if (prepared != 0) return fail_unstarted(t);
  report(t, 0, nullptr);
  // Cancels are set under the lock: one that came while the start ran (a
  // switch, the release, a stop) ends the transfer here, unqueued.
  mutex_lock(&e->transfer_lock);
  int queued = t->request.cancel ? -1 : http_request_queue(&t->request, 0);
  mutex_unlock(&e->transfer_lock);
  return queued != 0 ? fail_unstarted(t) : 0;
}

int32_t FileTransferService::stop(CAPI* e, uint64_t id, int32_t type) {
  mutex_lock(&e->transfer_lock);
  FileTransfer* t = find_locked(e, id, type);
  if (!t) {
    mutex_unlock(&e->transfer_lock);
    return -1;
  }
  if (t->started) {
    http_request_cancel(&t->request);  // the completion reports -1 and frees it
    mutex_unlock(&e->transfer_lock);
    return 0;
  }
  unregister_locked(t);
  mutex_unlock(&e->transfer_lock);
  transfer_free(t);
  return 0;
}

int32_t FileTransferService::progress(CAPI* e, uint64_t id, int32_t type, int32_t percent, void* transfer,
                                      const char* url) {
  Report r;
  memset(&r, 0, sizeof r);
  mutex_lock(&e->transfer_lock);
  FileTransfer* t = transfer ? static_cast<FileTransfer*>(transfer) : find_locked(e, id, type);
  if (!t || t->finished) {
    mutex_unlock(&e->transfer_lock);
    return -1;
  }
  progress_locked(t, percent, url, &r);
  mutex_unlock(&e->transfer_lock);
  send_report(e, id, type, url, &r);
  return 0;
}

int32_t FileTransferService::active_count(CAPI* e) { return e->transfers_active.load(); }
