// Profile pictures: the own user's, the groups' and the contacts' pictures
// kept in the data folder, named by the picture key's hash (engine/image.h),
// each with its thumbnail ("_tn") and, for some, a small thumbnail ("_stn");
// the size limits of pictures and thumbnails; and the per-picture failure
// counter with its back-off between download attempts.
//
// Identity names ("s<uid>", "g<gid>", "a<address>") are the older naming;
// they serve only profile_image_path and the migration of such files. An
// address comes from outside: one that could lead a name out of its folder
// forms no name.
//
// Every picture is decoded through the image layer, which refuses a picture
// whose header declares more than IMAGE_MAX_PIXELS before any pixel is made.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "engine/capi.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/maps.h"
#include "runtime/thread.h"
#include "services/image.h"

namespace {

struct PictureLimits {
  uint32_t side;  // width, height and long side
  uint32_t pixels;
};

constexpr PictureLimits kFullLimits = {2048, 2048u * 2048u};
constexpr PictureLimits kThumbLimits = {256, 256u * 256u};
constexpr int32_t kQuality = 70;         // pictures and thumbnails
constexpr int32_t kSmallQuality = 30;    // small thumbnails
constexpr uint32_t kSmallTarget = 4096;  // bytes of a small thumbnail
constexpr int64_t kRetryStepS = 25200;   // back-off per failure beyond the first (7 h)
constexpr uint32_t kBackoffFirst = 3;    // failure counts with a back-off
constexpr uint32_t kBackoffLast = 7;     // above it: no further attempt

uint32_t clamp(uint32_t v, uint32_t max) { return v > max ? max : v; }

// Characters written by snprintf into a PROFILE_IMAGE_PATH_MAX buffer, or -1
// (buffer emptied) when the text did not fit.
int32_t written(char* buf, int n) {
  if (n >= 0 && n < PROFILE_IMAGE_PATH_MAX) return n;
  buf[0] = 0;
  return -1;
}

uint64_t key_hash(const Blob* key) { return key && key->data ? path_hash64(key) : 0; }

// Keys beginning with "p0" also get a small thumbnail.
int32_t wants_small(const Blob* key) { return key->len > 2 && key->data[0] == 'p' && key->data[1] == '0'; }

// The address's length: a length of 0 means the C string's.
uint32_t address_len(const Blob* address) {
  if (!address || !address->data) return 0;
  if (address->len) return address->len;
  return (uint32_t)strnlen((const char*)address->data, PROFILE_IMAGE_PATH_MAX);
}

// 1 when the address may stand in a file name: no "/", "\", ".." or NUL,
// which could lead the name out of its folder or onto another's file.
int safe_in_name(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    if (p[i] == '/' || p[i] == '\\' || p[i] == 0) return 0;
    if (p[i] == '.' && i + 1 < n && p[i + 1] == '.') return 0;
  }
  return 1;
}

// Seconds since the file last changed, on the engine clock; a file that
// cannot be examined counts as very old.
int64_t counter_age_s(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return INT64_MAX;
  int64_t age = (int64_t)engine_clock_s() - (int64_t)st.st_mtime;
  return age < 0 ? 0 : age;
}

void remove_variant(CAPI* e, uint64_t hash, int32_t variant) {
  char path[PROFILE_IMAGE_PATH_MAX];
  if (e->profile_image_cache_path(hash, variant, path) > 0) unlink(path);
}

// The old key's file of the variant replaces the new key's, when it exists.
void move_variant(CAPI* e, uint64_t from, uint64_t to, int32_t variant) {
  char a[PROFILE_IMAGE_PATH_MAX], b[PROFILE_IMAGE_PATH_MAX];
  if (e->profile_image_cache_path(from, variant, a) < 0 || e->profile_image_cache_path(to, variant, b) < 0) return;
  if (file_exists(a, nullptr) != 0) return;
  unlink(b);
  rename(a, b);
}

// The variant's file is replaced whole (written beside it, then renamed
// over it): a full disk or a failed write leaves the previous picture as it
// was, and an empty output is never stored.
int write_variant(CAPI* e, uint64_t hash, int32_t variant, const Blob* encoded) {
  char path[PROFILE_IMAGE_PATH_MAX];
  if (e->profile_image_cache_path(hash, variant, path) < 0 || encoded->len == 0) return -1;
  if (file_replace(path, encoded->data, encoded->len) >= 0) return 0;
  LOG_EF("profile_image_store", "cannot write %s: %s (%d)\n", path, strerror(errno), errno);
  return -1;
}

