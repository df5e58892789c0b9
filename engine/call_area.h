// What the engine asks of the calls: the one-to-one calls, the group call,
// the SFU messages and the ICE/TURN provider. The engine never links to
// calls/: it holds a CallArea, which the calls hand it when they are set up
// on an engine (calls_area_attach, calls/call_area.h), and its call
// operations each forward to it in one line (engine/call_area.cpp).
//
// Until the calls are set up the engine holds the plain area, whose
// operations are the ones below: calls are refused with -1, the queries
// answer "no call" (0 or NULL), call messages are dropped and no delivery
// report is taken for a call. The calls' state stays in the engine object
// (CallState, GroupCallState and IceProvider, engine/service_state.h).
//
// Every operation takes the engine first; the rest are those of the engine
// operation of the same name (engine/interfaces.h). One area object serves
// any number of engines: it keeps no state of its own.
#pragma once

#include <cstdint>

#include "engine/call_interfaces.h"

class CAPI;
struct MessageParams;

// No destructor: never deleted through this interface, and the areas are
// objects of the process that outlive every engine (nothing to run at exit).
class CallArea {
 public:
  // ---- One-to-one calls -------------------------------------------------
  virtual int32_t call_place(CAPI* engine, const char* address, int32_t video);
  virtual int32_t call_answer(CAPI* engine, int32_t ignored, int32_t video, int32_t take_waiting);
  virtual int32_t call_hangup(CAPI* engine, uint32_t call_id, int32_t status, int32_t reject_waiting);
  virtual int32_t call_mute(CAPI* engine, int32_t audio, int32_t video, int32_t mute);
  virtual int32_t call_hold(CAPI* engine, int32_t on);
  virtual int32_t call_prepare_media(CAPI* engine, int32_t disable_turn);
  virtual int32_t call_send_info(CAPI* engine, uint64_t value, uint16_t a, uint16_t b);
  virtual int32_t call_has_waiting(CAPI* engine);
  virtual uint32_t call_get_id(CAPI* engine);
  virtual int32_t call_set_external_state(CAPI* engine, int32_t busy_status, int32_t event);
  virtual int32_t call_get_mute_state(CAPI* engine);
  virtual int32_t call_get_type(CAPI* engine, uint32_t uid, uint32_t gid);
  virtual const char* call_get_peer(CAPI* engine);
  virtual int32_t set_call_option(CAPI* engine, int32_t option, int32_t value, void* pointer);
  virtual void set_call_factory(CAPI* engine, int32_t video, CallFactory factory);

  // ---- The media object's reports (KestroCallObserver) ------------------
  virtual int32_t call_observer_event(CAPI* engine, int32_t event, const void* data, int32_t len);
  virtual int32_t on_call_state(CAPI* engine, int32_t state);
  virtual int32_t on_call_data(CAPI* engine, const void* data, int32_t len);
  // A server of the ICE/TURN provider's list (TurnProviderListener).
  virtual int32_t on_ice_server(CAPI* engine, int32_t kind, const char* url, const char* user, const char* credential);

  // ---- The group call (IKestroConf) and the SFU messages ----------------
  virtual int32_t groupcall_start(CAPI* engine, uint32_t gid);
  virtual int32_t groupcall_join(CAPI* engine, int32_t ignored);
  virtual int32_t groupcall_leave(CAPI* engine, int32_t ignored);
  virtual int32_t groupcall_add_local_stream(CAPI* engine, uint32_t stream, uint32_t flags);
  virtual int32_t groupcall_call(CAPI* engine, uint32_t uid, uint32_t stream, uint32_t flags, uint32_t size,
                                 int32_t ask);
  virtual int32_t groupcall_hangup(CAPI* engine, uint32_t uid, uint32_t stream);
  virtual int32_t groupcall_mute(CAPI* engine, uint32_t uid, uint32_t stream, int32_t audio, int32_t video,
                                 int32_t mute);
  virtual int32_t groupcall_set_resolution(CAPI* engine, uint32_t uid, uint32_t stream, uint32_t size, int32_t ignored);
  virtual int32_t groupcall_send_media_data(CAPI* engine, uint32_t uid, uint32_t stream, uint32_t size, int32_t type,
                                            const char* text, const char* text2, uint32_t value);
  virtual void groupcall_send_message(CAPI* engine, uint16_t type, uint32_t a, uint32_t b, uint16_t c, uint64_t d,
                                      const uint32_t* pairs, int32_t count);
  virtual int32_t groupcall_send_text(CAPI* engine, uint32_t a, uint32_t b, const char* text);
  virtual int32_t sfu_send(CAPI* engine, uint32_t gid, const void* data, int32_t len);
  virtual int32_t sfu_send_participant(CAPI* engine, void* record, int32_t mode);
  virtual int32_t sfu_send_info(CAPI* engine, void* info, int32_t flag);

  // ---- What the engine's worker and receive path ask ---------------------
  // Runs the due call timers; milliseconds until the next one, 0 when none.
  virtual int64_t check_timers(CAPI* engine);
  // A status record of an own outgoing message: 0 when it concerns the
  // current one-to-one call (channel 128, an id of a message the call sent,
  // params->peer NULL or the call's peer), else -1; the engine reports the
  // record to its listener only then.
  virtual int on_delivery(CAPI* engine, MessageParams* params);
  // A received call-signalling message (channel 128, no group). linked 1: a
  // copy from a linked device; replay 1 or 2: a waiting call replayed.
  virtual int on_call_message(CAPI* engine, MessageParams* params, const char* peer, const void* data, int32_t len,
                              int linked, int replay);
  // One received group-call packet (channel 144). 0.
  virtual int on_groupcall_message(CAPI* engine, MessageParams* params, const void* data, int32_t len);
  // Forgets every source of the engine's ICE/TURN provider (the login names
  // a new provider URL, or the account ends). Never waits for a running
  // fetch. Any thread.
  virtual void reset_ice_provider(CAPI* engine);
  // The account's scope ends (engine/account.h): its current call and its
  // waiting call end as a local hang-up ends them (the peer is sent the
  // end, the listener told, the call logged) and nothing of them is left
  // (the built-in media proxy hands the engine nothing more of them); its
  // conference is left as groupcall_leave leaves it.
  virtual void account_end(CAPI* engine);
  // Frees the media objects' reports still waiting for the worker, and the
  // built-in media proxy hands the engine nothing more (it waits for an
  // event being handed to the engine's listener). Engine destruction, once
  // its threads ended (engine_end_services), before the engine's listener
  // may go; called again it does nothing more.
  virtual void release(CAPI* engine);
};

// The plain area: the one an engine holds until the calls are set up.
CallArea* call_area_plain();
