// The service areas' defaults, the process-wide areas' registry and the
// engine interface's operations of the areas, each a forward to the area
// the engine holds (engine/upcalls.h).
#include <atomic>
#include <cstring>

#include "engine/account.h"
#include "engine/capi.h"
#include "engine/upcalls.h"
#include "runtime/log.h"

// ---------------------------------------------------------------------------
// Defaults: an engine without the area
// ---------------------------------------------------------------------------

void LocationArea::set_params(CAPI*, uint32_t, uint32_t, uint32_t) {}
void LocationArea::meter_set(CAPI*, int32_t, uint32_t) {}
// A plain zero, with no error value: a caller cannot tell a meter that has measured nothing from
// an engine without the location area.
double LocationArea::meter_get(CAPI*) { return 0.0; }
// Returns -1 without touching query, fix or result, so whatever the caller put there is still
// there after the refusal. The image operations further down behave differently and zero their
// output.
int32_t LocationArea::get_peer(CAPI*, const char*, uint32_t, LocationQuery*, LocationFix*, GeoResult*) { return -1; }
int32_t LocationArea::get_own(CAPI*, LocationFix*, GeoResult*, int32_t) { return -1; }
int32_t LocationArea::set(CAPI*, uint64_t, int32_t, uint32_t, double, double, double) { return -1; }
int32_t LocationArea::unsubscribe(CAPI*, const char*, uint32_t, int32_t) { return -1; }
void LocationArea::set_visibility(CAPI*, uint32_t) {}
void LocationArea::set_searchable_dist(CAPI*, uint32_t) {}
int32_t LocationArea::search_nearby(CAPI*, LocationQuery*, int32_t, int32_t) { return -1; }
int32_t LocationArea::search_more(CAPI*, uint64_t) { return -1; }
int32_t LocationArea::share(CAPI*, const char*, uint32_t, uint32_t, uint32_t, int32_t) { return -1; }
uint64_t LocationArea::timer(CAPI*) { return 0; }
int LocationArea::report_due(CAPI*) { return 0; }
void LocationArea::on_foreground(CAPI*, uint64_t) {}
void LocationArea::enable(CAPI*, int) {}
uint32_t LocationArea::take_pending_age(CAPI*, int) { return 0; }
uint32_t LocationArea::last_sent_age(CAPI*) { return 0; }
// Unlike the -1 of the request operations around it, the answer here is 0, so the two defaults are
// not interchangeable when code tests for a negative result.
int LocationArea::process_pdu(CAPI*, MessageParams*, const char*, const void*, int32_t) { return 0; }
int LocationArea::restore_peer(CAPI*, PeerEntry*, const Blob*) { return -1; }
void LocationArea::account_end(CAPI*) {}

int32_t FileTransferArea::set_url(CAPI*, const char*, const char*) { return -1; }
int32_t FileTransferArea::add(CAPI*, uint64_t, int32_t, uint32_t, const char*, const char*) { return -1; }
int32_t FileTransferArea::start(CAPI*, uint64_t, int32_t, const char*, const char*) { return -1; }
int32_t FileTransferArea::stop(CAPI*, uint64_t, int32_t) { return -1; }
int32_t FileTransferArea::progress(CAPI*, uint64_t, int32_t, int32_t, void*, const char*) { return -1; }
// 0 is exact rather than an error: add and start of this default refuse every transfer, so none
// can be running.
int32_t FileTransferArea::active_count(CAPI*) { return 0; }
void FileTransferArea::stop_all(CAPI*) {}
// The one transfer default that succeeds. It writes a defined mode, 0, and returns 0, so a caller
// can go on to read rich->transfer_mode. rich is written without a check and must not be null.
int FileTransferArea::get_mode(CAPI*, uint64_t, RichInfo* rich) {
  rich->transfer_mode = 0;
  return 0;
}
int FileTransferArea::add_message(CAPI*, uint64_t, MessageParams*, RichInfo*) { return -1; }

// With no image ever created here, the other defaults have no image to work on, which is why
// destroy can be empty and process simply answers -1.
gdImageStruct* ImageArea::create_from_file(const char*) { return nullptr; }
gdImageStruct* ImageArea::create_from_buffer(ImageBuffer*) { return nullptr; }
// The whole struct is zeroed so that a caller that overlooks the -1 finds null pointers and zero
// sizes instead of stack garbage. Anything the struct pointed to is overwritten and not freed:
// pass one that owns nothing.
int32_t ImageArea::get_rgba(gdImageStruct*, ImageBuffer* buffer) {
  if (buffer) memset(buffer, 0, sizeof *buffer);
  return -1;
}
void ImageArea::destroy(gdImageStruct*) {}
// Frees nothing, since this default allocates nothing. A buffer has to go back to the area that
// made it: after image_area_set(nullptr), image_area() leads here and the memory would stay
// allocated.
void ImageArea::free_buffer(void*) {}
int32_t ImageArea::options_has_limits(const ImageOptions*) { return 0; }
int32_t ImageArea::process(gdImageStruct*, ImageOptions*, Blob*) { return -1; }
int32_t ImageArea::create_thumbnails(gdImageStruct*, Blob*, Blob*, int32_t, RichInfo*) { return -1; }

