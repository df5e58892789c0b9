// Message file updates: the outcome of a file transfer, a thumbnail the
// application gives, and the re-send of a held message with its new
// content; the code-62 link previews of the service.
#include "store/file_updates.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/holds.h"
#include "engine/image.h"
#include "engine/upcalls.h"
#include "runtime/datafolder.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/url.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/media.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/rich.h"

namespace {

constexpr uint64_t kOwnIdMask = 0xffffffffull;  // own messages are stored under 32-bit ids

// A stored message read with its sender and body; released by
// stored_release.
struct Stored {
  MessageParams params;
  RichInfo rich;
  Blob body;
  char* sender;
};

int stored_read(DBApp* app, uint64_t mid, Stored* s) {
  memset(s, 0, sizeof *s);
  return app->get_message(mid, &s->params, &s->rich, &s->body, &s->sender);
}

void stored_release(Stored* s) {
  read_message_release(&s->params, nullptr, &s->body);
  free(s->sender);
  s->sender = nullptr;
}

// The stored thumbnail shown with the message becomes thumbnail (the row's
// own copy is freed).
void replace_stored_thumbnail(Stored* s, const uint8_t* data, uint32_t len) {
  free(const_cast<uint8_t*>(s->params.thumbnail));
  s->params.thumbnail = nullptr;
  s->params.thumbnail_len = 0;
  if (!data || !len) return;
  uint8_t* copy = static_cast<uint8_t*>(malloc(len));
  if (!copy) return;
  memcpy(copy, data, len);
  s->params.thumbnail = copy;
  s->params.thumbnail_len = len;
}

// An absolute path for a path of the data folder (heap), or NULL.
char* absolute_path(DBApp* app, const char* path) {
  if (str_is_blank(path)) return nullptr;
  if (path[0] == '/') return strdup(path);
  const char* root = app->root_path();
  size_t n = strlen(root) + strlen(path) + 2;
  char* out = static_cast<char*>(malloc(n));
  if (out) snprintf(out, n, "%s/%s", root, path);
  return out;
}

// The image of a file: pictures are loaded, other kinds asked of the
// application. NULL when there is none.
gdImageStruct* image_of_file(DBApp* app, const char* path) {
  if (str_is_blank(path)) return nullptr;
  int kind = url_file_type(path, nullptr, 0);
  if (kind == FILE_KIND_IMAGE) return image_area()->create_from_file(path);
  return file_image(app, kind, path);
}

// The image of raw pixels the caller gives, else of the file.
gdImageStruct* image_of(DBApp* app, const ImageBuffer* pixels, const char* path) {
  if (pixels && pixels->data && pixels->length) {
    ImageBuffer raw = *pixels;
    raw.format = IMAGE_FORMAT_RAW;
    return image_area()->create_from_buffer(&raw);
  }
  return image_of_file(app, path);
}

// The stored thumbnail alone (full pair) of the image; out empty when
// there is no image.
void stored_thumbnail_of(gdImageStruct* image, RichInfo* rich, Blob* out) {
  memset(out, 0, sizeof *out);
  if (image) image_area()->create_thumbnails(image, out, nullptr, 1, rich);
}

// ---- update_file_transfer --------------------------------------------------------

// Step 5: the transfer failed; the row is marked and the failure shown.
int32_t transfer_failed(DBApp* app, uint64_t mid, Stored* s) {
  updateMessageFile(store_in_use(app), mid, MSG_FLAG_TRANSFER_FAILED, -1, nullptr, 0, nullptr, nullptr);
  s->params.flags |= MSG_FLAG_TRANSFER_FAILED | MSG_FLAG_STATUS_UPDATE;
  s->rich.progress = -1;
  app->prepare_message_bundle(&s->params, s->sender, &s->rich, 0);
  return 0;
}

// Steps 7 and 8: the file is there; its thumbnail is made and the row
// marked transferred.
int32_t transfer_done(DBApp* app, uint64_t mid, Stored* s, ImageBuffer* thumbnail, const char* file_tag,
                      const char* path) {
  s->rich.progress = 100;
  s->params.flags |= MSG_FLAG_FILE_DONE | MSG_FLAG_STATUS_UPDATE;
  s->params.flags &= ~(MSG_FLAG_TRANSFER_FAILED | MSG_FLAG_HELD);
  Blob stored = {};
  if (!(s->rich.fileflags & FILE_FLAG_NO_THUMBNAIL)) {
    char* file = absolute_path(app, !str_is_blank(path) ? path : s->params.filepath);
    gdImageStruct* image = image_of(app, thumbnail, file);
    stored_thumbnail_of(image, &s->rich, &stored);
    image_area()->destroy(image);
    free(file);
  }
  int r = updateMessageFile(store_in_use(app), mid, MSG_FLAG_FILE_DONE, -1, stored.data, (int32_t)stored.len, nullptr,
                            file_tag);
  if (stored.data) replace_stored_thumbnail(s, stored.data, stored.len);
  image_area()->free_buffer(stored.data);
  app->prepare_message_bundle(&s->params, s->sender, &s->rich, 0);
  return r;
}

// The outcome of a transfer whose database is no longer the one in use
// (another was opened meanwhile): marked on the row of its own store,
// nothing shown or sent. A download is done; an upload, whose URL only a
// send could carry, and a failure are marked failed: the application
// starts the transfer again once that database is open again.
int32_t outcome_aside(MessageStore* own, uint64_t mid, int32_t progress, const char* url, const char* file_tag) {
  const bool done = progress >= 0 && str_is_blank(url);
  LOG_E("file transfer of message %" PRIu64 ": its database is not in use; marked %s there\n", mid,
        done ? "done" : "failed");
  const uint64_t flag = done ? (uint64_t)MSG_FLAG_FILE_DONE : (uint64_t)MSG_FLAG_TRANSFER_FAILED;
  return updateMessageFile(own, mid, flag, -1, nullptr, 0, nullptr, done ? file_tag : nullptr) < 0 ? -1 : 0;
}

// ---- send_updated_message ----------------------------------------------------------

// Step 3: the changes over the stored content.
void merge_changes(DBApp* app, uint64_t mid, Stored* s, const RichInfo* changes) {
  RichInfo* rich = &s->rich;
  rich->progress = changes->progress;
  if (!str_is_blank(changes->title)) rich->title = changes->title;
  if (!str_is_blank(changes->subtitle)) rich->subtitle = changes->subtitle;
  if (!str_is_blank(changes->fileurl)) rich->fileurl = changes->fileurl;
  if (!str_is_blank(changes->filename)) rich->filename = changes->filename;
  if (!str_is_blank(changes->filepath)) {
    char* relative = strdup(app->app_relative_path(changes->filepath));
    if (relative) {
      updateMessageFile(store_in_use(app), mid, 0, -1, nullptr, 0, relative, nullptr);
      free(s->params.filepath);
      s->params.filepath = relative;
    }
  }
  if (changes->thumbnail && changes->thumbnail_len > 0) {
    rich->thumbnail = changes->thumbnail;
    rich->thumbnail_len = changes->thumbnail_len;
    replace_stored_thumbnail(s, changes->thumbnail, (uint32_t)changes->thumbnail_len);
  }
  rich->fileflags |= changes->fileflags;
}

// ---- Code 62 ---------------------------------------------------------------------

// A code-62 answer acts only on a rich message of this device that is held
// and still waits.
bool waits_for_preview(DBApp* app, uint64_t mid) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  if (app->get_message(mid, &p, nullptr, nullptr, nullptr) != 0) return false;
  bool waits = p.status == MSG_STATUS_PENDING && (p.flags & MSG_FLAG_RICH) && (p.flags & MSG_FLAG_HELD) &&
               p.id <= kOwnIdMask;
  read_message_release(&p, nullptr, nullptr);
  return waits;
}

}  // namespace