// One pass of the store: processes *image by o, writes the output to the
// variant's file (write), and makes the kept result the image. 0, or -1.
int run_pass(CAPI* e, gdImagePtr* image, ImageOptions* o, uint64_t hash, int32_t variant, int32_t write) {
  Blob encoded = {0, 0, nullptr};
  o->result = nullptr;
  if (image_process(*image, o, &encoded) != 0) return -1;
  int r = write ? write_variant(e, hash, variant, &encoded) : 0;
  image_free_buffer(encoded.data);
  gdImagePtr result = static_cast<gdImagePtr>(o->result);
  if (result && result != *image) {
    image_destroy(*image);
    *image = result;
  }
  return r;
}

// Step 1: the picture from the buffer when it holds data, else from path.
gdImagePtr open_picture(const char* path, ImageBuffer* buffer) {
  if (buffer && buffer->data && buffer->length) return image_create_from_buffer(buffer);
  return path ? image_create_from_file(path) : nullptr;
}

// Steps 2 and 3: the full pass (mode 1; mode 2 only when the picture lies
// beyond the full-picture limits, then with the limits adapted to it).
int full_pass(CAPI* e, gdImagePtr* image, int32_t mode, uint64_t hash, int32_t write) {
  ImageOptions o = e->image_full;
  if (mode == 2 && !image_options_adapt(*image, &e->image_full, &o)) return 0;
  o.quality = kQuality;
  o.smoothing = 0;
  o.keep_result = 1;
  return run_pass(e, image, &o, hash, PROFILE_IMAGE_FULL, write);
}

// Step 4: the thumbnail, whose pixels go to out.
int thumbnail_pass(CAPI* e, gdImagePtr* image, uint64_t hash, int32_t write, ImageBuffer* out) {
  ImageOptions o = e->image_thumb;
  o.quality = kQuality;
  o.keep_result = 1;
  if (run_pass(e, image, &o, hash, PROFILE_IMAGE_THUMB, write) != 0) return -1;
  return out ? image_get_rgba(*image, out) : 0;
}

// Step 5: the small thumbnail, made from the thumbnail.
int small_pass(CAPI* e, gdImagePtr* image, uint64_t hash, int32_t write) {
  ImageOptions o = e->image_thumb;
  o.quality = kSmallQuality;
  o.blur_percent = 0;
  o.keep_result = 0;
  o.target_bytes = kSmallTarget;
  return run_pass(e, image, &o, hash, PROFILE_IMAGE_SMALL, write);
}

// The pictures a store writes are written under the lock of their hash's
// stripe: the files of one hash (a picture and its thumbnails) always come
// from one store, whatever other threads store meanwhile.
constexpr uint32_t kStoreStripes = 8;
mutex_t g_store_locks[kStoreStripes] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                        PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                        PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

// The passes of store_picture on the opened picture.
int store_passes(CAPI* e, gdImagePtr* image, uint64_t hash, int32_t mode, int32_t small, int32_t write,
                 ImageBuffer* out) {
  int r = mode ? full_pass(e, image, mode, hash, write) : 0;
  if (r == 0) r = thumbnail_pass(e, image, hash, write, out);
  if (r == 0 && small) r = small_pass(e, image, hash, write);
  return r;
}

// Stores a picture: from the buffer (or, without data in it, the file at
// path), the full pass by mode (0 none, 1 always, 2 beyond the limits), the
// thumbnail and, with small, the small thumbnail; with write each output
// goes to the hash's file of its variant, under its stripe's lock. out
// (optional) receives the thumbnail's raw pixels (the caller frees its
// data). 0; -1 when there is no picture, it cannot be decoded, or a pass or
// a write failed.
int store_picture(CAPI* e, const char* path, ImageBuffer* buffer, uint64_t hash, int32_t mode, int32_t small,
                  int32_t write, ImageBuffer* out) {
  if (out) memset(out, 0, sizeof *out);
  mutex_t* lock = write ? &g_store_locks[hash % kStoreStripes] : nullptr;
  if (lock) mutex_lock(lock);
  gdImagePtr image = open_picture(path, buffer);
  int r = image ? store_passes(e, &image, hash, mode, small, write, out) : -1;
  if (image) image_destroy(image);
  if (lock) mutex_unlock(lock);
  return r;
}

// Raw pixels of the picture in the file at path. 0, or -1.
int load_pixels(const char* path, ImageBuffer* out) {
  gdImagePtr image = image_create_from_file(path);
  if (!image) return -1;
  int r = image_get_rgba(image, out);
  image_destroy(image);
  return r;
}

}  // namespace

