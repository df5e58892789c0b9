// EndToEndEncryption: the application's handle on the engine's end-to-end
// settings (engine/e2e_ops.cpp).
#pragma once

#include <cstdint>

#include "engine/interfaces.h"
#include "kestro/kestro.h"

enum : uint32_t {
  E2E_OBJECT_DEFAULT_LEVEL = 5,
  E2E_OBJECT_CODE_SIZE = 128,  // the buffer the engine writes a code into
};

// The singleton's end-to-end object: remembers the level and the on/off
// switch, and forwards every other operation to one engine operation.
// Owned by the library and never destroyed.
class EndToEndEncryption : public KestroEndToEndEncryption {
 public:
  explicit EndToEndEncryption(IKestro* engine);

  int32_t enable(int32_t on) override;
  int32_t getStatus(const char* peer) override;
  bool isActive(const char* peer) override;
  int32_t setLevel(int32_t value) override;
  int32_t setFlags(uint32_t enabled_ciphers, uint32_t preferred) override;
  int32_t setSecret(const char* peer, const void* data, int32_t length) override;
  int32_t setMode(int32_t value) override;
  int32_t setData(const char* peer, const void* data, int32_t size) override;
  int32_t saveCertificate(const char* path) override;
  int32_t setCertificate(const char* path) override;
  int32_t setPeerCertificate(const char* peer, const char* path) override;
  const char* getPeerText(const char* peer) override;
  const char* getPeerText2(const char* peer) override;
  char* getSecurityCode(const char* peer) override;
  char* getPeerFingerprint(const char* peer) override;
  int32_t setLimits(int32_t which, int32_t minCount, int32_t maxCount, int32_t minSeconds, int32_t maxSeconds) override;

  IKestro* engine;   // not owned
  uint32_t level;    // applied when protection is on; E2E_OBJECT_DEFAULT_LEVEL at creation
  uint32_t option;   // the level operation's second value (0 or 1); 0, never changed
  uint32_t enabled;  // the last value given to enable; 0 at creation

 private:
  // A heap copy of the engine's code of which (0 both keys, 1 the peer's).
  char* fingerprint(const char* peer, int32_t which);
};
