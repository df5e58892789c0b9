// EndToEndEncryption: the engine operation behind each operation (a
// recording engine), the level kept while protection is off, and the heap
// texts of the codes against a real engine.
#include "api/e2e_object.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "support/e2e_certs.h"

namespace {

std::string text_of(const char* s) { return s ? s : "(null)"; }
// A negative length becomes 0 before the cast to size_t, where it would otherwise turn into a huge
// count. A null pointer gives "(null)" whatever the length, so a record tells null from an empty
// buffer.
std::string bytes_of(const void* b, int32_t n) {
  return b ? std::string((const char*)b, n > 0 ? (size_t)n : 0) : "(null)";
}

// A plain engine that records the end-to-end operations as text and answers
// each with `answer`.
class RecordingEngine : public CAPI {
 public:
  RecordingEngine() : CAPI(nullptr, 0) {}
  int32_t e2e_set_level(int32_t level, int32_t flag) override {
    return note("set_level " + std::to_string(level) + " " + std::to_string(flag));
  }
  int32_t e2e_set_ciphers(uint32_t a, uint32_t b) override {
    return note("set_ciphers " + std::to_string(a) + " " + std::to_string(b));
  }
  int32_t e2e_set_tag_length(int32_t option) override { return note("set_tag_length " + std::to_string(option)); }
  int32_t e2e_set_aad(const char* address, const void* bytes, int32_t len) override {
    return note("set_aad " + text_of(address) + " " + bytes_of(bytes, len) + " " + std::to_string(len));
  }
  int32_t e2e_set_password(const char* address, const void* bytes, int32_t len) override {
    return note("set_password " + text_of(address) + " " + bytes_of(bytes, len) + " " + std::to_string(len));
  }
  int32_t e2e_set_certificate(const char* address, const char* path) override {
    return note("set_certificate " + text_of(address) + " " + text_of(path));
  }
  int32_t e2e_get_certificate(const char* path) override { return note("get_certificate " + text_of(path)); }
  // The numeric answer of note is dropped because this operation returns text: which 0 gives
  // "organisation", any other value "common". The two strings differ so that a test notices if the
  // object asks for the wrong one.
  const char* e2e_get_peer_info(const char* address, int32_t which) override {
    note("get_peer_info " + text_of(address) + " " + std::to_string(which));
    return which ? "common" : "organisation";
  }
  int32_t e2e_get_fingerprint(const char* address, int32_t which, char* out) override {
    // The buffer the object gives is zeroed and 128 bytes long.
    for (int i = 0; i < 128; i++) zeroed = zeroed && out[i] == 0;
    // Written after the scan above, which would otherwise find this text instead of the buffer as
    // the object passed it. The number in the text shows which code was asked for.
    snprintf(out, 128, "code-%d", which);
    return note("get_fingerprint " + text_of(address) + " " + std::to_string(which));
  }
  int32_t e2e_get_peer_status(const char* address) override { return note("get_peer_status " + text_of(address)); }
  int32_t e2e_is_active(const char* address) override { return note("is_active " + text_of(address)); }
  int32_t e2e_set_limits(int32_t which, int32_t a, int32_t b, int32_t c, int32_t d) override {
    return note("set_limits " + std::to_string(which) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                std::to_string(c) + " " + std::to_string(d));
  }
  // The overrides above go through here, so the order of calls is the order in which the object
  // reached the engine.
  int32_t note(const std::string& call) {
    calls.push_back(call);
    return answer;
  }
  std::vector<std::string> calls;
  // Neither 0 nor 1, so a result handed through unchanged can be told from one reduced to a bool:
  // getStatus must give 41, while isActive gives 1.
  int32_t answer = 41;
  // Sticky: one nonzero byte in any buffer makes it false for the rest of this engine's life.
  bool zeroed = true;
};

// Engines live for the process; a plain array keeps them reachable.
CAPI* g_engines[16];
size_t g_engine_count = 0;

// Returns its argument with its own type, so it can wrap a new expression and the caller still
// reaches RecordingEngine's fields. The bound keeps the write inside the array.
template <class T>
T* keep(T* e) {
  if (g_engine_count < 16) g_engines[g_engine_count++] = e;
  return e;
}

}  // namespace