// ---------------------------------------------------------------------------
// DBApp operations
// ---------------------------------------------------------------------------

namespace {

// Steps 2 to 8 of update_file_transfer, within a call on the store the
// message is in.
int32_t transfer_outcome(DBApp* app, uint64_t mid, int32_t progress, ImageBuffer* thumbnail, const char* url,
                         const char* file_tag, const char* path) {
  if (!store_in_use(app)) return -1;
  if (progress >= 0 && !str_is_blank(url)) {
    RichInfo changes;
    memset(&changes, 0, sizeof changes);
    changes.fileurl = url;
    changes.progress = 100;
    return send_updated_message(app, mid, &changes, nullptr);
  }
  int64_t size = 0;
  if (!str_is_blank(path) && file_exists(path, &size) != 0) progress = -1;
  Stored s;
  if (stored_read(app, mid, &s) != 0) return -1;
  if (size > 0 && s.rich.filesize != 0 && (int64_t)s.rich.filesize != size) {
    LOG_E("file transfer of message %" PRIu64 ": %" PRId64 " bytes arrived, %u stated\n", mid, size,
          (unsigned)s.rich.filesize);
    progress = -1;
  }
  int32_t r = 0;
  if (progress < 0) r = transfer_failed(app, mid, &s);
  else if (s.params.flags & MSG_FLAG_RICH) r = transfer_done(app, mid, &s, thumbnail, file_tag, path);
  stored_release(&s);
  return r;
}

}  // namespace

