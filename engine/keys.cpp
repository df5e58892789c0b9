/*
 * Wraps OpenSSL's EVP and X.509 calls for raw asymmetric keys and certificates, turning failures
 * into null pointers or small return codes. An EvpKey fixes one algorithm at construction and uses
 * it to generate keys and import raw bytes, while signing, verification and agreement follow the
 * type of the key passed in. Certificates from PEM text or a PKCS#12 container go through
 * x509_get_info, which builds a record that x509_info_free later releases. Where a failure is
 * handled here, OpenSSL's per-thread error queue is usually emptied, so old entries don't confuse
 * a later call.
 */
#include "engine/keys.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/files.h"
#include "runtime/log.h"

namespace {

int nid_for_type(int type) {
  switch (type) {
    case KEYGEN_ED25519: return NID_ED25519;
    case KEYGEN_ED448: return NID_ED448;
    default: return NID_X25519;
  }
}

// PEM readers must never fall back to prompting on the terminal.
int no_password(char* buf, int size, int rwflag, void* u) {
  (void)buf;
  (void)size;
  (void)rwflag;
  (void)u;
  // Reports an empty password and leaves buf untouched. With a null callback instead of this one,
  // OpenSSL would use its default, which asks on the terminal.
  return 0;
}

// The digest argument stays null because Ed25519 and Ed448 hash internally and work only through
// the one-shot call. Bad arguments and a failed init both give -3; once init succeeds, anything
// but a match gives -1.
int32_t verify_with(EVP_PKEY* key, const uint8_t* data, int32_t len, const uint8_t* sig, int32_t sig_len) {
  if (!key || len < 0 || sig_len < 0 || (!data && len) || (!sig && sig_len)) return -3;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return -2;
  int32_t result = -3;
  if (EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1) {
    // A null pointer with length 0 passes the guard above, so OpenSSL is given a real address for
    // the empty message or signature.
    static const uint8_t empty = 0;
    result = EVP_DigestVerify(md, sig ? sig : &empty, static_cast<size_t>(sig_len), data ? data : &empty,
                              static_cast<size_t>(len)) == 1
                 ? 0
                 : -1;
  }
  EVP_MD_CTX_free(md);
  if (result != 0) ERR_clear_error();
  return result;
}

// Copies an ASN.1 string as a NUL-terminated text. An entry with an embedded
// NUL would read as a different, shorter text, so it is refused (none).
char* text_copy(const ASN1_STRING* s) {
  const int len = ASN1_STRING_length(s);
  const unsigned char* data = ASN1_STRING_get0_data(s);
  if (len < 0 || (!data && len)) return nullptr;
  if (len && memchr(data, 0, static_cast<size_t>(len))) return nullptr;
  // The length is widened before the 1 for the terminator is added, so the sum can't overflow int.
  // The caller releases the result with free().
  char* text = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (!text) return nullptr;
  if (len) memcpy(text, data, static_cast<size_t>(len));
  text[len] = 0;
  return text;
}

// Takes ownership of text. A null text keeps the earlier value, so the last usable entry wins:
// CN=a then CN=b gives b, but a stays if the second was refused.
void replace_text(char** field, char* text) {
  if (!text) return;
  free(*field);
  *field = text;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the previous year, which puts the leap day
  // at the end of the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits without looking for a terminator, so the caller must have checked the
// length. The output is written only on success.
bool read_digits(const unsigned char* p, int n, int* value) {
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}

// Appended at the end, one RDN per entry.
bool add_name_entry(X509_NAME* name, int nid, const char* text) {
  // An absent text counts as success, so the caller can chain optional entries with &&.
  if (!text || !*text) return true;
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text), -1, -1,
                                    0) == 1;
}

}  // namespace

// If the context can't be set up, the object still exists: generate() then gives null, but nid_ is
// set and the raw-key methods keep working.
EvpKey::EvpKey(int type) : keygen_ctx_(nullptr), nid_(nid_for_type(type)) {
  keygen_ctx_ = EVP_PKEY_CTX_new_id(nid_, nullptr);
  if (!keygen_ctx_) {
    LOG_E("EVP_PKEY_CTX_new_id failed\n");
    return;
  }
  if (EVP_PKEY_keygen_init(keygen_ctx_) != 1) {
    EVP_PKEY_CTX_free(keygen_ctx_);
    keygen_ctx_ = nullptr;
  }
}

EvpKey::~EvpKey() { EVP_PKEY_CTX_free(keygen_ctx_); }

// The initialised context is reused from call to call. Each key returned belongs to the caller,
// not to this object.
EVP_PKEY* EvpKey::generate() {
  if (!keygen_ctx_) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(keygen_ctx_, &key) != 1) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

