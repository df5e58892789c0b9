// Media paths and message images.
#include "store/media.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/upcalls.h"
#include "runtime/datafolder.h"
#include "runtime/log.h"
#include "store/bundle.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/rich.h"

namespace {

// Size of the stack buffers for a path, terminator included. A path that does not fit makes
// new_media_file return NULL, so a cut name is never created.
enum { kPathMax = 4096 };

const char* kind_prefix(int32_t kind) {
  switch (kind) {
    case FILE_KIND_IMAGE: return "img";
    case FILE_KIND_VIDEO: return "vid";
    case FILE_KIND_AUDIO: return "aud";
    default: return "doc";
  }
}

// 1 when the extension is 1 to MEDIA_EXTENSION_MAX ASCII letters or digits.
int extension_ok(const char* extension) {
  if (!extension) return 0;
  size_t n = 0;
  for (; extension[n]; n++) {
    char c = extension[n];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The length test runs before character n is counted, so 15 characters pass and a sixteenth
    // fails. Dots and slashes fail too: "tar.gz" is refused, and an extension cannot lead into
    // another folder.
    if (!alnum || n >= MEDIA_EXTENSION_MAX) return 0;
  }
  return n > 0;
}

// Creates the file at path when no file is there: 0, 1 when one is, -1.
int reserve(const char* path) {
  // O_EXCL makes the test and the creation one step, so two callers cannot both win a name. The
  // empty file left behind is what holds it.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  // The caller logs errno after -1, so nothing that may change it belongs between the failed open
  // and this return.
  return errno == EEXIST ? 1 : -1;
}

// A new media file of kind; extension NULL: a name without one.
char* new_media_file(DBApp* app, int32_t kind, const char* extension, int32_t sent) {
  uint64_t now = app->now_ms();
  // The same now picks the folder and the name below, so both describe one moment even at a
  // month's end.
  const char* folder = datafolder_media_path(&app->folders, kind, 1, sent, now);
  if (!folder) return nullptr;
  time_t seconds = (time_t)(now / 1000);
  struct tm t;
  if (!localtime_r(&seconds, &t)) return nullptr;
  char base[kPathMax];
  // An image made on 5 March 2024 at 14:07:09.042 local time gets "img-240305-140709-042"; tm_year
  // is 124 then, which gives 24.
  int n = snprintf(base, sizeof base, "%s/%s-%02d%02d%02d-%02d%02d%02d-%03u", folder, kind_prefix(kind),
                   t.tm_year + 1900 - 2000, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                   (unsigned)(now % 1000));
  if (n < 0 || n >= (int)sizeof base) return nullptr;
  char path[kPathMax];
  const char* dot = extension ? "." : "";
  if (!extension) extension = "";
  // The first try is the plain base name, the later ones add "-1" up to "-999"; NULL when all are
  // taken.
  for (uint32_t i = 0; i < MEDIA_NAME_TRIES; i++) {
    if (i == 0) n = snprintf(path, sizeof path, "%s%s%s", base, dot, extension);
    else n = snprintf(path, sizeof path, "%s-%u%s%s", base, (unsigned)i, dot, extension);
    if (n < 0 || n >= (int)sizeof path) return nullptr;
    int taken = reserve(path);
    // Only a taken name is worth another try; any other error ends the search.
    if (taken < 0) {
      LOG_EF("media_file_path", "cannot create %s: %s\n", path, strerror(errno));
      return nullptr;
    }
    if (taken == 0) return strdup(path);
  }
  return nullptr;
}

}  // namespace

char* media_file_path(DBApp* app, int32_t kind, const char* extension, int32_t sent) {
  return extension_ok(extension) ? new_media_file(app, kind, extension, sent) : nullptr;
}

char* media_file_path_sent(DBApp* app, int32_t kind, const char* extension) {
  return media_file_path(app, kind, extension, 1);
}

char* media_file_path_own(DBApp* app, int32_t kind, const char* extension) {
  return new_media_file(app, kind, extension_ok(extension) ? extension : nullptr, 1);
}

gdImageStruct* file_image(DBApp* app, int32_t kind, const char* path) {
  ImageBuffer buffer;
  // Zeroed first, since data still being NULL after the upcall is how a missing image is
  // recognised.
  memset(&buffer, 0, sizeof buffer);
  app->on_file_image(kind, path, &buffer);
  if (!buffer.data) return nullptr;
  gdImageStruct* image = image_area()->create_from_buffer(&buffer);
  // The application's bytes are released with free, whether or not they decoded.
  free(buffer.data);
  return image;
}

