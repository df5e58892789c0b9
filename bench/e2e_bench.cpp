// End-to-end protection of one message against the cipher it wraps: two
// contexts with agreed keys (no engine, no network) and the raw AES-256-GCM
// seal of the same data.
//
//   BM_E2eSend/N    e2e_send of an N-byte message (short header: the send
//                   bench's one-day expiry), keys already agreed
//   BM_E2eRecv/N    e2e_recv of what BM_E2eSend made
//   BM_AesGcmSeal/N AES-256-GCM with a 12-byte IV and an 8-byte tag over N
//                   bytes, key and IV set per call on a kept context
//   BM_FloorSeal/N  what the format itself makes every protected message
//                   cost: the two digests over the key input e2e_send
//                   derives the message's key and IV from (SHA-256 and MD5,
//                   raw OpenSSL on kept contexts), then a seal of N bytes
//                   with that fresh key (the pair's cipher and tag length)
//   BM_FloorOpen/N  the same two digests, then an open (tag checked) of a
//                   sealed N-byte message under a fresh key
//   BM_SendToFloor/N, BM_RecvToFloor/N  e2e_send / e2e_recv and their floor
//                   in alternating blocks of the same iteration, each timed
//                   on the thread's CPU clock: counters e2e_ns, floor_ns and
//                   ratio (e2e over floor)
//   BM_DecryptToFloor/N  the receive side's decryption alone, as e2e_recv
//                   makes it once the header is read (the message key from
//                   the key input, e2e_derive_keys, then decrypt_data_aad),
//                   against FloorOpen the same way; e2e_recv adds to it the
//                   header's parse and the header it writes back
//
// e2e_send / AesGcmSeal at the same N is the overhead of the protection over
// the bare cipher; e2e_send / FloorSeal (and e2e_recv / FloorOpen) its
// overhead over what the format forces: a key per message, derived by two
// digests from both parties' secrets, identities and addresses.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/cipher.h"
#include "engine/e2e.h"
#include "engine/e2e_control.h"
#include "engine/e2e_pair_fixture.h"