// nid_ decides how the bytes are read, so a length that doesn't fit that algorithm gives null.
EVP_PKEY* EvpKey::from_raw(int32_t is_public, const uint8_t* raw, int32_t len) {
  if (!raw || len <= 0) return nullptr;
  EVP_PKEY* key = is_public ? EVP_PKEY_new_raw_public_key(nid_, nullptr, raw, static_cast<size_t>(len))
                            : EVP_PKEY_new_raw_private_key(nid_, nullptr, raw, static_cast<size_t>(len));
  if (!key) ERR_clear_error();
  return key;
}

int32_t EvpKey::to_raw(int32_t is_public, EVP_PKEY* key, uint8_t* out, int32_t out_len) {
  if (!key || !out || out_len <= 0) return 0;
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = static_cast<size_t>(out_len);
  const int ok = is_public ? EVP_PKEY_get_raw_public_key(key, out, &len) : EVP_PKEY_get_raw_private_key(key, out, &len);
  if (ok != 1 || len > static_cast<size_t>(out_len)) {
    ERR_clear_error();
    return 0;
  }
  return static_cast<int32_t>(len);
}

int32_t EvpKey::derive(EVP_PKEY* key, EVP_PKEY* peer, uint8_t* out, int32_t out_len) {
  if (!key || !peer || !out || out_len <= 0) return 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return 0;
  int32_t result = 0;
  size_t len = 0;
  // The first derive call has no output buffer and only asks for the size. The capacity check must
  // sit between the two calls, so that a short buffer is rejected before anything is written.
  if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &len) == 1 && len <= static_cast<size_t>(out_len) &&
      EVP_PKEY_derive(ctx, out, &len) == 1) {
    result = static_cast<int32_t>(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (result == 0) ERR_clear_error();
  return result;
}

// The peer bytes are read as this object's algorithm, so key must be of that algorithm too. The
// temporary peer key is released here.
int32_t EvpKey::derive_raw(EVP_PKEY* key, const uint8_t* peer_raw, int32_t peer_len, uint8_t* out, int32_t out_len) {
  EVP_PKEY* peer = from_raw(1, peer_raw, peer_len);
  if (!peer) return 0;
  const int32_t result = derive(key, peer, out, out_len);
  EVP_PKEY_free(peer);
  return result;
}

void EvpKey::free_key(EVP_PKEY* key) { EVP_PKEY_free(key); }

int32_t EvpKey::sign(EVP_PKEY* key, const uint8_t* data, int32_t len, uint8_t* sig, int32_t sig_len) {
  if (!key || !sig || sig_len <= 0 || len < 0 || (!data && len)) return -1;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return -1;
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1) {
    // Printing also empties the error queue, so this path needs no ERR_clear_error.
    ERR_print_errors_fp(stderr);
    EVP_MD_CTX_free(md);
    return -1;
  }
  static const uint8_t empty = 0;
  // Starts as the capacity of sig; an Ed25519 signature needs 64 bytes.
  size_t out = static_cast<size_t>(sig_len);
  const int ok = EVP_DigestSign(md, sig, &out, data ? data : &empty, static_cast<size_t>(len));
  EVP_MD_CTX_free(md);
  if (ok != 1 || out > static_cast<size_t>(sig_len)) {
    ERR_clear_error();
    return -1;
  }
  return static_cast<int32_t>(out);
}

int32_t EvpKey::verify(EVP_PKEY* key, const uint8_t* data, int32_t len, const uint8_t* sig, int32_t sig_len) {
  return verify_with(key, data, len, sig, sig_len);
}

// Raw bytes that don't form a public key give -3, the same code as a failed set-up.
int32_t EvpKey::verify_raw(const uint8_t* raw, int32_t raw_len, const uint8_t* data, int32_t len, const uint8_t* sig,
                           int32_t sig_len) {
  EVP_PKEY* key = from_raw(1, raw, raw_len);
  if (!key) return -3;
  const int32_t result = verify_with(key, data, len, sig, sig_len);
  EVP_PKEY_free(key);
  return result;
}

// A non-null result doesn't prove that key generation works, as the constructor has no way to
// report a failed context.
KeyGen* keygen_create(int type) { return new (std::nothrow) EvpKey(type); }

