// KestroMessageImpl: construction, the predicates over status, flags and
// origin, content, sending, forwarding, deletion and dates.
#include "api/message.h"

#include <cstring>
#include <new>

#include "api/facade.h"
#include "runtime/strutil.h"

namespace {

// Message flag bits this class tests or sets beyond those of records.h.
constexpr uint64_t kFlagReceipt0 = 1ull << 0;
constexpr uint64_t kFlagReadReceipt = 1ull << 1;
constexpr uint64_t kFlagNotStored2 = 1ull << 2;
constexpr uint64_t kFlagNotStored3 = 1ull << 3;
constexpr uint64_t kFlagForwarded = 1ull << 6;
constexpr uint64_t kFlag7 = 1ull << 7;
constexpr uint64_t kFlag19 = 1ull << 19;
constexpr uint64_t kFlagLastRow = 1ull << 23;
constexpr uint64_t kFlagTransfer = 1ull << 44;
constexpr uint64_t kFlagDeleted = 1ull << 55;
constexpr uint64_t kFlagOnlyStored = 1ull << 56;

// Statuses of local rows.
constexpr uint16_t kStatusCallMissed = 21;
constexpr uint16_t kStatusCallIn = 22;
constexpr uint16_t kStatusCallOut = 23;
constexpr uint16_t kStatus32 = 32;
constexpr uint16_t kStatusE2eNotice = 35;
constexpr uint16_t kStatus36 = 36;
constexpr uint16_t kStatus37 = 37;
constexpr uint16_t kStatus38 = 38;

// A missing text stays null instead of becoming an empty string. The copy belongs to the message's
// pool, so the caller may free its own buffer, and the copy goes when the destructor cleans up the
// pool.
const char* pool_text(AllocPool* pool, const char* text) { return text ? allocpool_strdup(pool, text) : nullptr; }

}  // namespace

// ---- Construction ------------------------------------------------------------------

KestroMessageImpl::KestroMessageImpl(const char* peer_text, uint32_t gid) {
  // Zeroed parameters give a fresh message status, time, uid and group 0; only flags and expiry
  // get defaults.
  MessageParams params;
  memset(&params, 0, sizeof params);
  params.flags = MESSAGE_DEFAULT_FLAGS;
  params.expiry = (int32_t)MESSAGE_DEFAULT_EXPIRY_S;
  // Must run first: it creates the pool, and it also resets group_id and local_flags, so both are
  // assigned only after it.
  properties_from(&params, peer_text);
  group_id = gid;
  content_from(nullptr);
  // Without an engine the id stays 0, a value that resend refuses.
  IKestro* engine = get_api();
  if (engine) id = engine->new_message_id();
  local_flags = MESSAGE_LOCAL_FLAGS;
}

KestroMessageImpl::KestroMessageImpl(const MessageParams* params, const RichInfo* rich, const char* peer_text) {
  // The order matters: content_from copies into the pool made here and reads the flags set here to
  // decide about the data block.
  properties_from(params, peer_text);
  content_from(rich);
}

KestroMessageImpl::~KestroMessageImpl() {
  if (date) date_object_free(date);
  // The list entries live in the pool but their date objects do not, so the dates are freed while
  // the entries can still be read, before the pool is cleaned up.
  for (MessageDate* d = member_dates; d; d = d->next) date_object_free(d->date);
  allocpool_cleanup(pool);
}

void KestroMessageImpl::properties_from(const MessageParams* params, const char* peer_text) {
  pool = allocpool_create(MESSAGE_POOL_SIZE, MESSAGE_POOL_SIZE);
  id = params->id;
  reference_id = params->refid;
  flags = params->flags;
  when = params->when;
  expiry = (uint32_t)params->expiry;
  uid = params->uid;
  group_id = params->groupid;
  type = params->type;
  status = params->status;
  status_flags = params->status_flags;
  origin = params->origin;
  peer = pool_text(pool, peer_text);
  date = nullptr;
  member_dates = nullptr;
  local_flags = 0;
  forwarded_from = 0;
}