TEST(E2eObject, EachOperationReachesItsEngineOperation) {
  struct Case {
    const char* call;  // what the engine records
    // Results are brought to int32_t so that one table can hold them all: bools are cast, and
    // texts are compared inside the lambda, giving 1 on a match.
    std::function<int32_t(KestroEndToEndEncryption*)> run;
    int32_t result;  // what the object answers
  };
  const char secret[] = "s3cr";
  // Some rows pin a conversion by the object. A null secret with length 10 must reach the engine
  // with length 0. The empty address in the set_aad row leaves two spaces in a row, unlike
  // "(null)". setCertificate passes a null address where setPeerCertificate passes the peer's.
  const Case cases[] = {
      {"get_peer_status bob", [](KestroEndToEndEncryption* o) { return o->getStatus("bob"); }, 41},
      {"is_active bob", [](KestroEndToEndEncryption* o) { return (int32_t)o->isActive("bob"); }, 1},
      {"set_ciphers 6 2", [](KestroEndToEndEncryption* o) { return o->setFlags(6, 2); }, 41},
      {"set_password bob s3cr 4", [&](KestroEndToEndEncryption* o) { return o->setSecret("bob", secret, 4); }, 41},
      {"set_password (null) (null) 0", [](KestroEndToEndEncryption* o) { return o->setSecret(nullptr, nullptr, 10); },
       41},
      {"set_tag_length 12", [](KestroEndToEndEncryption* o) { return o->setMode(12); }, 41},
      {"set_aad  ad 2", [](KestroEndToEndEncryption* o) { return o->setData("", "ad", 2); }, 41},
      {"get_certificate /x/own.pem", [](KestroEndToEndEncryption* o) { return o->saveCertificate("/x/own.pem"); }, 41},
      {"set_certificate (null) /x/own.p12", [](KestroEndToEndEncryption* o) { return o->setCertificate("/x/own.p12"); },
       41},
      {"set_certificate bob /x/bob.pem",
       [](KestroEndToEndEncryption* o) { return o->setPeerCertificate("bob", "/x/bob.pem"); }, 41},
      {"get_peer_info bob 0",
       [](KestroEndToEndEncryption* o) { return (int32_t)(std::string("organisation") == o->getPeerText("bob")); }, 1},
      {"get_peer_info bob 1",
       [](KestroEndToEndEncryption* o) { return (int32_t)(std::string("common") == o->getPeerText2("bob")); }, 1},
      {"set_limits 1 2 3 4 5", [](KestroEndToEndEncryption* o) { return o->setLimits(1, 2, 3, 4, 5); }, 41},
  };
  for (const Case& c : cases) {
    // A new engine for each row starts with an empty call list, so the comparison below also fails
    // if the object makes an extra engine call.
    RecordingEngine* e = keep(new RecordingEngine());
    EndToEndEncryption o(e);
    EXPECT_EQ(c.result, c.run(&o)) << c.call;
    EXPECT_EQ(std::vector<std::string>({c.call}), e->calls) << c.call;
  }
}

TEST(E2eObject, CodesAreHeapCopiesOfAZeroedBuffer) {
  RecordingEngine* e = keep(new RecordingEngine());
  EndToEndEncryption o(e);
  char* both = o.getSecurityCode("bob");
  char* peer = o.getPeerFingerprint("bob");
  EXPECT_STREQ("code-0", both);
  EXPECT_STREQ("code-1", peer);
  EXPECT_TRUE(e->zeroed);
  EXPECT_EQ(std::vector<std::string>({"get_fingerprint bob 0", "get_fingerprint bob 1"}), e->calls);
  // The codes belong to the caller and are released with free, not delete.
  free(both);
  free(peer);
}

TEST(E2eObject, TheLevelWaitsWhileProtectionIsOff) {
  RecordingEngine* e = keep(new RecordingEngine());
  EndToEndEncryption o(e);
  EXPECT_EQ(0, o.setLevel(2));  // off: kept, nothing called
  EXPECT_TRUE(e->calls.empty());
  // Turning protection on sends the level kept by the earlier setLevel(2), which gives the first
  // entry of the expected list.
  EXPECT_EQ(41, o.enable(1));
  EXPECT_EQ(41, o.setLevel(10));  // on: applied at once
  EXPECT_EQ(41, o.enable(0));     // off: level 0 whatever is kept
  // Turning protection off sent level 0 without overwriting the kept 10, so this call sends 10
  // again.
  EXPECT_EQ(41, o.enable(1));
  std::vector<std::string> want = {"set_level 2 0", "set_level 10 0", "set_level 0 0", "set_level 10 0"};
  EXPECT_EQ(want, e->calls);

  // A second engine and object are needed here, because the first object already keeps level 10
  // and would hide the default.
  RecordingEngine* fresh = keep(new RecordingEngine());
  EndToEndEncryption d(fresh);
  d.enable(1);
  EXPECT_EQ(std::vector<std::string>({"set_level 5 0"}), fresh->calls);  // the default level
}

