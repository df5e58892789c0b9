// Link previews made on this device: the fetch is started for a held
// message, a linked file is saved into the Sent folder when the preview
// flags allow its kind, and the finished preview (title, subtitle,
// thumbnail, or the saved file) is sent with the message.
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/holds.h"
#include "engine/image.h"
#include "engine/upcalls.h"
#include "runtime/classify.h"
#include "runtime/datafolder.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "runtime/utf8.h"
#include "store/dbapp.h"
#include "store/file_updates.h"
#include "store/media.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"

namespace {

// The buffers a finished preview fills; released by result_free.
struct PreviewResult {
  RichInfo rich;
  char title[PREVIEW_TITLE_MAX + 1];
  char subtitle[PREVIEW_SUBTITLE_MAX + 1];
  char file_name[PREVIEW_FILE_NAME_MAX];
  gdImageStruct* image;
  Blob stored;  // create_thumbnails outputs (the image area's free_buffer)
  Blob sent;
};

void result_free(PreviewResult* r) {
  image_area()->destroy(r->image);
  image_area()->free_buffer(r->stored.data);
  image_area()->free_buffer(r->sent.data);
}

// A text cut to max bytes of valid UTF-8 in buf (max + 1 bytes); NULL for
// a blank one.
const char* cut_text(const char* text, char* buf, size_t max) {
  if (str_is_blank(text)) return nullptr;
  size_t n = strnlen(text, max);
  memcpy(buf, text, n);
  buf[n] = 0;
  utf8_sanitize(buf, n);
  return buf[0] ? buf : nullptr;
}

// ---- The save question ----------------------------------------------------------------

// The flag that lets a linked file of the MIME kind be saved (0: none).
uint32_t save_flag(uint8_t kind) {
  switch (kind) {
    case MIME_IMAGE: return PREVIEW_SAVE_IMAGE;
    case MIME_VIDEO: return PREVIEW_SAVE_VIDEO;
    case MIME_AUDIO: return PREVIEW_SAVE_AUDIO;
    default: return 0;
  }
}

// The extension of a linked file: the response's file name's, else the
// subtype of its Content-Type. 0, or -1 when neither gives one.
int linked_extension(const LinkPreviewView* v, char* buf, size_t size) {
  if (!str_is_blank(v->file_name) && url_file_extension(v->file_name, buf, size) == 0 && buf[0] &&
      strlen(buf) <= PREVIEW_EXTENSION_CHARS)
    return 0;
  buf[0] = 0;
  if (str_is_blank(v->content_type) || path_file_name(v->content_type, buf, size) != 0) return -1;
  char* end = buf + strlen(buf);
  while (end > buf && (end[-1] == ' ' || end[-1] == '\t')) *--end = 0;
  return buf[0] ? 0 : -1;
}

// Where a linked file (a response that is no page) is saved: a new Sent
// media file for its kind. 0 with the save path set, or -1 to refuse.
int save_linked_file(DBApp* app, const LinkPreviewView* v) {
  uint32_t allowed = save_flag(v->mime_kind);
  if (!(v->flags & PREVIEW_SAVE_ANY) && !(allowed && (v->flags & allowed))) return -1;
  char extension[PREVIEW_EXTENSION_MAX];
  if (linked_extension(v, extension, sizeof extension) != 0) return -1;
  // media_file_path takes only plain extensions (letters and digits).
  char* path = media_file_path_sent(app, v->mime_kind, extension);
  if (!path) {
    LOG_E("link preview of message %" PRIu64 ": no media file for extension \"%s\"\n", v->mid, extension);
    return -1;
  }
  free(*v->save_path);
  *v->save_path = path;
  return 0;
}

// ---- Finishing -------------------------------------------------------------------------

// Step 1: a saved file that is missing or of another length than announced
// is forgotten (and removed). The path to use, or NULL.
const char* saved_file(const LinkPreviewView* v) {
  const char* path = *v->save_path;
  if (!path) return nullptr;
  int64_t size = -1;
  if (file_exists(path, &size) == 0 && size == v->content_length) return path;
  unlink(path);
  return nullptr;
}

// Step 4: the preview image fetched in memory becomes the sent thumbnail.
void take_page_image(const LinkPreviewView* v, PreviewResult* r) {
  ImageBuffer bytes = {};
  bytes.format = v->mime_sub_kind == MIME_SUB_PNG ? IMAGE_FORMAT_PNG : IMAGE_FORMAT_JPEG;
  bytes.data = const_cast<uint8_t*>(v->image);
  bytes.length = v->image_length;
  r->image = image_area()->create_from_buffer(&bytes);
  if (r->image && image_area()->create_thumbnails(r->image, nullptr, &r->sent, 1, &r->rich) == 0 && r->sent.data) {
    r->rich.thumbnail = r->sent.data;
    r->rich.thumbnail_len = (int32_t)r->sent.len;
  }
  r->rich.fileflags |= FILE_FLAG_WEB_PAGE;
  if (v->og_type && (strcasestr(v->og_type, "video") || strcasestr(v->og_type, "music")))
    r->rich.fileflags |= FILE_FLAG_MEDIA_PAGE;
}

// Step 5: the saved linked file is the message's file, with both thumbnails.
void take_saved_file(DBApp* app, const LinkPreviewView* v, const char* path, PreviewResult* r) {
  r->rich.filepath = path;
  r->rich.filesize = (uint32_t)v->content_length;
  if (v->flags & PREVIEW_NO_THUMBNAIL) return;
  r->image = v->mime_kind == MIME_IMAGE ? image_area()->create_from_file(path) : file_image(app, v->mime_kind, path);
  if (!r->image) return;
  int32_t full_pair = v->mime_kind == MIME_IMAGE || v->mime_kind == MIME_VIDEO ? 0 : 1;
  if (image_area()->create_thumbnails(r->image, &r->stored, &r->sent, full_pair, &r->rich) == 0 && r->sent.data) {
    r->rich.thumbnail = r->sent.data;
    r->rich.thumbnail_len = (int32_t)r->sent.len;
  }
}

// Steps 1 to 7: the message is sent with what the preview found.
void finish_preview(DBApp* app, const LinkPreviewView* v) {
  PreviewResult* r = static_cast<PreviewResult*>(calloc(1, sizeof(PreviewResult)));
  if (!r) {
    LOG_E("link preview of message %" PRIu64 ": out of memory, sent without a summary\n", v->mid);
    if (*v->save_path) unlink(*v->save_path);  // a linked file saved for it
    send_without_preview(app, v->mid);
    return;
  }
  const char* saved = saved_file(v);
  if (saved && v->file_name && !(v->flags & PREVIEW_NO_FILE_NAME) &&
      url_file_name(v->file_name, r->file_name, sizeof r->file_name, 0) == 0)
    r->rich.filename = r->file_name;
  r->rich.title = cut_text(v->og_title ? v->og_title : v->title, r->title, PREVIEW_TITLE_MAX);
  r->rich.subtitle = cut_text(v->og_description ? v->og_description : v->description, r->subtitle,
                              PREVIEW_SUBTITLE_MAX);
  if (v->image && v->image_length) take_page_image(v, r);
  else if (saved) take_saved_file(app, v, saved, r);
  else r->rich.fileflags |= FILE_FLAG_WEB_PAGE;
  MessageStore* const in_use = store_in_use(app);
  if (in_use && v->link->data && (v->flags & PREVIEW_STORE_URL))
    updateMessageUrl(in_use, v->mid, (const char*)v->link->data);
  send_updated_message(app, v->mid, &r->rich, &r->stored);
  result_free(r);
  free(r);
}

// What a preview made here belongs to (its owner's part): the engine, its
// number in DBApp::previews while it runs, and its hold on the account, the
// store of its message and the engine (engine/holds.h). Freed with the
// preview.
struct PreviewTicket {
  DBApp* app;
  uint64_t number;
  uint64_t mid;
  LinkPreview* lp;
  AccountHold hold;
  std::atomic<int32_t> cancelled;  // the account's holds were closed: its result is dropped
};

// Whether the preview's result may act: it was not cancelled, and its own
// database is the one in use.
bool result_applies(PreviewTicket* t, MessageStore* own) {
  return !t->cancelled.load() && store_in_use_is(t->app, own);
}

// A dropped result: the message no longer waits for it. In the store in use
// of an account that goes on (its switch was refused, or is waiting for
// this) it is sent now without a summary; otherwise it is released in its
// own database, and leaves with the account's rows when that database is
// open again.
void result_dropped(PreviewTicket* t, MessageStore* own, const LinkPreviewView* v) {
  DBApp* app = t->app;
  if (*v->save_path) unlink(*v->save_path);
  const bool current = store_in_use_is(app, own) && account_holds_state(app) != HOLDS_ENDED;
  LOG_E("link preview of message %" PRIu64 " dropped: %s\n", t->mid,
        current ? "its fetch was cancelled; sent without a summary" : "its database is not in use; released there");
  if (current) send_without_preview(app, t->mid);
  else if (own && setMessageFlags(own, t->mid, 0, MSG_FLAG_HELD) != 1)
    LOG_E("link preview of message %" PRIu64 ": the message could not be released in its database\n", t->mid);
}

// Cancels one running preview (DBApp::previews visitor, under its mutex:
// the record is freed only after it left the map; the visit ends with a
// call without a value).
int cancel_one(void*, uint64_t, void* value) {
  if (!value) return 0;  // the visit's end
  PreviewTicket* t = static_cast<PreviewTicket*>(value);
  t->cancelled = 1;
  link_preview_area()->cancel(t->lp);
  return 0;
}

// Frees the preview with its owner's part.
void preview_free(LinkPreview* lp, const LinkPreviewView* v) {
  blob_free(v->link);
  free(*v->save_path);
  *v->save_path = nullptr;
  free(v->owner);
  link_preview_area()->release(lp);
}

}  // namespace

