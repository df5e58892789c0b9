// Link previews: the page of a web link is fetched with a fixed User-Agent
// and scanned as it arrives for Open Graph and App Links meta tags, the
// title, the description and a usable image; the download stops once enough
// is known, and the preview image is then fetched into memory. A link that
// is not an HTML page (a picture, a video) is saved as a file where the
// owner says, or refused.
//
// Life of a preview: the owner zero-fills a LinkPreview (calloc, sizeof),
// sets its image limit and its application part and calls
// link_preview_start. When that answered 0, the page request runs on a
// thread of its own; the image request and every callback run on that same
// thread, and the record is not shared meanwhile. The callback comes with
// LINK_PREVIEW_SAVE when a non-HTML response is about to be saved, and with
// LINK_PREVIEW_DONE exactly once at the end, whatever happened. The owner
// then frees the record with link_preview_free (inside that call or later).
// When link_preview_start answers -1 no callback ever comes.
//
// The found texts are copies in the scanner's pool and live as long as the
// record. The preview image is kept in memory only, undecoded, and only up to
// the image limit; decoding it is the owner's business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/upcalls.h"
#include "runtime/pool.h"
#include "services/http_request.h"

struct LinkPreview;

enum : uint32_t {
  LINK_PREVIEW_TAG_SIZE = 16384,      // the tag buffer; a tag may grow to LINK_PREVIEW_TAG_MAX + 1 bytes
  LINK_PREVIEW_TAG_MAX = 16382,       // a tag longer than this when the next byte comes stops the scan
  LINK_PREVIEW_IMAGE_MIN = 1024,      // an image limit below this fetches no image
  LINK_PREVIEW_HEAD_WINDOW = 32000,   // bytes scanned past the stop mark before the body
  LINK_PREVIEW_BODY_WINDOW = 128000,  // bytes scanned past the stop mark in the body
  LINK_PREVIEW_CARRY_MAX = 8,         // room for a tag opener cut by a chunk boundary
  LINK_PREVIEW_PAGE_MAX = 2097152,    // page bytes scanned at most: the download stops there
};

// The longest linked file (not a page) that is saved.
const int64_t LINK_PREVIEW_FILE_MAX = 64ll << 20;

// The owner's callback (LinkPreviewCallback) and its results
// (LINK_PREVIEW_SAVE, LINK_PREVIEW_DONE) are declared in engine/upcalls.h.

// One preview. Zero-filled by its creator; the fetch runs on one thread.
struct LinkPreview {
  // Scanner state.
  int32_t initialised;  // link_preview_init ran
  int32_t finished;     // link_preview_finish ran
  int32_t in_body;      // the scan passed "<body"
  // Found texts (pool copies, none when not found).
  char* logo_image;   // last https img whose source holds "logo"
  char* https_image;  // first other https img
  char* title;        // meta name="title"
  char* description;  // meta name="description"
  char* og_title;
  char* og_description;
  char* og_url;
  char* og_site_name;
  char* og_type;
  char* og_image;
  uint32_t og_image_width;
  uint32_t og_image_height;
  char* og_video_url;
  uint32_t og_video_width;
  uint32_t og_video_height;
  uint32_t og_video_duration;
  char* al_android_url;
  char* al_ios_url;
  char* al_web_url;
  uint32_t tag_len;                    // bytes of the tag in progress; 0 outside a tag
  char* tag;                           // LINK_PREVIEW_TAG_SIZE bytes from the pool
  AllocPool* pool;                     // the scanner's pool: the tag buffer and the found texts
  uint64_t fed;                        // bytes fed so far
  uint64_t stop_mark;                  // stream position where stopping began to count; 0: not yet
  char carry[LINK_PREVIEW_CARRY_MAX];  // the start of a tag opener that the last chunk cut
  uint32_t carry_len;
  // Preview image.
  uint32_t image_length;  // bytes received
  uint8_t* image_data;    // heap, image_capacity bytes; freed with the record
  uint32_t image_capacity;
  int32_t scanning;      // the page is HTML and is being scanned
  uint32_t image_limit;  // largest image accepted in bytes; below LINK_PREVIEW_IMAGE_MIN none is fetched
  // The response (the page's; the image's MIME codes once an image is accepted).
  uint8_t mime_kind;       // mime_classify kind: MIME_IMAGE, MIME_TEXT ...
  uint8_t mime_sub_kind;   // mime_classify subkind: MIME_SUB_HTML, MIME_SUB_JPEG ...
  char* content_type;      // heap copy of the page's Content-Type
  int64_t content_length;  // the page's announced length; -1 when not announced
  char* file_name;         // heap copy of the file name the page's response names
  LinkPreviewCallback callback;
  int32_t result;             // 0 once the page answered 200; -1 otherwise
  HttpRequest request;        // the page request, embedded
  HttpRequest image_request;  // the preview image's, embedded: a cancel reaches it as the page's
  char* save_path;            // where a non-HTML link is saved; set by the callback and the caller's
  int32_t save_fd;            // the open save file, 0 when none
  // The application part: the owner's, never touched here.
  uint64_t app_mid;    // message id
  uint32_t app_flags;  // preview flags
  Blob app_link;       // canonical form of the link
  void* app_owner;     // the owner object
};