// Expects the finished digest and does no hashing. The signature is as long as the modulus, so a
// 2048-bit key needs 256 bytes in out. Invalid arguments share -1 with a failed context, while a
// null out is reported as -5.
int32_t rsa_sign_sha256(EVP_PKEY* key, const uint8_t* digest, int32_t len, uint8_t* out, int32_t out_len) {
  if (!key || !digest || len <= 0 || out_len < 0) return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return -1;
  int32_t result;
  size_t sig_len = 0;
  if (EVP_PKEY_sign_init(ctx) != 1) {
    result = -2;
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
    // Naming SHA-256 makes OpenSSL wrap the digest in the matching DigestInfo and refuse a digest
    // of another length.
    result = -3;
  } else if (EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1) {
    result = -4;
  } else if (EVP_PKEY_sign(ctx, nullptr, &sig_len, digest, static_cast<size_t>(len)) != 1 || !out ||
             sig_len > static_cast<size_t>(out_len) ||
             EVP_PKEY_sign(ctx, out, &sig_len, digest, static_cast<size_t>(len)) != 1) {
    result = -5;
  } else {
    result = static_cast<int32_t>(sig_len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (result < 0) ERR_clear_error();
  return result;
}

int64_t asn1_time_to_seconds(const ASN1_TIME* time) {
  if (!time) return 0;
  const int type = ASN1_STRING_type(time);
  const unsigned char* p = ASN1_STRING_get0_data(time);
  const int len = ASN1_STRING_length(time);
  const int year_digits = type == V_ASN1_UTCTIME ? 2 : type == V_ASN1_GENERALIZEDTIME ? 4 : 0;
  // Ten digits follow the year, two each for month, day, hour, minute and second, so at least 12
  // or 14 bytes are needed before read_digits may run.
  if (!year_digits || !p || len < year_digits + 10) return 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(p, year_digits, &year) || !read_digits(p + year_digits, 2, &month) ||
      !read_digits(p + year_digits + 2, 2, &day) || !read_digits(p + year_digits + 4, 2, &hour) ||
      !read_digits(p + year_digits + 6, 2, &minute) || !read_digits(p + year_digits + 8, 2, &second))
    return 0;
  if (year_digits == 2) year += year < 70 ? 2000 : 1900;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
  // The 64-bit day count comes first, so the product doesn't overflow int. "700102000001Z" gives
  // day 1, hence 86400 + 1 = 86401.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

X509* x509_from_pem(const char* text, size_t len) {
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to use strlen, so
  // larger sizes are refused before the cast.
  if (!text || len == 0 || len > INT_MAX) return nullptr;
  BIO* bio = BIO_new_mem_buf(text, static_cast<int>(len));
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, no_password, nullptr);
  BIO_free(bio);
  if (!cert) ERR_clear_error();
  return cert;
}

// A file that can't be opened gives null silently; only a parse failure is logged.
EVP_PKEY* pem_load_private_key(const char* path) {
  if (!path) return nullptr;
  FILE* f = fopen(path, FILES_FOPEN_READ);
  if (!f) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, no_password, nullptr);
  if (!key) {
    LOG_E("unable to parse private key in: %s\n", path);
    ERR_clear_error();
  }
  fclose(f);
  return key;
}

int x509_get_info(X509* cert, CertInfo* info) {
  if (!cert || !info) return -1;
  // Overwrites without releasing, so a record that is already filled must go through
  // x509_info_free first.
  memset(info, 0, sizeof(*info));
  info->cert = cert;
  info->not_before = asn1_time_to_seconds(X509_get0_notBefore(cert));
  info->not_after = asn1_time_to_seconds(X509_get0_notAfter(cert));
  // Returns a new reference, which the record must release separately from cert. When it is null,
  // both key ids stay 0.
  info->public_key = X509_get_pubkey(cert);
  if (info->public_key) {
    info->key_id = EVP_PKEY_id(info->public_key);
    info->key_base_id = EVP_PKEY_base_id(info->public_key);
  }
  // Points into cert, so it must not be freed here.
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int count = subject ? X509_NAME_entry_count(subject) : 0;
  for (int i = 0; i < count; i++) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (!entry) continue;
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    char** field = nullptr;
    if (nid == NID_commonName) {
      field = &info->common_name;
    } else if (nid == NID_organizationName || nid == NID_org) {
      field = &info->organisation;
    } else if (nid == NID_userId) {
      field = &info->uid;
    }
    if (field) replace_text(field, text_copy(X509_NAME_ENTRY_get_data(entry)));
  }
  return 0;
}

int x509_info_from_pem(const char* text, size_t len, CertInfo* info) {
  X509* cert = x509_from_pem(text, len);
  if (!cert) return -1;
  if (x509_get_info(cert, info) != 0) {
    // Ownership passes to info only on success, so a refused certificate is still ours to free.
    X509_free(cert);
    return -1;
  }
  return 0;
}

