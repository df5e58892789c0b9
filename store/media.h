// Media paths: the names of new media files in the data folder's month
// folders ("Images", "Videos", "Audios" or "Files" by kind, then "Sent" or
// "Inbox").
#pragma once

#include <cstdint>

class DBApp;

// A new heap path (the caller frees it) for a media file of kind with the
// extension, in the "Sent" folder (sent 1) or the "Inbox" folder (0); NULL
// when no path can be given. No media file is named yet: always NULL.
char* media_file_path(DBApp* app, int32_t kind, const char* extension, int32_t sent);