// A real engine: the level it takes, and codes for a peer it has no record of.
TEST(E2eObject, AgainstARealEngine) {
  CAPI* e = keep(new CAPI(nullptr, 0));
  EndToEndEncryption o(e);
  EXPECT_EQ(0, o.setLevel(2));
  // The real engine answers with the level it took, so the result is 2 here, while the setLevel
  // before it answers 0 because protection is still off.
  EXPECT_EQ(2, o.enable(1));
  EXPECT_EQ(2, e->e2e_level);
  EXPECT_EQ(5, o.setLevel(7));  // a level the engine does not know: its default
  EXPECT_EQ(0, o.enable(0));
  EXPECT_EQ(0, e->e2e_level);
  // The cast gives the three list elements one type; a bare nullptr would stop the compiler from
  // deducing the list. Unknown, empty and null peers must all yield an empty heap string rather
  // than null, and it still has to be freed.
  for (const char* peer : {"nobody", "", (const char*)nullptr}) {
    char* both = o.getSecurityCode(peer);
    char* one = o.getPeerFingerprint(peer);
    ASSERT_NE(nullptr, both);
    ASSERT_NE(nullptr, one);
    EXPECT_STREQ("", both);
    EXPECT_STREQ("", one);
    free(both);
    free(one);
  }
  EXPECT_EQ(0, o.getStatus("nobody"));
  EXPECT_FALSE(o.isActive("nobody"));
  // Unlike the codes, the text of an unknown peer is null, so callers must check it before use.
  EXPECT_EQ(nullptr, o.getPeerText("nobody"));
}

// Certificates made by the test load through the object: bob's own from a
// PKCS#12 file (a PEM file is no own certificate); alice's, written through
// her object, pins her at bob and names no one else.
TEST(E2eObject, CertificatesMadeByTheTestLoad) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/e2e_object_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string own_p12 = std::string(dir) + "/bob.p12", own_pem = std::string(dir) + "/bob.pem",
                    alice_pem = std::string(dir) + "/alice.pem";
  CAPI* engines[2];
  const char* names[2] = {"alice", "bob"};
  for (int i = 0; i < 2; i++) {
    engines[i] = keep(new CAPI(nullptr, 0));
    // The name is set both on the engine and on its end-to-end state, before e2e_init runs on that
    // state. Alice is never given a certificate here, yet the one she saves later carries the uid
    // "alice".
    engines[i]->own_address = names[i];
    engines[i]->e2e->own_address = names[i];
    ASSERT_NE(nullptr, e2e_init(engines[i]->e2e, 1, nullptr, 0));
  }
  EndToEndEncryption alice(engines[0]), bob(engines[1]);

  CertSpec spec;
  spec.uid = "bob";
  MadeCert made;
  ASSERT_TRUE(make_cert(spec, &made));
  ASSERT_TRUE(write_p12(made, own_p12));
  // Both files are written from the same certificate, so the differing results below come from the
  // file format and not from the content.
  ASSERT_TRUE(write_pem(made, own_pem));
  EXPECT_EQ(0, bob.setCertificate(own_p12.c_str()));
  EXPECT_EQ(-1, bob.setCertificate(own_pem.c_str()));

  ASSERT_EQ(0, alice.saveCertificate(alice_pem.c_str()));
  EXPECT_EQ(0, bob.setPeerCertificate("alice", alice_pem.c_str()));
  // The same file that was just accepted for alice is refused for carol, since its uid does not
  // match the address given.
  EXPECT_EQ(-1, bob.setPeerCertificate("carol", alice_pem.c_str()));
  EXPECT_STREQ("alice", engines[1]->e2e_get_peer_info("alice", 2));  // the certificate's uid, pinned

  // The files go first because rmdir removes only an empty folder.
  for (const std::string& f : {own_p12, own_pem, alice_pem}) unlink(f.c_str());
  rmdir(dir);
}