namespace {

// A name or path buffer emptied, as a refused profile-picture operation
// leaves it.
int32_t refuse_name(char* buf) {
  // Only the terminator is written, so one byte of room is enough, and a null buffer is accepted.
  // The -1 lets a default return this call directly.
  if (buf) buf[0] = 0;
  return -1;
}

// Clears the result struct itself and releases nothing it held, so out must not own pixels on
// entry. Null is accepted; the answer is -1 either way.
int32_t refuse_image(ImageBuffer* out) {
  if (out) memset(out, 0, sizeof *out);
  return -1;
}

}  // namespace

int32_t ProfileImageArea::set_limits(CAPI*, uint32_t, uint32_t, uint32_t, uint32_t, int32_t) { return -1; }
// The caller gets both signals, -1 and an empty string, so code that looks only at the text does
// not open a leftover path.
int32_t ProfileImageArea::path(CAPI*, const Blob*, uint32_t, int32_t, int32_t, int32_t, char* buf) {
  return refuse_name(buf);
}
int32_t ProfileImageArea::cache_path(CAPI*, uint64_t, int32_t, char* buf) { return refuse_name(buf); }
int32_t ProfileImageArea::cache_path_for(CAPI*, const Blob*, int32_t, char* buf) { return refuse_name(buf); }
int32_t ProfileImageArea::existing_path(CAPI*, const Blob*, int32_t, char* buf) { return refuse_name(buf); }
int32_t ProfileImageArea::remove(CAPI*, const Blob*) { return -1; }
int32_t ProfileImageArea::key(CAPI*, const Blob*, uint32_t, int32_t, int32_t, int32_t, char* buf) {
  return refuse_name(buf);
}
// 0 here but -1 from status just below: without the area no key counts as failed, while its status
// is still reported as an error value.
int32_t ProfileImageArea::failed(CAPI*, const Blob*) { return 0; }
int64_t ProfileImageArea::status(CAPI*, const Blob*) { return -1; }
int32_t ProfileImageArea::load(CAPI*, const Blob*, int32_t, ImageBuffer* out) { return refuse_image(out); }
// Only the output is cleared and the input keeps its contents. Passing the same struct for both
// would therefore wipe the input too.
int32_t ProfileImageArea::convert(CAPI*, ImageBuffer*, ImageBuffer* out) { return refuse_image(out); }
int32_t ProfileImageArea::reprocess(CAPI*, const Blob*, ImageBuffer* out) { return refuse_image(out); }
int32_t ProfileImageArea::make_thumbnails(CAPI*, const Blob*) { return -1; }
int32_t ProfileImageArea::rename(CAPI*, const Blob*, const Blob*) { return -1; }
int32_t ProfileImageArea::save(CAPI*, const Blob*, ImageBuffer*, char* path_buf, ImageBuffer* out) {
  // The first helper's result is dropped because both helpers return -1; the call is made for
  // emptying path_buf, so that both outputs are cleared on refusal.
  refuse_name(path_buf);
  return refuse_image(out);
}

int32_t PhoneArea::prepare(CAPI*) { return -1; }
int32_t PhoneArea::set_mcc(CAPI*, int32_t) { return -1; }
int32_t PhoneArea::set_own_number(CAPI*, const char*, const char*, PhoneNumberInfo*) { return -1; }
int32_t PhoneArea::set_country(CAPI*, const char*, PhoneNumberInfo*) { return -1; }
int32_t PhoneArea::get_country(CAPI*, const char*, PhoneNumberInfo*) { return -1; }
int32_t PhoneArea::get_country_by_mcc(CAPI*, int32_t, PhoneNumberInfo*) { return -1; }
int32_t PhoneArea::parse(CAPI*, const char*, uint32_t, const char*, PhoneNumberInfo*) { return -1; }
int32_t PhoneArea::sync_begin(CAPI*, uint32_t, uint32_t, int32_t) { return -1; }
// The result is 64 bits wide, unlike its neighbours, so it has to be kept in an int64_t; a refusal
// is still -1.
int64_t PhoneArea::sync_add(CAPI*, const char*, const char*) { return -1; }
int32_t PhoneArea::sync_end(CAPI*) { return -1; }
int32_t PhoneArea::sync_reset(CAPI*) { return -1; }
int32_t PhoneArea::sync_schedule(CAPI*) { return -1; }
void PhoneArea::release(CAPI*) {}
void PhoneArea::account_end(CAPI*) {}

