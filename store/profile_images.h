// Profile image upkeep: keeps the picture files of the data folder in step
// with the stored profiles. Pictures are named by their key's hash
// (profile_image_cache_path_for); a one-time migration renames files still
// named by the older identity scheme (profile_image_path) to those names,
// and a refresh sets the times of every file a stored profile still names
// to now, so that the pictures in use are the recently touched ones.
// Nothing here deletes a picture.
//
// Both run on the thread that calls the engine operation (the migration on
// the starting thread, the refresh on the worker) and take no lock besides
// SQLite's and, for the refresh's time stamp, the session-state lock.
#pragma once

#include <cstdint>

#include "runtime/pool.h"  // Blob

struct MessageStore;

enum : uint32_t {
  PROFILE_IMAGES_VERSION_MAX = 2039999,  // saved-state versions above it need no migration
  PROFILE_IMAGES_REFRESH_S = 259200,     // at most one refresh per 3 days
  PROFILE_IMAGES_TOUCH_S = 15,           // a touched file's times lie at most this far back
  PROFILE_IMAGES_CLEANUP_ASKED = 1,      // maintenance_flags bit 0: a contact-sync reply asks for a refresh
};

// For each contact and group row (groups 1 to 31 left out) whose local
// profile, else its public one, names a picture (tag 11):
// migrateProfileImage. 0, or -1 when the query failed or the store has no
// engine.
int migrateProfileImages(MessageStore* store);
// Renames the row's old-named files (by group id, by self: the account's
// uid, else by address) to the key's names: the full picture; the "_tn"
// thumbnail (then the old "_stn" is deleted); else the "_stn" one (to the
// small thumbnail for self, to the thumbnail otherwise). A row whose address
// cannot form a file name ("/", "\", "..") or that has no identity is
// skipped. Failed renames are not reported. 0.
int migrateProfileImage(MessageStore* store, const Blob* address, uint32_t gid, int32_t self, const Blob* key);

// Refreshes the pictures named by the private fields of every stored
// profile (cleanup_profile_images). 0, or -1 when the query failed or the
// store has no engine.
int cleanupProfileImages(MessageStore* store);
// One private field (JSON): when it holds "m_im_", each of its string
// members goes to on_cleanup_image. 0; -1 (logged) when the walk ended
// early.
int cleanup_profile_images(void* engine, const Blob* json);
// One JSON member: for a key beginning with "m_im_" and a non-blank value
// (a picture key), the full picture and the thumbnail that exist get their
// times set to now. engine is the IKestro. 0, or -1 (logged) when a file
// could not be touched.
int on_cleanup_image(void* engine, const char* key, const char* value);
