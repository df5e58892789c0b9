// What the engine asks of the services above it. The engine sits below the
// services and never includes their headers: every function it calls in
// them is declared here and defined in services/. The store, beside the
// services, reaches the file-transfer service, the images and the link
// previews through the same declarations. The engine's interface
// operations that services/ defines (location_set_params,
// profile_image_set_limits) are declared with the engine object in
// engine/capi.h; the state they keep in it is in engine/service_state.h.
// The engine reaches the calls through the area they hand it
// (engine/call_area.h).
#pragma once

#include <cstddef>
#include <cstdint>

class CAPI;
struct Blob;
struct ImageBuffer;
struct ImageOptions;
struct PeerEntry;
struct MessageParams;
struct RichInfo;
struct gdImageStruct;  // a libgd image (gdImagePtr)

// ---------------------------------------------------------------------------
// Location service (services/location.cpp)
// ---------------------------------------------------------------------------

// Microseconds until the location service needs the worker again, 0 when
// never; performs the location work that is due.
uint64_t location_timer(CAPI* engine);
// 1 when a location report is due (the service is on and a fix newer than
// the last reported one by more than 15 s waits), else 0.
int location_report_due(CAPI* engine);
// The application came to the foreground at now (engine clock, us).
void location_on_foreground(CAPI* engine, uint64_t now_us);
// Switches the location service on or off.
void location_enable(CAPI* engine, int on);
// Age in whole seconds (at least 1) of the newest fix when a report is due,
// after marking it reported; else 0. count: count one more report.
uint32_t location_take_pending_age(CAPI* engine, int count);
// Seconds since the last location update was sent.
uint32_t location_last_sent_age(CAPI* engine);
// One received location packet (a system message of type 63).
int location_process_pdu(CAPI* engine, MessageParams* params, const char* sender, const void* data, int32_t len);
// Applies a peer's location kept with its profile (a stored packet) as a
// nearby search's finding. -1 for an empty blob, else 0. Takes the
// location lock.
int location_restore_peer(CAPI* engine, PeerEntry* peer, const Blob* stored);

// ---------------------------------------------------------------------------
// File transfers (services/file_transfer.cpp)
// ---------------------------------------------------------------------------

// Marks every running file transfer stopped and waits 500 ms for them to
// notice. Called by stop while the server connection is open.
void file_transfer_stop_all(CAPI* engine);
// Decides how the file of message mid travels and writes it into
// rich->transfer_mode (0 none, 1 upload, 2 download, 3 running). 0.
int file_transfer_get_mode(CAPI* engine, uint64_t mid, RichInfo* rich);
// Registers the transfer of message mid's file: its transfer mode, 3 when
// it already runs, -1 when the message needs no transfer (mode 0) or
// memory runs out.
int file_transfer_add_message(CAPI* engine, uint64_t mid, MessageParams* params, RichInfo* rich);

// ---------------------------------------------------------------------------
// Images (services/image.cpp, services/thumbnails.cpp; the rest of the image
// layer is in services/image.h)
// ---------------------------------------------------------------------------

// The image in the file at path (loader by its extension, then by its first
// bytes: JPEG, PNG or GIF), or NULL.
gdImageStruct* image_create_from_file(const char* path);
// The image in buffer; when that fails and the bytes are JPEG or PNG while
// buffer->format says otherwise, buffer->format is set to the kind found and
// it is decoded once more. NULL when no image results.
gdImageStruct* image_create_from_buffer(ImageBuffer* buffer);
// Raw RGBA pixels of the image (format 3, alpha 255) in a new heap buffer
// the caller frees. 0; -1 (buffer zeroed) for a NULL image, or one whose
// byte length does not fit 32 bits, or no memory.
int32_t image_get_rgba(gdImageStruct* image, ImageBuffer* buffer);
void image_destroy(gdImageStruct* image);  // NULL: nothing
void image_free_buffer(void* data);        // encoder output or NULL
// 1 when any of maximum width, height, long side or pixel count is set.
int32_t image_options_has_limits(const ImageOptions* options);
// Fits, smooths, blurs and encodes the image by the options into out (freed
// with image_free_buffer); JPEG with a target lowers its quality step by
// step (never below 21). With keep_result the image behind the output goes
// to options->result (the input itself when unchanged; else the caller
// destroys it); changed tells whether it differs. 0; -1 for a NULL image or
// a failed fit.
int32_t image_process(gdImageStruct* image, ImageOptions* options, Blob* out);

