// The data folder: one root folder that the application names, the folders
// laid out below it, their cached paths, temporary file names, and the media
// folder that suits a file's extension.
//
// Layout below the root (created on first use; directories are private to
// the user, see runtime/files.h):
//
//   Temp/        temporary downloads (or an explicit temp folder)   .nomedia
//   Databases/   the message database                               .nomedia
//   logs/                                                           .nomedia
//   tn/          thumbnails                                         .nomedia
//   Profiles/    profile pictures                                   .nomedia
//   Files|Images|Videos|Audios/Sent|Inbox/YYYY-MM/   media files
//
// ".nomedia" (one blank) is written only on platform 1, whose media scanner
// honours it. A month folder is fixed at its first use and kept until the
// root changes.
//
// Every path handed out stays valid for the life of the folder state: paths
// are carved from its pool and never released, so a caller may keep one
// after the root changed. The state is guarded by its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/pool.h"
#include "runtime/thread.h"

enum {
  MEDIA_TYPE_FILE = 0,
  MEDIA_TYPE_IMAGE = 1,
  MEDIA_TYPE_VIDEO = 2,
  MEDIA_TYPE_AUDIO = 3,
  MEDIA_TYPE_COUNT = 4,
};

// File kinds by extension (url_file_type).
enum {
  FILE_KIND_IMAGE = 1,
  FILE_KIND_VIDEO = 2,
  FILE_KIND_AUDIO = 3,
  FILE_KIND_WEB = 8,
  FILE_KIND_OTHER = 10,
};

// The platform whose folders get ".nomedia" markers.
enum { DATAFOLDER_NOMEDIA_PLATFORM = 1 };

struct MediaFolder {
  const char* name;   // "Files", "Images", "Videos", "Audios"
  const char* inbox;  // month folder of received files, NULL until asked for
  const char* sent;   // month folder of sent files, NULL until asked for
};

struct DataFolders {
  mutex_t mutex;
  AllocPool* pool;   // holds every path; owned
  const char* root;  // without trailing '/' (except the root "/" itself)
  int32_t root_len;
  const char* prefix;  // root followed by one '/' ("/" for the root "/")
  const char* temp;    // NULL until set_path
  const char* thumbnails;
  const char* profiles;
  const char* databases;  // NULL until set_path
  const char* logs;       // NULL until set_path
  MediaFolder media[MEDIA_TYPE_COUNT];
};

// Root "." (prefix "./"), nothing cached. 0, or -1 when out of memory.
int datafolder_init(DataFolders* df);
// Forgets every cached folder path (the root stays). The texts stay valid.
void datafolder_reset(DataFolders* df);

// Sets the root (trailing '/' dropped; a root made only of '/' is "/") and
// creates it; any root other than the current one forgets the cached
// folders. Then the temp folder (the explicit one when temp holds a path,
// else "Temp" below the root), "Databases" and "logs" are resolved and
// created. platform decides the ".nomedia" markers. Last, when the temp
// folder's path holds "/Temp" or "/temp", a thread of its own scans it for
// files not accessed for 30 days (dir_count_old): this build only counts
// them, the macOS build deletes them. 0, or -1 for a NULL or empty root or
// when none of the temp, "Databases" and "logs" folders is there (logged
// with the errno of the root's creation): the root and the folders in use
// before the call stay in use.
int datafolder_set_path(DataFolders* df, const Blob* root, const Blob* temp, int platform);

// "tn" and "Profiles" below the root, created on first call.
const char* datafolder_thumbnails(DataFolders* df, int platform);
const char* datafolder_profiles(DataFolders* df, int platform);
// dated 0: the bare folder name of the type ("Images"); otherwise the month
// folder of received (sent 0) or sent files, created on first call with the
// local year and month of now_ms. Types outside 1..3 select "Files".
const char* datafolder_media_path(DataFolders* df, int type, int dated, int sent, uint64_t now_ms);

const char* datafolder_root(DataFolders* df);
const char* datafolder_prefix(DataFolders* df);
const char* datafolder_temp(DataFolders* df);       // NULL before set_path
const char* datafolder_databases(DataFolders* df);  // NULL before set_path

// A new empty file in the temp folder ("/tmp" before set_path), named by
// temp_file_name with prefix (NULL: "kestro") and extension (NULL: "tmp").
// The name's length, or -1.
int datafolder_temp_file(DataFolders* df, const char* prefix, const char* extension, char* buf, size_t size);

// 1 when the path is not blank and begins with the root prefix, else 0.
int datafolder_is_app_path(DataFolders* df, const char* path);
// The part after the root prefix for an app path, else the path itself.
const char* datafolder_relative(DataFolders* df, const char* path);
// The explicit path (trailing '/' dropped) when the Blob holds one, else
// root/name (NULL when name is NULL); created; valid for the state's life.
const char* datafolder_make_folder(DataFolders* df, const Blob* explicit_path, const char* name);

// Kind of a URL or path by its extension (FILE_KIND_*). buf (size bytes,
// may be NULL) receives the extension. url_file_type_short uses an internal
// buffer of 8 bytes.
int url_file_type(const char* url, char* buf, size_t size);
int url_file_type_short(const char* url);
// 0 when text equals an entry of the NULL-terminated list ignoring ASCII
// case, else -1.
int extension_in_list(const char* text, const char* const* list);

// A caller's record whose first six members are Blob items.
struct BlobSlots {
  Blob items[6];
};
enum { BLOB_SLOT_COUNT = 6 };
// Stores pointer and length (no copy) into item n. 0, or -1 for n outside 0..5.
int blob_slot_set(BlobSlots* record, int n, const void* data, int32_t len);
// The item's pointer with its length; NULL (length untouched) outside 0..5.
void* blob_slot_get(BlobSlots* record, int n, int32_t* len);