int pkcs12_get_info(const uint8_t* der, size_t len, const char* password, CertInfo* info) {
  if (!der || len == 0 || len > LONG_MAX || !info) return -1;
  // d2i_PKCS12 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(len));
  if (!p12) {
    ERR_clear_error();
    return -1;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  const int ok = PKCS12_parse(p12, password, &key, &cert, nullptr);
  PKCS12_free(p12);
  if (ok != 1) {
    EVP_PKEY_free(key);
    X509_free(cert);
    ERR_clear_error();
    return -1;
  }
  // The container parsed but lacks one half, so the other is released. The caller sees 0 here as
  // well and can tell the cases apart only by info, which it should zero beforehand.
  if (!key || !cert) {
    EVP_PKEY_free(key);
    X509_free(cert);
    return 0;
  }
  x509_get_info(cert, info);
  // Must follow x509_get_info, which zeroes the record and would wipe the key pointer.
  info->private_key = key;
  return 0;
}

// Accepts a zeroed, partly filled or full record, as the free functions ignore null. Zeroing at
// the end makes a second call harmless.
void x509_info_free(CertInfo* info) {
  if (!info) return;
  EVP_PKEY_free(info->private_key);
  EVP_PKEY_free(info->public_key);
  free(info->common_name);
  free(info->uid);
  free(info->organisation);
  X509_free(info->cert);
  memset(info, 0, sizeof(*info));
}

int x509_make_self_signed(EVP_PKEY* sign_key, EVP_PKEY* pub_key, const char* common_name, const char* organisation,
                          const char* unit, const char* description, const char* uid, int64_t lifetime, FILE* out,
                          X509** cert_out) {
  // Cleared before the argument check so that every failure leaves null behind. It also stays null
  // when out is given, because the PEM output takes precedence.
  if (cert_out) *cert_out = nullptr;
  // X509_gmtime_adj takes a long, hence the upper limit on lifetime.
  if (!sign_key || !pub_key || (!out && !cert_out) || lifetime < 0 || lifetime > LONG_MAX) return -1;

  X509* cert = X509_new();
  if (!cert) return -1;
  if (X509_set_pubkey(cert, pub_key) != 1) {
    X509_free(cert);
    ERR_clear_error();
    return -1;
  }

  BIGNUM* serial = BN_new();
  X509_NAME* name = X509_NAME_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // From here each step runs only if the ones before it succeeded, which lets a single clean-up
  // below serve both outcomes.
  bool ok = serial && name && md;
  // The top bit is forced to 1, so the serial is always a full 128 bits long and never zero.
  ok = ok && BN_rand(serial, 128, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
  // Versions are encoded from zero, so 2 means v3.
  ok = ok && X509_set_version(cert, 2) == 1;
  ok = ok && add_name_entry(name, NID_commonName, common_name) &&
       add_name_entry(name, NID_organizationName, organisation) &&
       add_name_entry(name, NID_organizationalUnitName, unit) && add_name_entry(name, NID_userId, uid) &&
       add_name_entry(name, NID_description, description);
  // Both calls copy the name, which is why it is freed separately below.
  ok = ok && X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(lifetime)) != nullptr;
  // Signing comes last because the signature covers every field set above. X509_sign_ctx returns
  // the signature's length, hence the test for more than 0.
  ok = ok && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, sign_key) == 1 && X509_sign_ctx(cert, md) > 0;
  EVP_MD_CTX_free(md);
  BN_free(serial);
  X509_NAME_free(name);

  if (ok && out) {
    // Buffered write errors (a full disk) only show when the stream is
    // flushed, so the result covers the flush too.
    ok = PEM_write_X509(out, cert) == 1 && fflush(out) == 0 && !ferror(out);
    X509_free(cert);
    if (ok) return 0;
    ERR_clear_error();
    return -1;
  }
  // Without out, the argument check guarantees that cert_out is non-null, so the assignment below
  // needs no test.
  if (!ok) {
    X509_free(cert);
    ERR_clear_error();
    return -1;
  }
  *cert_out = cert;
  return 0;
}

void x509_print(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) {
    fputs("Failed to allocate temporary memory bio\n", stderr);
    return;
  }
  if (cert) X509_print_ex(bio, cert, XN_FLAG_SEP_CPLUS_SPC, 0);
  // A memory BIO's data has no terminator, so a NUL byte is appended for the %s below. With a null
  // cert this byte is the whole content and an empty line is printed.
  BIO_write(bio, "", 1);
  char* text = nullptr;
  // text points into the BIO's own buffer, so the BIO may be freed only after printing.
  if (BIO_get_mem_data(bio, &text) > 0 && text) fprintf(stderr, "%s\n", text);
  BIO_free(bio);
}