int32_t DBApp::update_file_transfer(uint64_t mid, int32_t progress, ImageBuffer* thumbnail, const char* url,
                                    const char* file_tag, const char* path) {
  if (str_is_blank(file_tag)) file_tag = nullptr;
  // A transfer's outcome acts on the database its message is in, also when
  // another thread opens another one meanwhile.
  const AccountHold* held = account_hold_here(this);
  MessageStore* own = held ? static_cast<MessageStore*>(held->store) : nullptr;
  if (own && !store_in_use_is(this, own)) return outcome_aside(own, mid, progress, url, file_tag);
  StoreCall call;
  store_call_on(this, &call, own);
  const int32_t r = transfer_outcome(this, mid, progress, thumbnail, url, file_tag, path);
  store_call_end(&call);
  return r;
}

int32_t DBApp::set_message_thumbnail(uint64_t mid, ImageBuffer* image, const char* path) {
  return store_call(this, [&](MessageStore* held) {
    if (!held) return -1;
    gdImageStruct* picture = image_of(this, image, path);
    if (!picture) {
      updateMessageFile(held, mid, MSG_FLAG_TRANSFER_FAILED, -1, nullptr, 0, nullptr, nullptr);
      return -1;
    }
    Stored s;
    int32_t r = stored_read(this, mid, &s);
    if (r == 0 && (s.params.flags & MSG_FLAG_RICH)) {
      s.params.flags |= MSG_FLAG_STATUS_UPDATE;
      s.params.flags &= ~(MSG_FLAG_TRANSFER_FAILED | MSG_FLAG_HELD);
      Blob stored;
      stored_thumbnail_of(picture, &s.rich, &stored);
      r = updateMessageFile(held, mid, MSG_FLAG_FILE_DONE, -1, stored.data, (int32_t)stored.len, nullptr, nullptr);
      if (stored.data) replace_stored_thumbnail(&s, stored.data, stored.len);
      image_area()->free_buffer(stored.data);
      prepare_message_bundle(&s.params, s.sender, &s.rich, 0);
    }
    stored_release(&s);
    image_area()->destroy(picture);
    return r;
  });
}

int32_t DBApp::reserved_slot_206() { return -1; }

// ---------------------------------------------------------------------------
// Held messages and link previews
// ---------------------------------------------------------------------------

