// The engine's end-to-end operations on an engine that is not connected:
// level, limits, tag length and ciphers, passwords and associated data, the
// own certificate (PKCS#12 in, PEM out) and peer certificates with their
// checks, verification-code forms, reset and status.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "engine/capi.h"
#include "engine/cipher.h"
#include "engine/e2e.h"
#include "engine/e2e_control.h"
#include "engine/e2e_protect.h"
#include "engine/e2e_store.h"
#include "engine/keys.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/session_state.h"
#include "queue_fixture.h"
#include "runtime/files.h"
#include "support/e2e_certs.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

// An engine with its own address and, unless told not to, an identity.
CAPI* engine_for(qf::Collector* l, const char* address, bool identity = true) {
  // The address is set on the engine and again on its end-to-end context, since each holds its own
  // field. e2e_init is handed the context the engine already has, while the fixture's new_context
  // passes null and takes the one returned. Without an identity the engine can't write a
  // certificate, which one test relies on.
  CAPI* e = qf::offline_engine(l);
  e->own_address = address;
  e->e2e->own_address = address;
  if (identity) e2e_init(e->e2e, 1, nullptr, 0);
  return e;
}

// Copies exactly key_len bytes, so comparing two results checks the length as well as the content.
std::vector<uint8_t> bytes(const E2eKeyRecord& r) { return std::vector<uint8_t>(r.key, r.key + r.key_len); }
std::vector<uint8_t> bytes(const Blob& b) { return std::vector<uint8_t>(b.data, b.data + b.len); }

// The expected form of a stored password: 32 bytes whatever the length of the text.
std::vector<uint8_t> sha256(const std::string& s) {
  uint8_t d[32];
  digest_sha256(s.data(), s.size(), d, 32);
  return std::vector<uint8_t>(d, d + 32);
}

TEST(Settings, LevelLimitsTagLengthCiphers) {
  qf::Collector l;
  CAPI* e = engine_for(&l, "alice");
  // The setter returns the level it applied, not the one asked for: 7 is brought down to 5, and 75
  // further down is kept as it is.
  EXPECT_EQ(5, e->e2e_set_level(7, 0));
  EXPECT_EQ(5, e->e2e_level);
  E2eLimits dh, root;
  e2e_limits(e->e2e, &dh, &root);
  EXPECT_EQ(30u, dh.min_count);
  EXPECT_EQ(0, e->e2e_set_level(0, 0));
  EXPECT_EQ(0, e->e2e_level);
  E2eLimits dh0;
  // Either output may be null when the caller wants one set of limits; the root limits are left
  // out here and the DH limits in a later call.
  e2e_limits(e->e2e, &dh0, nullptr);
  EXPECT_EQ(0, memcmp(&dh, &dh0, sizeof dh));  // level 0 leaves them
  EXPECT_EQ(75, e->e2e_set_level(75, 0));

  // The first argument picks the limits: 0 for the DH key, 1 for the root key. Values that are too
  // low are raised without an error: the count range 1 to 0 becomes 2 to 2, and 5 to 3 seconds
  // becomes 10 to 10.
  EXPECT_EQ(0, e->e2e_set_limits(0, 1, 0, 5, 3));
  e2e_limits(e->e2e, &dh, &root);
  EXPECT_EQ(2u, dh.min_count);
  EXPECT_EQ(2u, dh.max_count);
  EXPECT_EQ(10u, dh.min_seconds);
  EXPECT_EQ(10u, dh.max_seconds);
  // Values inside the allowed range are stored unchanged.
  EXPECT_EQ(0, e->e2e_set_limits(1, 20, 30, 100, 200));
  e2e_limits(e->e2e, nullptr, &root);
  EXPECT_EQ(20u, root.min_count);
  EXPECT_EQ(30u, root.max_count);
  EXPECT_EQ(100u, root.min_seconds);
  EXPECT_EQ(200u, root.max_seconds);

  EXPECT_EQ(16, e->e2e->tag_length);  // the engine's default
  // Like the level, the tag length comes back as applied: 13 drops to 12 and 100 is capped at 16.
  EXPECT_EQ(12, e->e2e_set_tag_length(13));
  EXPECT_EQ(16, e->e2e_set_tag_length(100));
  EXPECT_EQ(0, e->e2e_set_ciphers(0x02, 0x02));
  EXPECT_EQ(0x02, e->e2e->cipher->mask);
  EXPECT_EQ(-1, e->e2e_set_ciphers(0, 0x80));
}

