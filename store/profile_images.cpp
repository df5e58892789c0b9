// Profile image upkeep: the migration of old-named picture files and the
// refresh of the files the stored profiles name; DBApp's two engine
// operations that run them.
#include "store/profile_images.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "engine/image.h"
#include "engine/interfaces.h"
#include "engine/profile.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/contacts_store.h"
#include "store/dbapp.h"
#include "store/message_store.h"

namespace {

// Renames old-named picture files to names formed from their key, and touches the files that
// stored profiles still name so that they count as recently used. Each of the two DBApp operations
// first checks under store_call whether work is due, then walks the contacts table and decodes the
// profile columns through one reused RowBuffer. The migration takes a picture key per row and
// tries the old names for it. The refresh hands the private JSON fields down to a per-member
// callback. It then stamps its time into the session state under the session lock, which also
// takes back the request.
constexpr const char* kImagePrefix = "m_im_";  // JSON members that name pictures
constexpr size_t kImagePrefixLen = 5;

// Columns of the migration's statement.
enum : int { MC_ADDRESS, MC_GID, MC_UID, MC_LP, MC_P };

// The profile bytes of the column, copied into buffer and decoded into rec
// (private fields decrypted with key_number, 0: left as stored). false when
// the column holds no profile.
bool decode_column(sqlite3_stmt* st, int column, RowBuffer* buffer, ProfileRecord* rec, uint32_t key_number) {
  const int len = sqlite3_column_bytes(st, column);
  // A NULL column has 0 bytes; a single byte is treated as no profile too.
  if (len <= 1) return false;
  // SQLite's pointer lasts until the next step or finalize, so the decoder gets a copy. The next
  // decode through the same buffer replaces these bytes; use what was decoded from them before
  // that.
  char* bytes = setBuffer(buffer, sqlite3_column_blob(st, column), len);
  if (!bytes) return false;
  return profile_decode((uint8_t*)bytes, (uint32_t)len, rec, nullptr, 0, 1, key_number) > 0;
}

// Step 2 of the migration: the picture key of the local profile, else of
// the public one. false when neither names one.
bool row_picture_key(sqlite3_stmt* st, RowBuffer* buffer, Blob* key) {
  // The local profile comes first, but one that decodes without a key falls through: lp with just
  // a name and p with a key gives p's key.
  for (int column : {MC_LP, MC_P}) {
    ProfileRecord rec;
    // Key number 0 is enough here, because the picture key is not one of the private fields.
    if (decode_column(st, column, buffer, &rec, 0) && rec.picture_key.len) {
      *key = rec.picture_key;
      return true;
    }
  }
  return false;
}

void log_path(const char* what, const Blob* key, const char* path) {
  LOG_D("migrateProfileImage", "migrateProfileImage: url %.*s %s %s\n", (int)key->len, (const char*)key->data, what,
        path);
}

// Renames the old file from, when it exists, to the key's variant. true
// when it existed.
bool move_to_key(IKestro* e, const char* from, const Blob* key, int32_t variant) {
  // file_exists gives 0 for a file that is there.
  if (file_exists(from, nullptr) != 0) return false;
  char to[PROFILE_IMAGE_PATH_MAX];
  // The result speaks of the old file, not of the rename, so it is true even when no new name can
  // be formed.
  if (e->profile_image_cache_path_for(key, variant, to) < 0) return true;
  log_path(variant == PROFILE_IMAGE_FULL ? "new path" : "tn new path", key, to);
  // On POSIX this replaces a file that already has the new name.
  rename(from, to);
  return true;
}

// The private fields of the column's profile to cleanup_profile_images.
void refresh_column(IKestro* e, sqlite3_stmt* st, int column, RowBuffer* buffer) {
  ProfileRecord rec;
  // The private fields are read here, so the app id is passed as key number, unlike in
  // row_picture_key.
  if (!decode_column(st, column, buffer, &rec, e->get_app_id())) return;
  // Results are dropped so that one bad field does not keep the others from being refreshed.
  for (uint32_t j = 0; j < PROFILE_PRIVATE_COUNT; j++) cleanup_profile_images(e, &rec.priv[j]);
}

bool store_ready(MessageStore* store) { return store && store->engine && isOpen(store); }

}  // namespace

