// File transfers: the file of a message (or a file the application names by
// its own id and type) moves between the data folder and the file-storage
// endpoint on the HTTP job queue. An upload is one multipart POST of the
// storage form and the file, answered with {"result": true, "url": ...}; a
// download is a GET of the file's URL (or a form POST to the storage
// endpoint) into the local path, resumed when cut. Progress goes out in
// whole percent without repeats, and every transfer ends with one outcome
// (100 or -1): to update_file_transfer for a message, as a status update
// through prepare_message_bundle otherwise.
//
// The engine's operations (file_transfer_set_url, _start, _stop, _progress,
// _add, _active_count), the life cycle and the store reach the service
// through the file-transfer area (FileTransferService below, registered by
// services_setup): file_transfer_stop_all, file_transfer_get_mode and
// file_transfer_add_message.
//
// Life of a transfer: registered (by message id and local path, or typed by
// id | type << 56) -> started (its request queued; further starts do
// nothing) -> finished (outcome reported) -> unregistered -> freed. A started
// transfer is freed only by its request's completion callback, on the queue
// worker that ran it; stop cancels its request. A transfer that never started
// is freed by stop (or by a start that could not queue it). From its start
// to its end a transfer holds its account, store and engine: a switch of
// account and the engine's release cancel it and wait for it; a start is
// refused (-1) while they are under way. A transfer is counted active, and
// reached by their cancel, from the moment its start claims it, before its
// first report reaches a listener; an upload sends only a regular file.
//
// Safety: the storage form, which carries the auth text or the access token,
// goes only to a storage URL that the application or the service set (the
// url argument of file_transfer_start, file_transfer_set_url). A file URL
// named by a message on another origin is fetched with a plain GET. Neither
// the form nor the token is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/holds.h"
#include "engine/upcalls.h"
#include "services/http_request.h"

class CAPI;
struct AllocPool;

enum : uint16_t {
  FILE_TRANSFER_NONE = 0,
  FILE_TRANSFER_UPLOAD = 1,
  FILE_TRANSFER_DOWNLOAD = 2,
  FILE_TRANSFER_RUNNING = 3,  // reported by registration for a transfer already started
};

enum : uint32_t {
  FILE_TRANSFER_FORM_MAX = 1024,   // the storage form's text, NUL included
  FILE_TRANSFER_REPLY_MAX = 2048,  // longest upload reply accepted
  FILE_TRANSFER_TAG_MAX = 64,      // the file tag (ETag) buffer, NUL included
};

// One transfer; the record and its texts live in its own pool. Fields
// marked "lock" are guarded by CAPI::transfer_lock; "worker" fields are
// touched only by the queue worker that runs the request.
struct FileTransfer {
  AllocPool* pool;                       // holds the record; freed with it
  uint64_t key;                          // message id, or id | type << 56
  uint16_t mode;                         // FILE_TRANSFER_UPLOAD or _DOWNLOAD
  int32_t type;                          // 0 for a message, else the caller's type (1..255)
  int32_t content_length;                // worker: announced by the response
  char file_tag[FILE_TRANSFER_TAG_MAX];  // worker: ETag of a message download, quotes removed
  int duplicate_fd;                      // worker: open stored file of that tag and size whose digest is
                                         // the tag (read from it), copied from it; -1 when none
  const char* file_name;                 // pool: the message's file name
  const char* path;                      // pool: absolute local path (upload source, download target)
  const char* url;                       // pool: the message's file URL, or the caller's
  const char* request_url;               // pool: what the request asks for
  uint32_t size;                         // the file size the message states; 0 for typed transfers
  uint32_t file_flags;                   // the message's file flags
  uint32_t local_flags;                  // the message's local flags, or the caller's flags word
  char form[FILE_TRANSFER_FORM_MAX];     // the storage form's text
  char reply[FILE_TRANSFER_REPLY_MAX + 1];
  uint32_t reply_len;    // worker
  uint32_t reply_state;  // worker: 0 collecting, 1 handled (parsed or over-long)
  uint32_t failed;       // worker: the request's failure report came
  HttpRequest request;   // embedded; its user data is this transfer
  int32_t last_percent;  // lock: the last percent reported, -1 at first
  int32_t succeeded;     // lock: 100 reported, or a stored duplicate found
  int32_t finished;      // lock: the outcome was reported; later reports are refused
  int32_t running;       // lock: started, or reported on
  int32_t started;       // lock: claimed by a start; its request is (being) queued
  int32_t unregistered;  // lock: removed from the registries
  CAPI* engine;
  // Taken by the start, let go by the request's completion (or a start that
  // could not queue it): the transfer holds its account, the store of its
  // message and the engine, and its reports act for them (engine/holds.h).
  AccountHold hold;
};

// Reads an upload's reply, {"result": true, "url": "<URL>"} (result must be
// the boolean true; the URL not blank), parsing reply in place. 0 with the
// URL copied into url (url_size bytes, NUL included), or -1 (url empty).
int file_transfer_read_reply(char* reply, char* url, size_t url_size);
// The total time-out of a transfer whose file has size bytes: one minute per
// whole MiB, at least 90 s and at most 300 s (ms).
uint32_t file_transfer_total_timeout(uint32_t size);

// ---------------------------------------------------------------------------
// What the engine and the store reach through the file-transfer area
// ---------------------------------------------------------------------------

// Cancels every running file transfer: each reports its failure and lets
// go of its hold (engine/holds.h) on its job thread; one still waiting in
// the job queue leaves it at once. Called through CAPI::held_work_cancel
// by stop and by what closes the account's holds or ends the engine's
// work, which then wait for them.
void file_transfer_stop_all(CAPI* engine);
// Decides how the file of message mid travels and writes it into
// rich->transfer_mode (0 none, 1 upload, 2 download, 3 running). 0.
int file_transfer_get_mode(CAPI* engine, uint64_t mid, RichInfo* rich);
// Registers the transfer of message mid's file: its transfer mode, 3 when
// it already runs, -1 when the message needs no transfer (mode 0) or
// memory runs out.
int file_transfer_add_message(CAPI* engine, uint64_t mid, MessageParams* params, RichInfo* rich);

// The file-transfer area (services_setup registers it).
class FileTransferService final : public FileTransferArea {
 public:
  int32_t set_url(CAPI* e, const char* url, const char* auth) override;
  int32_t add(CAPI* e, uint64_t id, int32_t type, uint32_t flags, const char* path, const char* url) override;
  int32_t start(CAPI* e, uint64_t id, int32_t type, const char* url, const char* form) override;
  int32_t stop(CAPI* e, uint64_t id, int32_t type) override;
  int32_t progress(CAPI* e, uint64_t id, int32_t type, int32_t percent, void* transfer, const char* url) override;
  int32_t active_count(CAPI* e) override;
  void stop_all(CAPI* e) override { file_transfer_stop_all(e); }
  int get_mode(CAPI* e, uint64_t mid, RichInfo* rich) override { return file_transfer_get_mode(e, mid, rich); }
  int add_message(CAPI* e, uint64_t mid, MessageParams* params, RichInfo* rich) override {
    return file_transfer_add_message(e, mid, params, rich);
  }
};