int on_link_preview(int result, LinkPreview* lp) {
  LinkPreviewView view;
  link_preview_area()->view(lp, &view);
  PreviewTicket* t = static_cast<PreviewTicket*>(view.owner);
  DBApp* app = t->app;
  // A linked file is saved only for a preview that goes on.
  if (result == LINK_PREVIEW_SAVE) return t->cancelled.load() ? -1 : save_linked_file(app, &view);
  // The send of the message goes on with the engine after the application
  // was shown it: a release from there is refused; a switch asked from
  // there too, as the switch waits for this hold.
  EngineUse use;
  engine_in_use_begin(&use, app, "link-preview job");
  account_hold_mark(&t->hold);
  app->previews.remove(t->number);
  MessageStore* own = static_cast<MessageStore*>(t->hold.store);
  // Within a call on its own store: an open on another thread meanwhile
  // does not turn the result to the database opened.
  StoreCall call;
  store_call_on(app, &call, own);
  if (result_applies(t, own)) finish_preview(app, &view);
  else result_dropped(t, own, &view);
  store_call_end(&call);
  account_hold_unmark(&t->hold);
  engine_in_use_end(&use);
  AccountHold hold = t->hold;
  preview_free(lp, &view);
  account_let_go(app, &hold);  // the last touch of the engine
  return 0;
}

