// End-to-end encryption: the engine's own context, each peer's state, key
// records and chains, security levels, cipher choice, key creation and
// acceptance, key agreement, rotation and the derivation of message keys.
//
// Every installation has a long-lived Ed25519 identity. With each peer it
// keeps two chains of X25519 agreements: a root chain (keys signed with the
// identity, rotating slowly) and a DH chain (rotating after a few messages or
// minutes). Both shared secrets, a per-message salt, the message id, an
// optional password hash, both identity keys and both addresses are hashed
// into the key, IV and (non-AEAD ciphers) HMAC key of each message.
//
// Times are microseconds of the engine clock (now_us). Key pairs, salts and
// ids come from the crypto library's generator (random_secure); only the
// rotation jitter uses the seeded generator.
//
// Serialisation: the context, every peer state and the context's buffers are
// shared by the send path (application threads, under the engine's queue
// lock) and the receive path (worker). Every function below expects the
// caller to hold the context's lock (e2e_lock/e2e_unlock) for the whole of one
// end-to-end operation, except e2e_context_new and e2e_init on a context that
// no other thread sees yet. Lock order: the engine's queue lock before the
// end-to-end lock; never call the engine's message operation while holding
// the end-to-end lock (copy a produced header out of the context's buffers
// first, unlock, then queue it). A header or data pointer returned in an
// E2eMessageInfo is valid only until the lock is released.
//
// Key material is never logged.
#pragma once

#include <openssl/ossl_typ.h>

#include <cstdint>

#include "engine/cipher.h"
#include "runtime/pool.h"    // Blob
#include "runtime/thread.h"  // mutex_t

class KeyGen;

enum : uint32_t {
  E2E_KEY_MAX = 128,             // key, secret or signature bytes in one record
  E2E_HEADER_BUFFER = 1024,      // full headers and announcements
  E2E_SHORT_HEADER_BUFFER = 64,  // short headers
  E2E_PROTOCOL_VERSION = 2,      // header item 3 and the stored own state's item 5
  E2E_LONG_EXPIRY_S = 1296000,   // messages living at least this long carry full headers
  E2E_BUFFER_SLACK = 2048,       // send/receive buffers grow to data + this
};

// E2eKeyRecord::type
enum : uint8_t {
  E2E_KEY_EMPTY = 0,
  E2E_KEY_IDENTITY_PRIVATE = 1,  // own identity, private key
  E2E_KEY_IDENTITY_PUBLIC = 2,   // own identity public key, or a peer's from a header
  E2E_KEY_IDENTITY_CERT = 3,     // a peer's identity public key from a certificate
  E2E_KEY_ROOT_OWN = 4,          // own current root key pair (private bytes)
  E2E_KEY_ROOT_PEER = 5,         // the peer's current root public key
  E2E_KEY_ROOT_PREVIOUS = 6,     // own previous root key pair
  E2E_KEY_ROOT_SECRET = 7,       // root shared secret
  E2E_KEY_DH_OWN = 10,
  E2E_KEY_DH_PEER = 11,
  E2E_KEY_DH_PREVIOUS = 12,
  E2E_KEY_DH_SECRET = 13,
};

// E2ePeerState::status, as reported to the application.
enum : uint8_t {
  E2E_STATUS_NONE = 0,                 // nothing known yet
  E2E_STATUS_ACTIVE = 1,               // a peer key accepted; a message decrypted
  E2E_STATUS_OFF = 2,                  // end to end not in use with this peer
  E2E_STATUS_IDENTITY_CHANGED = 3,     // a peer identity replaced a known one
  E2E_STATUS_FAILED = 128,             // cipher, agreement, encryption or decryption failure
  E2E_STATUS_IDENTITY_REJECTED = 129,  // bad identity, certificate conflict, bad root signature
  E2E_STATUS_KEY_REUSED = 130,         // the peer sent its current DH key again
};

// E2ePeerState::flags
enum : uint32_t { E2E_PEER_ANNOUNCED = 0x1 };

