// The call status payload: encoder, decoder and the clear-text summary.
#include "calls/callstatus.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "runtime/log.h"
#include "runtime/tlv.h"

namespace {

// A trimmed integer item of a field width bytes wide (the host is
// little-endian: the value's first bytes are the field's).
int add_uint(TlvCursor* c, uint16_t tag, uint64_t value, uint32_t width) { return tlv_add(c, tag, width, &value, 1); }

// Zero counts as success without writing anything. The decoder zeroes its record first, so a
// missing item and a zero value read back the same.
int add_nonzero(TlvCursor* c, uint16_t tag, uint64_t value, uint32_t width) {
  return value ? add_uint(c, tag, value, width) : 0;
}

// The pointer alone decides presence: a set pointer with len 0 still writes an empty item, while a
// null pointer drops the item whatever len says.
int add_blob(TlvCursor* c, uint16_t tag, const uint8_t* data, uint32_t len) {
  return data ? tlv_add(c, tag, len, data, 0) : 0;
}

int add_empty(TlvCursor* c, uint16_t tag) { return tlv_add(c, tag, 0, nullptr, 0); }

// Uses the same presence test as add_blob, so a length left beside a null pointer adds nothing to
// the buffer size.
uint64_t blob_size(const uint8_t* data, uint32_t len) { return data ? len : 0; }

int carries_platform(uint32_t status) {
  return status == CALL_STATUS_REQUEST || status == CALL_STATUS_RINGING || status == CALL_STATUS_ANSWERED;
}

// Flags 0x100001 go out as 0x1. 0x100000 alone becomes 0, and add_nonzero then leaves the whole
// item out.
uint32_t wire_flags(const CallStatusPayload* p) { return p->flags & ~uint32_t(CALL_FLAGS_INTERNAL); }

// Other statuses return 0, which callers take as success. The code is written untrimmed, so it is
// one byte even when zero.
int add_platform(TlvCursor* c, CAPI* e, uint32_t status) {
  return carries_platform(status) ? tlv_add(c, CST_PLATFORM, 1, &e->platform, 0) : 0;
}

int add_info(TlvCursor* c, const CallStatusPayload* p) {
  if (add_nonzero(c, CST_INFO_VALUE, p->info_value, 8) != 0) return -1;
  return add_nonzero(c, CST_INFO_WORD, p->info_word, 8);
}

// The first item that fails ends the chain with -1, leaving a partial payload in the cursor that
// callstatus_encode discards.
int add_payload_items(TlvCursor* c, CAPI* e, const CallStatusPayload* p) {
  if (add_uint(c, CST_CALL_ID, p->call_id, 4) != 0 || add_uint(c, CST_STATUS, p->status, 4) != 0 ||
      add_uint(c, CST_SENDER_UID, e->get_uid(), 4) != 0)
    return -1;
  if (add_nonzero(c, CST_RESERVED_WORD, p->reserved_word, 4) != 0 || add_nonzero(c, CST_FLAGS, wire_flags(p), 4) != 0 ||
      add_nonzero(c, CST_ACK_TIMEOUT, p->ack_timeout_ms, 4) != 0 ||
      add_nonzero(c, CST_ANSWER_TIMEOUT, p->answer_timeout_ms, 4) != 0 ||
      add_nonzero(c, CST_REQUEST_LIFETIME, p->request_lifetime_ms, 4) != 0 ||
      add_nonzero(c, CST_RESERVED_VALUE, p->reserved_value, 8) != 0)
    return -1;
  if (add_blob(c, CST_MEDIA, p->media, p->media_len) != 0 ||
      add_blob(c, CST_RESERVED_BLOB_1, p->reserved_blob_1, p->reserved_blob_1_len) != 0 ||
      add_blob(c, CST_RESERVED_BLOB_2, p->reserved_blob_2, p->reserved_blob_2_len) != 0)
    return -1;
  if (add_platform(c, e, p->status) != 0 || add_info(c, p) != 0) return -1;
  // callstatus_decode stops at the marker, so an item added after it would never reach a decoded
  // record.
  if (add_empty(c, CST_MARKER) != 0) return -1;
  return add_empty(c, CST_END);
}

// Unlike the full payload, the summary closes with the end item alone and has no marker.
int add_summary_items(TlvCursor* c, CAPI* e, const CallStatusPayload* p) {
  if (add_uint(c, CST_CALL_ID, p->call_id, 4) != 0 || add_uint(c, CST_STATUS, p->status, 4) != 0) return -1;
  if (add_nonzero(c, CST_RESERVED_WORD, p->reserved_word, 4) != 0 || add_nonzero(c, CST_FLAGS, wire_flags(p), 4) != 0)
    return -1;
  if (add_platform(c, e, p->status) != 0 || add_info(c, p) != 0) return -1;
  return add_empty(c, CST_END);
}

// An integer item into its zeroed field when it is no wider than the field.
void take_uint(void* field, uint32_t width, uint32_t len, const uint8_t* value) {
  // Copies only the low bytes, so the field must already be zero above them: bytes 60 EA in a
  // 4-byte field give 0xEA60, which is 60000.
  if (len > 0 && len <= width) memcpy(field, value, len);
}

void take_item(CallStatusPayload* p, uint16_t type, uint32_t len, const uint8_t* value) {
  switch (type) {
    case CST_CALL_ID: return take_uint(&p->call_id, 4, len, value);
    case CST_STATUS: return take_uint(&p->status, 4, len, value);
    case CST_RESERVED_WORD: return take_uint(&p->reserved_word, 4, len, value);
    case CST_FLAGS: return take_uint(&p->flags, 4, len, value);
    case CST_ACK_TIMEOUT: return take_uint(&p->ack_timeout_ms, 4, len, value);
    case CST_ANSWER_TIMEOUT: return take_uint(&p->answer_timeout_ms, 4, len, value);
    case CST_REQUEST_LIFETIME: return take_uint(&p->request_lifetime_ms, 4, len, value);
    case CST_SENDER_UID: return take_uint(&p->sender_uid, 4, len, value);
    case CST_RESERVED_VALUE: return take_uint(&p->reserved_value, 8, len, value);
    case CST_INFO_VALUE: return take_uint(&p->info_value, 8, len, value);
    case CST_INFO_WORD: return take_uint(&p->info_word, 8, len, value);
    // Blobs are kept as views, not copies. If the tag repeats, the last item replaces the earlier
    // pointer and length.
    case CST_MEDIA:
      p->media = value;
      p->media_len = len;
      return;
    case CST_RESERVED_BLOB_1:
      p->reserved_blob_1 = value;
      p->reserved_blob_1_len = len;
      return;
    case CST_RESERVED_BLOB_2:
      p->reserved_blob_2 = value;
      p->reserved_blob_2_len = len;
      return;
    default: return;  // unknown tags and the platform code
  }
}

}  // namespace