// ---------------------------------------------------------------------------
// DBApp operations
// ---------------------------------------------------------------------------

int32_t DBApp::get_message(uint64_t mid, MessageParams* params, RichInfo* rich, Blob* body, char** sender) {
  // Cleared before the store is entered, so the caller finds NULL after any failure.
  if (sender) *sender = nullptr;
  return store_call(this, [&](MessageStore* held) {
    if (!held) return -1;
    Blob from = {0, 0, nullptr};
    Blob* from_out = sender ? &from : nullptr;
    int r = readMessage(held, mid, params, from_out, body);
    // An id may carry an own uid in its upper half; when the full id finds no row, the lower half
    // is tried. With own uid 5, 0x500000007 is read again as 7.
    if (r != 0 && mid > 0xffffffffull && is_own_uid((uint32_t)(mid >> 32)))
      r = readMessage(held, mid & 0xffffffffull, params, from_out, body);
    if (r != 0) return -1;
    if (sender) *sender = reinterpret_cast<char*>(from.data);
    if (!rich) return 0;
    // Reached only on success: after -1 rich is unwritten and must not be read.
    memset(rich, 0, sizeof *rich);
    if (!body) return 0;
    if (params->flags & MSG_FLAG_RICH) {
      rich_decode(body->data, (int32_t)body->len, rich);
      finish_bundle(params, rich);
    } else {
      // A plain body is borrowed, not copied, so rich is valid only as long as body is.
      rich->data = body->data;
      rich->datalen = (int32_t)body->len;
    }
    return 0;
  });
}

int32_t DBApp::file_path_for_tag(const char* file_tag, Blob* out) {
  out->data = nullptr;
  out->len = 0;
  return store_call(this, [&](MessageStore* held) {
    if (!held) return -1;
    BlobValue value = {0, nullptr, 0};
    int r = getFilePathByTag(held, file_tag, &value);
    if (value.data) {
      out->data = reinterpret_cast<uint8_t*>(value.data);
      // The length leaves out the terminator.
      out->len = (uint32_t)strlen(value.data);
    }
    return r;
  });
}

namespace {

// The image of a stored message: its stored thumbnail, else the thumbnail
// of its body; NULL when it has neither or they do not decode.
gdImageStruct* stored_message_image(DBApp* app, uint64_t mid) {
  MessageParams params;
  RichInfo rich;
  Blob body = {0, 0, nullptr};
  memset(&params, 0, sizeof params);
  if (app->get_message(mid, &params, &rich, &body, nullptr) != 0) return nullptr;
  ImageBuffer buffer;
  memset(&buffer, 0, sizeof buffer);
  buffer.format = IMAGE_FORMAT_JPEG;
  // The row's own thumbnail wins; the one in the body is used only without it.
  if (params.thumbnail && params.thumbnail_len) {
    buffer.data = params.thumbnail;
    buffer.length = params.thumbnail_len;
  } else if (rich.thumbnail && rich.thumbnail_len > 0) {
    buffer.data = const_cast<uint8_t*>(rich.thumbnail);
    buffer.length = (uint32_t)rich.thumbnail_len;
  }
  gdImageStruct* image = buffer.data ? image_area()->create_from_buffer(&buffer) : nullptr;
  // Must follow the decode, because buffer only borrows its bytes from params or rich.
  read_message_release(&params, nullptr, &body);
  return image;
}

}  // namespace

int32_t DBApp::load_message_image(uint64_t mid, const char* path, ImageBuffer* image) {
  if (!image) return -1;
  gdImageStruct* decoded = nullptr;
  // A path counts only with mid 0. Otherwise bytes already in image come before the stored
  // message, even when mid is set.
  if (mid == 0 && path) {
    decoded = image_area()->create_from_file(path);
  } else if (image->data && image->length) {
    // The JPEG format is set on a copy, so the caller's format field reaches get_rgba unchanged.
    ImageBuffer bytes = *image;
    bytes.format = IMAGE_FORMAT_JPEG;
    decoded = image_area()->create_from_buffer(&bytes);
  } else {
    decoded = stored_message_image(this, mid);
  }
  if (!decoded) return -1;
  // The result is kept so that the decoded image is destroyed on failure as well.
  int32_t r = image_area()->get_rgba(decoded, image);
  image_area()->destroy(decoded);
  return r;
}