// One key (or shared secret) and its bookkeeping. Stored item numbers in
// brackets (engine/e2e_store.h).
struct E2eKeyRecord {
  uint64_t key_id;           // [21] random 32-bit id; a secret: (own id << 32) | peer id
  uint64_t created;          // [22] made or received
  uint64_t expiry;           // [24] own key due for rotation from then; certificate identity: end of validity; 0 none
  uint64_t last_used;        // [23] own key last took part in an agreement; 0 never
  uint32_t use_count;        // [25] DH key: messages derived; root key: DH keys made under it
  uint32_t use_limit;        // [26] rotation limit of use_count; 0 none
  uint8_t type;              // [20] E2E_KEY_*; 0 empty
  uint16_t key_len;          // length of [27], at most E2E_KEY_MAX
  uint8_t key[E2E_KEY_MAX];  // [27] raw public, private or secret bytes
  EVP_PKEY* handle;          // own key pairs only; never stored, re-created from key
  char* uid;                 // [30] certificate UID (heap text, owned)
  char* common_name;         // [29] certificate common name (owned)
  char* organisation;        // [28] certificate organisation (owned)
};

// One chain of key agreements with a peer.
struct E2eKeyChain {
  E2eKeyRecord peer_key;       // the peer's current public key (5 or 11)
  E2eKeyRecord own_key;        // own current key pair (4 or 10)
  E2eKeyRecord own_previous;   // own pair before own_key (6 or 12)
  E2eKeyRecord secret;         // last derived secret (7 or 13); key_id names its two keys
  uint64_t acked_peer_key_id;  // [6] peer key id last acknowledged to the peer; 0 forces the next ack
  uint64_t peer_acked_key_id;  // [7] own key id the peer last said it used
};

// Rotation limits of new own keys: use_limit = random_range(min_count,
// max_count), expiry = created + random_range(min_seconds, max_seconds) s.
struct E2eLimits {
  uint32_t min_count;
  uint32_t max_count;
  uint32_t min_seconds;
  uint32_t max_seconds;
};

// A peer's end-to-end state, all zero for a new peer. Owned by the peer record
// (PeerEntry::e2e), made by e2e_peer_state_new.
struct E2ePeerState {
  E2eKeyRecord identity;  // the peer's identity public key (2 or 3)
  E2eKeyChain root;
  E2eKeyChain dh;
  const char* address;         // the peer record's own address text; kept by every reset and load
  Blob password;               // SHA-256 of this peer's password; type 1 while set (owned)
  uint16_t version;            // the peer's protocol version (header item 3)
  uint32_t identity_id;        // header item 20
  uint32_t session_id;         // header item 23
  uint32_t flags;              // E2E_PEER_ANNOUNCED
  uint64_t pending_resend_id;  // first undecryptable message since the peer last answered
  uint8_t tag_length;          // the peer's tag-length option: used when encrypting to it
  Blob aad;                    // associated data for this peer; type 1 while set (owned)
  uint32_t send_cipher;        // cipher mask last announced to the peer (item 9)
  uint32_t peer_cipher;        // the peer's current cipher mask (item 9)
  uint32_t peer_ciphers;       // the peer's enabled set (item 21, ORed with every item 9)
  uint32_t announced_ciphers;  // own enabled set last sent (item 21)
  uint64_t last_request;       // last key request sent; 0 none
  uint32_t request_id;         // outstanding key request; 0 none
  uint8_t request_count;       // key requests in the current window
  uint8_t dirty;               // changed; must be saved
  uint8_t blocked;             // presented an identity other than its unexpired certificate identity
  uint8_t previous_status;
  uint8_t status;  // E2E_STATUS_*
};

// One row of the cipher table. The cipher handle is looked up by name each
// time a row is chosen (e2e_cipher_handle); rows never change.
struct E2eCipherEntry {
  uint8_t mask;
  uint8_t aead;
  const char* name;
};

