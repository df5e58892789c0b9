// Engine operations whose own files do not exist yet. Each section names the
// file that takes its bodies over; that file's arrival removes the section.
// Until then an operation answers "not available": -1 (or NULL, or nothing),
// and the engine functions that construction calls leave their state empty.
#include <openssl/ssl.h>

#include <cstring>

#include "engine/capi.h"
#include "engine/frames.h"
#include "engine/worker.h"
#include "runtime/log.h"
#include "runtime/ring.h"
#include "runtime/socket.h"

// ---------------------------------------------------------------------------
// services/profile_image.cpp: profile pictures
// ---------------------------------------------------------------------------

int32_t CAPI::profile_image_path(const Blob*, uint32_t, int32_t, int32_t, int32_t, char* buf) {
  if (buf) buf[0] = 0;
  return -1;
}
int32_t CAPI::profile_image_cache_path(uint64_t, int32_t, char* buf) {
  if (buf) buf[0] = 0;
  return -1;
}
int32_t CAPI::profile_image_cache_path_for(const Blob*, int32_t, char* buf) {
  if (buf) buf[0] = 0;
  return -1;
}
int32_t CAPI::profile_image_existing_path(const Blob*, int32_t, char* buf) {
  if (buf) buf[0] = 0;
  return -1;
}
int32_t CAPI::profile_image_delete(const Blob*) { return -1; }
int32_t CAPI::profile_image_key(const Blob*, uint32_t, int32_t, int32_t, int32_t, char* buf) {
  if (buf) buf[0] = 0;
  return -1;
}
int32_t CAPI::profile_image_failed(const Blob*) { return -1; }
int64_t CAPI::profile_image_status(const Blob*) { return -1; }
int32_t CAPI::profile_image_load(const Blob*, int32_t, ImageBuffer*) { return -1; }
int32_t CAPI::profile_image_convert(ImageBuffer*, ImageBuffer*) { return -1; }
int32_t CAPI::profile_image_reprocess(const Blob*, ImageBuffer*) { return -1; }
int32_t CAPI::profile_image_make_thumbnails(const Blob*) { return -1; }
int32_t CAPI::profile_image_rename(const Blob*, const Blob*) { return -1; }
int32_t CAPI::profile_image_save(const Blob*, ImageBuffer*, char* path_buf, ImageBuffer*) {
  if (path_buf) path_buf[0] = 0;
  return -1;
}