// The data block is taken only from a message whose data is not a rich body.
void KestroMessageImpl::content_from(const RichInfo* rich) {
  // Every content field is reset before the null check, so a message without rich content has
  // empty content rather than undefined pointers.
  data = {nullptr, 0};
  text = title = subtitle = nullptr;
  memset(&file, 0, sizeof file);
  file.one = 1;
  latitude = longitude = 0;
  if (!rich) return;
  // isRichMessage is false for a deleted or blanked message even with the rich bit set, so such a
  // message does take the data block.
  if (!isRichMessage() && rich->data && rich->datalen > 0) {
    data.data = (const uint8_t*)allocpool_memdup(pool, rich->data, (size_t)rich->datalen);
    // The length follows the copy: if the allocation fails it is 0, never a length beside a null
    // pointer.
    data.length = data.data ? (uint32_t)rich->datalen : 0;
  }
  text = pool_text(pool, rich->message);
  title = pool_text(pool, rich->title);
  subtitle = pool_text(pool, rich->subtitle);
  file.size = rich->filesize;
  // Only the low eight bits are kept: 0x102 is stored as 2.
  file.type = (uint8_t)(rich->filetype & 0xff);
  file.url = pool_text(pool, rich->fileurl);
  file.path = pool_text(pool, rich->filepath);
  if (rich->thumbnail && rich->thumbnail_len > 0) {
    file.thumbnail = (const uint8_t*)allocpool_memdup(pool, rich->thumbnail, (size_t)rich->thumbnail_len);
    file.thumbnail_length = file.thumbnail ? (uint32_t)rich->thumbnail_len : 0;
  }
  latitude = rich->lat;
  longitude = rich->lon;
}

// ---- Predicates ---------------------------------------------------------------------

bool KestroMessageImpl::isReceived() { return status == MSG_STATUS_RECEIVED || status == MSG_STATUS_RECEIVED_READ; }
// Either bit is enough, so a blanked message counts as deleted, while one with only the deleted
// bit is not blanked.
bool KestroMessageImpl::isDeleted() { return (flags & (kFlagDeleted | MSG_FLAG_BLANKED)) != 0; }
bool KestroMessageImpl::isBlanked() { return (flags & MSG_FLAG_BLANKED) != 0; }
bool KestroMessageImpl::isUpdate() { return (flags & MSG_FLAG_UPDATE) != 0; }
bool KestroMessageImpl::isUpdateMessage() { return isUpdate(); }
bool KestroMessageImpl::isUpdated() { return (flags & (MSG_FLAG_UPDATE | MSG_FLAG_STATUS_UPDATE)) != 0; }
bool KestroMessageImpl::hasFileTransfer() { return (flags & kFlagTransfer) != 0; }
bool KestroMessageImpl::isFileTransferFailed() { return isRichMessage() && (flags & MSG_FLAG_TRANSFER_FAILED); }
bool KestroMessageImpl::isForwarded() { return (flags & kFlagForwarded) != 0; }
bool KestroMessageImpl::hasFlag7() { return (flags & kFlag7) != 0; }
bool KestroMessageImpl::isEndToEndNotice() { return status == kStatusE2eNotice; }
bool KestroMessageImpl::hasFlag3() { return (flags & kFlagNotStored3) != 0; }
// Deletion overrides the rich bit, which also makes isFileTransferFailed false for a deleted
// message.
bool KestroMessageImpl::isRichMessage() { return !isDeleted() && (flags & MSG_FLAG_RICH); }
bool KestroMessageImpl::isStatus32() { return status == kStatus32; }
bool KestroMessageImpl::hasStatus32() { return status == kStatus32; }
bool KestroMessageImpl::isStatus36() { return status == kStatus36; }
bool KestroMessageImpl::isStatus37() { return status == kStatus37; }
bool KestroMessageImpl::isStatus38() { return status == kStatus38; }
bool KestroMessageImpl::isCallStatus21() { return status == kStatusCallMissed; }
bool KestroMessageImpl::isCallStatus22() { return status == kStatusCallIn; }
bool KestroMessageImpl::isCallStatus23() { return status == kStatusCallOut; }
bool KestroMessageImpl::isCallLog() { return isCallStatus21() || isCallStatus22() || isCallStatus23(); }
// For call rows the lowest bit of type tells video from voice: type 3 is video, type 2 is voice.
// Other rows are neither.
bool KestroMessageImpl::isVideoCallLog() { return isCallLog() && (type & 1); }
bool KestroMessageImpl::isVoiceCallLog() { return isCallLog() && !(type & 1); }
// Excludes statuses 21 to 23, 32 and 36 only; 35, 37 and 38 still pass, so isOutgoing has to rule
// out 37 and 38 by itself.
bool KestroMessageImpl::isRegularMessage() { return !isStatus36() && !isCallLog() && !hasStatus32(); }
bool KestroMessageImpl::isLastMessage() { return (flags & kFlagLastRow) != 0; }

bool KestroMessageImpl::isOutgoing() {
  if (isCallLog() || isStatus32() || isReceived() || hasStatus32() || isStatus36() || isStatus37() || isStatus38())
    return false;
  if (!isRegularMessage()) return false;
  return status <= MSG_STATUS_READ || isFailed();
}