namespace {

constexpr uint32_t kDayExpiry = 86400;

e2e_pair::Pair* pair() {
  static e2e_pair::Pair* p = [] {
    auto* made = new e2e_pair::Pair(1);  // lives until the process ends
    if (!made->up() || !made->round_trip(2, kDayExpiry)) return static_cast<e2e_pair::Pair*>(nullptr);
    return made;
  }();
  return p;
}

// One e2e_send of data by the pair's first side; false when it was not
// encrypted.
bool send_one(e2e_pair::Pair* p, const std::string& data, uint64_t id) {
  E2eMessageInfo i;
  memset(&i, 0, sizeof i);
  i.address = p->a.peer->address;
  i.message_id = id;
  i.expiry = kDayExpiry;
  i.data = reinterpret_cast<const uint8_t*>(data.data());
  i.data_len = uint32_t(data.size());
  e2e_lock(p->a.c());
  const int r = e2e_send(p->a.c(), p->a.p(), &i);
  e2e_unlock(p->a.c());
  benchmark::DoNotOptimize(i.data);
  return r == 0;
}

// One e2e_recv of what the first side sent, by the second; false when it
// was not decrypted.
bool recv_one(e2e_pair::Pair* p, const e2e_pair::Wire& w) {
  E2eMessageInfo i;
  memset(&i, 0, sizeof i);
  i.address = p->b.peer->address;
  i.message_id = w.id;
  i.data = reinterpret_cast<const uint8_t*>(w.data.data());
  i.data_len = uint32_t(w.data.size());
  i.header.data = const_cast<uint8_t*>(w.header.data());
  i.header.len = uint32_t(w.header.size());
  i.encrypted = 1;
  e2e_lock(p->b.c());
  const int r = e2e_recv(p->b.c(), p->b.p(), &i);
  e2e_unlock(p->b.c());
  benchmark::DoNotOptimize(i.data);
  return r == 0;
}

// The decryption step of e2e_recv for what the first side sent, by the
// second, with the salt its header carries; false when the open failed.
bool decrypt_one(e2e_pair::Pair* p, const e2e_pair::Wire& w, uint32_t salt, std::vector<uint8_t>* out) {
  E2eContext* ctx = p->b.c();
  E2ePeerState* peer = p->b.p();
  e2e_lock(ctx);
  const E2eCipherEntry* row = e2e_cipher_exact(ctx, peer->peer_cipher);
  MessageCipherParams mp;
  memset(&mp, 0, sizeof mp);
  mp.cipher = row ? e2e_cipher_handle(row) : nullptr;
  const Blob* aad = peer->aad.type && peer->aad.len ? &peer->aad : ctx->aad.type && ctx->aad.len ? &ctx->aad : nullptr;
  int n = -1;
  if (row && e2e_derive_keys(ctx, peer, &peer->identity, peer->address, &ctx->identity_public, ctx->own_address, w.id,
                             salt, row->aead ? 0 : 1, &mp) == 0)
    n = decrypt_data_aad(&ctx->message_cipher, &mp, reinterpret_cast<const uint8_t*>(w.data.data()),
                         uint32_t(w.data.size()), ctx->tag_length, aad ? aad->data : nullptr, aad ? aad->len : 0,
                         out->data());
  OPENSSL_cleanse(&mp, sizeof mp);
  e2e_unlock(ctx);
  return n > 0;
}

void BM_E2eSend(benchmark::State& state) {
  e2e_pair::Pair* p = pair();
  if (!p) {
    state.SkipWithError("the two contexts did not agree on keys");
    return;
  }
  const std::string data(size_t(state.range(0)), 'm');
  uint64_t id = 100;
  for (auto _ : state)
    if (!send_one(p, data, id++)) {
      state.SkipWithError("not encrypted");
      return;
    }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_E2eSend)->Arg(100)->Arg(1024)->Arg(16384);

void BM_E2eRecv(benchmark::State& state) {
  e2e_pair::Pair* p = pair();
  if (!p) {
    state.SkipWithError("the two contexts did not agree on keys");
    return;
  }
  const e2e_pair::Wire w = e2e_pair::send(p->a, std::string(size_t(state.range(0)), 'm'), 7, kDayExpiry);
  for (auto _ : state)
    if (!recv_one(p, w)) {
      state.SkipWithError("not decrypted");
      return;
    }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_E2eRecv)->Arg(100)->Arg(1024)->Arg(16384);

void BM_AesGcmSeal(benchmark::State& state) {
  const std::vector<uint8_t> in(size_t(state.range(0)), 'm');
  std::vector<uint8_t> out(in.size() + 32);
  uint8_t key[32], iv[12], tag[8];
  memset(key, 7, sizeof key);
  memset(iv, 9, sizeof iv);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, gcm, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int n = 0, m = 0;
    key[0]++;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_AesGcmSeal)->Arg(100)->Arg(1024)->Arg(16384);

// The format's floor for one message of the pair's sender: the key input
// e2e_send hashes (the same pieces, lengths and order), the pair's cipher,
// tag length and associated data, raw OpenSSL contexts kept across calls.
struct Floor {
  std::vector<uint8_t> input;
  const EVP_CIPHER* cipher = nullptr;
  uint32_t tag_len = 0;
  std::vector<uint8_t> aad;
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out;
  // Sealed messages to open, each under its own key: one per open in a row
  // of kOpenKeys.
  static constexpr int kOpenKeys = 64;
  std::vector<std::vector<uint8_t>> sealed;
  uint8_t open_key[kOpenKeys][32];
  uint8_t open_iv[kOpenKeys][16];
  bool ok = false;

