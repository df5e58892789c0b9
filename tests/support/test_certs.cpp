/*
 * Builds a short-lived certificate chain with OpenSSL and writes it out as PEM. test_certs_make
 * creates the folder and two P-256 keys, then the self-signed CA, then the server certificate,
 * which takes its issuer name, authority key identifier and signature from the CA. A key or
 * certificate that could not be made stays null and stops the steps that depend on it, so one
 * cleanup path serves success and failure.
 */
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/random.h"
#include "runtime/socket.h"

namespace {

EVP_PKEY* make_key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  if (kc && EVP_PKEY_keygen_init(kc) == 1 && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kc, NID_X9_62_prime256v1) == 1) {
    EVP_PKEY_keygen(kc, &key);
  }
  EVP_PKEY_CTX_free(kc);
  return key;
}

// The context carries issuer and subject because some values are computed from them: "hash"
// digests cert's own public key, which must therefore be set already, and "keyid:always" takes the
// issuer's key identifier. X509_add_ext stores a copy, so ext is freed here either way.
int add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return -1;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? 0 : -1;
}

// A certificate for key with the common name cn, signed by issuer_key (and
// named after issuer, or self-issued when issuer is none).
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
  X509* cert = X509_new();
  if (!cert) return nullptr;
  uint8_t serial_bytes[16];
  BIGNUM* serial = nullptr;
  // Versions count from zero, so 2 means X.509 v3, the one that has extensions. From here on ok
  // carries the result: after a failure the later steps are skipped down to the common exit.
  int ok = X509_set_version(cert, 2) == 1 && random_secure(serial_bytes, sizeof(serial_bytes)) == 0;
  if (ok) {
    serial_bytes[0] &= 0x7F;  // a positive serial
    serial = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
    ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
  }
  BN_free(serial);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  ok = ok && X509_set_pubkey(cert, key) == 1;
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"Kestro tests", -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0) == 1;
  // The subject must be complete by now, since a self-issued certificate copies it as its issuer.
  ok = ok && X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name) == 1;
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    ok = ok && add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE") == 0;
    ok = ok && add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") == 0;
    // The server certificate's "keyid:always" needs this identifier on the CA; without it that
    // extension could not be built.
    ok = ok && add_ext(cert, signer, NID_subject_key_identifier, "hash") == 0;
  } else {
    ok = ok && add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE") == 0;
    ok = ok && add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") == 0;
    ok = ok && add_ext(cert, signer, NID_ext_key_usage, "serverAuth") == 0;
    ok = ok && add_ext(cert, signer, NID_subject_alt_name, san) == 0;
    ok = ok && add_ext(cert, signer, NID_authority_key_identifier, "keyid:always") == 0;
  }
  // Signed last, because the signature covers the names, dates, key and extensions set above.
  // X509_sign answers the signature's size, hence the test for more than 0.
  ok = ok && X509_sign(cert, issuer_key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

int write_pem(const char* path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path, "w");
  if (!f) return -1;
  // A null cert selects the key, which is written without a passphrase. The result of fclose
  // counts as well, because buffered bytes may fail to reach the disk only then.
  int ok = cert ? PEM_write_X509(f, cert) : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  return (fclose(f) == 0 && ok == 1) ? 0 : -1;
}

}  // namespace

int test_certs_make(TestCerts* certs, const char* host) {
  // The length limit keeps the alternative name within san: at most 4 + 200 + 1 of its 256 bytes.
  if (!certs || !host || !*host || strlen(host) > 200) return -1;
  memset(certs, 0, sizeof(*certs));
  const char* base = getenv("TMPDIR");
  snprintf(certs->dir, sizeof(certs->dir), "%s/kestro-certs-XXXXXX", base && *base ? base : "/tmp");
  if (!mkdtemp(certs->dir)) return -1;
  snprintf(certs->ca_path, sizeof(certs->ca_path), "%s/" TEST_CERTS_CA, certs->dir);
  snprintf(certs->cert_path, sizeof(certs->cert_path), "%s/" TEST_CERTS_CERT, certs->dir);
  snprintf(certs->key_path, sizeof(certs->key_path), "%s/" TEST_CERTS_KEY, certs->dir);

  char san[256];
  snprintf(san, sizeof(san), "%s:%s", ip_text_family(host) ? "IP" : "DNS", host);
  EVP_PKEY* ca_key = make_key();
  EVP_PKEY* key = make_key();
  X509* ca = ca_key ? make_cert(ca_key, "Kestro test CA", nullptr, ca_key, nullptr) : nullptr;
  X509* cert = (ca && key) ? make_cert(key, host, ca, ca_key, san) : nullptr;
  int rc = (cert && write_pem(certs->ca_path, ca, nullptr) == 0 && write_pem(certs->cert_path, cert, nullptr) == 0 &&
            write_pem(certs->key_path, nullptr, key) == 0)
               ? 0
               : -1;
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  // Works on a partly written set too: unlink on a file that was never made just fails, and rmdir
  // finds the folder empty.
  if (rc != 0) test_certs_remove(certs);
  return rc;
}

void test_certs_remove(TestCerts* certs) {
  if (!certs || !certs->dir[0]) return;
  unlink(certs->ca_path);
  unlink(certs->cert_path);
  unlink(certs->key_path);
  rmdir(certs->dir);
  // An empty dir marks the set as gone, so a second call returns at once.
  certs->dir[0] = 0;
}