// Rows 0x01 "aes-256-gcm" (AEAD), 0x02 "chacha20-poly1305" (AEAD),
// 0x20 "aes-256-cbc", 0x40 "ChaCha20", ended by a row of mask 0. Searches stop
// at mask 0 or a row without a name; the first matching row wins.
extern const E2eCipherEntry e2e_cipher_table[];

// The engine's own end-to-end state: one per engine, made with it and never
// freed.
struct E2eContext {
  KeyGen* signing_key;           // Ed25519: identity, signing, verifying
  KeyGen* agreement_key;         // X25519: root and DH keys, agreement
  E2eKeyRecord identity;         // own identity private key (1); handle: the signing key
  E2eKeyRecord identity_public;  // own identity public key (2)
  uint32_t send_buffer_size;
  uint8_t* send_buffer;  // output of e2e_send
  uint32_t recv_buffer_size;
  uint8_t* recv_buffer;  // output of e2e_recv
  uint8_t header_buffer[E2E_HEADER_BUFFER];
  uint8_t short_header_buffer[E2E_SHORT_HEADER_BUFFER];
  const char* own_address;  // the engine's own address (kept equal by the engine)
  E2eLimits dh_limits;
  E2eLimits root_limits;         // counts set only by the limits operation: no use limit by default
  Blob password;                 // SHA-256 of the password for peers without their own (owned)
  Blob aad;                      // associated data for peers without their own (owned)
  uint32_t version;              // item 5 of the stored own state
  uint32_t identity_id;          // drawn with every new identity
  uint32_t session_id;           // drawn at every first start
  uint8_t tag_length;            // own tag-length option (0 automatic)
  uint8_t level;                 // security level; 0 off
  uint8_t dirty;                 // own state changed; must be saved
  uint8_t initialised;           // e2e_init has run
  uint32_t supported_ciphers;    // table rows the crypto library has
  uint32_t enabled_ciphers;      // rows this side accepts
  const E2eCipherEntry* cipher;  // preferred row
  MessageCipher message_cipher;
  Blob peer_buffer;  // encoding buffer of peer states (grows; e2e_store.h)
  mutex_t lock;      // serialises every end-to-end operation
};

// What the send and receive paths hand to the end-to-end code for one message.
struct E2eMessageInfo {
  const char* address;  // the peer (recipient or sender)
  uint64_t message_id;
  uint32_t age;               // seconds since the message's time (0 without one)
  uint32_t expiry;            // the message's expiry, seconds
  uint32_t data_len;          // in: data length; out: the result's
  const uint8_t* data;        // in: the data; out: ciphertext or plaintext (a context buffer)
  Blob header;                // in: the received header; out: the header to send (a context buffer)
  uint64_t resend_id;         // out: the peer asks for messages from this id on again
  uint8_t encrypted;          // in: the message carries flag 0x80
  uint8_t identity_replaced;  // out: the header replaced the peer's known identity key
  struct E2eCryptJob* job;    // sending: where a sealing left for later goes (none: seal now)
  uint8_t deferred;           // out: job holds the sealing; data is the plaintext and room for the tag
};

// ---- Context ----------------------------------------------------------------

// A new zero-filled context with its key objects, message cipher and lock;
// every supported cipher enabled and "aes-256-gcm" preferred. None when out of
// memory.
E2eContext* e2e_context_new(void);
void e2e_lock(E2eContext* ctx);
void e2e_unlock(E2eContext* ctx);

// First start: creates the context when none is given; returns at once when
// it already ran. Draws the session id, decodes the stored own state (blob may
// be none), re-creates the signing handle of a stored identity, and makes a
// new identity (setting dirty and applying level) when none was stored, it
// cannot be loaded, or it came from a certificate whose validity has ended.
// The context, or none when one could not be made.
E2eContext* e2e_init(E2eContext* ctx, int32_t level, const uint8_t* blob, uint32_t len);
// The account the context served ended: its own identity keys, password,
// associated data, stored-state version and the bytes left in its buffers
// are wiped, and the next e2e_init starts it again from the next account's
// own saved state. The level, the ciphers, the tag length and the limits
// (the application's settings) stay. Takes the context's lock.
void e2e_context_wipe(E2eContext* ctx);

