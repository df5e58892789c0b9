// End-to-end protection of one message against the cipher it wraps: two
// contexts with agreed keys (no engine, no network) and the raw AES-256-GCM
// seal of the same data.
//
//   BM_E2eSend/N    e2e_send of an N-byte message (short header: the send
//                   bench's one-day expiry), keys already agreed
//   BM_E2eRecv/N    e2e_recv of what BM_E2eSend made
//   BM_AesGcmSeal/N AES-256-GCM with a 12-byte IV and an 8-byte tag over N
//                   bytes, key and IV set per call on a kept context
//
// e2e_send / AesGcmSeal at the same N is the overhead of the protection.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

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

void BM_E2eSend(benchmark::State& state) {
  e2e_pair::Pair* p = pair();
  if (!p) {
    state.SkipWithError("the two contexts did not agree on keys");
    return;
  }
  const std::string data(size_t(state.range(0)), 'm');
  uint64_t id = 100;
  for (auto _ : state) {
    E2eMessageInfo i;
    memset(&i, 0, sizeof i);
    i.address = p->a.peer->address;
    i.message_id = id++;
    i.expiry = kDayExpiry;
    i.data = reinterpret_cast<const uint8_t*>(data.data());
    i.data_len = uint32_t(data.size());
    e2e_lock(p->a.c());
    int r = e2e_send(p->a.c(), p->a.p(), &i);
    e2e_unlock(p->a.c());
    if (r != 0) {
      state.SkipWithError("not encrypted");
      return;
    }
    benchmark::DoNotOptimize(i.data);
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
  for (auto _ : state) {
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
    int r = e2e_recv(p->b.c(), p->b.p(), &i);
    e2e_unlock(p->b.c());
    if (r != 0) {
      state.SkipWithError("not decrypted");
      return;
    }
    benchmark::DoNotOptimize(i.data);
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

}  // namespace