// Null is the refusal. The other defaults of this area ignore their preview argument, so passing
// that null on to them does no harm.
LinkPreview* LinkPreviewArea::create(uint32_t, uint64_t, uint32_t, Blob*, void*) { return nullptr; }
// There is no return value to report a refusal, so the zeroed view is all the caller gets. view is
// written without a null check, unlike the buffers of the image defaults.
void LinkPreviewArea::view(LinkPreview*, LinkPreviewView* view) { memset(view, 0, sizeof *view); }
// The callback is dropped, not called: on -1 the caller must finish the work itself and not wait
// for a completion.
int LinkPreviewArea::start(LinkPreview*, const char*, LinkPreviewCallback) { return -1; }
void LinkPreviewArea::cancel(LinkPreview*) {}
void LinkPreviewArea::release(LinkPreview*) {}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

namespace {

// One object of each kind serves every engine in the process. That works because the defaults
// above keep no state: they use only their arguments. A default that stored something in the
// object would share it among all engines and threads.
LocationArea g_no_location;
FileTransferArea g_no_file_transfer;
ProfileImageArea g_no_profile_images;
PhoneArea g_no_phone;
ImageArea g_no_images;
LinkPreviewArea g_no_link_previews;
HttpArea g_no_http;

// Null means nothing is registered, and the getters below replace it with the default object.
// These three are process-wide, while location, file transfer, profile images and phone are
// pointers held per engine. The null is a constant initialiser, so a registration made during
// another file's static initialisation is not overwritten.
std::atomic<ImageArea*> g_images{nullptr};
std::atomic<LinkPreviewArea*> g_link_previews{nullptr};
std::atomic<HttpArea*> g_http{nullptr};

// The "any other" error class of the HTTP client, for a request no client
// can run.
constexpr int kHttpNoClient = 17;

}  // namespace

// Has to run before the first forwarded call, because the CAPI operations below dereference these
// pointers without a null check. It overwrites whatever was there and releases nothing, so real
// areas are installed after it, not before.
void service_areas_defaults(ServiceAreas* areas) {
  areas->location = &g_no_location;
  areas->file_transfer = &g_no_file_transfer;
  areas->profile_images = &g_no_profile_images;
  areas->phone = &g_no_phone;
}

// The result is not null, so callers can use it directly. The pointer is loaded once into a local:
// testing one load and returning another could yield null if the area were unregistered in
// between. The acquire pairs with the release in image_area_set, so a thread that sees the pointer
// also sees the object's construction.
ImageArea* image_area() {
  ImageArea* area = g_images.load(std::memory_order_acquire);
  return area ? area : &g_no_images;
}

// Passing null goes back to the default. The previous area is neither freed nor waited for: a
// thread may still be using a pointer it fetched earlier, so an area must outlive its last user
// and not merely its registration.
void image_area_set(ImageArea* area) { g_images.store(area, std::memory_order_release); }

// Looked up afresh on each call. Code that creates a preview and later releases it should keep the
// area it started with, since a registration in between would hand the preview to a different
// area.
LinkPreviewArea* link_preview_area() {
  LinkPreviewArea* area = g_link_previews.load(std::memory_order_acquire);
  return area ? area : &g_no_link_previews;
}

void link_preview_area_set(LinkPreviewArea* area) { g_link_previews.store(area, std::memory_order_release); }

// The request is not looked at or filled in; the error class alone tells the caller that it did
// not run. The value is positive, so a test for a negative result would miss it.
int HttpArea::fetch(HttpFetch*) { return kHttpNoClient; }

HttpArea* http_area() {
  HttpArea* area = g_http.load(std::memory_order_acquire);
  return area ? area : &g_no_http;
}

void http_area_set(HttpArea* area) { g_http.store(area, std::memory_order_release); }

// ---------------------------------------------------------------------------
// The engine interface's operations of the areas
// ---------------------------------------------------------------------------

