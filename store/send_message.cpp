// DBApp::send_file_message: the send of an application's message object.
// Raw bytes and plain text go straight to the send path. Rich content is
// prepared here: a link found in the text becomes the message's link, the
// local file is resolved, an image is scaled, the file is copied into the
// data folder or used in place, thumbnails are made; then the body is
// encoded, shown to the application and sent. A message with a file, an
// image or a link whose preview is made is stored held until its upload or
// its preview ends (store/file_updates.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/image.h"
#include "engine/upcalls.h"
#include "runtime/classify.h"
#include "runtime/datafolder.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "runtime/url.h"
#include "store/dbapp.h"
#include "store/file_updates.h"
#include "store/media.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/receive.h"
#include "store/rich.h"

namespace {

constexpr uint64_t kFlagOnlyStored = 1ull << 56;  // the engine stores the message without queuing it
constexpr uint16_t kStatusLocalOnly = 32;         // a stored-only message that was pending
constexpr uint32_t kPassthroughDefault = 300000;  // files below this are used in place
constexpr uint32_t kLocalCopy = 0x1;              // copy the file into the data folder
constexpr uint32_t kLocalUnchanged = 0x2;         // send the image as it is
constexpr uint32_t kLocalPreviewHere = 0x4;       // make a link preview on this device
constexpr uint32_t kLocalLinkInText = 0x8;        // look for a link in the message text
constexpr uint32_t kLocalPreviewService = 0x10;   // ask the service for the link preview
constexpr uint32_t kLocalIsLink = 0x8000;         // the file path is a web link
constexpr uint32_t kLocalEmoticons = 0x100000;    // ASCII emoticons become emoji
constexpr uint32_t kLocalNoThumbnail = 0x200000;  // make no thumbnail
constexpr uint32_t kLocalFullPair = 0x400000;     // the full thumbnail pair, also for pictures
constexpr size_t kEmoticonTextMax = 255;          // longest text converted
constexpr size_t kEmoticonOutMax = 511;           // longest converted text kept
constexpr size_t kEmoticonBuffer = 520;
constexpr uint16_t kLongSideDefault = 1200;     // pictures without limits are scaled to this side
constexpr size_t kFileNameMax = 128;            // a file name taken from the path
constexpr size_t kPathExtensionMax = 8;         // an extension taken from the path
constexpr uint64_t kPreviewIdMax = 0xfffffffe;  // an earlier message with the link (larger: none)
const char kPrivatePrefix[] = "/private/";      // files there are always copied

// What the message carries beside its text, and the buffers the steps
// below make; released by send_temps_free.
struct SendTemps {
  bool has_path;        // filepath is not blank
  bool is_link;         // ... and is an http(s) address
  bool preview_wanted;  // a link preview is asked for
  bool hold;            // stored, not sent, until the upload or the preview ends
  bool copy;            // the file is copied into the data folder
  bool start_preview;   // the preview is made (here or by the service) after the send
  bool reuse_preview;   // an earlier message's preview is taken
  Blob link_text;       // the text with its link in canonical form
  Blob link;            // the canonical link found in the text
  Blob canonical;       // the canonical form of the message's link
  char emoji[kEmoticonBuffer];
  char extension[kPathExtensionMax];
  char file_name[kFileNameMax];
  char* link_target;      // the target of a symbolic link (heap)
  const char* source;     // the local file named by the application
  int64_t source_size;    // its size, 0 without a file
  char* file_path;        // the message's file path, absolute (heap)
  char* created;          // a media file made here (removed when the send fails)
  gdImageStruct* image;   // the picture being sent
  Blob output;            // the processed picture (the image area's free_buffer)
  Blob stored_thumbnail;  // create_thumbnails outputs (the image area's free_buffer)
  Blob sent_thumbnail;
  BlobValue earlier_body;     // the body of an earlier message with the same file
  RichInfo earlier;           // ... decoded
  MessageParams preview_row;  // an earlier message with the same link
  RichInfo preview_rich;      // ... its content
  Blob preview_body;
};

void send_temps_free(SendTemps* t, bool failed) {
  blob_free(&t->link_text);
  blob_free(&t->link);
  blob_free(&t->canonical);
  free(t->link_target);
  free(t->file_path);
  if (failed && t->created) unlink(t->created);
  free(t->created);
  image_area()->destroy(t->image);
  image_area()->free_buffer(t->output.data);
  image_area()->free_buffer(t->stored_thumbnail.data);
  image_area()->free_buffer(t->sent_thumbnail.data);
  if (t->earlier_body.allocated) free(t->earlier_body.data);
  read_message_release(&t->preview_row, nullptr, &t->preview_body);
}

// Step 1: a new message of now; a message that is only stored keeps its
// row fields and a pending status becomes 32.
void reset_params(DBApp* app, MessageParams* p) {
  p->when = app->now_ms();
  if (p->flags & kFlagOnlyStored) {
    if (p->status == MSG_STATUS_PENDING) p->status = kStatusLocalOnly;
    return;
  }
  p->origin = 0;
  p->thumbnail = nullptr;
  p->thumbnail_len = 0;
  p->filepath = nullptr;
  p->status = MSG_STATUS_PENDING;
}

bool has_image_buffer(const RichInfo* rich) { return rich->image_buffer.data && rich->image_buffer.length; }
bool has_thumbnail(const RichInfo* rich) { return rich->thumbnail && rich->thumbnail_len > 0; }

bool given_content(const RichInfo* rich) {
  return !str_is_blank(rich->title) || !str_is_blank(rich->subtitle) || has_thumbnail(rich);
}

// Steps 5 to 7: what the path is; a link found in the text becomes the path
// and the text carries its canonical form.
void classify(RichInfo* rich, SendTemps* t) {
  t->has_path = !str_is_blank(rich->filepath);
  t->is_link = t->has_path && is_http_url(rich->filepath);
  t->preview_wanted = (rich->localflags & (kLocalPreviewHere | kLocalPreviewService)) != 0 && !given_content(rich);
  if (!t->has_path && (rich->localflags & kLocalLinkInText) && !given_content(rich) && rich->message &&
      text_replace_url(rich->message, 0, &t->link_text, &t->link) == 0) {
    rich->filepath = (const char*)t->link.data;
    rich->message = (const char*)t->link_text.data;
    t->has_path = t->is_link = true;
  }
  if (t->is_link) rich->localflags |= kLocalIsLink;
}

// Step 8: emoticons of a short text become emoji when the result fits.
void convert_emoticons(RichInfo* rich, SendTemps* t) {
  if (!(rich->localflags & kLocalEmoticons) || !rich->message || strlen(rich->message) > kEmoticonTextMax) return;
  int n = emoticons_to_emoji(rich->message, t->emoji, sizeof t->emoji);
  if (n >= 0 && (size_t)n <= kEmoticonOutMax) rich->message = t->emoji;
}

bool is_plain(const RichInfo* rich) {
  return str_is_blank(rich->title) && str_is_blank(rich->subtitle) && str_is_blank(rich->footer) &&
         str_is_blank(rich->filepath) && str_is_blank(rich->custom) &&
         !location_valid((float)rich->lat, (float)rich->lon) && !has_image_buffer(rich) && !has_thumbnail(rich);
}

// Step 9: the text alone, shown to the application and sent.
int32_t send_plain_text(DBApp* app, MessageParams* p, const char* peer, const RichInfo* rich) {
  const int32_t len = rich->message ? (int32_t)strlen(rich->message) : 0;
  if (len == 0) return KR_BAD_REQUEST;
  deliver_to_app(app, p, peer, rich->message, len);
  return app->message(p, peer, rich->message, len);
}

// Step 10: the file's kind, name and extension.
void file_kind(RichInfo* rich, SendTemps* t) {
  if (has_image_buffer(rich)) {
    rich->filetype = FILE_KIND_IMAGE;
  } else if (t->has_path) {
    if (!(rich->localflags & kLocalIsLink) && url_file_name(rich->filepath, t->file_name, sizeof t->file_name, 0) == 0)
      rich->filename = t->file_name;
    int kind = url_file_type(rich->filepath, t->extension, sizeof t->extension);
    if (rich->filetype == 0) rich->filetype = (uint16_t)kind;
  }
  if (rich->filetype == FILE_KIND_IMAGE)
    snprintf(t->extension, sizeof t->extension, "%s", rich->image_options.format == IMAGE_FORMAT_PNG ? "png" : "jpg");
}

// A new media file in the Sent folder for the message's kind and extension,
// kept as the file path. 0, or -1 (logged).
int new_sent_path(DBApp* app, const RichInfo* rich, SendTemps* t) {
  char* path = media_file_path_own(app, rich->filetype, t->extension);
  if (!path) {
    LOG_EF("send_file_message", "no media file for kind %u and extension \"%s\"\n", (unsigned)rich->filetype,
           t->extension);
    return -1;
  }
  free(t->file_path);
  t->file_path = path;
  free(t->created);
  t->created = strdup(path);
  return 0;
}

// Step 12a: raw pixels of the application, written to a new Sent file.
int source_pixels(DBApp* app, const RichInfo* rich, SendTemps* t) {
  ImageBuffer pixels = rich->image_buffer;
  pixels.format = IMAGE_FORMAT_RAW;
  t->image = image_area()->create_from_buffer(&pixels);
  if (!t->image) {
    LOG_EF("send_file_message", "the image buffer does not hold %ux%u pixels\n", (unsigned)pixels.width,
           (unsigned)pixels.height);
    return -1;
  }
  return new_sent_path(app, rich, t);
}

// The path with a symbolic link followed (a relative target counts from the
// link's folder) and a "file://" prefix taken off.
const char* resolve_source(const char* path, SendTemps* t) {
  char* target = file_readlink(path);
  if (target && target[0] != '/') {
    const char* slash = strrchr(path, '/');
    size_t dir = slash ? (size_t)(slash - path) + 1 : 0;
    size_t n = dir + strlen(target) + 1;
    char* joined = static_cast<char*>(malloc(n));
    if (joined) snprintf(joined, n, "%.*s%s", (int)dir, path, target);
    free(target);
    target = joined;
  }
  t->link_target = target;
  return strip_file_scheme(target ? target : path);
}

// Step 12b, for a document: an earlier message with the same file that was
// uploaded already gives its URL, and the message is not held.
void reuse_uploaded(DBApp* app, RichInfo* rich, SendTemps* t) {
  if (!store_in_use(app)) return;
  const char* relative = app->app_relative_path(t->source);
  if (getMessageForFile(store_in_use(app), relative, &t->earlier_body) != 0 || !t->earlier_body.data) return;
  if (rich_decode((const uint8_t*)t->earlier_body.data, t->earlier_body.capacity, &t->earlier) != 0) return;
  if (str_is_blank(t->earlier.fileurl)) return;
  rich->fileurl = t->earlier.fileurl;
  t->hold = false;
}

// Step 12b: a local file. 0, or -1 when it does not exist.
int source_file(DBApp* app, RichInfo* rich, SendTemps* t) {
  t->source = resolve_source(rich->filepath, t);
  if (!t->source || file_exists(t->source, &t->source_size) != 0) {
    LOG_EF("send_file_message", "no file at %s\n", t->source ? t->source : rich->filepath);
    return -1;
  }
  if (strncmp(t->source, kPrivatePrefix, sizeof kPrivatePrefix - 1) == 0) t->copy = true;
  if (app->is_app_path(t->source)) t->copy = false;
  if (rich->filetype == FILE_KIND_IMAGE) {
    if (!((rich->localflags & kLocalUnchanged) && has_thumbnail(rich)))
      t->image = image_area()->create_from_file(t->source);
  } else {
    reuse_uploaded(app, rich, t);
  }
  return 0;
}

// Step 12c, with a store: the newest earlier message with the same link
// lends its preview when it is recent enough.
void find_earlier_preview(DBApp* app, const RichInfo* rich, SendTemps* t) {
  if (!store_in_use(app)) return;
  int64_t id = getMessageIdByUrl(store_in_use(app), (const char*)t->canonical.data);
  if (id <= 0 || (uint64_t)id > kPreviewIdMax) return;
  if (app->get_message((uint64_t)id, &t->preview_row, &t->preview_rich, &t->preview_body, nullptr) != 0) return;
  const uint64_t now = app->now_ms();
  const uint64_t age_s = now > t->preview_row.when ? (now - t->preview_row.when) / 1000 : 0;
  if (rich->preview_max_age == 0 || age_s == 0 || age_s < rich->preview_max_age) {
    t->reuse_preview = true;
    t->start_preview = false;
    return;
  }
  read_message_release(&t->preview_row, nullptr, &t->preview_body);
  memset(&t->preview_rich, 0, sizeof t->preview_rich);
}

// Step 12c: a web link is the message's URL; its preview is made unless an
// earlier one is taken. Without a preview the message is not held.
void source_link(DBApp* app, RichInfo* rich, SendTemps* t) {
  rich->fileurl = rich->filepath;
  if (!t->preview_wanted) {
    t->hold = false;
    return;
  }
  t->start_preview = true;
  if (url_canonical(rich->fileurl, 0, 0, &t->canonical) != 0) return;
  find_earlier_preview(app, rich, t);
}

// Step 13, when the picture did not change: the file is copied, used in
// place or written anew.
int place_unchanged(DBApp* app, const RichInfo* rich, SendTemps* t) {
  if (t->copy) {
    if (!t->file_path && new_sent_path(app, rich, t) != 0) return -1;
    if (file_copy(t->source, t->file_path) == 0) return 0;
    LOG_EF("send_file_message", "cannot copy %s to %s\n", t->source, t->file_path);
    return -1;
  }
  if (t->source_size < (int64_t)rich->passthrough) {
    free(t->file_path);
    t->file_path = strdup(t->source);
    return t->file_path ? 0 : -1;
  }
  if (new_sent_path(app, rich, t) != 0) return -1;
  return file_write(t->file_path, t->output.data, t->output.len) == (int)t->output.len ? 0 : -1;
}

// Writes the processed picture to the message's file path (a new Sent
// file when none is set). 0, or -1 (logged).
int write_output(DBApp* app, const RichInfo* rich, SendTemps* t) {
  if (!t->file_path && new_sent_path(app, rich, t) != 0) return -1;
  if (file_write(t->file_path, t->output.data, t->output.len) == (int)t->output.len) return 0;
  LOG_EF("send_file_message", "cannot write %u bytes to %s\n", (unsigned)t->output.len, t->file_path);
  return -1;
}

// Step 13: the picture fitted by the application's options (a long side of
// 1200 when they set no limit and the file is large or there is none), and
// the file the message sends. 0, or -1.
int process_image(DBApp* app, RichInfo* rich, SendTemps* t) {
  ImageOptions options = rich->image_options;
  if (rich->localflags & kLocalUnchanged) {
    memset(&options, 0, sizeof options);
  } else if (!image_area()->options_has_limits(&options) &&
             (t->source_size == 0 || t->source_size > (int64_t)rich->passthrough)) {
    options.max_long_side = kLongSideDefault;
  }
  options.keep_result = 1;
  options.result = nullptr;
  if (image_area()->process(t->image, &options, &t->output) != 0 || !t->output.data) {
    LOG_EF("send_file_message", "image processing failed\n");
    return -1;
  }
  gdImageStruct* result = static_cast<gdImageStruct*>(options.result);
  if (result && result != t->image) {
    image_area()->destroy(t->image);
    t->image = result;
  }
  if (options.changed || t->source_size == 0) return write_output(app, rich, t);
  return place_unchanged(app, rich, t);
}

// Step 14: a file that is no picture is copied or used in place.
int place_file(DBApp* app, const RichInfo* rich, SendTemps* t) {
  if (!t->source) return 0;
  if (!t->copy) {
    t->file_path = strdup(t->source);
    return t->file_path ? 0 : -1;
  }
  if (new_sent_path(app, rich, t) != 0) return -1;
  if (file_copy(t->source, t->file_path) == 0) return 0;
  LOG_EF("send_file_message", "cannot copy %s to %s\n", t->source, t->file_path);
  return -1;
}

// Step 16: the stored and the sent thumbnail, from the application's
// thumbnail, the picture, or a preview the application gives for the file.
void make_thumbnails(DBApp* app, MessageParams* p, RichInfo* rich, SendTemps* t) {
  if ((rich->localflags & kLocalNoThumbnail) || t->reuse_preview) return;
  int32_t full_pair = rich->filetype == FILE_KIND_IMAGE || rich->filetype == FILE_KIND_VIDEO || t->image ? 0 : 1;
  if (rich->localflags & kLocalFullPair) full_pair = 1;
  gdImageStruct* owned = nullptr;
  gdImageStruct* source = nullptr;
  if (has_thumbnail(rich)) {
    ImageBuffer given = {};
    given.format = rich->thumbnail_format ? rich->thumbnail_format : (uint8_t)IMAGE_FORMAT_RAW;
    given.layout = rich->thumbnail_layout;
    given.channel_order = rich->thumbnail_channel_order;
    given.length = (uint32_t)rich->thumbnail_len;
    given.data = const_cast<uint8_t*>(rich->thumbnail);
    given.width = rich->thumbnail_width;
    given.height = rich->thumbnail_height;
    source = owned = image_area()->create_from_buffer(&given);
  } else if (t->image) {
    source = t->image;
    full_pair = rich->localflags & kLocalFullPair ? 1 : 0;
  } else if (t->file_path) {
    source = owned = file_image(app, rich->filetype, t->file_path);
  }
  if (source &&
      image_area()->create_thumbnails(source, &t->stored_thumbnail, &t->sent_thumbnail, full_pair, rich) == 0) {
    p->thumbnail = t->stored_thumbnail.data;
    p->thumbnail_len = t->stored_thumbnail.len;
    if (t->sent_thumbnail.data) {
      rich->thumbnail = t->sent_thumbnail.data;
      rich->thumbnail_len = (int32_t)t->sent_thumbnail.len;
    }
  }
  image_area()->destroy(owned);
}

// Steps 10 to 16: the file the message carries. 0, or -1 (nothing sent).
int prepare_file(DBApp* app, MessageParams* p, RichInfo* rich, SendTemps* t) {
  file_kind(rich, t);
  t->hold = t->has_path || has_image_buffer(rich);
  t->copy = (rich->localflags & kLocalCopy) != 0;
  int r = 0;
  if (has_image_buffer(rich)) r = source_pixels(app, rich, t);
  else if (t->has_path && !t->is_link) r = source_file(app, rich, t);
  else if (t->is_link) source_link(app, rich, t);
  if (r != 0) return -1;
  if (t->image) r = process_image(app, rich, t);
  else r = place_file(app, rich, t);
  if (r != 0) return -1;
  int64_t size = 0;
  rich->filesize = t->file_path && file_exists(t->file_path, &size) == 0 ? (uint32_t)size : 0;
  make_thumbnails(app, p, rich, t);
  return 0;
}

// Steps 17 and 18: the stored path, the flags, and the content of an
// earlier preview.
void complete_params(DBApp* app, MessageParams* p, RichInfo* rich, SendTemps* t) {
  p->filepath = t->file_path ? const_cast<char*>(app->app_relative_path(t->file_path)) : nullptr;
  p->flags |= MSG_FLAG_RICH;
  if (t->hold) p->flags |= MSG_FLAG_HELD;
  if (!t->reuse_preview) return;
  rich->title = t->preview_rich.title;
  rich->subtitle = t->preview_rich.subtitle;
  rich->thumbnail = t->preview_rich.thumbnail;
  rich->thumbnail_len = t->preview_rich.thumbnail_len;
  p->thumbnail = t->preview_row.thumbnail;
  p->thumbnail_len = t->preview_row.thumbnail_len;
  p->flags &= ~MSG_FLAG_HELD;
}

// Step 20: shown to the application, which starts the file's upload.
void show(DBApp* app, MessageParams* p, const char* peer, RichInfo* rich) {
  const char* path = rich->filepath;
  app->prepare_message_bundle(p, peer, rich, 0);
  rich->filepath = path;
}

// The send path refused the message (no permission, over the rate limit):
// nothing was stored or sent.
bool refused(int32_t sent) { return sent == KR_NOT_PERMITTED || sent == KR_RATE_LIMITED; }

// Steps 19 to 22: encoded, shown, sent, and the preview started. A held
// message is stored before it is shown: its upload starts when it is
// shown, and its end finds the row. 0; -1 when the body cannot be encoded
// or the message was neither queued nor stored; KR_NOT_PERMITTED or
// KR_RATE_LIMITED when the send path refused it (a held message is then not
// shown and no preview starts): what message answers.
int32_t send_rich(DBApp* app, MessageParams* p, const char* peer, RichInfo* rich, SendTemps* t) {
  Blob body = {};
  if (rich_encode(rich, &body) != 0) {
    LOG_EF("send_file_message", "message %llu: rich content too large to encode\n", (unsigned long long)p->id);
    return -1;
  }
  const bool held = (p->flags & MSG_FLAG_HELD) != 0;
  if (!held) show(app, p, peer, rich);
  int32_t sent = app->message(p, peer, body.data, (int32_t)body.len);
  free(body.data);
  if (refused(sent) || sent < 0) {
    LOG_EF("send_file_message", "message %llu refused: %d\n", (unsigned long long)p->id, sent);
    return sent;
  }
  if (held) show(app, p, peer, rich);
  if (!t->start_preview) return 0;
  if (rich->localflags & kLocalPreviewService) {
    send_url_preview(app, p->id, rich->fileurl, rich->localflags);
  } else {
    const bool limit = !t->stored_thumbnail.data && !t->sent_thumbnail.data;
    start_link_preview(app, p->id, rich->fileurl, &t->canonical, rich->localflags, limit ? 1 : 0);
  }
  return 0;
}

}  // namespace

