/*
 * Makes a key pair with a certificate signed by that same key, then writes both as PKCS#12 or the
 * certificate alone as PEM.
 */
#include "support/e2e_certs.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdio>

#include "runtime/files.h"

bool make_cert(const CertSpec& spec, MadeCert* out) {
  KeyGen* kg = keygen_create(spec.key_type);
  out->key = kg->generate();
  uint8_t raw[128];
  // A missing key gives n = 0, so the test after the delete catches both failures.
  int32_t n = out->key ? kg->to_raw(1, out->key, raw, sizeof raw) : 0;
  delete kg;
  if (n <= 0) return false;
  out->raw_public.assign(raw, raw + n);
  return x509_make_self_signed(out->key, out->key, spec.cn, spec.org, "", "test", spec.uid, spec.lifetime, nullptr,
                               &out->cert) == 0;
}

bool write_p12(const MadeCert& c, const std::string& path) {
  PKCS12* p12 = PKCS12_create(nullptr, "own", c.key, c.cert, nullptr, 0, 0, 0, 0, 0);
  if (!p12) return false;
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  bool ok = n > 0 && file_write(path.c_str(), der, uint32_t(n)) == n;
  OPENSSL_free(der);
  return ok;
}

bool write_pem(const MadeCert& c, const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, c.cert) == 1;
  // fclose comes first in the test so that the file is closed even after a failed write.
  return fclose(f) == 0 && ok;
}
