// KestroMessageImpl: the KestroMessage the application composes and sends,
// and the snapshot of a message the library reports to its listener.
//
// Every text and byte copy of a message lives in its own allocation pool
// (4096 bytes, growing by 4096); a setter replaces the pointer and the old
// copy stays in the pool until the message is destroyed. Date objects belong
// to the message and are destroyed with it. A message is used by one thread
// at a time; a reported one lives on the notifying thread's stack for one
// listener call.
#pragma once

#include <cstdint>

#include "engine/records.h"
#include "kestro/kestro.h"
#include "runtime/pool.h"

enum : uint32_t {
  MESSAGE_POOL_SIZE = 4096,            // first block of a message's pool, and its growth
  MESSAGE_DEFAULT_FLAGS = 3,           // receipts asked: delivery and read
  MESSAGE_DEFAULT_EXPIRY_S = 5184000,  // 60 days
  MESSAGE_LOCAL_FLAGS = 0x100F0C,      // rich-content local flags of a new message
};

// A read or delivery date the message handed out for one member's address.
struct MessageDate {
  KestroDateTime* date;  // the date object; destroyed with the message
  const char* address;   // the address it answers for (pool copy)
  int32_t read;          // 1 read time, 0 delivery time
  MessageDate* next;     // pool memory
};

class KestroMessageImpl : public KestroMessage {
 public:
  // A new message to a peer or a group: flags 3, expiry 5184000, local flags
  // MESSAGE_LOCAL_FLAGS and a fresh id once the singleton's engine exists.
  KestroMessageImpl(const char* peer, uint32_t gid);
  // A snapshot of a message the engine reports: params and rich (NULL: no
  // rich content) are copied, local flags 0.
  KestroMessageImpl(const MessageParams* params, const RichInfo* rich, const char* peer);
  ~KestroMessageImpl() override;

  // ---- KestroMessageProperties ------------------------------------------------
  void setType(uint16_t value) override { type = value; }
  uint16_t getType() override { return type; }
  void setExpiry(uint32_t seconds) override { expiry = seconds; }
  uint32_t getExpiry() override { return expiry; }
  void setStatus(uint16_t value) override { status = value; }
  uint16_t getStatus() override { return status; }
  void setReferenceId(uint64_t value) override { reference_id = value; }
  uint64_t getReferenceId() override { return reference_id; }
  bool hasReferenceId() override { return reference_id != 0; }
  bool isReceived() override;
  bool isSent() override { return status == MSG_STATUS_SENT; }
  bool isDelivered() override { return status == MSG_STATUS_DELIVERED; }
  bool isRead() override { return status == MSG_STATUS_READ; }
  bool isReceivedRead() override { return status == MSG_STATUS_RECEIVED_READ; }
  bool isUnread() override { return status == MSG_STATUS_RECEIVED; }
  void setDeleted(int32_t on) override;
  void setBlanked(int32_t on) override;
  bool isDeleted() override;
  bool isBlanked() override;
  bool isUpdate() override;
  bool isUpdateMessage() override;
  bool isUpdated() override;
  bool hasFileTransfer() override;
  bool isFileTransferFailed() override;
  bool isForwarded() override;
  bool hasFlag7() override;
  bool isEndToEndNotice() override;
  bool hasFlag3() override;
  bool isRichMessage() override;
  bool isPlainMessage() override { return !isRichMessage(); }
  bool isStatus32() override;
  bool hasStatus32() override;
  bool isStatus36() override;
  bool isStatus37() override;
  bool isStatus38() override;
  bool isCallStatus21() override;
  bool isCallStatus22() override;
  bool isCallStatus23() override;
  bool isCallLog() override;
  bool isVideoCallLog() override;
  bool isVoiceCallLog() override;
  bool isRegularMessage() override;
  int32_t reservedPredicate() override { return 0; }
  int32_t callLogCheck() override { return isCallLog() ? 0 : -1; }
  bool isOutgoing() override;
  bool isPending() override { return status == MSG_STATUS_PENDING; }
  bool isLastMessage() override;
  bool isFromStore() override { return origin == 1; }
  bool isSummary() override { return origin == 2; }
  bool isConversationSummary() override { return origin == 2; }
  bool isRealtime() override { return origin == 0; }
  bool isResent() override { return origin == 3; }
  bool isGroupMessage() override { return group_id != 0; }
  bool isFailed() override { return (status & 0x80) != 0; }
  bool matches(const char* other_peer, uint32_t gid) override;
  bool matchesMessage(KestroMessageProperties* other) override;
  void setPeer(const char* text) override;
  void setGroupId(uint32_t gid) override { group_id = gid; }
  void setFlags(uint64_t mask, int32_t on) override;
  void setFlag2(int32_t on) override;
  void setFlag3(int32_t on) override;
  void setReadReceiptRequested(int32_t on) override;
  void setFlag0(int32_t on) override;
  void setFlag56(int32_t on) override;
  void setUpdate(int32_t on) override;
  void setFlag19(int32_t on) override;
  KestroDateTime* getDate() override;
  KestroDateTime* getDeliveryDate(const char* address) override { return member_date(address, 0); }
  KestroDateTime* getReadDate(const char* address) override { return member_date(address, 1); }