// The message's text bytes counted against the thumbnail budget: datalen
// when set, else (length + 1) of each of message, title, subtitle, footer,
// custom and fileurl that is set. 0 for NULL.
uint32_t bundle_text_size(const RichInfo* rich);
// Makes the stored thumbnail (sharper, up to 30000 bytes) and the sent one
// (up to 22000 bytes and what the message's texts leave of its budget;
// small and blurred for pictures and videos, full_pair 0) from the image,
// JPEG into heap buffers freed with image_free_buffer. Either output may be
// NULL. The image stays the caller's. 0, or -1 when the image is NULL or
// both outputs are.
int32_t create_thumbnails(gdImageStruct* image, Blob* stored, Blob* sent, int32_t full_pair, RichInfo* rich);

// ---------------------------------------------------------------------------
// Link previews (services/link_preview.cpp, services/link_preview_owner.cpp;
// the record and the scanner are in services/link_preview.h)
// ---------------------------------------------------------------------------

struct LinkPreview;

// Callback results.
enum : int {
  LINK_PREVIEW_SAVE = 1,  // a non-HTML link: answer 0 with the save path set to save it, < 0 to refuse
  LINK_PREVIEW_DONE = 2,  // the end; exactly once
};

// The owner's callback: LINK_PREVIEW_SAVE (1) when a non-HTML response is
// about to be saved (answer 0 with the save path set to save it, < 0 to
// refuse); LINK_PREVIEW_DONE (2) exactly once at the end. Only the first
// answer is used.
typedef int (*LinkPreviewCallback)(int result, LinkPreview* lp);

// What the owner of a preview reads and sets from its callback: pointers
// into the record, valid while it lives.
struct LinkPreviewView {
  // The owner's part, as given to link_preview_new.
  uint64_t mid;
  uint32_t flags;
  Blob* link;  // the canonical link; the owner frees its bytes
  void* owner;
  // What the fetch found (NULL or 0 when nothing).
  const char* title;  // <meta name="title">
  const char* description;
  const char* og_title;
  const char* og_description;
  const char* og_type;
  const uint8_t* image;  // the preview image, undecoded, image_length bytes
  uint32_t image_length;
  uint8_t mime_kind;         // of the image once one was taken, else of the page
  uint8_t mime_sub_kind;     // MIME_SUB_* of the same
  const char* content_type;  // of the page
  int64_t content_length;    // of the page; -1 when not announced
  const char* file_name;     // the page response's file name
  char** save_path;          // where a saved linked file goes (heap text, the owner's)
};

// A new zeroed preview (link_preview_free frees it) whose image limit is
// image_limit bytes (below 1024: no image is fetched), with the owner's
// part: the message id, the preview flags, the canonical link (its bytes
// pass into the record: *link is emptied) and the owner. NULL when memory
// runs out (link is then left as it was).
LinkPreview* link_preview_new(uint32_t image_limit, uint64_t mid, uint32_t flags, Blob* link, void* owner);
// The owner's view of the record.
void link_preview_view(LinkPreview* lp, LinkPreviewView* view);
// Starts the page request of an http or https link on a thread of its own
// (the link is copied). 0, or -1 when the link is blank or not an http(s)
// URL or no thread could be started: nothing was requested and the callback
// never comes.
int link_preview_start(LinkPreview* lp, const char* link, LinkPreviewCallback callback);
// Frees the file name, the Content-Type, the scanner, the image, closes the
// save file and frees the record (which must come from malloc). The save
// path and the owner's link stay the owner's. NULL does nothing.
void link_preview_free(LinkPreview* lp);

// ---------------------------------------------------------------------------
// HTTP (services/http.cpp)
// ---------------------------------------------------------------------------

// The process-wide set-up of the HTTP layer. The first call does the work;
// later calls return 0 at once. Thread-safe.
int http_init(void);

// One blocking form POST for the layers beside the services (the ICE/TURN
// provider of the calls). The caller owns the record and its texts.
struct HttpFetch {
  const char* url;            // "http://" or "https://" URL
  const char* post;           // form body ("application/x-www-form-urlencoded")
  const char* referer;        // none: no Referer
  const char* user_agent;     // none: the client's own
  int32_t header_timeout_ms;  // status line and headers
  int32_t body_timeout_ms;    // one body read
  // Every block of the body, in order; non-zero cancels the request.
  int (*on_data)(void* user, const char* data, size_t len);
  void* user;
};
// Runs the request on the calling thread (https verified: chain and host
// name). 0 when a 200 answer arrived whole from the URL's own origin (a
// redirect elsewhere counts as a failure, and the client never carries the
// body to another origin or from https to http); else the error class of
// the failure (at least 1).
int http_fetch(HttpFetch* fetch);
