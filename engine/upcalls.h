// What the engine asks of the layers above it. The engine sits below the
// services and the calls and never includes their headers. The services are
// reached through the service areas below, which the services hand the
// engine when they are set up; the store, beside the services, reaches them
// through the same areas. The calls are reached through the area they hand
// the engine (engine/call_area.h). The state the services and the calls keep
// in the engine object is in engine/service_state.h.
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
// Service areas: what the services (services/) hand the engine and the
// store when they are set up (services_setup, at the engine object's
// creation). The engine holds one interface per area in CAPI::areas; until
// an area is registered its defaults stand, which behave as an engine
// without that area: its operations refuse (-1, empty outputs), its packets
// are ignored and it never needs the worker. Every method takes the engine
// first; the services keep their state in the engine object
// (engine/service_state.h) or in their own records. The images and the link
// previews keep none: they are registered once for the process.
// ---------------------------------------------------------------------------

struct GeoResult;
struct LocationFix;
struct LocationQuery;
struct PhoneNumberInfo;
struct RichInfo;

// Location service (services/location.cpp, services/location_share.cpp,
// services/location_pdu.cpp).
class LocationArea {
 public:
  virtual ~LocationArea() = default;
  // The engine interface's location operations (location_set_params ...
  // location_share), with their contracts.
  virtual void set_params(CAPI* engine, uint32_t min_distance_m, uint32_t share_distance_m, uint32_t min_interval);
  virtual void meter_set(CAPI* engine, int32_t mode, uint32_t duration_s);
  virtual double meter_get(CAPI* engine);
  virtual int32_t get_peer(CAPI* engine, const char* address, uint32_t gid, LocationQuery* query, LocationFix* fix,
                           GeoResult* result);
  virtual int32_t get_own(CAPI* engine, LocationFix* fix, GeoResult* result, int32_t current);
  virtual int32_t set(CAPI* engine, uint64_t age_us, int32_t type, uint32_t duration_s, double latitude,
                      double longitude, double accuracy);
  virtual int32_t unsubscribe(CAPI* engine, const char* address, uint32_t gid, int32_t cancel);
  virtual void set_visibility(CAPI* engine, uint32_t visibility);
  virtual void set_searchable_dist(CAPI* engine, uint32_t distance_m);
  virtual int32_t search_nearby(CAPI* engine, LocationQuery* query, int32_t option_a, int32_t option_b);
  virtual int32_t search_more(CAPI* engine, uint64_t search_id);
  virtual int32_t share(CAPI* engine, const char* address, uint32_t gid, uint32_t duration_s, uint32_t distance_m,
                        int32_t flag);
  // Microseconds until the location service needs the worker again, 0 when
  // never; performs the location work that is due.
  virtual uint64_t timer(CAPI* engine);
  // 1 when a location report is due (the service is on and a fix newer than
  // the last reported one by more than 15 s waits), else 0.
  virtual int report_due(CAPI* engine);
  // The application came to the foreground at now (engine clock, us).
  virtual void on_foreground(CAPI* engine, uint64_t now_us);
  // Switches the location service on or off.
  virtual void enable(CAPI* engine, int on);
  // Age in whole seconds (at least 1) of the newest fix when a report is
  // due, after marking it reported; else 0. count: count one more report.
  virtual uint32_t take_pending_age(CAPI* engine, int count);
  // Seconds since the last location update was sent.
  virtual uint32_t last_sent_age(CAPI* engine);
  // One received location packet (a system message of type 63).
  virtual int process_pdu(CAPI* engine, MessageParams* params, const char* sender, const void* data, int32_t len);
  // Applies a peer's location kept with its profile (a stored packet) as a
  // nearby search's finding. -1 for an empty blob, else 0. Takes the
  // location lock.
  virtual int restore_peer(CAPI* engine, PeerEntry* peer, const Blob* stored);
  // The account ends (engine/account.h): its nearby searches end with it,
  // their query and results forgotten. Takes the location lock.
  virtual void account_end(CAPI* engine);
};

// File transfers (services/file_transfer.cpp).
class FileTransferArea {
 public:
  virtual ~FileTransferArea() = default;
  // The engine interface's file-transfer operations, with their contracts.
  virtual int32_t set_url(CAPI* engine, const char* url, const char* auth);
  virtual int32_t add(CAPI* engine, uint64_t id, int32_t type, uint32_t flags, const char* path, const char* url);
  virtual int32_t start(CAPI* engine, uint64_t id, int32_t type, const char* url, const char* form);
  virtual int32_t stop(CAPI* engine, uint64_t id, int32_t type);
  virtual int32_t progress(CAPI* engine, uint64_t id, int32_t type, int32_t percent, void* transfer, const char* url);
  virtual int32_t active_count(CAPI* engine);
  // Marks every running file transfer stopped and waits 500 ms for them to
  // notice. Called by stop while the server connection is open.
  virtual void stop_all(CAPI* engine);
  // Decides how the file of message mid travels and writes it into
  // rich->transfer_mode (0 none, 1 upload, 2 download, 3 running). 0.
  virtual int get_mode(CAPI* engine, uint64_t mid, RichInfo* rich);
  // Registers the transfer of message mid's file: its transfer mode, 3 when
  // it already runs, -1 when the message needs no transfer (mode 0) or
  // memory runs out.
  virtual int add_message(CAPI* engine, uint64_t mid, MessageParams* params, RichInfo* rich);
};

