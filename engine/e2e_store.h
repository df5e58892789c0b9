// Stored form of the end-to-end states: the own state (inside the session
// state, item 69) and each peer state (kept per contact by the store through
// save_e2e_state / load_e2e_state). A sequence of TLV items:
//
// Key record, in order (a record of type 0 writes nothing):
//   20 type (1)  21 key_id (8)  22 created (8)  23 last_used (8)
//   24 expiry (8)  25 use_count (4)  26 use_limit (4)     -- each when not 0
//   27 key bytes (always)  28 organisation (always)  29 common name, 30 uid (when present)
// Key chain: own_key, peer_key, own_previous, secret, then 6 acked_peer_key_id
//   and 7 peer_acked_key_id (8 each, when not 0, and only when a record of the
//   chain was written: item 20 is what tells a reader which chain they belong to).
// Peer state: 5 version (2), 3 identity_id, 12 peer_ciphers, 13 announced_ciphers,
//   18 flags (when not 0), 14 tag_length (always), 11 peer_cipher (when not 0),
//   16 status (always), 8 password, 15 aad (always, length 0 when unset),
//   9 pending_resend_id (when not 0), 17 request_id (always), the identity
//   record, the root chain, the DH chain.
// Own state: 5 = 2 (first bytes 25 02), 3 identity_id (when not 0), 8 password,
//   15 aad (always), the identity record, the identity_public record.
//
// Integers are trimmed little-endian; a reader takes a value only when its
// length is at most the field's width (else the field stays 0). Bytes and
// texts go without terminator.
//
// Decoding: item 20 selects the record that the following items 21-30 fill
// (own state: 1 identity, 2/3 identity_public; peer: 2/3 identity, 4-7 root
// own/peer/previous/secret, 10-13 the same of the DH chain); other types and
// items before the first 20 are lost. Types 4-7 and 10-13 also select the
// chain for items 6 and 7. A second item 27 before the next item 20 belongs to
// a record stored without its type and is lost too, so it never empties the
// record before it. An item 27 longer than E2E_KEY_MAX is ignored. A peer
// state whose certificate identity has expired loads empty.
//
// Nothing is ever stored without all its items: a state that does not fit its
// buffer grows the buffer (the identity key is never dropped, so a restart
// never makes a new identity).
//
// Like every end-to-end operation these run with the context's lock held
// (engine/e2e.h), except where a function says it takes it.
#pragma once

#include <cstdint>

#include "engine/e2e.h"
#include "engine/records.h"
#include "runtime/tlv.h"

class CAPI;

enum : uint32_t {
  E2E_OWN_STATE_BUFFER = 512,    // first size of the own-state buffer
  E2E_PEER_STATE_BUFFER = 1024,  // first size of the shared peer-state buffer
  E2E_PEER_LOAD_BUFFER = 512,    // buffer offered to the store when loading
  E2E_STATE_MAX = 1u << 20,      // a state never grows its buffer beyond this
};

// Item writers: 0 when every item fitted, -1 when one did not (the writer
// goes on with the next item, so a larger buffer must be used).
int e2e_key_record_encode(TlvCursor* c, const E2eKeyRecord* rec);
int e2e_key_chain_encode(TlvCursor* c, const E2eKeyChain* chain);
int e2e_peer_state_encode(TlvCursor* c, const E2ePeerState* peer);
int e2e_own_state_encode(TlvCursor* c, const E2eContext* ctx);

// Exactly one of ctx and peer. Bytes written; 0 when the own identity private
// key (or the peer's identity key) is empty: such a state is not stored; -1
// when the state does not fit size bytes.
int e2e_state_encode(const E2eContext* ctx, const E2ePeerState* peer, uint8_t* buf, uint32_t size);
// As e2e_state_encode into buf (an owned Blob buffer, len = capacity), which
// is grown (first to first_size, then doubling up to E2E_STATE_MAX) until the
// state fits; a block given up is wiped first. Bytes written, 0 as above, -1
// when it cannot be made to fit.
int e2e_state_encode_grow(const E2eContext* ctx, const E2ePeerState* peer, Blob* buf, uint32_t first_size);

// Exactly one of ctx and peer. Never fails: bad items end it, unknown items
// are skipped, over-long values ignored. A peer state is reset first (its
// address reference kept); a context's password and aad are cleared. 0.
int e2e_state_decode(E2eContext* ctx, E2ePeerState* peer, const uint8_t* data, uint32_t len);

// When the context is dirty: encodes the own state and makes it the session
// state's own end-to-end blob, saves the session state and clears dirty. 0,
// or -1 when it could not be encoded (dirty stays).
int save_own_e2e_state(CAPI* engine);
// When the peer's state is dirty: encodes it into the context's peer buffer
// and, when that gave bytes, hands them to the engine's save_e2e_state (uid,
// address, bytes, length) and clears dirty (whatever the store answered).
// Calls the store with the lock held. 0.
int save_peer_e2e_state(CAPI* engine, PeerEntry* peer);
// The send path saves a peer's state once per batch: a message protected
// for the peer leaves the state dirty, and before a batch carrying any of
// the peer's encrypted records is sent its state is saved, so no ciphertext
// leaves the process before the state it was made under (and with it what
// keeps a restart from making a second ciphertext under the same key and
// IV) is stored. Saves each peer's dirty state; takes the end-to-end lock
// (the caller holds the queue lock, or nothing). 0.
int save_sent_e2e_states(CAPI* engine, PeerEntry* const* peers, int count);
// Peers whose states are saved together once: those whose encrypted records
// one sent batch carries, those one received batch changed.
struct E2eSaveList {
  PeerEntry* peers[16];  // each peer once
  int count;             // 0: empty
};
// Notes peer in list (once); a full list is saved (save_sent_e2e_states)
// and emptied first. Without the end-to-end lock. 0.
int e2e_save_list_note(CAPI* engine, E2eSaveList* list, PeerEntry* peer);
// Saves the dirty states of the noted peers (save_sent_e2e_states) and
// empties the list. Without the end-to-end lock. 0.
int e2e_save_list_flush(CAPI* engine, E2eSaveList* list);
// Gives a peer record its end-to-end state (when it has none; the address
// reference is the record's own text) and loads the stored one into it
// unless that state is live (has an identity key or unsaved changes): asks the
// engine's load_e2e_state with a 512-byte buffer of its own and decodes what
// comes back when the answer is 0 with a non-zero length (a block the store
// allocated instead, type set, is freed); sets e2e_present then. Takes the
// context's lock for the decode only (the store is called without it). 0, or
// -1 when no state could be allocated.
int load_peer_e2e_state(CAPI* engine, PeerEntry* peer);
// Gives a peer record its end-to-end state (as load_peer_e2e_state) and
// decodes the stored state in data (len bytes, as the store keeps it) into
// it when no state is known for the record yet (e2e_present 0) and the
// state is not live; sets e2e_present then. 0 decoded, 1 not (a state was
// known or live, or no bytes were given), -1 without engine or record or
// when no state could be allocated.
int load_peer_e2e_bytes(CAPI* engine, PeerEntry* peer, const uint8_t* data, uint32_t len);

// The record's end-to-end state as it is now, NULL while it has none. The
// pointer is published once (from NULL, never changed after), so any thread
// may read it without the context's lock.
E2ePeerState* peer_e2e(const PeerEntry* peer);

// The record's state, loaded from the store first when it has none; NULL
// when none could be made.
E2ePeerState* peer_e2e_loaded(CAPI* engine, PeerEntry* peer);