TEST(Secrets, PasswordIsHashedAssociatedDataCopiedBothSaved) {
  qf::Collector l;
  CAPI* e = engine_for(&l, "alice");
  // A null address means the engine's own password. The six characters are stored as their 32-byte
  // SHA-256, so the text itself isn't what the context keeps.
  ASSERT_EQ(0, e->e2e_set_password(nullptr, "secret", 6));
  EXPECT_EQ(sha256("secret"), bytes(e->e2e->password));
  EXPECT_EQ(0, e->e2e->dirty);  // saved into the session state at once
  ASSERT_NE(nullptr, e->session);
  EXPECT_GT(e->session->e2e_own.len, 0u);
  // An address of blanks counts as the own one too. Associated data is kept byte for byte, unlike
  // the password.
  ASSERT_EQ(0, e->e2e_set_aad("  ", "data", 4));
  EXPECT_EQ(std::vector<uint8_t>({'d', 'a', 't', 'a'}), bytes(e->e2e->aad));

  // Nothing has touched bob before this call, so setting his password must also create his entry
  // and its end-to-end state, which the next lines look up.
  ASSERT_EQ(0, e->e2e_set_password("bob", "other", 5));
  PeerEntry* bob = get_peer(e, "bob", 0);
  ASSERT_NE(nullptr, bob);
  ASSERT_NE(nullptr, bob->e2e);
  EXPECT_EQ(sha256("other"), bytes(bob->e2e->password));
  // A null password of length 0 removes the peer's own password: the blob's type returns to 0, and
  // the engine-wide one is untouched.
  ASSERT_EQ(0, e->e2e_set_password("bob", nullptr, 0));
  EXPECT_EQ(0, bob->e2e->password.type);
  EXPECT_EQ(sha256("secret"), bytes(e->e2e->password));  // the own one stays
}

// ---- Own certificate ---------------------------------------------------------------------

TEST(OwnCertificate, LoadsOnceThenUnchanged) {
  TempFolder dir;
  qf::Collector l;
  CAPI* e = engine_for(&l, "alice");
  MadeCert c;
  ASSERT_TRUE(make_cert(CertSpec(), &c));
  ASSERT_TRUE(write_p12(c, dir.file("own.p12")));
  // The identity made by e2e_init is remembered to show that the import replaces it with the
  // certificate's key.
  const std::vector<uint8_t> before = bytes(e->e2e->identity_public);
  ASSERT_EQ(0, e->e2e_set_certificate(nullptr, dir.file("own.p12").c_str()));
  EXPECT_EQ(c.raw_public, bytes(e->e2e->identity_public));
  EXPECT_NE(before, c.raw_public);
  EXPECT_STREQ("Org", e->e2e->identity.organisation);
  EXPECT_STREQ("alice", e->e2e->identity.uid);
  // Expiry is in microseconds. 86000 seconds is 400 short of a day, which leaves room for the time
  // spent since the certificate was made.
  EXPECT_GT(e->e2e->identity.expiry, now_us() + 86000 * 1000000ull);
  ASSERT_NE(nullptr, e->e2e->identity.handle);
  // The own address works as the blank one does; the same container again
  // changes nothing.
  const uint64_t created = e->e2e->identity.created;
  EXPECT_EQ(0, e->e2e_set_certificate("alice", dir.file("own.p12").c_str()));
  EXPECT_EQ(created, e->e2e->identity.created);
  // Root keys are signed with the new identity.
  e2e_fixture::Peer peer(e2e_peer_state_new("bob"));
  E2eKeyRecord pub, sig;
  ASSERT_EQ(0, e2e_new_root_key(e->e2e, peer.get(), &pub, &sig));
  // Rebuilds the signed text: the raw public root key, then the own address, then the peer's, with
  // no separators. Verifying it with the certificate's raw key proves that signing moved to the
  // imported key as well.
  std::string text(reinterpret_cast<const char*>(pub.key), pub.key_len);
  text += "alicebob";
  EXPECT_EQ(0, e->e2e->signing_key->verify_raw(c.raw_public.data(), int32_t(c.raw_public.size()),
                                               reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                                               sig.key, sig.key_len));
}