// ---------------------------------------------------------------------------
// Migration
// ---------------------------------------------------------------------------

int migrateProfileImages(MessageStore* store) {
  // The column order must match the MC_ enum.
  static const char kSql[] = "select address, gid, uid, lp, p, flag from contacts";
  sqlite3_stmt* st = store_ready(store) ? sql_prepare(store, kSql, nullptr, 0, "migrateProfileImages") : nullptr;
  if (!st) {
    LOG_D("migrateProfileImages", "migrateProfileImages: failed: %s (%s) (%s)\n", kSql,
          store && isOpen(store) ? sqlite3_errmsg(store->db) : "", "");
    return -1;
  }
  const uint32_t own_uid = store->engine->get_linked_or_own_uid();
  RowBuffer buffer;
  initBuffer(&buffer);
  int changed = 0;
  while (store_step(store, st, &changed) == SQLITE_ROW) {
    const int64_t gid = sqlite3_column_int64(st, MC_GID);
    // Group id 0 is a plain contact and passes, as does 32, the first group id above the reserved
    // ones.
    if (gid >= 1 && gid <= CONTACT_RESERVED_GID_MAX) continue;
    Blob key;
    if (!row_picture_key(st, &buffer, &key)) continue;
    const uint32_t uid = (uint32_t)sqlite3_column_int64(st, MC_UID);
    // Points into SQLite's row, valid until the next step. A NULL address gives length 0.
    const Blob address = {0, (uint32_t)sqlite3_column_bytes(st, MC_ADDRESS),
                          (uint8_t*)sqlite3_column_text(st, MC_ADDRESS)};
    // Both uids may be 0 when unknown; without the test for 0, a row without a uid would then be
    // taken for the account itself.
    migrateProfileImage(store, &address, (uint32_t)gid, uid != 0 && uid == own_uid, &key);
  }
  sqlite3_finalize(st);
  freeBuffer(&buffer);
  return 0;
}

int migrateProfileImage(MessageStore* store, const Blob* address, uint32_t gid, int32_t self, const Blob* key) {
  IKestro* e = store ? store->engine : nullptr;
  // The address is needed just when neither self nor a group id identifies the row.
  if (!e || !key || !key->len || (!self && !gid && (!address || !address->len))) return 0;
  char from[PROFILE_IMAGE_PATH_MAX];
  // An address that forms no name (profile_image_path refuses it) skips the row.
  if (e->profile_image_path(address, gid, self, 0, 0, from) < 0) return 0;
  log_path("old path", key, from);
  move_to_key(e, from, key, PROFILE_IMAGE_FULL);
  if (e->profile_image_path(address, gid, self, 1, 1, from) < 0) return 0;
  log_path("tn old path", key, from);
  // The "_tn" file wins. For others than self the "_stn" file would go to the same new name and
  // replace it, so it is deleted instead of renamed.
  if (move_to_key(e, from, key, PROFILE_IMAGE_THUMB)) {
    if (e->profile_image_path(address, gid, self, 1, 0, from) >= 0) unlink(from);
    return 0;
  }
  if (e->profile_image_path(address, gid, self, 1, 0, from) < 0) return 0;
  log_path("stn old path", key, from);
  move_to_key(e, from, key, self ? PROFILE_IMAGE_SMALL : PROFILE_IMAGE_THUMB);
  return 0;
}

// ---------------------------------------------------------------------------
// Refresh
// ---------------------------------------------------------------------------

int cleanupProfileImages(MessageStore* store) {
  static const char kSql[] = "select lp, p from contacts";
  LOG_D("cleanupProfileImages", "cleanupProfileImages\n");
  sqlite3_stmt* st = store_ready(store) ? sql_prepare(store, kSql, nullptr, 0, "cleanupProfileImages") : nullptr;
  if (!st) {
    LOG_D("cleanupProfileImages", "cleanupProfileImages: failed: %s (%s) (%s)\n", kSql,
          store && isOpen(store) ? sqlite3_errmsg(store->db) : "", "");
    return -1;
  }
  IKestro* e = store->engine;
  RowBuffer buffer;
  initBuffer(&buffer);
  int changed = 0;
  while (store_step(store, st, &changed) == SQLITE_ROW) {
    // Both columns are refreshed, as each may name other pictures; the migration stops at the
    // first key.
    refresh_column(e, st, 0, &buffer);
    refresh_column(e, st, 1, &buffer);
  }
  sqlite3_finalize(st);
  freeBuffer(&buffer);
  LOG_EF("cleanupProfileImages", "cleaing up folder: (%s) (%s)\n", e->profiles_path(), e->thumbnail_path());
  return 0;
}

