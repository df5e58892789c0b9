// A TCP relay on 127.0.0.1 between clients and a TLS server on another
// loopback port (the loopback service, a test server), for tests of how the
// client reads records that arrive in parts. It passes the client's bytes
// on as they come, and the server's as whole TLS records (5-byte header:
// type, version, 16-bit length; then the record), each in one write, until
// the test asks for a cut:
//
//   RecordRelay relay;
//   ASSERT_EQ(0, record_relay_start(&relay, service.port));
//   ... the client connects to relay.port ...
//   record_relay_cut(&relay, RelayCut{1, 3000});
//   ... the server sends two records ...
//   wait_for([&] { return record_relay_state(&relay).first_part_sent; });
//   record_relay_stop(&relay);
//
// A cut delivers the next record of the server, on whichever connection it
// comes, in two parts: its first half, then after the pause the rest,
// together with whatever the server sent meanwhile. With behind_whole the
// record before it is held back and written together with that first half,
// so both arrive in one read.
//
// Threads: one accept thread and one per connection; every wait also
// watches the stop descriptor, so record_relay_stop returns within a
// bounded time. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

struct RelayCut {
  int behind_whole = 0;      // the first half goes out behind one whole record
  uint32_t pause_ms = 3000;  // between the first half and the rest
};

struct RelayCutState {
  int armed = 0;            // a cut waits for its record(s)
  int held = 0;             // whole records held back for the cut
  int first_part_sent = 0;  // the first half is written, and in the client's receive queue
  int rest_sent = 0;        // the rest is written
  std::chrono::steady_clock::time_point first_part_at, rest_at;
};

struct RecordRelayImpl;
struct RecordRelay {
  RecordRelayImpl* impl = nullptr;
  uint16_t port = 0;
};

// Listens on a free loopback port; each connection is relayed to
// 127.0.0.1:target_port. 0, or -1.
int record_relay_start(RecordRelay* relay, uint16_t target_port);
// Closes every connection and joins every thread.
void record_relay_stop(RecordRelay* relay);
// Asks for one cut (replacing one not yet begun).
void record_relay_cut(RecordRelay* relay, const RelayCut& cut);
RelayCutState record_relay_state(RecordRelay* relay);
