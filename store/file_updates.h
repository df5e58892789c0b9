// Message file updates and link-preview results: after a message was
// stored, its file part changes (an upload ends with a URL, a download with
// a local file, the application gives a thumbnail, the service or this
// device makes the preview of its link). Each change is applied to the
// stored row, shown to the application through prepare_message_bundle and,
// for an outgoing message still waiting (status 0, rich), sent again with
// the new content, which releases the hold (MSG_FLAG_HELD) that
// send_file_message set. send_updated_message is the only path that
// releases a held message.
//
// Link previews are made on this device (start_link_preview: the fetch runs
// on a thread of its own and ends in on_link_preview on that thread) or
// asked of the service (send_url_preview: control code 62, whose answer
// comes back through process_url_preview).
//
// The DBApp operations of this area (update_file_transfer,
// set_message_thumbnail, reserved_slot_206) are declared with DBApp.
#pragma once

#include <cstdint>

#include "runtime/pool.h"  // Blob

class DBApp;
struct LinkPreview;
struct RichInfo;

enum : uint32_t {
  // RichInfo::fileflags
  FILE_FLAG_WEB_PAGE = 0x1,       // the file is a web page link (never downloaded)
  FILE_FLAG_MEDIA_PAGE = 0x2,     // the link is a video or music page
  FILE_FLAG_NO_THUMBNAIL = 0x20,  // a completed download makes no thumbnail
  // Preview flags (a code-62 body's aux64, a preview's flags; the message's
  // local flags when this device asks)
  PREVIEW_HERE = 0x4,               // make the preview on this device
  PREVIEW_STORE_URL = 0x40,         // store the canonical link as the message URL
  PREVIEW_SAVE_IMAGE = 0x100,       // a linked image file may be saved
  PREVIEW_SAVE_VIDEO = 0x200,       // ... a video file
  PREVIEW_SAVE_AUDIO = 0x400,       // ... an audio file
  PREVIEW_SAVE_ANY = 0x800,         // a linked file of any kind may be saved
  PREVIEW_NO_FILE_NAME = 0x8000,    // take no file name from the response
  PREVIEW_NO_THUMBNAIL = 0x200000,  // make no thumbnail
  // Sizes
  PREVIEW_IMAGE_LIMIT = 2048000,  // largest preview image fetched
  PREVIEW_TITLE_MAX = 256,        // bytes of a preview's title
  PREVIEW_SUBTITLE_MAX = 512,     // bytes of a preview's subtitle
  PREVIEW_FILE_NAME_MAX = 128,
  PREVIEW_EXTENSION_MAX = 16,
  PREVIEW_EXTENSION_CHARS = 5,  // a file name's extension longer than this is not taken
};

// Merges changes into the stored message mid (progress always; title,
// subtitle, fileurl, filename when set; a new filepath, stored relative to
// the data folder; a thumbnail, which replaces the sent and the stored one;
// fileflags added), stores stored_thumbnail (JPEG bytes, or NULL) as the
// stored thumbnail, shows the message as an update and sends it without
// the hold. 0; -1 without a store, when the message is not stored, or
// when it is not a waiting (status 0) rich message (logged as a bug).
int32_t send_updated_message(DBApp* app, uint64_t mid, const RichInfo* changes, const Blob* stored_thumbnail);
// A held message whose preview cannot be made (the fetch refused, no
// memory, an answer that does not decode) is sent without a summary, as a
// web page link: send_updated_message with only FILE_FLAG_WEB_PAGE.
int32_t send_without_preview(DBApp* app, uint64_t mid);
// A received code-62 body for message mid (the low 32 bits name an own
// message). It acts only for a rich message of this device that is held
// and still waits (status 0); anything else is dropped (logged). Without a
// title but with PREVIEW_HERE and a link, the preview is made here;
// otherwise the body's content is the preview. 0.
int32_t process_url_preview(DBApp* app, const void* body, int32_t len, uint64_t mid);
// Starts the preview of link for message mid on this device: a LinkPreview
// with the owner's part (flags, the canonical link, which passes into it)
// and, with image_limit set, an image limit of PREVIEW_IMAGE_LIMIT. A fetch
// that cannot start (the link is not http or https), or no memory for the
// preview, finishes at once: the message is sent without a summary; so
// does one asked while the account is being switched. A preview holds the
// account, the store it was started for and the engine until its result
// acted (engine/holds.h): its result reaches no other store; in a store no
// longer in use its message is released instead. 0.
int32_t start_link_preview(DBApp* app, uint64_t mid, const char* link, Blob* canonical, uint32_t flags,
                           int32_t image_limit);
// Asks the service for the preview of link (control code 62 with the low 32
// bits of mid; the body holds fileurl = link, aux64 = flags). The send's
// result; -1 when the body cannot be encoded.
int32_t send_url_preview(DBApp* app, uint64_t mid, const char* link, uint32_t flags);
// Cancels every preview made here whose fetch runs (DBApp::held_work_cancel,
// for a switch of account or the release, which then wait for their holds):
// each ends on its own thread, its result dropped (result_dropped: the
// message is sent without a summary while its account and database go on,
// else released in its own database).
void previews_cancel(DBApp* app);
// The callback of a preview started here: LINK_PREVIEW_SAVE asks where a
// linked file is saved (0 with the save path set, -1 to refuse);
// LINK_PREVIEW_DONE finishes the preview: the message is sent with what
// was found and the record is freed (0).
int on_link_preview(int result, LinkPreview* lp);
