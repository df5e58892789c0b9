// Key pairs and certificates.
//
// KeyGen is the end-to-end code's one interface over raw asymmetric keys
// (X25519 agreement, Ed25519/Ed448 signatures): keys are EVP_PKEY handles
// that the caller owns and releases with KeyGen::free_key; on the wire they
// are raw bytes (32-byte X25519/Ed25519 keys and secrets, 64-byte Ed25519
// signatures).
//
// The X.509 helpers read the own identity from a PKCS#12 container, a peer's
// certificate from PEM text, and write the own self-signed certificate.
#pragma once

#include <openssl/ossl_typ.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Key type codes of keygen_create / EvpKey; every other code means X25519.
enum { KEYGEN_X25519 = 1, KEYGEN_ED25519 = 2, KEYGEN_ED448 = 3 };

class KeyGen {
 public:
  virtual ~KeyGen() {}
  // A new key pair, or none.
  virtual EVP_PKEY* generate() = 0;
  // Public (flag non-zero) or private key of the object's type from raw bytes.
  virtual EVP_PKEY* from_raw(int32_t is_public, const uint8_t* raw, int32_t len) = 0;
  // Writes the raw public/private key; its length, 0 when it cannot be had
  // (also when the buffer is too small).
  virtual int32_t to_raw(int32_t is_public, EVP_PKEY* key, uint8_t* out, int32_t out_len) = 0;
  // Shared secret of key and peer; its length, 0 on failure or when the
  // buffer is too small (nothing written then).
  virtual int32_t derive(EVP_PKEY* key, EVP_PKEY* peer, uint8_t* out, int32_t out_len) = 0;
  virtual int32_t derive_raw(EVP_PKEY* key, const uint8_t* peer_raw, int32_t peer_len, uint8_t* out,
                             int32_t out_len) = 0;
  virtual void free_key(EVP_PKEY* key) = 0;
  // Signature length, -1 on failure.
  virtual int32_t sign(EVP_PKEY* key, const uint8_t* data, int32_t len, uint8_t* sig, int32_t sig_len) = 0;
  // 0 valid, -1 not valid, -2 no digest context, -3 set-up failed.
  virtual int32_t verify(EVP_PKEY* key, const uint8_t* data, int32_t len, const uint8_t* sig, int32_t sig_len) = 0;
  virtual int32_t verify_raw(const uint8_t* raw, int32_t raw_len, const uint8_t* data, int32_t len, const uint8_t* sig,
                             int32_t sig_len) = 0;
};

class EvpKey : public KeyGen {
 public:
  explicit EvpKey(int type);
  ~EvpKey() override;
  EvpKey(const EvpKey&) = delete;
  EvpKey& operator=(const EvpKey&) = delete;

  EVP_PKEY* generate() override;
  EVP_PKEY* from_raw(int32_t is_public, const uint8_t* raw, int32_t len) override;
  int32_t to_raw(int32_t is_public, EVP_PKEY* key, uint8_t* out, int32_t out_len) override;
  int32_t derive(EVP_PKEY* key, EVP_PKEY* peer, uint8_t* out, int32_t out_len) override;
  int32_t derive_raw(EVP_PKEY* key, const uint8_t* peer_raw, int32_t peer_len, uint8_t* out, int32_t out_len) override;
  void free_key(EVP_PKEY* key) override;
  int32_t sign(EVP_PKEY* key, const uint8_t* data, int32_t len, uint8_t* sig, int32_t sig_len) override;
  int32_t verify(EVP_PKEY* key, const uint8_t* data, int32_t len, const uint8_t* sig, int32_t sig_len) override;
  int32_t verify_raw(const uint8_t* raw, int32_t raw_len, const uint8_t* data, int32_t len, const uint8_t* sig,
                     int32_t sig_len) override;

  int32_t nid() const { return nid_; }

 private:
  EVP_PKEY_CTX* keygen_ctx_;  // owned; none when it could not be made
  int32_t nid_;
};

// A new EvpKey of the type code (delete it through KeyGen), or none when out
// of memory.
KeyGen* keygen_create(int type);

// RSA PKCS#1 v1.5 signature of a SHA-256 digest (32 bytes). Signature length;
// -1 no key context, -2 sign init, -3 padding, -4 digest, -5 signing failed
// or the buffer is too small.
int32_t rsa_sign_sha256(EVP_PKEY* key, const uint8_t* digest, int32_t len, uint8_t* out, int32_t out_len);

// Summary of one certificate; owns every member (x509_info_free).
struct CertInfo {
  X509* cert;
  EVP_PKEY* private_key;  // only from a PKCS#12 container
  EVP_PKEY* public_key;
  int32_t key_id;       // EVP_PKEY_id of public_key
  int32_t key_base_id;  // EVP_PKEY_base_id of public_key
  char* common_name;    // subject commonName
  char* uid;            // subject userId
  char* organisation;   // subject organizationName (or its "org" alias)
  int64_t not_before;   // seconds since the epoch
  int64_t not_after;
};

// ASN.1 UTCTime (YY: 00-69 = 20YY, 70-99 = 19YY) or GeneralizedTime read as
// UTC, seconds since the epoch. Anything after the seconds is ignored. A
// missing or malformed time gives 0 (which every validity check treats as
// long past).
int64_t asn1_time_to_seconds(const ASN1_TIME* time);

// One PEM certificate from text, or none.
X509* x509_from_pem(const char* text, size_t len);
// Unencrypted PEM private key from a file, or none (an encrypted key is
// refused without prompting).
EVP_PKEY* pem_load_private_key(const char* path);
// Zeroes info and fills it from cert, which info then owns. -1 without cert.
int x509_get_info(X509* cert, CertInfo* info);
// -1 when no certificate could be read.
int x509_info_from_pem(const char* text, size_t len, CertInfo* info);
// DER PKCS#12 container: -1 when it cannot be parsed; 0 with info untouched
// when it holds no certificate or no private key; 0 with info filled (and
// private_key set) otherwise.
int pkcs12_get_info(const uint8_t* der, size_t len, const char* password, CertInfo* info);
// Releases every member and zeroes the record.
void x509_info_free(CertInfo* info);

// Self-signed X.509 v3 certificate of pub_key signed with sign_key; subject
// = issuer = CN, O, OU, UID, description (absent or empty texts are left
// out); 128-bit random serial; valid from now for lifetime seconds.
// With out: writes it as PEM to out (flushed) and keeps nothing. Without:
// hands it to *cert_out. 0, or -1 when anything fails (nothing is kept then).
int x509_make_self_signed(EVP_PKEY* sign_key, EVP_PKEY* pub_key, const char* common_name, const char* organisation,
                          const char* unit, const char* description, const char* uid, int64_t lifetime, FILE* out,
                          X509** cert_out);

// Prints the certificate's text form to standard error.
void x509_print(X509* cert);
