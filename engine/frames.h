// Frames of the service connection and the transport under them.
//
// Every exchange with the messaging service is a frame: an 8-byte
// little-endian header, then the body.
//
//   byte 0     bits 0-3 kind, bits 4-7 body length bits 16-19
//   byte 1     type (or the server's code)
//   bytes 2-3  body length bits 0-15
//   bytes 4-7  32-bit argument
//
// So a body holds at most 1048575 bytes. Frames the engine builds leave the
// high length nibble at 0 (their bodies never exceed 65535 bytes) and are
// sent as the 16-bit length plus the header.
//
// Only the worker thread reads and writes frames and touches the receive
// buffer; other threads reach the connection through stop (which shuts the
// socket down) and the wake socket.
#pragma once

#include <cstdint>

class CAPI;

enum : uint32_t {
  FRAME_HEADER_SIZE = 8,
  FRAME_MAX_BODY = 0xFFFFF,      // 20 bits of length
  FRAME_TLS_WRITE_MAX = 16384,   // largest single TLS write
  FRAME_PART_TIMEOUT_MS = 5000,  // the rest of a frame once it began
};

// Kinds of the frames the engine sends; replies carry the same kind.
enum : uint8_t {
  FRAME_KIND_LOGIN = 1,
  FRAME_KIND_BATCH = 2,
  FRAME_KIND_KEEPALIVE = 14,
  FRAME_KIND_REPORT = 15,
};

// Types of the frames the engine receives.
enum : uint8_t {
  FRAME_TYPE_PUSH = 65,           // batch of messages; argument: its number
  FRAME_TYPE_HOLD = 73,           // argument: ms to wait before sending (0: 1000)
  FRAME_TYPE_KEEPALIVE_NOW = 74,  // send a keepalive now
  FRAME_TYPE_CLOSE = 75,          // argument bit 0: forget the saved login state
  FRAME_TYPE_ELSEWHERE = 79,      // signed in on another device
  FRAME_TYPE_STATUS = 0x80,       // bit 7: a server status code (128-255)
  FRAME_TYPE_AUTH_FAIL = 0xC0,    // both top bits: authentication failure
  FRAME_TYPE_NOT_REPLY = 0x40,    // bit 6 (with bit 7 clear): never a reply
};

// The header as it lies in memory; the byte layout above is little-endian,
// which every supported target is.
struct PacketHeader {
  uint8_t kind;  // kind, and length bits 16-19 in the high nibble
  uint8_t type;
  uint16_t length;  // length bits 0-15
  uint32_t argument;
};
static_assert(sizeof(PacketHeader) == FRAME_HEADER_SIZE, "the frame header is 8 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frame headers are read in place");

// Fills a header for a body of at most 65535 bytes.
inline void frame_header_set(PacketHeader* h, uint8_t kind, uint8_t type, uint16_t body_len, uint32_t argument) {
  h->kind = (uint8_t)(kind & 0x0F);
  h->type = type;
  h->length = body_len;
  h->argument = argument;
}
// Body length of a header as it came from the wire (20 bits).
inline uint32_t frame_body_length(const PacketHeader* h) { return ((uint32_t)(h->kind >> 4) << 16) | h->length; }
// Bytes an outgoing frame occupies: its 16-bit length plus the header.
inline uint32_t frame_send_length(const PacketHeader* h) { return (uint32_t)h->length + FRAME_HEADER_SIZE; }

// Receives up to n bytes from the connection (through TLS when it is
// active). Plain socket: the bytes read, 0 when the time ran out or the
// call was interrupted, -1 when the peer closed or on an error. TLS with a
// positive time-out: the same; with 0 or less: the TLS read's own result.
int frame_recv(CAPI* engine, void* buf, int n, int timeout_ms);
// Receives n bytes, or fewer when the whole time-out runs out with nothing
// more arriving; -1 as soon as a receive fails. 0 for n = 0.
int frame_recv_all(CAPI* engine, void* buf, int n, int timeout_ms);
// Sends a prepared frame of len bytes: TLS writes of at most 16384 bytes
// (a short write returns its result at once), or the plain socket until
// everything went or a send fails. The total on success.
int frame_send(CAPI* engine, const void* frame, int len);
// The engine's TLS connection (its handshake done) reads ahead from here on:
// a read takes whatever has arrived, several records at once, so a frame
// costs one receive instead of one for its record's header and one for the
// record's body. frame_read serves what the TLS layer holds before it
// waits on the socket, except a record that arrived in part, whose rest
// the socket brings.
void frame_tls_started(CAPI* engine);
// Waits up to timeout_us (all ones: not at all) for the server socket or
// the wake socket and reads one whole frame into the receive buffer, which
// grows to fit it. 8 when a frame was read; 0 when none came in time or the
// worker was woken; -1 on failure or a closed connection (the frame is
// lost, the caller closes the connection). A frame once begun (header or
// body) must arrive within 5000 ms, and so must the rest of a TLS record
// that arrived in part; the read waits for those rests as for the first
// bytes (a wake or the end of the time-out returns 0, and the next read on
// the connection goes on with the frame). After a read, byte 0 of the buffer holds
// the kind alone and the worker's recv_len the body length; every frame has
// passed the server-status handler.
int frame_read(CAPI* engine, uint64_t timeout_us);
// The header of the last frame read.
PacketHeader* frame_last(CAPI* engine);
