// Slots of the sealing queue filled with made-up messages, and the sealed
// bytes opened again: each message n has a key input and a text of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/cipher.h"
#include "engine/sealing.h"

namespace seal_fixture {

inline void fill_job(E2eCryptJob* j, uint32_t n) {
  j->input_len = 80;
  for (uint32_t i = 0; i < j->input_len; i++) j->input[i] = uint8_t(n * 7 + i);
  j->cipher = cipher_by_name("aes-256-gcm");
  j->tag_len = 16;
  j->aad_len = 0;
}

inline std::string text_of(uint32_t n) { return "message " + std::to_string(n) + std::string(n % 97, '.'); }

// Fills the next slot for message n and queues it (the queue lock held):
// true when a slot was free.
inline bool commit(CAPI* e, uint32_t n) {
  const std::string text = text_of(n);
  E2eCryptJob* j = sealing_slot(e, uint32_t(text.size()) + 16);
  if (!j) return false;
  fill_job(j, n);
  sealing_commit(e, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
  return true;
}

// Opens sealed bytes with message n's key input.
inline std::string open_as(uint32_t n, const uint8_t* sealed, uint32_t len) {
  E2eCryptJob j;
  memset(&j, 0, sizeof j);
  fill_job(&j, n);
  std::vector<uint8_t> out(len);
  j.in = sealed;
  j.in_len = len;
  j.out = out.data();
  e2e_crypt_job(&j, 0);
  return j.result < 0 ? std::string("(not opened)")
                      : std::string(reinterpret_cast<char*>(out.data()), size_t(j.result));
}

// Takes the oldest slot (the queue lock held), which must hold message n
// sealed, and frees it.
inline void expect_taken(CAPI* e, uint32_t n) {
  uint32_t len = 0;
  const uint8_t* sealed = sealing_take(e, &len);
  const std::string opened = sealed ? open_as(n, sealed, len) : std::string("(none)");
  if (sealed) {
    EXPECT_EQ(text_of(n).size() + 16, len) << n;
  }
  sealing_release(e);
  EXPECT_EQ(text_of(n), opened) << n;
}

}  // namespace seal_fixture