  Floor(e2e_pair::Pair* p, size_t len) {
    E2eContext* ctx = p->a.c();
    E2ePeerState* peer = p->a.p();
    uint8_t buf[sizeof(E2eCryptJob::input)];
    e2e_lock(ctx);
    const int n = e2e_key_input(ctx, peer, &ctx->identity_public, ctx->own_address, &peer->identity, peer->address, 100,
                                0x12345678u, buf, sizeof buf);
    const E2eCipherEntry* row = ctx->cipher;
    if (row) cipher = e2e_cipher_handle(row);
    const Blob* a = peer->aad.len ? &peer->aad : ctx->aad.len ? &ctx->aad : nullptr;
    if (a) aad.assign(a->data, a->data + a->len);
    e2e_unlock(ctx);
    if (n <= 0 || !cipher || !sha256 || !md5 || !md || !seal || !open) return;
    input.assign(buf, buf + n);
    // The tag length e2e_send chose: its output over the plaintext.
    const e2e_pair::Wire w = e2e_pair::send(p->a, std::string(len, 'm'), 7, kDayExpiry);
    if (!w.encrypted || w.data.size() <= len) return;
    tag_len = uint32_t(w.data.size() - len);
    out.resize(len + tag_len);
    EVP_EncryptInit_ex(seal, cipher, nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex(open, cipher, nullptr, nullptr, nullptr);
    const std::vector<uint8_t> plain(len, 'm');
    for (int k = 0; k < kOpenKeys; k++) {
      input[0] = uint8_t(k);
      digests(open_key[k], open_iv[k]);
      if (seal_with(open_key[k], open_iv[k], plain.data(), len) != int(len + tag_len)) return;
      sealed.push_back(out);
    }
    ok = true;
  }
  ~Floor() {
    EVP_CIPHER_CTX_free(open);
    EVP_CIPHER_CTX_free(seal);
    EVP_MD_CTX_free(md);
    EVP_MD_free(md5);
    EVP_MD_free(sha256);
  }

  // The message key (SHA-256 of the input) and IV (MD5 of all but its first
  // byte), as the format derives them.
  void digests(uint8_t key[32], uint8_t iv[16]) {
    unsigned int n = 0;
    EVP_DigestInit_ex(md, sha256, nullptr);
    EVP_DigestUpdate(md, input.data(), input.size());
    EVP_DigestFinal_ex(md, key, &n);
    EVP_DigestInit_ex(md, md5, nullptr);
    EVP_DigestUpdate(md, input.data() + 1, input.size() - 1);
    EVP_DigestFinal_ex(md, iv, &n);
  }
  int seal_with(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len) {
    int n = 0, m = 0;
    EVP_EncryptInit_ex(seal, nullptr, nullptr, key, iv);
    if (!aad.empty()) EVP_EncryptUpdate(seal, nullptr, &n, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(seal, out.data(), &n, in, int(len));
    EVP_EncryptFinal_ex(seal, out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, int(tag_len), out.data() + n + m);
    return n + m + int(tag_len);
  }
  // One message's floor: a new input (its id), the digests, the seal.
  int seal_one(uint32_t id, const uint8_t* in, size_t len) {
    uint8_t key[32], iv[16];
    memcpy(input.data(), &id, sizeof id);
    digests(key, iv);
    return seal_with(key, iv, in, len);
  }
  // The digests of a new input, then the open of a message sealed under a
  // key of its own. The plaintext's length, or -1 when the tag failed.
  int open_one(uint32_t id) {
    uint8_t key[32], iv[16];
    memcpy(input.data(), &id, sizeof id);
    digests(key, iv);
    benchmark::DoNotOptimize(key);
    const int k = int(id % kOpenKeys);
    const std::vector<uint8_t>& c = sealed[size_t(k)];
    const int len = int(c.size() - tag_len);
    int n = 0, m = 0;
    EVP_DecryptInit_ex(open, nullptr, nullptr, open_key[k], open_iv[k]);
    if (!aad.empty()) EVP_DecryptUpdate(open, nullptr, &n, aad.data(), int(aad.size()));
    EVP_DecryptUpdate(open, out.data(), &n, c.data(), len);
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, int(tag_len), const_cast<uint8_t*>(c.data()) + len);
    return EVP_DecryptFinal_ex(open, out.data() + n, &m) == 1 ? n + m : -1;
  }
};

Floor* floor_for(size_t len) {
  static std::vector<std::pair<size_t, Floor*>> made;  // live until the process ends
  for (auto& f : made)
    if (f.first == len) return f.second;
  e2e_pair::Pair* p = pair();
  Floor* f = p ? new Floor(p, len) : nullptr;
  if (f && !f->ok) f = nullptr;
  made.push_back({len, f});
  return f;
}

void BM_FloorSeal(benchmark::State& state) {
  Floor* f = floor_for(size_t(state.range(0)));
  if (!f) {
    state.SkipWithError("no floor: the pair did not agree or OpenSSL failed");
    return;
  }
  const std::vector<uint8_t> in(size_t(state.range(0)), 'm');
  uint32_t id = 100;
  for (auto _ : state) benchmark::DoNotOptimize(f->seal_one(id++, in.data(), in.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FloorSeal)->Arg(100)->Arg(1024)->Arg(16384);

void BM_FloorOpen(benchmark::State& state) {
  Floor* f = floor_for(size_t(state.range(0)));
  if (!f) {
    state.SkipWithError("no floor: the pair did not agree or OpenSSL failed");
    return;
  }
  uint32_t id = 100;
  for (auto _ : state)
    if (f->open_one(id++) < 0) {
      state.SkipWithError("the floor's open failed");
      return;
    }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FloorOpen)->Arg(100)->Arg(1024)->Arg(16384);

uint64_t thread_cpu_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

constexpr int kBlock = 256;  // calls of one side per block

// e2e_send or e2e_recv (e2e) against its floor (floor), in alternating
// blocks of kBlock calls, each block timed on the thread's CPU clock. Each
// returns false when a call failed (the error is set).
void to_floor(benchmark::State& state, const std::function<bool()>& e2e, const std::function<bool()>& floor) {
  uint64_t e2e_ns = 0, floor_ns = 0, calls = 0;
  for (auto _ : state) {
    const uint64_t t0 = thread_cpu_ns();
    for (int k = 0; k < kBlock; k++)
      if (!e2e()) return;
    const uint64_t t1 = thread_cpu_ns();
    for (int k = 0; k < kBlock; k++)
      if (!floor()) return;
    const uint64_t t2 = thread_cpu_ns();
    e2e_ns += t1 - t0;
    floor_ns += t2 - t1;
    calls += kBlock;
  }
  state.counters["e2e_ns"] = double(e2e_ns) / double(calls);
  state.counters["floor_ns"] = double(floor_ns) / double(calls);
  state.counters["ratio"] = floor_ns ? double(e2e_ns) / double(floor_ns) : 0;
}

void BM_SendToFloor(benchmark::State& state) {
  e2e_pair::Pair* p = pair();
  Floor* f = floor_for(size_t(state.range(0)));
  if (!p || !f) {
    state.SkipWithError("no floor: the pair did not agree or OpenSSL failed");
    return;
  }
  const std::string data(size_t(state.range(0)), 'm');
  uint64_t id = 1u << 20;
  to_floor(
      state,
      [&] {
        if (send_one(p, data, id++)) return true;
        state.SkipWithError("not encrypted");
        return false;
      },
      [&] {
        benchmark::DoNotOptimize(
            f->seal_one(uint32_t(id++), reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        return true;
      });
}
BENCHMARK(BM_SendToFloor)->Arg(100)->Arg(1024)->Arg(16384);

// A receiving step (given what the first side sent, false when it did not
// decrypt) against FloorOpen.
void open_to_floor(benchmark::State& state,
                   const std::function<bool(e2e_pair::Pair*, const e2e_pair::Wire&)>& receive) {
  e2e_pair::Pair* p = pair();
  Floor* f = floor_for(size_t(state.range(0)));
  if (!p || !f) {
    state.SkipWithError("no floor: the pair did not agree or OpenSSL failed");
    return;
  }
  const e2e_pair::Wire w = e2e_pair::send(p->a, std::string(size_t(state.range(0)), 'm'), 7, kDayExpiry);
  uint32_t id = 100;
  to_floor(
      state,
      [&] {
        if (receive(p, w)) return true;
        state.SkipWithError("not decrypted");
        return false;
      },
      [&] {
        if (f->open_one(id++) >= 0) return true;
        state.SkipWithError("the floor's open failed");
        return false;
      });
}

void BM_RecvToFloor(benchmark::State& state) { open_to_floor(state, recv_one); }
BENCHMARK(BM_RecvToFloor)->Arg(100)->Arg(1024)->Arg(16384);

void BM_DecryptToFloor(benchmark::State& state) {
  // The salt as e2e_recv has it from the header, read once outside the
  // timed blocks.
  std::vector<uint8_t> out;
  uint32_t salt = 0;
  open_to_floor(state, [&](e2e_pair::Pair* p, const e2e_pair::Wire& w) {
    if (out.size() != w.data.size()) {
      out.resize(w.data.size());
      salt = e2e_header_salt(w.header.data(), uint32_t(w.header.size()));
    }
    return decrypt_one(p, w, salt, &out);
  });
}
BENCHMARK(BM_DecryptToFloor)->Arg(100)->Arg(1024)->Arg(16384);

}  // namespace