int32_t DBApp::send_file_message(MessageParams* p, const char* peer, RichInfo* rich) {
  return store_call(this, [&](MessageStore* held) {
    // A message object sent before has its row: it is neither shown nor sent
    // again (retry_message sends a failed one again). message refuses it too.
    if (p->id && isOpen(held) && messageExists(held, p->id) > 0) {
      LOG_EF("send_file_message", "message %llu was sent before: not again\n", (unsigned long long)p->id);
      return -1;
    }
    if (p->groupid) peer = nullptr;
    reset_params(this, p);
    rich->acked_mid = 0;
    rich->has_presence = 0;
    rich->fileurl = nullptr;
    if (rich->data && rich->datalen) return message(p, peer, rich->data, rich->datalen);
    if (rich->passthrough == 0) rich->passthrough = kPassthroughDefault;
    SendTemps* temps = static_cast<SendTemps*>(calloc(1, sizeof(SendTemps)));
    if (!temps) return -1;
    classify(rich, temps);
    convert_emoticons(rich, temps);
    int32_t result;
    if (is_plain(rich)) {
      result = send_plain_text(this, p, peer, rich);
    } else if (prepare_file(this, p, rich, temps) != 0) {
      result = -1;
    } else {
      complete_params(this, p, rich, temps);
      result = send_rich(this, p, peer, rich, temps);
      p->filepath = nullptr;  // both pointed into the temporaries
      p->thumbnail = nullptr;
      p->thumbnail_len = 0;
    }
    send_temps_free(temps, result != 0);
    free(temps);
    return result;
  });
}