void CAPI::location_set_params(uint32_t min_distance_m, uint32_t share_distance_m, uint32_t min_interval) {
  areas.location->set_params(this, min_distance_m, share_distance_m, min_interval);
}
void CAPI::location_meter_set(int32_t mode, uint32_t duration_s) { areas.location->meter_set(this, mode, duration_s); }
double CAPI::location_meter_get() { return areas.location->meter_get(this); }
// The lambda captures its arguments by reference, so it is valid only during this call and must
// not be stored for later.
int32_t CAPI::location_get_peer(const char* address, uint32_t gid, LocationQuery* query, LocationFix* fix,
                                GeoResult* result) {
  // The peer's record is the account's: held while it is read.
  return account_call(this, "location_get_peer", (int32_t)-1,
                      [&] { return areas.location->get_peer(this, address, gid, query, fix, result); });
}
// Goes straight to the area without account_call, unlike the operations that take a peer address.
// An area that touches account records here gets no hold from this forward.
int32_t CAPI::location_get_own(LocationFix* fix, GeoResult* result, int32_t current) {
  return areas.location->get_own(this, fix, result, current);
}
int32_t CAPI::location_set(uint64_t age_us, int32_t type, uint32_t duration_s, double latitude, double longitude,
                           double accuracy) {
  return areas.location->set(this, age_us, type, duration_s, latitude, longitude, accuracy);
}
// Wrapped in account_call as in location_get_peer, because the address names a peer whose record
// belongs to the account.
int32_t CAPI::location_unsubscribe(const char* address, uint32_t gid, int32_t cancel) {
  return account_call(this, "location_unsubscribe", (int32_t)-1,
                      [&] { return areas.location->unsubscribe(this, address, gid, cancel); });
}
void CAPI::location_set_visibility(uint32_t visibility) { areas.location->set_visibility(this, visibility); }
void CAPI::location_set_searchable_dist(uint32_t distance_m) { areas.location->set_searchable_dist(this, distance_m); }
int32_t CAPI::location_search_nearby(LocationQuery* query, int32_t option_a, int32_t option_b) {
  return areas.location->search_nearby(this, query, option_a, option_b);
}
int32_t CAPI::location_search_more(uint64_t search_id) { return areas.location->search_more(this, search_id); }
int32_t CAPI::location_share(const char* address, uint32_t gid, uint32_t duration_s, uint32_t distance_m,
                             int32_t flag) {
  return account_call(this, "location_share", (int32_t)-1,
                      [&] { return areas.location->share(this, address, gid, duration_s, distance_m, flag); });
}

int32_t CAPI::file_transfer_set_url(const char* url, const char* auth) {
  return areas.file_transfer->set_url(this, url, auth);
}
namespace {

// A transfer begun while the account is being switched would outlive it
// (engine/account.h): refused, -1.
bool transfer_refused(CAPI* e, const char* op, uint64_t id) {
  // Any state other than ACCOUNT_STEADY refuses, so a state added to the switch later is refused
  // by default. The check reads the state once and holds nothing afterwards.
  if (e->account_switch.load() == ACCOUNT_STEADY) return false;
  // op is the public operation's name, passed in because two operations share this helper. The
  // cast matches %llu on platforms where uint64_t is unsigned long.
  LOG_EF(op, "transfer %llu refused: the account is being switched\n", (unsigned long long)id);
  return true;
}

}  // namespace

// The refusal comes before the area is reached, so the area records nothing for this id. The -1
// looks the same as the area's own; only the log line tells them apart.
int32_t CAPI::file_transfer_add(uint64_t id, int32_t type, uint32_t flags, const char* path, const char* url) {
  if (transfer_refused(this, "file_transfer_add", id)) return -1;
  return areas.file_transfer->add(this, id, type, flags, path, url);
}
int32_t CAPI::file_transfer_start(uint64_t id, int32_t type, const char* url, const char* form) {
  if (transfer_refused(this, "file_transfer_start", id)) return -1;
  return areas.file_transfer->start(this, id, type, url, form);
}
// Not gated by transfer_refused, on purpose for the caller: a transfer that is already running can
// still be stopped during an account switch. Progress reports pass through in the same way.
int32_t CAPI::file_transfer_stop(uint64_t id, int32_t type) { return areas.file_transfer->stop(this, id, type); }
int32_t CAPI::file_transfer_progress(uint64_t id, int32_t type, int32_t percent, void* transfer, const char* url) {
  return areas.file_transfer->progress(this, id, type, percent, transfer, url);
}
int32_t CAPI::file_transfer_active_count() { return areas.file_transfer->active_count(this); }

