// Encoding and decoding one message-shaped record: 20 items (separators,
// ids, uids, flags, times, channel/type/status, an address and a 100-byte
// text), the shape of the records of a message batch.
//
// Decoding gets pointers into the buffer and copies integers into a record;
// the "allocs" counter counts heap allocations per record during the timed
// loop (glibc builds), which must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/tlv.h"

#if defined(__GLIBC__)
// Count every heap allocation of the process by interposing the allocator's
// entry points; the real allocator does the work.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Constant-initialised, so it already works when an allocation arrives before this unit's
// constructors run. It covers all threads, and relaxed order is enough because only the number
// matters.
static std::atomic<uint64_t> g_allocs{0};
extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // Calling malloc here would enter this function again without end, so the call goes to glibc's
  // own entry point.
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
// Each call counts as one, even when the block is resized in place or released by a size of 0.
extern "C" void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
static uint64_t allocs_now() { return g_allocs.load(std::memory_order_relaxed); }
#else
// Without glibc nothing is counted, so the allocs counter reads 0 whatever the code allocates.
static uint64_t allocs_now() { return 0; }
#endif

namespace {

// encode and decode share these numbers. The decoder receives a type as uint16_t, so each value
// has to fit in 16 bits.
enum : uint32_t {
  T_OPEN = 1,
  T_END = 2,
  T_ID = 3,
  T_REF = 4,
  T_THREAD = 5,
  T_PEER = 6,
  T_FROM = 7,
  T_GROUP = 8,
  T_FLAGS = 9,
  T_TIME = 10,
  T_EXPIRY = 11,
  T_CHANNEL = 12,
  T_TYPE = 13,
  T_STATUS = 14,
  T_VERSION = 15,
  T_AGE = 16,
  T_PROFILE_TIME = 17,
  T_ADDRESS = 18,
  T_TEXT = 19,
  T_MARKER = 40,
};

// Owns no memory: address and text are borrowed. From sample they point to static storage, after
// decode into the decoded buffer, which must then outlive the record.
struct Message {
  uint64_t id, ref, thread, flags, time, profile_time;
  uint32_t peer, from, group, expiry, age;
  uint16_t channel, type, status;
  uint8_t version;
  const uint8_t* address;
  uint32_t address_len;
  const uint8_t* text;
  uint32_t text_len;
  uint32_t marker;
};

Message sample() {
  // 100 characters and the closing NUL. A longer text would not compile, while a shorter one would
  // need text_len changed with it.
  static const char text[101] =
      "The quick brown fox jumps over the lazy dog; a message body of exactly one hundred bytes for timing.";
  Message m{};
  m.id = 0x8a3f12c9d4e56b01ull;
  m.ref = 0x5d21aa90ull;
  m.thread = 0x1122334455ull;
  m.flags = 0x20000081ull;
  m.time = 1718000000123ull;
  m.profile_time = 1717000000000ull;
  m.peer = 70001234;
  m.from = 70004321;
  m.group = 0;
  m.expiry = 1718086400;
  m.age = 3600;
  m.channel = 1;
  m.type = 0;
  m.status = 0;
  m.version = 4;
  m.address = reinterpret_cast<const uint8_t*>("carol.smith@example.net");
  m.address_len = 24;  // with its NUL
  m.text = reinterpret_cast<const uint8_t*>(text);
  m.text_len = 100;
  return m;
}

// Returns the bytes used, or -1 when adding the end item fails. The integers' items carry the
// width of their fields, and the marker is written whatever m.marker holds.
int encode(const Message& m, uint8_t* buf, uint32_t size) {
  TlvCursor c;
  tlv_init(&c, buf, size);
  tlv_add(&c, T_OPEN, 0, nullptr, 0);
  tlv_add(&c, T_ID, 8, &m.id, 1);
  tlv_add(&c, T_REF, 8, &m.ref, 1);
  tlv_add(&c, T_THREAD, 8, &m.thread, 1);
  tlv_add(&c, T_PEER, 4, &m.peer, 1);
  tlv_add(&c, T_FROM, 4, &m.from, 1);
  tlv_add(&c, T_GROUP, 4, &m.group, 1);
  tlv_add(&c, T_FLAGS, 8, &m.flags, 1);
  tlv_add(&c, T_TIME, 8, &m.time, 1);
  tlv_add(&c, T_EXPIRY, 4, &m.expiry, 1);
  tlv_add(&c, T_CHANNEL, 2, &m.channel, 1);
  tlv_add(&c, T_TYPE, 2, &m.type, 1);
  tlv_add(&c, T_STATUS, 2, &m.status, 1);
  tlv_add(&c, T_VERSION, 1, &m.version, 1);
  tlv_add(&c, T_AGE, 4, &m.age, 1);
  tlv_add(&c, T_PROFILE_TIME, 8, &m.profile_time, 1);
  tlv_add(&c, T_ADDRESS, m.address_len, m.address, 0);
  tlv_add(&c, T_TEXT, m.text_len, m.text, 0);
  tlv_add(&c, T_MARKER, 1, nullptr, 0);
  if (tlv_add(&c, T_END, 0, nullptr, 0) != 0) return -1;
  return c.pos;
}

// An integer field: zeroed, then the item's bytes copied into its low end
// when they fit.
template <typename T>
inline void get_int(T* field, const uint8_t* v, uint32_t len) {
  *field = 0;
  // A shorter item widens: 2 bytes into a uint64_t leave the upper 6 zero on a little-endian
  // machine. A longer one, such as 8 bytes for a uint32_t, leaves the field 0 and does not overrun
  // it.
  if (len <= sizeof(T)) memcpy(field, v, len);
}

// Returns the number of items read. Fields whose item is absent keep what the caller had in them.
int decode(uint8_t* buf, uint32_t size, Message* m) {
  TlvCursor c;
  tlv_init(&c, buf, size);
  uint16_t type;
  uint32_t len;
  const uint8_t* v;
  int items = 0;
  while (tlv_get(&c, &type, &len, &v) == 0) {
    // Counted before the switch, so the opening item, unknown types and the end item count too:
    // sample's record gives 20.
    ++items;
    switch (type) {
      case T_ID: get_int(&m->id, v, len); break;
      case T_REF: get_int(&m->ref, v, len); break;
      case T_THREAD: get_int(&m->thread, v, len); break;
      case T_PEER: get_int(&m->peer, v, len); break;
      case T_FROM: get_int(&m->from, v, len); break;
      case T_GROUP: get_int(&m->group, v, len); break;
      case T_FLAGS: get_int(&m->flags, v, len); break;
      case T_TIME: get_int(&m->time, v, len); break;
      case T_EXPIRY: get_int(&m->expiry, v, len); break;
      case T_CHANNEL: get_int(&m->channel, v, len); break;
      case T_TYPE: get_int(&m->type, v, len); break;
      case T_STATUS: get_int(&m->status, v, len); break;
      case T_VERSION: get_int(&m->version, v, len); break;
      case T_AGE: get_int(&m->age, v, len); break;
      case T_PROFILE_TIME: get_int(&m->profile_time, v, len); break;
      case T_ADDRESS:
        m->address = v;
        m->address_len = len;
        break;
      case T_TEXT:
        m->text = v;
        m->text_len = len;
        break;
      // Presence alone sets the field; the item's one byte is not looked at.
      case T_MARKER: m->marker = 1; break;
      case T_END: return items;
      default: break;
    }
  }
  return items;
}

void BM_TlvEncodeRecord(benchmark::State& state) {
  const Message m = sample();
  // The values take 200 bytes (75 of integers, 24 of address, 100 of text, 1 of marker), which
  // leaves 312 for the framing of 20 items.
  uint8_t buf[512];
  int size = 0;
  uint64_t a0 = allocs_now();
  for (auto _ : state) {
    size = encode(m, buf, sizeof buf);
    benchmark::DoNotOptimize(buf);
    // Makes the compiler treat the buffer as read, so the stores of each pass are kept.
    benchmark::ClobberMemory();
  }
  // Read before the error and counter calls below, whose own allocations would otherwise be
  // charged to the loop.
  uint64_t a1 = allocs_now();
  if (size <= 0) state.SkipWithError("record did not fit");
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  state.counters["record_bytes"] = size;
  state.counters["allocs"] = benchmark::Counter(double(a1 - a0) / double(state.iterations()));
}
BENCHMARK(BM_TlvEncodeRecord);

void BM_TlvDecodeRecord(benchmark::State& state) {
  const Message in = sample();
  uint8_t buf[512];
  int size = encode(in, buf, sizeof buf);
  Message out{};
  int items = 0;
  uint64_t a0 = allocs_now();
  for (auto _ : state) {
    // The compiler must assume the bytes may have changed, so it cannot decode once and reuse the
    // result.
    benchmark::DoNotOptimize(buf);
    items = decode(buf, uint32_t(size), &out);
    benchmark::DoNotOptimize(out);
  }
  uint64_t a1 = allocs_now();
  // 20 items means decoding reached the end item; the id and time show that 64-bit values survive
  // the round trip.
  if (items != 20 || out.id != in.id || out.text_len != 100 || out.time != in.time)
    state.SkipWithError("record decoded wrongly");
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  state.counters["items"] = items;
  state.counters["allocs"] = benchmark::Counter(double(a1 - a0) / double(state.iterations()));
}
BENCHMARK(BM_TlvDecodeRecord);

}  // namespace
