// Completing message bundles before the application sees them.
#include "store/bundle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/upcalls.h"
#include "runtime/datafolder.h"
#include "runtime/files.h"
#include "runtime/strutil.h"
#include "store/dbapp.h"
#include "store/media.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/reltime.h"
#include "store/rich.h"

void finish_bundle(MessageParams* params, RichInfo* rich) {
  if (rich->filetype == 0 && !str_is_blank(params->filepath))
    rich->filetype = (uint16_t)url_file_type(params->filepath, nullptr, 0);
  if (!rich->filepath || file_exists(rich->filepath, nullptr) != 0) params->flags &= ~MSG_FLAG_FILE_DONE;
  if (!rich->has_location && location_valid((float)rich->lat, (float)rich->lon)) rich->has_location = 1;
  if (rich->has_location == 1) rich->localflags |= RICH_LOCAL_LOCATION;
  if (rich->thumbnail && rich->thumbnail_len != 0) rich->localflags |= RICH_LOCAL_THUMBNAIL;
}

namespace {

// The message's file path, made absolute under the data folder when it is
// relative; *owned receives an allocated path (the caller frees it).
const char* absolute_file_path(DBApp* app, const char* path, char** owned) {
  *owned = nullptr;
  if (str_is_blank(path) || path[0] == '/') return path;
  const char* root = app->root_path();
  size_t size = strlen(root) + strlen(path) + 2;
  *owned = static_cast<char*>(malloc(size));
  if (!*owned) return path;
  snprintf(*owned, size, "%s/%s", root, path);
  return *owned;
}

// A download without a local path: a new media path for the file kind the
// message states (else the URL's), named with the extension of the
// message's file name (else the URL's: a storage URL need not name one),
// stored with the row relative to the data folder. media_file_path takes
// only plain extensions, so nothing of the peer's texts reaches the path.
void name_download(DBApp* app, MessageParams* params, RichInfo* rich, char** owned) {
  char extension[BUNDLE_EXTENSION_MAX] = "";
  int kind = url_file_type(rich->fileurl, extension, sizeof extension);
  char named[BUNDLE_EXTENSION_MAX] = "";
  if (!str_is_blank(rich->filename) && url_file_type(rich->filename, named, sizeof named) >= 0 && named[0])
    memcpy(extension, named, sizeof extension);
  if (rich->filetype) kind = rich->filetype;
  bool received = params->status == MSG_STATUS_RECEIVED || params->status == MSG_STATUS_RECEIVED_READ;
  char* path = media_file_path(app, kind, extension, received ? 0 : 1);
  if (!path) return;
  free(*owned);
  *owned = path;
  rich->filepath = path;
  rich->filetype = (uint16_t)kind;
  const char* relative = app->app_relative_path(path);
  store_call(app, [&](MessageStore* held) {
    return updateMessageFile(held, params->id, 0, -1, nullptr, 0, relative, nullptr);
  });
}

}  // namespace

int32_t DBApp::prepare_message_bundle(MessageParams* params, const char* peer, RichInfo* rich, int32_t flag) {
  rich->data = nullptr;
  rich->datalen = 0;
  if (params->thumbnail_len) {
    rich->thumbnail = params->thumbnail;
    rich->thumbnail_len = (int32_t)params->thumbnail_len;
  }
  set_message_date(params);
  char* owned = nullptr;
  if (flag == 0 && rich->source == 0) {
    rich->filepath = absolute_file_path(this, params->filepath, &owned);
    areas.file_transfer->get_mode(this, params->id, rich);
    if (rich->transfer_mode == 2 && str_is_blank(rich->filepath)) name_download(this, params, rich, &owned);
    if (params->origin != READ_MODE_SUMMARY) areas.file_transfer->add_message(this, params->id, params, rich);
    finish_bundle(params, rich);
  } else if (rich->source == 0) {
    finish_bundle(params, rich);
  }
  if (app_notify) app_notify->on_message_bundle(params, peer, rich);
  if (owned) {
    if (rich->filepath == owned) rich->filepath = nullptr;
    free(owned);
  }
  return 0;
}