int32_t CAPI::profile_image_set_limits(uint32_t max_width, uint32_t max_height, uint32_t max_long_side,
                                       uint32_t max_pixels, int32_t thumbnail) {
  return areas.profile_images->set_limits(this, max_width, max_height, max_long_side, max_pixels, thumbnail);
}
// own, thumbnail and larger are adjacent integers of one type, so a swapped pair would compile
// silently. Keep the order equal to that of ProfileImageArea::path. No size goes with buf: its
// length is a matter between the caller and the area.
int32_t CAPI::profile_image_path(const Blob* address, uint32_t gid, int32_t own, int32_t thumbnail, int32_t larger,
                                 char* buf) {
  return areas.profile_images->path(this, address, gid, own, thumbnail, larger, buf);
}
int32_t CAPI::profile_image_cache_path(uint64_t hash, int32_t variant, char* buf) {
  return areas.profile_images->cache_path(this, hash, variant, buf);
}
int32_t CAPI::profile_image_cache_path_for(const Blob* key, int32_t variant, char* buf) {
  return areas.profile_images->cache_path_for(this, key, variant, buf);
}
int32_t CAPI::profile_image_existing_path(const Blob* key, int32_t variant, char* buf) {
  return areas.profile_images->existing_path(this, key, variant, buf);
}
// The area's method is called remove because delete is a reserved word in C++.
int32_t CAPI::profile_image_delete(const Blob* key) { return areas.profile_images->remove(this, key); }
int32_t CAPI::profile_image_key(const Blob* address, uint32_t gid, int32_t own, int32_t number, int32_t l_flag,
                                char* buf) {
  return areas.profile_images->key(this, address, gid, own, number, l_flag, buf);
}
int32_t CAPI::profile_image_failed(const Blob* key) { return areas.profile_images->failed(this, key); }
int64_t CAPI::profile_image_status(const Blob* key) { return areas.profile_images->status(this, key); }
int32_t CAPI::profile_image_load(const Blob* key, int32_t variant, ImageBuffer* out) {
  return areas.profile_images->load(this, key, variant, out);
}
int32_t CAPI::profile_image_convert(ImageBuffer* in, ImageBuffer* out) {
  return areas.profile_images->convert(this, in, out);
}
int32_t CAPI::profile_image_reprocess(const Blob* key, ImageBuffer* out) {
  return areas.profile_images->reprocess(this, key, out);
}
int32_t CAPI::profile_image_make_thumbnails(const Blob* key) {
  return areas.profile_images->make_thumbnails(this, key);
}
int32_t CAPI::profile_image_rename(const Blob* old_key, const Blob* new_key) {
  return areas.profile_images->rename(this, old_key, new_key);
}
int32_t CAPI::profile_image_save(const Blob* key, ImageBuffer* image, char* path_buf, ImageBuffer* out) {
  return areas.profile_images->save(this, key, image, path_buf, out);
}

int32_t CAPI::phone_prepare() { return areas.phone->prepare(this); }
int32_t CAPI::phone_set_mcc(int32_t mcc) { return areas.phone->set_mcc(this, mcc); }
int32_t CAPI::phone_set_own_number(const char* number, const char* country, PhoneNumberInfo* info) {
  return areas.phone->set_own_number(this, number, country, info);
}
int32_t CAPI::phone_set_country(const char* country, PhoneNumberInfo* info) {
  return areas.phone->set_country(this, country, info);
}
int32_t CAPI::phone_get_country(const char* country, PhoneNumberInfo* info) {
  return areas.phone->get_country(this, country, info);
}
int32_t CAPI::phone_get_country_by_mcc(int32_t mcc, PhoneNumberInfo* info) {
  return areas.phone->get_country_by_mcc(this, mcc, info);
}
// Answers -1 whatever phone area is installed: the call does not reach the area at all.
int32_t CAPI::phone_unsupported(int32_t, int32_t, int32_t) { return -1; }
int32_t CAPI::phone_parse(const char* number, uint32_t flags, const char* country, PhoneNumberInfo* info) {
  return areas.phone->parse(this, number, flags, country, info);
}
// The contact synchronisation has no area of its own: it belongs to the phone area, so replacing
// areas.phone replaces these five operations as well.
int32_t CAPI::contacts_sync_begin(uint32_t parse_flags, uint32_t mode_flags, int32_t capacity) {
  return areas.phone->sync_begin(this, parse_flags, mode_flags, capacity);
}
int64_t CAPI::contacts_sync_add(const char* number, const char* name) {
  return areas.phone->sync_add(this, number, name);
}
int32_t CAPI::contacts_sync_end() { return areas.phone->sync_end(this); }
int32_t CAPI::contacts_sync_reset() { return areas.phone->sync_reset(this); }
int32_t CAPI::contacts_sync_schedule() { return areas.phone->sync_schedule(this); }