// All refusals return the same -1, so the expected log line is what tells which check fired. The
// identity must come through each refusal byte for byte.
TEST(OwnCertificate, RefusedCertificatesChangeNothing) {
  TempFolder dir;
  struct Case {
    const char* name;
    CertSpec spec;
    const char* address;
    const char* line;
  };
  std::vector<Case> cases;
  // Starts from a default CertSpec for every case and lets the callback alter one field, so that
  // the refusal has a single cause.
  auto add = [&](const char* name, const char* address, const char* line, void (*change)(CertSpec*)) {
    Case c{name, CertSpec(), address, line};
    change(&c.spec);
    cases.push_back(c);
  };
  // The common name is compared with its case, unlike the UID, where "ALICE" is accepted for
  // "Alice" below.
  add("cn case", "alice", "cert CN MUST be CN=kestro", [](CertSpec* s) { s->cn = "Kestro"; });
  add("no org", "alice", "cert should have all CN/ORG/UID", [](CertSpec* s) { s->org = ""; });
  add("other uid", "alice", "cert UID not matching user address: UID mallory address alice",
      [](CertSpec* s) { s->uid = "mallory"; });
  // A leading '+' is forgiven on the certificate's side alone: UID "+123" fits address "123", but
  // UID "123" doesn't fit "+123".
  add("plus only on the address", "+123", "cert UID not matching user address: UID 123 address +123",
      [](CertSpec* s) { s->uid = "123"; });
  add("expired", "alice", "cert does not have public key or expired", [](CertSpec* s) { s->lifetime = 0; });
  add("ed448", "alice", "cert key(s) are not NID_ED25519", [](CertSpec* s) { s->key_type = KEYGEN_ED448; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a line logged by an earlier one from satisfying this
    // check.
    LogCapture log;
    qf::Collector l;
    CAPI* e = engine_for(&l, c.address);
    const std::vector<uint8_t> before = bytes(e->e2e->identity_public);
    MadeCert made;
    ASSERT_TRUE(make_cert(c.spec, &made));
    ASSERT_TRUE(write_p12(made, dir.file("refused.p12")));
    EXPECT_EQ(-1, e->e2e_set_certificate(nullptr, dir.file("refused.p12").c_str()));
    EXPECT_EQ(before, bytes(e->e2e->identity_public));
    EXPECT_TRUE(log.contains(c.line));
  }
  // UID with '+' matches the address without it; case does not matter.
  for (const char* address : {"123", "Alice"}) {
    SCOPED_TRACE(address);
    qf::Collector l;
    CAPI* e = engine_for(&l, address);
    CertSpec spec;
    spec.uid = address[0] == '1' ? "+123" : "ALICE";
    MadeCert made;
    ASSERT_TRUE(make_cert(spec, &made));
    ASSERT_TRUE(write_p12(made, dir.file("ok.p12")));
    EXPECT_EQ(0, e->e2e_set_certificate(nullptr, dir.file("ok.p12").c_str()));
  }
  // Not a container, or no file at all.
  qf::Collector l;
  CAPI* e = engine_for(&l, "alice");
  // The certificate itself is acceptable; only its PEM form makes the first import below fail,
  // because the own certificate must come as PKCS#12.
  MadeCert made;
  ASSERT_TRUE(make_cert(CertSpec(), &made));
  ASSERT_TRUE(write_pem(made, dir.file("own.pem")));
  EXPECT_EQ(-1, e->e2e_set_certificate(nullptr, dir.file("own.pem").c_str()));
  EXPECT_EQ(-1, e->e2e_set_certificate(nullptr, dir.file("missing.p12").c_str()));
}

// ---- Writing the own certificate ----------------------------------------------------------

TEST(WriteCertificate, ReadsBackAndPinsOnTheOtherSide) {
  TempFolder dir;
  qf::Collector la, lb;
  CAPI* alice = engine_for(&la, "alice");
  ASSERT_EQ(0, alice->e2e_get_certificate(dir.file("alice.pem").c_str()));
  uint32_t size = 0;
  char* text = read_file(dir.file("alice.pem").c_str(), &size);
  ASSERT_NE(nullptr, text);
  CertInfo info;
  // The text is freed before the fields are read, so the parsed info must not point into it.
  ASSERT_EQ(0, x509_info_from_pem(text, size, &info));
  free(text);
  EXPECT_STREQ("kestro", info.common_name);
  EXPECT_STREQ("alice", info.uid);
  EXPECT_STREQ(alice->get_app_name(), info.organisation);
  EXPECT_EQ(1087, info.key_id);
  // not_after is in seconds, hence the division. 94608000 is three years of 365 days, the validity
  // given to a generated identity, and 60 seconds are allowed for the test's own running time.
  EXPECT_GT(info.not_after, int64_t(wallclock_us() / 1000000) + 94608000 - 60);
  uint8_t raw[64];
  int32_t n = alice->e2e->signing_key->to_raw(1, info.public_key, raw, sizeof raw);
  EXPECT_EQ(bytes(alice->e2e->identity_public), std::vector<uint8_t>(raw, raw + n));
  x509_info_free(&info);

  // Bob pins Alice with it.
  CAPI* bob = engine_for(&lb, "bob");
  // The address decides what the file is: for a peer it is a PEM certificate to pin, for the own
  // address a container with the private key.
  ASSERT_EQ(0, bob->e2e_set_certificate("alice", dir.file("alice.pem").c_str()));
  PeerEntry* a = get_peer(bob, "alice", 0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(E2E_KEY_IDENTITY_CERT, a->e2e->identity.type);
  EXPECT_EQ(bytes(alice->e2e->identity_public), bytes(a->e2e->identity));
  // The index selects the text: 0 the organisation, 1 the common name, 2 the UID.
  EXPECT_STREQ(alice->get_app_name(), bob->e2e_get_peer_info("alice", 0));
  EXPECT_STREQ("kestro", bob->e2e_get_peer_info("alice", 1));
  EXPECT_STREQ("alice", bob->e2e_get_peer_info("alice", 2));
  EXPECT_NE(0u, a->e2e->request_id);  // a request for keys signed by it went out
  // The certificate names Alice: it cannot pin anyone else.
  EXPECT_EQ(-1, bob->e2e_set_certificate("carol", dir.file("alice.pem").c_str()));
}

// The texts of a pinned certificate outlive the peer's identity: a reset
// (or a new identity from the peer) frees the key record's own texts, while
// the application may still read what it was handed. The same text handed
// again is the same copy.
TEST(WriteCertificate, PeerTextsOutliveTheIdentity) {
  TempFolder dir;
  qf::Collector la, lb;
  CAPI* alice = engine_for(&la, "alice");
  ASSERT_EQ(0, alice->e2e_get_certificate(dir.file("alice.pem").c_str()));
  CAPI* bob = engine_for(&lb, "bob");
  ASSERT_EQ(0, bob->e2e_set_certificate("alice", dir.file("alice.pem").c_str()));
  const char* texts[3];
  for (int32_t which = 0; which < 3; which++) texts[which] = bob->e2e_get_peer_info("alice", which);
  // EXPECT_EQ on char pointers compares addresses, so this checks for the same copy and not merely
  // for equal text.
  EXPECT_EQ(texts[1], bob->e2e_get_peer_info("alice", 1));
  ASSERT_EQ(0, bob->e2e_reset_peer("alice"));
  EXPECT_EQ(nullptr, bob->e2e_get_peer_info("alice", 1));
  EXPECT_STREQ(alice->get_app_name(), texts[0]);
  EXPECT_STREQ("kestro", texts[1]);
  EXPECT_STREQ("alice", texts[2]);
  // Pinned again: the kept copies serve.
  ASSERT_EQ(0, bob->e2e_set_certificate("alice", dir.file("alice.pem").c_str()));
  EXPECT_EQ(texts[2], bob->e2e_get_peer_info("alice", 2));
}

// When the pinned key equals the one already known, the record is upgraded to the certificate type
// in place. Its creation time stays and no key request goes out, whereas pinning a key not seen
// before sets request_id.
TEST(WriteCertificate, SameKeyAsTheKnownIdentityIsStillPinned) {
  TempFolder dir;
  qf::Collector la, lb;
  CAPI* alice = engine_for(&la, "alice");
  CAPI* bob = engine_for(&lb, "bob");
  ASSERT_EQ(0, alice->e2e_get_certificate(dir.file("alice.pem").c_str()));
  PeerEntry* a = get_peer(bob, "alice", 1);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, a->e2e);
  // Bob met Alice's identity in a header before.
  e2e_lock(bob->e2e);
  // e2e_set_peer_identity works on the context directly, so the caller takes its lock; the
  // engine's own methods are called without it.
  ASSERT_EQ(
      0, e2e_set_peer_identity(bob->e2e, a->e2e, alice->e2e->identity_public.key, alice->e2e->identity_public.key_len));
  e2e_unlock(bob->e2e);
  const uint64_t created = a->e2e->identity.created;
  ASSERT_EQ(0, bob->e2e_set_certificate("alice", dir.file("alice.pem").c_str()));
  EXPECT_EQ(E2E_KEY_IDENTITY_CERT, a->e2e->identity.type);
  EXPECT_EQ(created, a->e2e->identity.created);  // same key: no new exchange needed
  EXPECT_EQ(0u, a->e2e->request_id);
  // From now on another identity blocks her.
  qf::Collector lm;
  // Mallory claims Alice's address but has an identity of her own, so only the pinned key can tell
  // the two apart.
  CAPI* mallory = engine_for(&lm, "alice");
  e2e_lock(bob->e2e);
  e2e_set_peer_identity(bob->e2e, a->e2e, mallory->e2e->identity_public.key, mallory->e2e->identity_public.key_len);
  e2e_unlock(bob->e2e);
  EXPECT_EQ(1, a->e2e->blocked);
  EXPECT_EQ(E2E_STATUS_IDENTITY_REJECTED, bob->e2e_get_peer_status("alice"));
}

// The return value separates the causes: -1 for no identity or a failed write, -2 for a file that
// can't be opened.
TEST(WriteCertificate, FailuresAreReported) {
  TempFolder dir;
  qf::Collector l;
  CAPI* none = engine_for(&l, "alice", false);
  EXPECT_EQ(-1, none->e2e_get_certificate(dir.file("none.pem").c_str()));  // no identity yet
  CAPI* e = engine_for(&l, "alice");
  EXPECT_EQ(-2, e->e2e_get_certificate(dir.file("no/such/folder.pem").c_str()));
  // The writer fails (a full device): reported, and the device is left alone.
  struct stat st;
  // Skipped where the device doesn't exist. The second stat checks that cleaning up after the
  // failed write didn't remove the path.
  if (stat("/dev/full", &st) == 0) {
    EXPECT_EQ(-1, e->e2e_get_certificate("/dev/full"));
    EXPECT_EQ(0, stat("/dev/full", &st));
  }
  // The own certificate's organisation and validity carry over.
  MadeCert c;
  ASSERT_TRUE(make_cert(CertSpec(), &c));
  ASSERT_TRUE(write_p12(c, dir.file("own.p12")));
  ASSERT_EQ(0, e->e2e_set_certificate(nullptr, dir.file("own.p12").c_str()));
  ASSERT_EQ(0, e->e2e_get_certificate(dir.file("again.pem").c_str()));
  uint32_t size = 0;
  char* text = read_file(dir.file("again.pem").c_str(), &size);
  ASSERT_NE(nullptr, text);
  CertInfo info;
  ASSERT_EQ(0, x509_info_from_pem(text, size, &info));
  free(text);
  EXPECT_STREQ("Org", info.organisation);
  // A generated identity would get 94608000 seconds, so this bound of one day plus 5 seconds holds
  // only if the imported expiry was carried over.
  EXPECT_LE(info.not_after, int64_t(wallclock_us() / 1000000) + 86400 + 5);
  x509_info_free(&info);
}

// ---- Codes, reset, status ----------------------------------------------------------------

TEST(Codes, ShortFormsAndMissingKeys) {
  qf::Collector l;
  CAPI* e = engine_for(&l, "alice");
  char out[40];
  const char* code = "abcdefghijklmnopqrstuvwxyzABCDEF";
  // Form 0 shows characters 0-3, 14-17 and 28-31 of the 32; form 1 shows the other 20, 4-13 and
  // 18-27, in groups of four. Together they cover the whole code once. A code that is too short,
  // or null, gives an empty text and still returns 0.
  EXPECT_EQ(0, e->e2e_format_fingerprint(code, 0, out));
  EXPECT_STREQ("abcd-opqr-CDEF", out);
  EXPECT_EQ(0, e->e2e_format_fingerprint(code, 1, out));
  EXPECT_STREQ("efgh-ijkl-mnst-uvwx-yzAB", out);
  EXPECT_EQ(0, e->e2e_format_fingerprint("abcdef", 0, out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(0, e->e2e_format_fingerprint(nullptr, 1, out));
  EXPECT_STREQ("", out);

  // The buffer is filled first so that the failing call must be seen to clear it.
  strcpy(out, "stale");
  EXPECT_EQ(-1, e->e2e_get_fingerprint("bob", 0, out));  // no keys yet
  EXPECT_STREQ("", out);
  EXPECT_EQ(0, e->e2e_get_fingerprint("", 0, out));  // no peer
}

TEST(Peers, StatusActiveAndReset) {
  qf::Collector l;
  CAPI* e = engine_for(&l, "alice");
  PeerEntry* bob = get_peer(e, "bob", 1);
  ASSERT_NE(nullptr, bob);
  ASSERT_NE(nullptr, bob->e2e);
  // Statuses 1 and 3 count as active; 3 is the changed identity, under which messages are still
  // protected.
  struct Case {
    uint8_t status;
    int active;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {128, 0}, {129, 0}, {130, 0}};
  for (const Case& c : cases) {
    bob->e2e->status = c.status;
    EXPECT_EQ(c.status, e->e2e_get_peer_status("bob"));
    EXPECT_EQ(c.active, e->e2e_is_active("bob"));
  }
  EXPECT_EQ(0, e->e2e_get_peer_status(nullptr));
  // Gives the reset something to clear: the loop left status at 130, and the request id and the
  // protected flag are set here.
  bob->e2e->request_id = 5;
  e2e_set_protected(bob->e2e, 1);
  EXPECT_EQ(0, e->e2e_reset_peer("bob"));
  EXPECT_EQ(0, bob->e2e->status);
  EXPECT_EQ(0u, bob->e2e->request_id);
  EXPECT_EQ(0u, bob->e2e->flags);
  // A reset clears the state in place: the pointer held by the entry stays valid and the address
  // survives.
  EXPECT_STREQ("bob", bob->e2e->address);
  // Blank means the own address elsewhere, but here there is no peer to reset, so it is an error.
  EXPECT_EQ(-1, e->e2e_reset_peer(" "));
}

}  // namespace