// Sets dh_limits and the seconds of root_limits for the level and returns the
// effective level: 1, 2, 10, 75, 78, 100 as given, 0 off (limits unchanged),
// any other value becomes 5.
int32_t e2e_apply_level(E2eContext* ctx, int32_t level);
// enabled_ciphers = (enabled | preferred) & supported_ciphers, then the
// preferred row for the mask preferred: 0, or -1 when no row matches (the
// preferred row then stays).
int e2e_apply_ciphers(E2eContext* ctx, uint32_t enabled, uint32_t preferred);
// First row sharing a bit with mask and enabled_ciphers becomes the preferred
// row and the message cipher's default: 0, or -1 (nothing changes).
int e2e_choose_cipher(E2eContext* ctx, uint32_t mask);
// Sending: first row sharing a bit with mask and enabled_ciphers; none.
const E2eCipherEntry* e2e_cipher_common(const E2eContext* ctx, uint32_t mask);
// Receiving: first row whose mask equals mask & enabled_ciphers; none.
const E2eCipherEntry* e2e_cipher_exact(const E2eContext* ctx, uint32_t mask);
// The crypto library's cipher of a row (looked up by name); none.
const EVP_CIPHER* e2e_cipher_handle(const E2eCipherEntry* row);
// Stores and returns the tag-length option: the two low bits cleared, above
// 16 becomes 16, negative becomes 0 (automatic).
int32_t e2e_apply_tag_length(E2eContext* ctx, int32_t option);
void e2e_limits(const E2eContext* ctx, E2eLimits* dh, E2eLimits* root);

// Makes buf hold at least data_len + 32 bytes (the cipher's output room):
// grows it to data_len + E2E_BUFFER_SLACK when it does not. 0, or -1 when
// memory ran out (buffer unchanged).
int e2e_buffer_reserve(uint8_t** buf, uint32_t* size, uint32_t data_len);

// ---- Peer state ---------------------------------------------------------------

// A zeroed peer state whose address reference is address; none when out of
// memory.
E2ePeerState* e2e_peer_state_new(const char* address);
// Releases what the state owns (key handles, texts, password, aad) and zeroes
// it, keeping its address reference.
void e2e_peer_state_reset(E2ePeerState* peer);
void e2e_peer_state_free(E2ePeerState* peer);
// Releases a record's handle and texts and zeroes it.
void e2e_key_record_clear(E2eKeyRecord* rec);
// 1 when the record holds exactly these key bytes.
int e2e_key_equal(const E2eKeyRecord* rec, const uint8_t* key, uint32_t len);

// Sets the status; marks the state dirty when it changes.
void e2e_set_status(E2ePeerState* peer, uint8_t status);
// send_cipher and both chains' acked_peer_key_id become 0; dirty.
void e2e_reset_acks(E2ePeerState* peer);

// A peer's identity public key from a header (item 10): 0 accepted or
// unchanged (also when an unexpired certificate identity pins the peer: a
// different key then sets blocked and status 129); -1 refused (length 0 or
// above E2E_KEY_MAX, or the own identity key): status 129. A replaced identity
// sets status 3.
int e2e_set_peer_identity(E2eContext* ctx, E2ePeerState* peer, const uint8_t* key, uint32_t len);
// A peer's new root (chain == &peer->root, signature required) or DH public
// key. 0 accepted (status 1); -1 refused: the chain's current key again
// (status 130, logged), a root signature that does not verify against the
// peer's identity over key | peer address | own address (status 129 and the
// critical banner), or an empty or over-long key (status 128).
int e2e_set_peer_key(E2eContext* ctx, E2ePeerState* peer, E2eKeyChain* chain, uint64_t key_id, const Blob* public_key,
                     const Blob* signature);

