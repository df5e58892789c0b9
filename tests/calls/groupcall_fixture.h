// Shared pieces of the group-call tests over the codec: a PDU builder over the codec's encoders, a decoded view
// of a sent PDU, and an engine that records what it is asked to send.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "calls/call_area.h"
#include "calls/groupcall.h"
#include "calls/groupcall_collector.h"
#include "calls/sfu.h"
#include "engine/capi.h"
#include "engine/queue_fixture.h"
#include "runtime/tlv.h"

namespace gc {

using Bytes = std::vector<uint8_t>;

// A PDU: header fields and the blocks each test sets; participant records
// are encoded as they are (flags as given: the test writes the record form
// the SFU sends, not the one an engine's encoder makes).
struct Pdu {
  SfuPdu header{};
  std::vector<SfuParticipant> records;
  const SfuMediaParams* media = nullptr;
  const SfuData* data = nullptr;
  const SfuAppMessage* app = nullptr;
  std::vector<SfuPair> pairs;
  const SfuText* text = nullptr;
};

// The SFU's record form: the tag-17 flags written as they are (encoding with
// the add mode keeps them when ADD is among them and 0x1000 is not).
inline Bytes encode(const Pdu& p) {
  TlvCursor c;
  EXPECT_EQ(0, sfu_encode_start(&c, 16384, &p.header));
  for (const SfuParticipant& r : p.records) {
    const uint32_t mode = (r.flags & SFU_PART_ADD) ? (uint32_t)SFU_PART_MODE_ADD : 0u;
    SfuParticipant w = r;
    if (!(r.flags & SFU_PART_ADD)) w.flags &= ~(uint32_t)SFU_PART_REQUEST;
    EXPECT_EQ(0, sfu_encode_participant(&c, &w, mode));
  }
  if (p.media) {
    EXPECT_EQ(0, sfu_encode_media(&c, p.media));
  }
  if (p.data) {
    EXPECT_EQ(0, sfu_encode_data(&c, p.data));
  }
  if (p.app) {
    EXPECT_EQ(0, sfu_encode_app_message(&c, p.app, p.pairs.data(), (uint32_t)p.pairs.size()));
  }
  if (p.text) {
    EXPECT_EQ(0, sfu_encode_text(&c, p.text));
  }
  EXPECT_EQ(0, sfu_encode_end(&c));
  Bytes out(c.data, c.data + c.pos);
  free(c.data);
  return out;
}

inline SfuParticipant record(uint32_t uid, uint32_t stream, uint32_t flags, uint64_t stamp = 0,
                             const char* address = nullptr) {
  SfuParticipant r;
  memset(&r, 0, sizeof r);
  r.uid = uid;
  r.stream_id = stream;
  r.flags = flags;
  r.stamp = stamp;
  r.address = address;
  r.address_len = address ? (uint32_t)strlen(address) : 0;
  return r;
}

// A sent PDU decoded (texts point into bytes, which the view keeps).
struct Decoded {
  Bytes bytes;
  int rc = -1;
  SfuPdu pdu{};
  SfuParticipant records[64];
  SfuPair pairs[8];
  explicit Decoded(const Bytes& b) : bytes(b) { decode(); }
  Decoded(const Decoded& o) : Decoded(o.bytes) {}
  Decoded& operator=(const Decoded& o) {
    bytes = o.bytes;
    decode();
    return *this;
  }
  void decode() { rc = sfu_decode(&pdu, bytes.data(), (int32_t)bytes.size(), records, sizeof records, pairs, 8); }
};

// One message the engine was asked to send.
struct Sent {
  MessageParams p;
  std::string to;
  Bytes data;
  Decoded decoded() const { return Decoded(data); }
};

// The plain engine with the calls set up and its message operation
// recorded (nothing is queued).
class RecordingEngine : public CAPI {
 public:
  RecordingEngine() : CAPI(nullptr, 0) { calls_area_attach(this); }
  int32_t message(MessageParams* p, const char* to, const void* data, int32_t len) override {
    Sent s;
    s.p = *p;
    s.to = to ? to : "";
    s.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    std::lock_guard<std::mutex> g(mu);
    sent.push_back(s);
    return result;
  }
  std::vector<Sent> all_sent() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
  void forget() {
    std::lock_guard<std::mutex> g(mu);
    sent.clear();
  }
  std::mutex mu;
  std::vector<Sent> sent;
  int32_t result = 0;
};

}  // namespace gc
