// Certificates for TLS tests: a fresh CA and a server certificate it signed,
// written as PEM files into a new temporary folder.
//
//   TestCerts certs;
//   ASSERT_EQ(0, test_certs_make(&certs, "service.test"));
//   ssl_set_ca_location(certs.ca_path, nullptr);           // client trusts it
//   ssl_context_server(certs.dir, TEST_CERTS_CERT, TEST_CERTS_KEY, nullptr);
//   ...
//   test_certs_remove(&certs);
#pragma once

#define TEST_CERTS_CA "ca.pem"        // the CA certificate
#define TEST_CERTS_CERT "server.pem"  // the server certificate
#define TEST_CERTS_KEY "server.key"   // the server's private key

struct TestCerts {
  char dir[256];        // the temporary folder holding the three files
  char ca_path[320];    // dir + "/" TEST_CERTS_CA
  char cert_path[320];  // dir + "/" TEST_CERTS_CERT
  char key_path[320];   // dir + "/" TEST_CERTS_KEY
};

// Makes a new CA (P-256 key, self-signed, valid from an hour ago for a day)
// and a server certificate for host signed by it: a DNS name, or an IP
// address when host is an address text. 0, or -1 (nothing left behind).
int test_certs_make(TestCerts* certs, const char* host);
// Deletes the three files and the folder.
void test_certs_remove(TestCerts* certs);