// Own key creation. The new pair replaces the chain's own_key (the old one
// becomes own_previous, whose handle is released); its raw public key and id
// go into public_out (overwritten: it must own no handle or text). A root key is signed with the identity over
// key | own address | peer address into signature_out. A DH key counts one use
// of the current root key. 0, or -1 when a key could not be made or signed
// (nothing changes).
int e2e_new_root_key(E2eContext* ctx, E2ePeerState* peer, E2eKeyRecord* public_out, E2eKeyRecord* signature_out);
int e2e_new_dh_key(E2eContext* ctx, E2ePeerState* peer, E2eKeyRecord* public_out);

// Brings chain->secret up to date for the own key id (own_key or own_previous)
// and the chain's peer key; cached while both ids stay. 0, or -1 (logged, with
// the critical banner): unknown own key id, no private key, failed agreement.
int e2e_update_secret(E2eContext* ctx, E2ePeerState* peer, E2eKeyChain* chain, uint64_t own_key_id);
// 1 when the chain's secret is the one of that own key and the peer's key
// (e2e_update_secret would keep it), else 0.
int e2e_secret_current(const E2eKeyChain* chain, uint64_t own_key_id);

// 1 when the own key is due for rotation: it has been used and its expiry has
// passed or its use count is above its limit, unless its limit is 1 to 3 and
// the peer's current key is older than it (then wait for the peer's next key).
int e2e_rotation_due(const E2eKeyRecord* own, const E2eKeyRecord* peer_key);
// The same at now (the engine clock's microseconds): one read serves both keys.
int e2e_rotation_due_at(const E2eKeyRecord* own, const E2eKeyRecord* peer_key, uint64_t now);

// Message keys into params (key, iv, hmac_key; the cipher fields are left as
// the caller set them). Counts one use of the DH chain's own key. The input is
// id(4, LE; salt * salt when the message id is 0) | root secret | DH secret |
// salt(4, LE) | password hash (32, when set) | [version > 1: sender identity |
// receiver identity] | sender address | receiver address; key = SHA-256 of it,
// iv = MD5 of it without its first byte; with hmac: hmac_key = lower-case hex
// of MD5(id(4, LE) | sender address). 0, or -1 when a digest failed.
int e2e_derive_keys(E2eContext* ctx, E2ePeerState* peer, const E2eKeyRecord* sender_identity,
                    const char* sender_address, const E2eKeyRecord* receiver_identity, const char* receiver_address,
                    uint64_t message_id, uint32_t salt, int hmac, MessageCipherParams* params);
// The digest input e2e_derive_keys joins, into out (the key use is not
// counted): its length, or -1 when it does not fit room. Changes nothing.
int e2e_key_input(E2eContext* ctx, E2ePeerState* peer, const E2eKeyRecord* sender_identity, const char* sender_address,
                  const E2eKeyRecord* receiver_identity, const char* receiver_address, uint64_t message_id,
                  uint32_t salt, uint8_t* out, uint32_t room);
// 1 when input (len bytes) is the digest input e2e_key_input would make now,
// else 0; compared in constant time, without joining it anywhere.
int e2e_key_input_is(E2eContext* ctx, E2ePeerState* peer, const E2eKeyRecord* sender_identity,
                     const char* sender_address, const E2eKeyRecord* receiver_identity, const char* receiver_address,
                     uint64_t message_id, uint32_t salt, const uint8_t* input, uint32_t len);
// Key and IV from such an input, as e2e_derive_keys makes them: 0, or -1.
int e2e_keys_from_input(const uint8_t* input, uint32_t len, MessageCipherParams* params);

// b becomes an owned copy of the bytes (type 1) when len is not 0, else
// cleared (type 0); the old bytes are wiped and freed. 0, or -1 when memory ran
// out (b is then cleared). For the password hashes and associated data.
int e2e_blob_assign(Blob* b, const void* data, uint32_t len);

// The password hash in force for the peer: its own when set, else the
// context's; none when neither is set.
const Blob* e2e_password_for(const E2eContext* ctx, const E2ePeerState* peer);

// A random non-zero 32-bit id from the secure generator (key ids, identity,
// session and request ids).
uint32_t e2e_random_id(void);

// Logs the critical banner.
void e2e_critical(void);