  // ---- KestroMessage --------------------------------------------------------------
  void setMessage(const char* text) override;
  void setTitle(const char* text) override;
  void setSubtitle(const char* text) override;
  void setData(const KestroMessageData* block) override;
  void setFilePath(const char* path) override;
  void setFileType(uint8_t kind) override { file.type = kind; }
  void setThumbnail(const uint8_t* bytes, uint16_t length) override;
  void setLatitude(double value) override { latitude = value; }
  void setLongitude(double value) override { longitude = value; }
  const char* getMessage() override { return text; }
  const char* getTitle() override { return title; }
  const char* getSubtitle() override { return subtitle; }
  const KestroMessageData* getData() override { return &data; }
  const KestroMessageFile* getFile() override { return &file; }
  double getLatitude() override { return latitude; }
  double getLongitude() override { return longitude; }
  int32_t send() override;
  int32_t resend() override;
  KestroMessage* forwardTo(const char* to) override;
  KestroMessage* forwardToGroup(uint32_t gid) override;
  int32_t deleteLocal() override;
  int32_t blankLocal() override;
  int32_t removeEverywhere() override;
  int32_t deleteEverywhere() override;
  bool isEditable() override;
  void destroy() override { delete this; }

  // The record send hands to the engine: data alone when the message has
  // data, else texts, file, thumbnail, location and local flags.
  void to_rich(RichInfo* rich) const;
  // The parameters send hands to the engine: ids, flags, uid, group, type
  // and expiry; status, channel and time are the engine's to fill.
  void to_params(MessageParams* params) const;

  // Properties.
  uint64_t id;                // 0 until one is assigned
  uint32_t uid;               // the sender's user id
  uint32_t group_id;          // 0 for a one-to-one message
  const char* peer;           // the other party (a received group message: the sender); pool copy
  KestroDateTime* date;       // date of `when`, made on first request; owned
  MessageDate* member_dates;  // read and delivery dates handed out, newest first
  uint64_t reference_id;      // the message this one refers to
  uint64_t flags;             // MSG_FLAG_* and the other message flag bits
  uint64_t when;              // message time, ms
  uint32_t expiry;            // lifetime, s
  uint16_t status;            // MSG_STATUS_*
  uint16_t type;              // the application's message type
  uint8_t origin;             // 0 live, 1 read-session row, 2 summary row, 3 sent again
  uint8_t status_flags;       // the engine's status flags byte
  AllocPool* pool;            // every text and byte copy of the message; owned
  // Content.
  uint32_t local_flags;     // rich-content local flags handed over by send
  uint64_t forwarded_from;  // id of the message this one sends again; 0 none
  KestroMessageData data;   // raw data (pool copy)
  const char* text;         // pool copies
  const char* title;
  const char* subtitle;
  KestroMessageFile file;  // path, URL and thumbnail are pool copies
  double latitude;
  double longitude;

 private:
  void properties_from(const MessageParams* params, const char* peer_text);
  void content_from(const RichInfo* rich);
  KestroDateTime* member_date(const char* address, int32_t read);
};