int32_t send_updated_message(DBApp* app, uint64_t mid, const RichInfo* changes, const Blob* stored_thumbnail) {
  if (!store_in_use(app)) return -1;
  Stored s;
  if (stored_read(app, mid, &s) != 0) return -1;
  if (s.params.status != MSG_STATUS_PENDING || !(s.params.flags & MSG_FLAG_RICH)) {
    LOG_E("*** BUG *** send_updated_message: bad status %u or flags %u\n", (unsigned)s.params.status,
          (unsigned)s.params.flags);
    stored_release(&s);
    return -1;
  }
  merge_changes(app, mid, &s, changes);
  Blob body = {};
  int32_t r = rich_encode(&s.rich, &body);
  if (r == 0) {
    if (stored_thumbnail && stored_thumbnail->data && stored_thumbnail->len) {
      updateMessageFile(store_in_use(app), mid, 0, -1, stored_thumbnail->data, (int32_t)stored_thumbnail->len, nullptr,
                        nullptr);
      replace_stored_thumbnail(&s, stored_thumbnail->data, stored_thumbnail->len);
    } else if (changes->thumbnail && changes->thumbnail_len > 0) {
      updateMessageFile(store_in_use(app), mid, 0, -1, changes->thumbnail, changes->thumbnail_len, nullptr, nullptr);
    }
    s.params.flags |= MSG_FLAG_STATUS_UPDATE;
    s.params.flags &= ~MSG_FLAG_HELD;
    const char* peer = s.params.groupid ? nullptr : s.sender;
    app->prepare_message_bundle(&s.params, peer, &s.rich, 0);
    app->message(&s.params, peer, body.data, (int32_t)body.len);
    free(body.data);
  } else {
    LOG_EF("send_updated_message", "message %" PRIu64 ": rich content too large to encode\n", mid);
  }
  stored_release(&s);
  return r;
}

int32_t send_without_preview(DBApp* app, uint64_t mid) {
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  rich.fileflags = FILE_FLAG_WEB_PAGE;
  return send_updated_message(app, mid, &rich, nullptr);
}

int32_t process_url_preview(DBApp* app, const void* body, int32_t len, uint64_t mid) {
  mid &= kOwnIdMask;
  if (!waits_for_preview(app, mid)) {
    LOG_E("link preview for message %" PRIu64 " dropped: no held message waits for it\n", mid);
    return 0;
  }
  RichInfo rich;
  if (rich_decode(static_cast<const uint8_t*>(body), len, &rich) != 0) {
    LOG_E("link preview for message %" PRIu64 " does not decode: sent without a summary\n", mid);
    send_without_preview(app, mid);
    return 0;
  }
  const uint32_t flags = (uint32_t)rich.aux64;
  Blob canonical = {};
  if (!str_is_blank(rich.fileurl)) url_canonical(rich.fileurl, 0, 0, &canonical);
  if (str_is_blank(rich.title) && (flags & PREVIEW_HERE) && !str_is_blank(rich.fileurl)) {
    start_link_preview(app, mid, rich.fileurl, &canonical, flags, 1);
    blob_free(&canonical);
    return 0;
  }
  if (canonical.data && (flags & PREVIEW_STORE_URL))
    updateMessageUrl(store_in_use(app), mid, (const char*)canonical.data);
  blob_free(&canonical);
  send_updated_message(app, mid, &rich, nullptr);
  return 0;
}

int32_t send_url_preview(DBApp* app, uint64_t mid, const char* link, uint32_t flags) {
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  rich.fileurl = link;
  rich.aux64 = flags;
  Blob body = {};
  if (rich_encode(&rich, &body) != 0) return -1;
  // The argument is the unsigned low half of the id (not sign-extended).
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.ackid = mid & kOwnIdMask;
  int32_t r = send_control_message(app, &p, CTRL_LINK_PREVIEW, nullptr, body.data, (int32_t)body.len);
  free(body.data);
  return r;
}
