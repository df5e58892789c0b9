// A simulated selective forwarding unit (SFU) for group-call tests, attached
// to a running loopback service (support/test_service.h). Members speak to
// it with group-call PDUs (support/sfu_sim_pdu.h) carried as records on
// channel 144; it speaks to them as the service's system sender.
//
//   SfuSim sfu;
//   sfu_sim_attach(&sfu, &service);
//   ... alice's engine starts a conference in group 77 and publishes ...
//   SfuSimReceived publish;
//   ASSERT_TRUE(sfu_sim_wait(&sfu, [](const SfuSimReceived& r) { return r.pdu.op == SFU_OP_PUBLISH; },
//                            5000, &publish));
//   ... the simulator has answered it (operation 2, a new id) ...
//   SfuSimSend to;
//   to.room = 77;                           // every member of group 77
//   sfu_sim_send_room_state(&sfu, &to, &room);
//   sfu_sim_detach(&sfu);
//
// What it sees. Every record a member sends on channel 144 (whoever it is
// addressed to) is taken from the service (never routed to other members),
// decoded and recorded. Server messages of an engine in SFU mode (system
// messages on channel 0 of type 20 to the service: the pseudo-address "1" or
// the system uid; or to a group) are decoded and recorded too, and left to
// the service, which consumes them (or routes them to the group).
//
// What it answers by itself:
// - A publish (operation 1 whose first participant record has target 0):
//   operation 2 to the member, header id = a new stream id, a media block
//   whose flags are config.media_flags; the carrying record's refid is the
//   publish's refid (the member's id of the stream) and it has no group id.
//   The stream is listed (sfu_sim_streams) with both ids; so is a
//   subscription (target non-zero), which is not answered.
// - A member's ping echo (operation 9) counts as the answer to the ping of
//   the stream with that id. Pings are the simulator's to send (sfu_sim_ping).
// - A stop (operation 5) of a listed stream (header id = either id) removes
//   it from the list.
//
// Records the simulator sends: channel 144, type 21, flags 0x404, expiry 5,
// a new id (tag 3), refid and group id as SfuSimSend says; the sender is the
// service's system uid and address (config.system_uid, system_address) named
// by both (TS_SENDER_UID_ADDRESS), or a member when SfuSimSend.from_uid is
// set (a forged PDU). They are queued like test_service_push: an offline
// member gets them at its next login.
//
// Threads: the service's connection threads hand records over; one thread of
// the simulator decodes them and answers. Every function may be called from
// any thread, not from the predicate of sfu_sim_wait.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/sfu_sim_pdu.h"
#include "support/test_service.h"

enum : uint16_t {
  SFU_CHANNEL = 144,        // channel (tag 10) of a group-call record
  SFU_MSG_TYPE = 21,        // type (tag 11) of a group-call record
  SFU_SERVER_MSG_TYPE = 20,  // type of an SFU-mode server message (channel 0)
};

// A PDU a member sent.
struct SfuSimReceived {
  uint32_t from_uid = 0;  // the sending account
  int sfu_mode = 0;       // 1: a server message of an engine in SFU mode
  TsMessage msg;          // the carrying record (groupid, refid, id, flags ...)
  int result = -1;        // sfu_sim_pdu_decode's result
  std::string error;      // why it did not decode
  SfuSimPdu pdu;
};

// A stream a member published or subscribed to, as the simulator knows it.
struct SfuSimStream {
  uint32_t member = 0;    // the member that sent the publish or subscription
  uint32_t target = 0;    // 0: the member's own stream; else the participant subscribed to
  uint32_t stream = 0;    // stream id of its participant record
  uint64_t member_id = 0; // the member's id of it (refid of the publish)
  uint64_t id = 0;        // the id the simulator answered with (0: not answered)
  int echoes = 0;         // ping echoes received for it
};

struct SfuSimConfig {
  int answer_publish = 1;                            // 0: record publishes only
  uint32_t media_flags = SFU_MEDIA_AUDIO | SFU_MEDIA_VIDEO;  // media block flags of the answer
};

// Who gets a PDU and how its record reads.
struct SfuSimSend {
  uint32_t to_uid = 0;    // one member; 0: every member of room
  uint32_t room = 0;      // the group whose members get it when to_uid is 0
  uint32_t groupid = 0;   // group id (tag 6) of the record; 0: none (the SFU's own conference)
  uint64_t refid = 0;     // refid (tag 13): the member's id of the stream concerned
  uint32_t from_uid = 0;  // 0: the system sender; else this uid speaks (a forged PDU; no copy to it)
  std::string from_address;  // with from_uid: its address ("" names the uid alone)
};

// Room state: operation 10 with the active and time values and participant
// records. Header id = the SfuSimSend's refid.
struct SfuSimRoom {
  uint16_t active = 0;         // header tag 11
  uint32_t time = 0;           // header tag 12
  uint32_t media_flags = 0;    // media block flags (the call type is (flags >> 1) & 3); 0: no block
  std::vector<SfuSimParticipant> participants;
};

struct SfuSimImpl;
struct SfuSim {
  SfuSimConfig config;  // copied at attach
  SfuSimImpl* impl = nullptr;
};

// Takes the service's record hook (one simulator per service) and starts the
// simulator's thread. 0, or -1 (already attached).
int sfu_sim_attach(SfuSim* sim, TestService* ts);
// Gives the hook back (records on channel 144 are routed again), stops the
// thread. Before the service stops. Safe when not attached.
void sfu_sim_detach(SfuSim* sim);

// Copies of the PDUs received and of the streams known, oldest first.
std::vector<SfuSimReceived> sfu_sim_received(SfuSim* sim);
std::vector<SfuSimStream> sfu_sim_streams(SfuSim* sim);
// Waits until a received PDU (also one before the call) satisfies pred;
// 1 with a copy of the first that does in *out (may be NULL), 0 on time-out.
int sfu_sim_wait(SfuSim* sim, const std::function<bool(const SfuSimReceived&)>& pred, uint32_t timeout_ms,
                 SfuSimReceived* out);
// Forgets the PDUs received (the streams stay).
void sfu_sim_clear(SfuSim* sim);

// Sends the PDU (encoded) or raw bytes as a record's data. The number of
// members it was queued for, or -1 (an unknown member, a room without
// members, or not attached).
int sfu_sim_send(SfuSim* sim, const SfuSimSend* to, const SfuSimPdu* pdu);
int sfu_sim_send_raw(SfuSim* sim, const SfuSimSend* to, const std::vector<uint8_t>& data);
// Operation 10 with the room's values and records. The values are kept for
// the room (to.room, else to.groupid) and carried by the stream changes below.
int sfu_sim_send_room_state(SfuSim* sim, const SfuSimSend* to, const SfuSimRoom* room);
// Operation 10 carrying one stream announcement (target 0) with flags
// active | add (add) or active alone (remove) ORed into p's flags (remove
// clears add); header id = to.refid, active and time values the room's last.
int sfu_sim_add_stream(SfuSim* sim, const SfuSimSend* to, const SfuSimParticipant* p);
int sfu_sim_remove_stream(SfuSim* sim, const SfuSimSend* to, const SfuSimParticipant* p);
// Operation 9 with header id = id to one member, refid = id, no group id.
int sfu_sim_ping(SfuSim* sim, uint32_t to_uid, uint64_t id);