void previews_cancel(DBApp* app) { app->previews.visit(nullptr, cancel_one); }

int32_t start_link_preview(DBApp* app, uint64_t mid, const char* link, Blob* canonical, uint32_t flags,
                           int32_t image_limit) {
  // A preview begun while the account is being switched or the engine
  // released would outlive them.
  AccountHold hold;
  if (account_hold_if_open(app, &hold) != 0) {
    LOG_E("link preview of message %" PRIu64 " not started: the account or the engine is ending\n", mid);
    send_without_preview(app, mid);
    return 0;
  }
  account_hold_unmark(&hold);  // the preview's thread acts for it
  PreviewTicket* t = static_cast<PreviewTicket*>(calloc(1, sizeof(PreviewTicket)));
  LinkPreview* lp = t ? link_preview_area()->create(image_limit ? (uint32_t)PREVIEW_IMAGE_LIMIT : 0u, mid, flags,
                                                    canonical, t)
                      : nullptr;
  if (!lp) {
    free(t);
    account_let_go(app, &hold);
    LOG_E("link preview of message %" PRIu64 ": out of memory, sent without a summary\n", mid);
    send_without_preview(app, mid);
    return 0;
  }
  t->app = app;
  t->number = ++app->preview_count;
  t->mid = mid;
  t->lp = lp;
  t->hold = hold;
  if (app->previews.put(t->number, t) == HT_PUT_FAILED) {
    LOG_E("link preview of message %" PRIu64 ": out of memory, sent without a summary\n", mid);
    send_without_preview(app, mid);
    LinkPreviewView view;
    link_preview_area()->view(lp, &view);
    preview_free(lp, &view);
    account_let_go(app, &hold);
    return 0;
  }
  // Registered, the preview is reached by what cancels the account's work
  // (previews_cancel). One that closed the holds, or began ending the
  // engine's work, since the hold was taken may have looked before the put:
  // the preview is dropped here, unstarted.
  // A cancel that comes from here on is kept by the start.
  if (account_work_refused(app) || t->cancelled.load()) {
    t->cancelled = 1;
    LOG_E("link preview of message %" PRIu64 " not started: the account is being switched or the engine stops\n", mid);
    on_link_preview(LINK_PREVIEW_DONE, lp);
    return 0;
  }
  // A link that cannot be fetched (not http or https) ends the preview at
  // once: the message goes without a summary instead of staying held.
  if (link_preview_area()->start(lp, link, on_link_preview) != 0) {
    LOG_E("link preview of message %" PRIu64 " not started: the link is no http(s) address\n", mid);
    on_link_preview(LINK_PREVIEW_DONE, lp);
  }
  return 0;
}