bool KestroMessageImpl::matches(const char* other_peer, uint32_t gid) {
  // A group id on either side decides alone: group 7 against 7 matches whatever the peers are, and
  // 7 against 0 does not. Peers are compared only when both ids are 0, and a null peer matches
  // nothing, not even another null.
  if (group_id || gid) return group_id == gid;
  return peer && other_peer && strcmp(peer, other_peer) == 0;
}

// Asked through the interface: the other object may be the application's
// own. The test is symmetric, so the other's answer is this one's.
bool KestroMessageImpl::matchesMessage(KestroMessageProperties* other) {
  if (!other) return false;
  return other->matches(peer, group_id);
}

// ---- Flags ------------------------------------------------------------------------------

void KestroMessageImpl::setFlags(uint64_t mask, int32_t on) {
  // All bits of the mask change together and the rest are kept: flags 3 with mask 6 become 7 when
  // on, 1 when off.
  if (on) flags |= mask;
  else flags &= ~mask;
}

// This and the setters below change only this object's flags; stored rows are reached through the
// deletion calls further down.
void KestroMessageImpl::setDeleted(int32_t on) { setFlags(kFlagDeleted, on); }
void KestroMessageImpl::setBlanked(int32_t on) { setFlags(MSG_FLAG_BLANKED, on); }
void KestroMessageImpl::setFlag2(int32_t on) { setFlags(kFlagNotStored2, on); }
void KestroMessageImpl::setFlag3(int32_t on) { setFlags(kFlagNotStored3, on); }
void KestroMessageImpl::setReadReceiptRequested(int32_t on) { setFlags(kFlagReadReceipt, on); }
void KestroMessageImpl::setFlag0(int32_t on) { setFlags(kFlagReceipt0, on); }
void KestroMessageImpl::setFlag56(int32_t on) { setFlags(kFlagOnlyStored, on); }
void KestroMessageImpl::setUpdate(int32_t on) { setFlags(MSG_FLAG_UPDATE, on); }
void KestroMessageImpl::setFlag19(int32_t on) { setFlags(kFlag19, on); }

// ---- Content ------------------------------------------------------------------------------

void KestroMessageImpl::setPeer(const char* value) { peer = pool_text(pool, value); }
void KestroMessageImpl::setMessage(const char* value) { text = pool_text(pool, value); }
void KestroMessageImpl::setTitle(const char* value) { title = pool_text(pool, value); }
void KestroMessageImpl::setSubtitle(const char* value) { subtitle = pool_text(pool, value); }

void KestroMessageImpl::setData(const KestroMessageData* block) {
  // Cleared first, so a null block removes the data and to_rich goes back to the text and file
  // fields.
  data = {nullptr, 0};
  if (!block) return;
  if (block->data && block->length) data.data = (const uint8_t*)allocpool_memdup(pool, block->data, block->length);
  data.length = block->length;
}

void KestroMessageImpl::setFilePath(const char* path) {
  file.path = pool_text(pool, path);
  // The url is dropped so that a newly set path is not sent beside the url of an earlier file.
  file.url = nullptr;
}

void KestroMessageImpl::setThumbnail(const uint8_t* bytes, uint16_t length) {
  file.thumbnail = bytes && length ? (const uint8_t*)allocpool_memdup(pool, bytes, length) : nullptr;
  file.thumbnail_length = length;
}

// ---- Sending --------------------------------------------------------------------------------

void KestroMessageImpl::to_rich(RichInfo* rich) const {
  // The structure borrows this message's pointers without copying, so it may be used only while
  // the message lives and its content is unchanged.
  memset(rich, 0, sizeof *rich);
  // A data block excludes everything else: text, file, location and local_flags then stay zero in
  // the result.
  if (data.data && data.length) {
    rich->data = data.data;
    rich->datalen = (int32_t)data.length;
    return;
  }
  rich->message = text;
  rich->title = title;
  rich->subtitle = subtitle;
  rich->filetype = file.type;
  rich->fileurl = file.url;
  rich->filepath = file.path;
  rich->thumbnail = file.thumbnail;
  rich->thumbnail_len = (int32_t)file.thumbnail_length;
  rich->lat = latitude;
  rich->lon = longitude;
  rich->localflags = local_flags;
}

void KestroMessageImpl::to_params(MessageParams* params) const {
  // Time, status, status flags and origin are not passed on; they stay 0.
  memset(params, 0, sizeof *params);
  params->id = id;
  params->refid = reference_id;
  params->flags = flags;
  params->uid = uid;
  params->groupid = group_id;
  params->type = type;
  params->expiry = (int32_t)expiry;
}