// Images (services/image.cpp, services/image_fit.cpp, services/thumbnails.cpp):
// decoding, fitting and encoding pictures, and message thumbnails. The
// area keeps no engine state: it is registered once for the process
// (image_area_set) and read with image_area(). Without it no picture
// decodes and no buffer is made.
class ImageArea {
 public:
  virtual ~ImageArea() = default;
  // The image in the file at path (loader by its extension, then by its
  // first bytes: JPEG, PNG or GIF), or NULL.
  virtual gdImageStruct* create_from_file(const char* path);
  // The image in buffer; when that fails and the bytes are JPEG or PNG
  // while buffer->format says otherwise, buffer->format is set to the kind
  // found and it is decoded once more. NULL when no image results.
  virtual gdImageStruct* create_from_buffer(ImageBuffer* buffer);
  // Raw RGBA pixels of the image (format 3, alpha 255) in a new heap buffer
  // the caller frees. 0; -1 (buffer zeroed) for a NULL image, or one whose
  // byte length does not fit 32 bits, or no memory.
  virtual int32_t get_rgba(gdImageStruct* image, ImageBuffer* buffer);
  virtual void destroy(gdImageStruct* image);  // NULL: nothing
  virtual void free_buffer(void* data);        // encoder output or NULL
  // 1 when any of maximum width, height, long side or pixel count is set.
  virtual int32_t options_has_limits(const ImageOptions* options);
  // Fits, smooths, blurs and encodes the image by the options into out
  // (freed with free_buffer); JPEG with a target lowers its quality step by
  // step (never below 21). With keep_result the image behind the output
  // goes to options->result (the input itself when unchanged; else the
  // caller destroys it); changed tells whether it differs. 0; -1 for a NULL
  // image or a failed fit.
  virtual int32_t process(gdImageStruct* image, ImageOptions* options, Blob* out);
  // Makes the stored thumbnail (sharper, up to 30000 bytes) and the sent
  // one (up to 22000 bytes and what the message's texts leave of its
  // budget; small and blurred for pictures and videos, full_pair 0) from
  // the image, JPEG into heap buffers freed with free_buffer. Either output
  // may be NULL. The image stays the caller's. 0, or -1 when the image is
  // NULL or both outputs are.
  virtual int32_t create_thumbnails(gdImageStruct* image, Blob* stored, Blob* sent, int32_t full_pair, RichInfo* rich);
};

// Profile pictures (services/profile_image.cpp): the engine interface's
// profile_image_* operations, with their contracts (names and variants in
// engine/image.h).
class ProfileImageArea {
 public:
  virtual ~ProfileImageArea() = default;
  virtual int32_t set_limits(CAPI* engine, uint32_t max_width, uint32_t max_height, uint32_t max_long_side,
                             uint32_t max_pixels, int32_t thumbnail);
  virtual int32_t path(CAPI* engine, const Blob* address, uint32_t gid, int32_t own, int32_t thumbnail, int32_t larger,
                       char* buf);
  virtual int32_t cache_path(CAPI* engine, uint64_t hash, int32_t variant, char* buf);
  virtual int32_t cache_path_for(CAPI* engine, const Blob* key, int32_t variant, char* buf);
  virtual int32_t existing_path(CAPI* engine, const Blob* key, int32_t variant, char* buf);
  virtual int32_t remove(CAPI* engine, const Blob* key);
  virtual int32_t key(CAPI* engine, const Blob* address, uint32_t gid, int32_t own, int32_t number, int32_t l_flag,
                      char* buf);
  virtual int32_t failed(CAPI* engine, const Blob* key);
  virtual int64_t status(CAPI* engine, const Blob* key);
  virtual int32_t load(CAPI* engine, const Blob* key, int32_t variant, ImageBuffer* out);
  virtual int32_t convert(CAPI* engine, ImageBuffer* in, ImageBuffer* out);
  virtual int32_t reprocess(CAPI* engine, const Blob* key, ImageBuffer* out);
  virtual int32_t make_thumbnails(CAPI* engine, const Blob* key);
  virtual int32_t rename(CAPI* engine, const Blob* old_key, const Blob* new_key);
  virtual int32_t save(CAPI* engine, const Blob* key, ImageBuffer* image, char* path_buf, ImageBuffer* out);
};

