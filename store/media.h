// Media paths and message images: the names of new media files in the data
// folder's month folders ("Images", "Videos", "Audios" or "Files" by kind,
// then "Sent" or "Inbox"), and the images the application asks for or
// supplies for a file. The DBApp operations of this area (get_message,
// load_message_image, file_path_for_tag) are declared with DBApp.
#pragma once

#include <cstdint>

class DBApp;
struct gdImageStruct;

enum : uint32_t {
  MEDIA_EXTENSION_MAX = 15,  // longest extension a media name takes
  MEDIA_NAME_TRIES = 1000,   // names tried in one millisecond before giving up
};

// A new heap path (the caller frees it) for a media file of kind (1 image,
// 2 video, 3 audio, any other a document) with the extension, in the
// "Sent" folder (sent 1) or the "Inbox" folder (0) of the current month:
// "<kind prefix>-YYMMDD-HHMMSS-mmm.<extension>" in local time on the engine
// clock, with "-<n>" before the extension when that name is taken. The file
// is created empty (mode 0644) so that no other caller gets the same name.
// NULL when the extension is not 1 to MEDIA_EXTENSION_MAX ASCII letters or
// digits, or no file can be created.
char* media_file_path(DBApp* app, int32_t kind, const char* extension, int32_t sent);
// media_file_path in the "Sent" folder.
char* media_file_path_sent(DBApp* app, int32_t kind, const char* extension);
// The Sent folder's new file for a copy of the user's own file: its
// extension when that is a plain one (as above), else a name without one,
// so that any name the user's file has can be sent. NULL when no file can
// be created. Names from peers and servers go through media_file_path.
char* media_file_path_own(DBApp* app, int32_t kind, const char* extension);

// A preview image of the file at path of kind that the application supplies
// through on_file_image (its bytes are decoded and freed), or NULL. The
// caller destroys the image (the image area's destroy).
gdImageStruct* file_image(DBApp* app, int32_t kind, const char* path);