int32_t KestroMessageImpl::send() {
  IKestro* engine = get_api();
  if (!engine) return -1;
  // The three flags are cleared before to_params copies the flags; cleared later, they would still
  // reach the engine. The change remains on this object after sending.
  setUpdate(0);
  setFlag3(0);
  setFlag56(0);
  MessageParams params;
  to_params(&params);
  // A forward passes only the source's id, so text or a file set on this object is not sent with
  // it. A forwarded_from of 0 means an ordinary message.
  if (forwarded_from) return engine->forward_message(&params, peer, forwarded_from, 1);
  RichInfo rich;
  to_rich(&rich);
  return engine->send_file_message(&params, peer, &rich);
}

int32_t KestroMessageImpl::resend() {
  IKestro* engine = get_api();
  if (!engine || !id) return -1;
  // Only the id is handed over, so changes made to this object's content are not part of the
  // retry.
  return engine->retry_message(id);
}

KestroMessage* KestroMessageImpl::forwardTo(const char* to) {
  // The copy gets its own id and default flags but none of the source's content; the link is the
  // source id that send looks at. Null when the allocation fails.
  KestroMessageImpl* copy = new (std::nothrow) KestroMessageImpl(to, 0);
  if (copy) copy->forwarded_from = id;
  return copy;
}

KestroMessage* KestroMessageImpl::forwardToGroup(uint32_t gid) {
  KestroMessageImpl* copy = new (std::nothrow) KestroMessageImpl(nullptr, gid);
  if (copy) copy->forwarded_from = id;
  return copy;
}

// ---- Deletion and editing -----------------------------------------------------------------

int32_t KestroMessageImpl::deleteLocal() {
  // The four deletions go through the public object by id and return -1 without it; this object's
  // own flags are left as they are.
  Kestro* api = get_api_instance();
  return api ? api->deleteLocalMessage(id) : -1;
}

int32_t KestroMessageImpl::blankLocal() {
  Kestro* api = get_api_instance();
  return api ? api->blankLocalMessage(id) : -1;
}

int32_t KestroMessageImpl::removeEverywhere() {
  Kestro* api = get_api_instance();
  // The 1 is the recall argument, which the two local variants above do not have.
  return api ? api->removeMessage(id, 1) : -1;
}

int32_t KestroMessageImpl::deleteEverywhere() {
  Kestro* api = get_api_instance();
  return api ? api->deleteMessage(id, 1) : -1;
}

// A time in the future wraps to a large age: not editable.
bool KestroMessageImpl::isEditable() {
  if (status > MSG_STATUS_READ || isDeleted()) return false;
  Kestro* api = get_api_instance();
  if (!api) return false;
  // Whole seconds, rounded down: with a window of 900, an age of 900999 ms gives 900 and is still
  // editable, 901000 ms is not.
  const uint64_t age_s = (api->getTimestamp() - when) / 1000;
  // The cast through 32 bits avoids sign extension: a window of -1 becomes 4294967295 seconds,
  // still far below the age a future time wraps to.
  return age_s <= (uint64_t)(uint32_t)api->getEditWindow();
}

// ---- Dates -----------------------------------------------------------------------------------

KestroDateTime* KestroMessageImpl::getDate() {
  // Made on the first request and then kept, so a later change of the message's time does not show
  // in it.
  if (!date) date = date_object_new(when);
  return date;
}

// A date answers only for the address and kind it was made for; another
// member's address asks the store again. Every date handed out stays the
// message's until it is destroyed.
KestroDateTime* KestroMessageImpl::member_date(const char* address, int32_t read) {
  // Outside a group the caller's address is ignored and the peer is used, so null is accepted
  // there; in a group a blank address yields no date.
  if (!group_id) address = peer;
  if (str_is_blank(address)) return nullptr;
  for (MessageDate* d = member_dates; d; d = d->next)
    if (d->read == read && strcmp(d->address, address) == 0) return d->date;
  IKestro* engine = get_api();
  if (!engine) return nullptr;
  const uint64_t ms = engine->status_time(id, address, read);
  // A time of 0 is not remembered, so a later call asks the engine again and can find a time
  // recorded meanwhile.
  if (!ms) return nullptr;
  // Entry and address come before the date object: if either fails, nothing exists outside the
  // pool that the destructor would miss.
  MessageDate* entry = (MessageDate*)allocpool_calloc(pool, 1, sizeof(MessageDate));
  const char* kept = pool_text(pool, address);
  if (!entry || !kept) return nullptr;
  entry->date = date_object_new(ms);
  if (!entry->date) return nullptr;
  entry->address = kept;
  entry->read = read;
  // Linked only once complete, so the search above and the destructor can use each entry's address
  // and date without null checks.
  entry->next = member_dates;
  member_dates = entry;
  return entry->date;
}