uint8_t* callstatus_encode(CAPI* e, const CallStatusPayload* p, uint32_t* out_len) {
  *out_len = 0;
  // Summed in 64 bits because the lengths are 32-bit: two blobs of 0x80000000 bytes would wrap to
  // 0 and get far too small a buffer.
  const uint64_t size = CALLSTATUS_ENCODE_BASE + blob_size(p->media, p->media_len) +
                        blob_size(p->reserved_blob_1, p->reserved_blob_1_len) +
                        blob_size(p->reserved_blob_2, p->reserved_blob_2_len);
  // This bound also makes the later narrowing of size to uint32_t lossless.
  if (size > INT32_MAX) {
    LOG_EF("callstatus_encode", "payload of %llu bytes refused\n", (unsigned long long)size);
    return nullptr;
  }
  uint8_t* buf = static_cast<uint8_t*>(malloc(size));
  if (!buf) return nullptr;
  TlvCursor c;
  tlv_init(&c, buf, uint32_t(size));
  if (add_payload_items(&c, e, p) != 0) {
    free(buf);
    return nullptr;
  }
  *out_len = uint32_t(c.pos);
  return buf;
}

int callstatus_decode(CAPI*, CallStatusPayload* out, const void* data, int32_t len) {
  // Must come before the loop: take_uint relies on zeroed fields, and items that are missing or
  // too wide are left at 0.
  memset(out, 0, sizeof *out);
  if (data && len > 0) {
    TlvCursor c;
    tlv_init(&c, const_cast<void*>(data), uint32_t(len));
    uint16_t type;
    uint32_t n;
    const uint8_t* value;
    while (tlv_get(&c, &type, &n, &value) == 0 && type != CST_END && type != CST_MARKER) take_item(out, type, n, value);
  }
  // Runs after the loop so that it covers a missing item, an explicit zero, an item wider than 4
  // bytes and empty input alike.
  if (out->request_lifetime_ms == 0) out->request_lifetime_ms = CALLSTATUS_DEFAULT_LIFETIME_MS;
  return 0;
}

int32_t send_callstatus_summary(CAPI* e, const CallStatusPayload* p, const char* peer) {
  if (!peer || e->e2e_is_active(peer) != 1) return -1;
  uint8_t body[CALLSTATUS_SUMMARY_MAX];
  TlvCursor c;
  tlv_init(&c, body, sizeof body);
  // An item that does not fit the fixed buffer cancels the summary before a message id is drawn.
  if (add_summary_items(&c, e, p) != 0) return -1;
  MessageParams m;
  memset(&m, 0, sizeof m);
  m.id = e->new_message_id();
  m.expiry = CALLSTATUS_SUMMARY_EXPIRY_S;
  m.channel = CALLSTATUS_SUMMARY_CHANNEL;
  m.type = CALLSTATUS_SUMMARY_TYPE;
  m.flags = CALLSTATUS_SUMMARY_FLAGS;
  // Sends c.pos bytes, the part actually written, not the whole array.
  return e->message(&m, peer, body, c.pos);
}
