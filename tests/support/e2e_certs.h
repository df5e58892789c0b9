// Certificates for end-to-end tests: a key pair and a self-signed
// certificate made by the test, written as the own PKCS#12 file (no
// password) or as a peer's PEM file.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/keys.h"

struct CertSpec {
  int key_type = KEYGEN_ED25519;
  const char* cn = "kestro";
  const char* org = "Org";
  const char* uid = "alice";
  int64_t lifetime = 86400;
};

struct MadeCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::vector<uint8_t> raw_public;  // the public key's raw bytes
  MadeCert() = default;
  MadeCert(const MadeCert&) = delete;
  MadeCert& operator=(const MadeCert&) = delete;
  ~MadeCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

bool make_cert(const CertSpec& spec, MadeCert* out);
bool write_p12(const MadeCert& c, const std::string& path);
bool write_pem(const MadeCert& c, const std::string& path);
