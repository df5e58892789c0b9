// Key and certificate files as the DLL reads and writes them under the
// Windows C runtime: byte for byte, as on POSIX systems (no line-end
// translation, no open mode the runtime refuses).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>

#include <string>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/keys.h"
#include "kestro/engine_entry.h"

namespace {

std::string read_bytes(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
  }
  return text;
}

// A fresh name in the temporary folder, removed by the test.
std::string temp_name(const char* prefix) {
  char folder[MAX_PATH], name[MAX_PATH];
  EXPECT_GT(GetTempPathA(sizeof folder, folder), 0u);
  EXPECT_NE(GetTempFileNameA(folder, prefix, 0, name), 0u);
  return name;
}

TEST(KeyFiles, APrivateKeyFileLoads) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(nullptr, key);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(1, PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr));
  char* pem = nullptr;
  long len = BIO_get_mem_data(bio, &pem);
  std::string path = temp_name("key");
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(pem, 1, static_cast<size_t>(len), f);
  fclose(f);
  BIO_free(bio);

  EVP_PKEY* loaded = pem_load_private_key(path.c_str());
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(1, EVP_PKEY_eq(key, loaded));
  EVP_PKEY_free(loaded);
  EVP_PKEY_free(key);
  remove(path.c_str());
}

// The own certificate is written with "\n" line ends, as on every system,
// and reads back.
TEST(KeyFiles, TheOwnCertificateIsWrittenByteForByte) {
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  ASSERT_NE(nullptr, e);
  e->own_address = "alice";
  e->e2e->own_address = "alice";
  ASSERT_NE(nullptr, e2e_init(e->e2e, 1, nullptr, 0));
  std::string path = temp_name("crt");
  ASSERT_EQ(0, e->e2e_get_certificate(path.c_str()));
  std::string text = read_bytes(path);
  remove(path.c_str());
  ASSERT_NE(std::string::npos, text.find("-----BEGIN CERTIFICATE-----\n")) << text;
  EXPECT_EQ(std::string::npos, text.find('\r'));
  CertInfo info;
  ASSERT_EQ(0, x509_info_from_pem(text.data(), text.size(), &info));
  EXPECT_STREQ("alice", info.uid);
  x509_info_free(&info);
}

}  // namespace
