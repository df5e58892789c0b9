// EndToEndEncryption: the level and on/off switch it keeps, and one engine
// operation behind each of its other operations.
#include "api/e2e_object.h"

#include <new>

#include "runtime/strutil.h"

// Keeps the encryption level and switch on this side and passes the remaining operations straight
// to the engine, whose answers go back to the caller. The level reaches the engine from two
// places, enable and setLevel, and which one sends it depends on the switch. The engine pointer is
// used unchecked, so it must be valid for as long as the object is used.
EndToEndEncryption::EndToEndEncryption(IKestro* engine_in)
    : engine(engine_in), level(E2E_OBJECT_DEFAULT_LEVEL), option(0), enabled(0) {}

// Switching off sends level 0 but keeps the stored level. After setLevel(3), enable(0) sends 0 and
// a later enable(1) sends 3 again.
int32_t EndToEndEncryption::enable(int32_t on) {
  enabled = (uint32_t)on;
  return engine->e2e_set_level(on ? (int32_t)level : 0, option ? 1 : 0);
}

int32_t EndToEndEncryption::getStatus(const char* peer) { return engine->e2e_get_peer_status(peer); }
bool EndToEndEncryption::isActive(const char* peer) { return engine->e2e_is_active(peer) != 0; }

// A level set while protection is off waits for the next enable(1).
int32_t EndToEndEncryption::setLevel(int32_t value) {
  level = (uint32_t)value;
  // While off, the answer is 0 without asking the engine, so a level it would refuse shows up only
  // in enable's result.
  if (!enabled) return 0;
  return engine->e2e_set_level(value, option ? 1 : 0);
}

int32_t EndToEndEncryption::setFlags(uint32_t enabled_ciphers, uint32_t preferred) {
  return engine->e2e_set_ciphers(enabled_ciphers, preferred);
}

int32_t EndToEndEncryption::setSecret(const char* peer, const void* data, int32_t length) {
  // NULL data goes with length 0, whatever length the caller gave.
  return engine->e2e_set_password(peer, data, data ? length : 0);
}

int32_t EndToEndEncryption::setMode(int32_t value) { return engine->e2e_set_tag_length(value); }

int32_t EndToEndEncryption::setData(const char* peer, const void* data, int32_t size) {
  return engine->e2e_set_aad(peer, data, size);
}

int32_t EndToEndEncryption::saveCertificate(const char* path) { return engine->e2e_get_certificate(path); }
// The same engine operation as setPeerCertificate, told apart by the NULL peer.
int32_t EndToEndEncryption::setCertificate(const char* path) { return engine->e2e_set_certificate(nullptr, path); }

int32_t EndToEndEncryption::setPeerCertificate(const char* peer, const char* path) {
  return engine->e2e_set_certificate(peer, path);
}

const char* EndToEndEncryption::getPeerText(const char* peer) { return engine->e2e_get_peer_info(peer, 0); }
const char* EndToEndEncryption::getPeerText2(const char* peer) { return engine->e2e_get_peer_info(peer, 1); }

// Copied even when the engine wrote nothing: the caller always frees a text.
char* EndToEndEncryption::fingerprint(const char* peer, int32_t which) {
  char code[E2E_OBJECT_CODE_SIZE] = {0};
  engine->e2e_get_fingerprint(peer, which, code);
  // Ends the text even if the engine filled the whole buffer: at most 127 characters are copied.
  code[sizeof code - 1] = 0;
  return str_duplicate(code);
}

char* EndToEndEncryption::getSecurityCode(const char* peer) { return fingerprint(peer, 0); }
char* EndToEndEncryption::getPeerFingerprint(const char* peer) { return fingerprint(peer, 1); }

int32_t EndToEndEncryption::setLimits(int32_t which, int32_t minCount, int32_t maxCount, int32_t minSeconds,
                                      int32_t maxSeconds) {
  return engine->e2e_set_limits(which, minCount, maxCount, minSeconds, maxSeconds);
}

// NULL when memory runs out, since the nothrow form does not throw.
KestroEndToEndEncryption* e2e_object_new(IKestro* engine) { return new (std::nothrow) EndToEndEncryption(engine); }