int cleanup_profile_images(void* engine, const Blob* json) {
  // A cheap byte search spares the JSON walk for fields without pictures. It also hits the prefix
  // inside a value, so on_cleanup_image tests the member's name again.
  if (!json || !json->data || !json->len || !memmem(json->data, json->len, kImagePrefix, kImagePrefixLen)) return 0;
  if (json_foreach_string((const char*)json->data, json->len, on_cleanup_image, engine) == 0) return 0;
  LOG_BUG("cleanup_profile_images", "cleanup_profile_images: aborted\n");
  return -1;
}

int on_cleanup_image(void* engine, const char* key, const char* value) {
  IKestro* e = static_cast<IKestro*>(engine);
  LOG_D("on_cleanup_image", "on_cleanup_image: (%s)=(%s)\n", key, value);
  // 0 lets the walk go on to the next member.
  if (strncmp(key, kImagePrefix, kImagePrefixLen) != 0 || str_is_blank(value)) return 0;
  const Blob picture = {0, (uint32_t)strlen(value), (uint8_t*)value};
  char path[PROFILE_IMAGE_PATH_MAX];
  for (int32_t variant : {PROFILE_IMAGE_FULL, PROFILE_IMAGE_THUMB}) {
    if (e->profile_image_cache_path_for(&picture, variant, path) < 0 || file_exists(path, nullptr) != 0) continue;
    if (file_touch(path, PROFILE_IMAGES_TOUCH_S) == 0) continue;
    LOG_BUG("on_cleanup_image", "file_touch failed: %s\n", path);
    // Ends the walk, so later members of this field stay untouched.
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// DBApp operations
// ---------------------------------------------------------------------------

int32_t DBApp::upgrade_profile_images() {
  return store_call(this, [&](MessageStore* held) -> int32_t {
    if (!isOpen(held) || !state) return 0;
    const uint32_t version = __atomic_load_n(&state->prev_protocol_version, __ATOMIC_RELAXED);
    // 2040000 returns here without reading a row; 2039999 is still migrated. 0 means no earlier
    // version is recorded, so there is nothing to rename.
    if (version > PROFILE_IMAGES_VERSION_MAX) return PROFILE_IMAGES_VERSION_MAX;
    if (version == 0) return 0;
    return migrateProfileImages(held);
  });
}

int32_t DBApp::cleanup_images(int32_t) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held) || !state) return 0;
    const uint32_t flags = __atomic_load_n(&state->maintenance_flags, __ATOMIC_RELAXED);
    const uint64_t now = engine_clock_s();
    // maintenance_flags holds the last refresh time in seconds, with bit 0 lent to the request:
    // 1000001 is a request with last = 1000000.
    const uint64_t last = flags & ~PROFILE_IMAGES_CLEANUP_ASKED;
    // With last = 1000000 the refresh starts from 1259201 on. A request that comes too early keeps
    // its bit and is met by a later call.
    if (!(flags & PROFILE_IMAGES_CLEANUP_ASKED) || now <= last + PROFILE_IMAGES_REFRESH_S) return 0;
    const int r = cleanupProfileImages(held);
    session_lock(this);
    // Clearing bit 0 drops the request and rounds the time down to an even second: 1300001 is
    // stored as 1300000. This happens whatever the walk returned.
    __atomic_store_n(&state->maintenance_flags, (uint32_t)now & ~PROFILE_IMAGES_CLEANUP_ASKED, __ATOMIC_RELAXED);
    state->save_pending = 1;
    save_settings(this);
    session_unlock(this);
    return r;
  });
}