// Phone numbers and the address-book sync (services/phone_ops.cpp,
// services/phone_sync.cpp): the engine's utilities interface's phone_* and
// contacts_sync_* operations, with their contracts.
class PhoneArea {
 public:
  virtual ~PhoneArea() = default;
  virtual int32_t prepare(CAPI* engine);
  virtual int32_t set_mcc(CAPI* engine, int32_t mcc);
  virtual int32_t set_own_number(CAPI* engine, const char* number, const char* country, PhoneNumberInfo* info);
  virtual int32_t set_country(CAPI* engine, const char* country, PhoneNumberInfo* info);
  virtual int32_t get_country(CAPI* engine, const char* country, PhoneNumberInfo* info);
  virtual int32_t get_country_by_mcc(CAPI* engine, int32_t mcc, PhoneNumberInfo* info);
  virtual int32_t parse(CAPI* engine, const char* number, uint32_t flags, const char* country, PhoneNumberInfo* info);
  virtual int32_t sync_begin(CAPI* engine, uint32_t parse_flags, uint32_t mode_flags, int32_t capacity);
  virtual int64_t sync_add(CAPI* engine, const char* number, const char* name);
  virtual int32_t sync_end(CAPI* engine);
  virtual int32_t sync_reset(CAPI* engine);
  virtual int32_t sync_schedule(CAPI* engine);
  // The engine is being released: the sync state it made ends, and a
  // reminder thread with it (waited for).
  virtual void release(CAPI* engine);
  // The account ends (engine/account.h): the contact-sync lists it compared
  // with, the names given with them, its open sync and its reminder's
  // schedule end with it.
  virtual void account_end(CAPI* engine);
};

// Link previews: the record (services/link_preview.h) and what its owner
// sees of it.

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

// The fetch of a link's preview (services/link_preview.cpp,
// services/link_preview_owner.cpp). Registered once for the process
// (link_preview_area_set), read with link_preview_area(). Without it no
// preview is made (create gives NULL, start -1).
class LinkPreviewArea {
 public:
  virtual ~LinkPreviewArea() = default;
  // A new zeroed preview (release frees it) whose image limit is
  // image_limit bytes (below 1024: no image is fetched), with the owner's
  // part: the message id, the preview flags, the canonical link (its bytes
  // pass into the record: *link is emptied) and the owner. NULL when memory
  // runs out (link is then left as it was).
  virtual LinkPreview* create(uint32_t image_limit, uint64_t mid, uint32_t flags, Blob* link, void* owner);
  // The owner's view of the record.
  virtual void view(LinkPreview* lp, LinkPreviewView* view);
  // Starts the page request of an http or https link on a thread of its
  // own (the link is copied). 0, or -1 when the link is blank or not an
  // http(s) URL or no thread could be started: nothing was requested and
  // the callback never comes.
  virtual int start(LinkPreview* lp, const char* link, LinkPreviewCallback callback);
  // Asks a started preview to stop (any thread, while the record is not
  // freed): its page request ends at its next read or write, no image is
  // fetched, and the callback comes with LINK_PREVIEW_DONE as always.
  virtual void cancel(LinkPreview* lp);
  // Frees the record and what it holds but the save path and the owner's
  // link, which stay the owner's. NULL does nothing.
  virtual void release(LinkPreview* lp);
};

// The areas an engine holds, each the registered one or its defaults.
// Written at set-up, before start; read afterwards by any thread.
struct ServiceAreas {
  LocationArea* location;
  FileTransferArea* file_transfer;
  ProfileImageArea* profile_images;
  PhoneArea* phone;
};

// Fills areas with the defaults (engine construction).
void service_areas_defaults(ServiceAreas* areas);

// The process-wide areas: the registered one, else the defaults. Set once
// at set-up; NULL puts the defaults back.
ImageArea* image_area();
void image_area_set(ImageArea* area);
LinkPreviewArea* link_preview_area();
void link_preview_area_set(LinkPreviewArea* area);

// ---------------------------------------------------------------------------
// HTTP (services/http.cpp)
// ---------------------------------------------------------------------------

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

// The HTTP client (services/http_fetch.cpp). Registered once for the
// process (http_area_set), read with http_area(). Without it every request
// fails with class 17 (the client's "any other" class).
class HttpArea {
 public:
  virtual ~HttpArea() = default;
  // Runs the request on the calling thread (https verified: chain and host
  // name). 0 when a 200 answer arrived whole from the URL's own origin (a
  // redirect elsewhere counts as a failure, and the client never carries
  // the body to another origin or from https to http); else the error class
  // of the failure (at least 1).
  virtual int fetch(HttpFetch* fetch);
};

// The registered HTTP client, else the default; set once at set-up, NULL
// puts the default back.
HttpArea* http_area();
void http_area_set(HttpArea* area);
