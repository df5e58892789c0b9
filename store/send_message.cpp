// DBApp::send_file_message: the send of an application's message object.
// Raw bytes and plain text go straight to the send path; texts and a
// location are encoded as a rich body, shown to the application and sent at
// once. Files, images, thumbnails and links are not sent by this path yet:
// such a message is refused (-1) and nothing is stored.
#include <cstdlib>
#include <cstring>

#include "runtime/classify.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "runtime/url.h"
#include "store/dbapp.h"
#include "store/receive.h"
#include "store/rich.h"

namespace {

constexpr uint64_t kFlagOnlyStored = 1ull << 56;  // the engine stores the message without queuing it
constexpr uint16_t kStatusLocalOnly = 32;         // a stored-only message that was pending
constexpr uint32_t kPassthroughDefault = 300000;  // files below this are used in place
constexpr uint32_t kLocalPreviewHere = 0x4;       // make a link preview on this device
constexpr uint32_t kLocalLinkInText = 0x8;        // look for a link in the message text
constexpr uint32_t kLocalPreviewService = 0x10;   // ask the service for the link preview
constexpr uint32_t kLocalIsLink = 0x8000;         // the file path is a web link
constexpr uint32_t kLocalEmoticons = 0x100000;    // ASCII emoticons become emoji
constexpr size_t kEmoticonTextMax = 255;          // longest text converted
constexpr size_t kEmoticonOutMax = 511;           // longest converted text kept
constexpr size_t kEmoticonBuffer = 520;

// What the message carries beside its text, and the buffers the steps
// below make; released by send_temps_free.
struct SendTemps {
  bool has_path;        // filepath is not blank
  bool is_link;         // ... and is an http(s) address
  bool preview_wanted;  // a link preview is asked for
  Blob link_text;       // the text with its link in canonical form
  Blob link;            // the canonical link
  char emoji[kEmoticonBuffer];
};

void send_temps_free(SendTemps* t) {
  blob_free(&t->link_text);
  blob_free(&t->link);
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

bool given_content(const RichInfo* rich) {
  return !str_is_blank(rich->title) || !str_is_blank(rich->subtitle) || (rich->thumbnail && rich->thumbnail_len > 0);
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
         !location_valid((float)rich->lat, (float)rich->lon) &&
         !(rich->image_buffer.data && rich->image_buffer.length) && !(rich->thumbnail && rich->thumbnail_len > 0);
}

// Step 9: the text alone, shown to the application and sent.
int32_t send_plain_text(DBApp* app, MessageParams* p, const char* peer, const RichInfo* rich) {
  const int32_t len = rich->message ? (int32_t)strlen(rich->message) : 0;
  if (len == 0) return KR_BAD_REQUEST;
  deliver_to_app(app, p, peer, rich->message, len);
  return app->message(p, peer, rich->message, len);
}

// Steps 15, 17 and 19 to 21 for texts and a location: encoded, shown to the
// application and sent at once.
int32_t send_rich_now(DBApp* app, MessageParams* p, const char* peer, RichInfo* rich) {
  rich->filesize = 0;
  p->flags |= MSG_FLAG_RICH;
  Blob body = {};
  if (rich_encode(rich, &body) != 0) {
    LOG_EF("send_file_message", "message %llu: rich content too large to encode\n", (unsigned long long)p->id);
    return -1;
  }
  const char* path = rich->filepath;
  app->prepare_message_bundle(p, peer, rich, 0);
  rich->filepath = path;
  app->message(p, peer, body.data, (int32_t)body.len);
  free(body.data);
  return 0;
}

}  // namespace

int32_t DBApp::send_file_message(MessageParams* p, const char* peer, RichInfo* rich) {
  if (p->groupid) peer = nullptr;
  reset_params(this, p);
  rich->acked_mid = 0;
  rich->has_presence = 0;
  rich->fileurl = nullptr;
  if (rich->data && rich->datalen) return message(p, peer, rich->data, rich->datalen);
  if (rich->passthrough == 0) rich->passthrough = kPassthroughDefault;
  SendTemps temps;
  memset(&temps, 0, sizeof temps);
  classify(rich, &temps);
  convert_emoticons(rich, &temps);
  int32_t result;
  if (is_plain(rich)) {
    result = send_plain_text(this, p, peer, rich);
  } else if (temps.has_path || (rich->image_buffer.data && rich->image_buffer.length) ||
             (rich->thumbnail && rich->thumbnail_len > 0)) {
    LOG_EF("send_file_message", "message %llu: files, images, thumbnails and links are not sent yet\n",
           (unsigned long long)p->id);
    result = -1;
  } else {
    result = send_rich_now(this, p, peer, rich);
  }
  send_temps_free(&temps);
  return result;
}