// ---- The fetch (link_preview.cpp) ------------------------------------------------

// link_preview_start, link_preview_free and the owner's link_preview_new and
// link_preview_view are declared in engine/upcalls.h.

// ---- The scanner (link_preview_scan.cpp) -----------------------------------------
//
// The findings do not depend on where the page is cut into chunks.

// Makes the scanner's pool and tag buffer. 0, or -1 when out of memory.
int link_preview_init(LinkPreview* lp);
// Scans n more bytes of the page. 0 go on, 1 done (enough is known; the
// findings are finished), -1 not initialised or a tag grew too long (no
// further scanning: every later call answers -1).
int link_preview_feed(LinkPreview* lp, const char* bytes, size_t n);
// Completes the findings once: og:title from the title, og:description from
// the description, og:image from the first https image or else the logo,
// each only when empty.
void link_preview_finish(LinkPreview* lp);
// Frees the pool; the found texts go with it and are cleared.
void link_preview_scanner_free(LinkPreview* lp);
// A debugging driver without callers: feeds the file to a fresh scanner in
// random chunks of 1023..8191 bytes until it is done and logs the findings.
// 0, or -1 when the file cannot be read or the scanner made.
int link_preview_test(const char* path);

// The value of the attribute name (any case, found anywhere in the tag of
// len bytes): after blanks, "=", blanks, a value quoted with ' or " runs to
// the same quote, an unquoted one to the next blank; either ends at ">" or
// the end of the text. At most size - 1 bytes go to out, then a NUL. The
// length copied, or -1 (no name, no "=", or ">" or the end before a value).
int html_tag_attr(const char* tag, size_t len, const char* name, char* out, size_t size);
// Takes a complete "<meta " tag into the findings: the first value of each
// Open Graph and App Links property, and the title and description by name.
// 0, or -1 when it is no meta tag or names no property nor name.
int link_preview_meta(LinkPreview* lp, const char* tag, size_t len);
// Takes a complete "<img " tag: an https source without "base64" becomes the
// logo (its source holds "logo") or the first https image. 1 when the first
// https image was found, 0 when the tag was used or ignored, -1 when it is no
// img tag or has no source.
int link_preview_img(LinkPreview* lp, const char* tag, size_t len);

// ---------------------------------------------------------------------------
// What the link-preview area (LinkPreviewArea, engine/upcalls.h) hands the
// store (services/link_preview.cpp, services/link_preview_owner.cpp)
// ---------------------------------------------------------------------------

// A new zeroed preview (link_preview_free frees it) whose image limit is
// image_limit bytes (below 1024: no image is fetched), with the owner's
// part: the message id, the preview flags, the canonical link (its bytes
// pass into the record: *link is emptied) and the owner. NULL when memory
// runs out (link is then left as it was).
LinkPreview* link_preview_new(uint32_t image_limit, uint64_t mid, uint32_t flags, Blob* link, void* owner);
// The owner's view of the record.
void link_preview_view(LinkPreview* lp, LinkPreviewView* view);
// Starts the page request of an http or https link on a thread of its own
// (the link is copied), once per record. 0, or -1 when the link is blank or
// not an http(s) URL or no thread could be started: nothing was requested
// and the callback never comes. A cancel asked before the start is kept:
// the request ends at once and the callback comes as for any cancel.
int link_preview_start(LinkPreview* lp, const char* link, LinkPreviewCallback callback);
// Frees the file name, the Content-Type, the scanner, the image, closes the
// save file and frees the record (which must come from malloc). The save
// path and the owner's link stay the owner's. NULL does nothing.
void link_preview_free(LinkPreview* lp);
// Asks a preview to stop (any thread, while the record is not freed; also
// before its start): the page request, or the image request under way,
// ends at its next read or write and no image is fetched; the callback
// still comes with LINK_PREVIEW_DONE.
void link_preview_cancel(LinkPreview* lp);

// The link-preview area (services_setup registers it for the process).
class LinkPreviewService final : public LinkPreviewArea {
 public:
  LinkPreview* create(uint32_t image_limit, uint64_t mid, uint32_t flags, Blob* link, void* owner) override {
    return link_preview_new(image_limit, mid, flags, link, owner);
  }
  void view(LinkPreview* lp, LinkPreviewView* out) override { link_preview_view(lp, out); }
  int start(LinkPreview* lp, const char* link, LinkPreviewCallback callback) override {
    return link_preview_start(lp, link, callback);
  }
  void cancel(LinkPreview* lp) override { link_preview_cancel(lp); }
  void release(LinkPreview* lp) override { link_preview_free(lp); }
};