int32_t ProfileImageService::set_limits(CAPI* e, uint32_t max_width, uint32_t max_height, uint32_t max_long_side,
                                        uint32_t max_pixels, int32_t thumbnail) {
  ImageOptions* o = thumbnail ? &e->image_thumb : &e->image_full;
  const PictureLimits& l = thumbnail ? kThumbLimits : kFullLimits;
  memset(o, 0, sizeof *o);
  o->max_width = (uint16_t)clamp(max_width, l.side);
  o->max_height = (uint16_t)clamp(max_height, l.side);
  o->max_long_side = (uint16_t)clamp(max_long_side, l.side);
  o->max_pixels = clamp(max_pixels, l.pixels);
  return 0;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

int32_t ProfileImageService::path(CAPI* e, const Blob* address, uint32_t gid, int32_t own, int32_t thumbnail,
                                  int32_t larger, char* buf) {
  if (!buf) return -1;
  buf[0] = 0;
  const char* folder = thumbnail ? e->thumbnail_path() : e->profiles_path();
  if (!folder) return -1;
  const char* suffix = !thumbnail ? "" : larger ? "_tn" : "_stn";
  const int size = PROFILE_IMAGE_PATH_MAX;
  if (own) return written(buf, snprintf(buf, size, "%s/s%u%s.jpg", folder, e->get_linked_or_own_uid(), suffix));
  if (gid) return written(buf, snprintf(buf, size, "%s/g%u%s.jpg", folder, gid, suffix));
  const uint32_t n = address_len(address);
  if (!n) return written(buf, snprintf(buf, size, "%s/default.jpg", folder));
  if (!safe_in_name(address->data, n)) return -1;
  return written(buf, snprintf(buf, size, "%s/a%.*s%s.jpg", folder, (int)n, (const char*)address->data, suffix));
}

int32_t ProfileImageService::key(CAPI* e, const Blob* address, uint32_t gid, int32_t own, int32_t number,
                                 int32_t l_flag, char* buf) {
  if (!buf) return -1;
  buf[0] = 0;
  const char c = l_flag ? 'l' : 'p';
  const int size = PROFILE_IMAGE_PATH_MAX;
  if (own) return written(buf, snprintf(buf, size, "%c%d://u%u", c, number, e->get_linked_or_own_uid()));
  if (gid) return written(buf, snprintf(buf, size, "%c%d://g%u", c, number, gid));
  const uint32_t n = address_len(address);
  if (!n) return 0;
  return written(buf, snprintf(buf, size, "%c%d://a%.*s", c, number, (int)n, (const char*)address->data));
}

int32_t ProfileImageService::cache_path(CAPI* e, uint64_t hash, int32_t variant, char* buf) {
  if (!buf) return -1;
  buf[0] = 0;
  const char* suffix = "";
  const char* extension = "jpg";
  switch (variant) {
    case PROFILE_IMAGE_FULL: break;
    case PROFILE_IMAGE_THUMB: suffix = "_tn"; break;
    case PROFILE_IMAGE_SMALL: suffix = "_stn"; break;
    case PROFILE_IMAGE_COUNTER: extension = "err"; break;
    default: return -1;
  }
  const char* folder = variant == PROFILE_IMAGE_FULL ? e->profiles_path() : e->thumbnail_path();
  if (!hash || !folder) return -1;
  return written(buf, snprintf(buf, PROFILE_IMAGE_PATH_MAX, "%s/%" PRIx64 "%s.%s", folder, hash, suffix, extension));
}

int32_t ProfileImageService::cache_path_for(CAPI* e, const Blob* key, int32_t variant, char* buf) {
  return e->profile_image_cache_path(key_hash(key), variant, buf);
}

int32_t ProfileImageService::existing_path(CAPI* e, const Blob* key, int32_t variant, char* buf) {
  if (e->profile_image_cache_path_for(key, variant, buf) < 0) return -1;
  if (file_exists(buf, nullptr) == 0) return (int32_t)strlen(buf);
  buf[0] = 0;
  return -1;
}

// ---------------------------------------------------------------------------
// Files of a key
// ---------------------------------------------------------------------------

int32_t ProfileImageService::remove(CAPI* e, const Blob* key) {
  const uint64_t hash = key_hash(key);
  if (!hash) return -1;
  for (int32_t variant : {PROFILE_IMAGE_FULL, PROFILE_IMAGE_THUMB, PROFILE_IMAGE_SMALL})
    remove_variant(e, hash, variant);
  return 0;
}

int32_t ProfileImageService::rename(CAPI* e, const Blob* old_key, const Blob* new_key) {
  const uint64_t from = key_hash(old_key), to = key_hash(new_key);
  if (!from || !to) return -1;
  // One key named twice: removing the "new" files would lose the picture.
  if (from == to) return 0;
  for (int32_t variant : {PROFILE_IMAGE_FULL, PROFILE_IMAGE_THUMB}) move_variant(e, from, to, variant);
  remove_variant(e, to, PROFILE_IMAGE_COUNTER);
  return 0;
}

int32_t ProfileImageService::failed(CAPI* e, const Blob* key) {
  char path[PROFILE_IMAGE_PATH_MAX];
  if (e->profile_image_cache_path_for(key, PROFILE_IMAGE_COUNTER, path) < 0) return 0;
  const uint32_t count = file_read_number(path) + 1;
  file_write_number(path, count);
  return (int32_t)count;
}

int64_t ProfileImageService::status(CAPI* e, const Blob* key) {
  const uint64_t hash = key_hash(key);
  char path[PROFILE_IMAGE_PATH_MAX];
  if (e->profile_image_cache_path(hash, PROFILE_IMAGE_FULL, path) < 0) return -1;
  int64_t size = 0;
  if (file_exists(path, &size) == 0) return size;
  if (e->profile_image_cache_path(hash, PROFILE_IMAGE_COUNTER, path) < 0) return -1;
  const uint32_t count = file_read_number(path);
  if (count >= kBackoffFirst && count <= kBackoffLast && counter_age_s(path) > (int64_t)(count - 1) * kRetryStepS)
    return 0;
  return count;
}

// ---------------------------------------------------------------------------
// Storing, loading and converting
// ---------------------------------------------------------------------------

int32_t ProfileImageService::save(CAPI* e, const Blob* key, ImageBuffer* image, char* path_buf, ImageBuffer* out) {
  if (out) memset(out, 0, sizeof *out);
  char scratch[PROFILE_IMAGE_PATH_MAX];
  char* path = path_buf ? path_buf : scratch;
  const uint64_t hash = key_hash(key);
  if (e->profile_image_cache_path(hash, PROFILE_IMAGE_FULL, path) < 0) return -1;
  if (!image || !image->data || !image->length) return 0;
  return store_picture(e, nullptr, image, hash, 1, wants_small(key), 1, out);
}

int32_t ProfileImageService::load(CAPI* e, const Blob* key, int32_t variant, ImageBuffer* out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  const uint64_t hash = key_hash(key);
  char path[PROFILE_IMAGE_PATH_MAX], full[PROFILE_IMAGE_PATH_MAX];
  if (variant == PROFILE_IMAGE_COUNTER || e->profile_image_cache_path(hash, variant, path) < 0) return -1;
  if (file_exists(path, nullptr) == 0) return load_pixels(path, out);
  if (variant == PROFILE_IMAGE_FULL || e->profile_image_cache_path(hash, PROFILE_IMAGE_FULL, full) < 0) return -1;
  if (file_exists(full, nullptr) != 0) return -1;
  return store_picture(e, full, nullptr, hash, 0, variant == PROFILE_IMAGE_SMALL, 1, out);
}

int32_t ProfileImageService::convert(CAPI* e, ImageBuffer* in, ImageBuffer* out) {
  if (out) memset(out, 0, sizeof *out);
  if (!in || !in->data || !in->length) return -1;
  return store_picture(e, nullptr, in, 0, 0, 0, 0, out);
}

int32_t ProfileImageService::reprocess(CAPI* e, const Blob* key, ImageBuffer* out) {
  if (out) memset(out, 0, sizeof *out);
  const uint64_t hash = key_hash(key);
  char full[PROFILE_IMAGE_PATH_MAX];
  if (e->profile_image_cache_path(hash, PROFILE_IMAGE_FULL, full) < 0) return -1;
  const int r = store_picture(e, full, nullptr, hash, 2, wants_small(key), 1, out);
  if (r == 0) remove_variant(e, hash, PROFILE_IMAGE_COUNTER);
  return r;
}

int32_t ProfileImageService::make_thumbnails(CAPI* e, const Blob* key) {
  const uint64_t hash = key_hash(key);
  char full[PROFILE_IMAGE_PATH_MAX];
  if (e->profile_image_cache_path(hash, PROFILE_IMAGE_FULL, full) < 0) return -1;
  return store_picture(e, full, nullptr, hash, 0, 1, 1, nullptr);
}
