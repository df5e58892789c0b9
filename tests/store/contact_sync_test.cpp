// Contact sync and linked-device sync on one storage-backed engine without a
// connection: when a request may go, what a reply stores and where it moves
// the positions, the flags of code 37 and of another device's request, and
// the deletions another device reports.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../engine/quiet_listener.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "store/contact_checks.h"
#include "store/contact_rows.h"
#include "store/contact_sync.h"
#include "store/contacts_store.h"
#include "store/control.h"
#include "store/linked_sync.h"
#include "store/synced_store.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/store_now.h"
#include "support/wait.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

constexpr uint32_t kOwnUid = 500;

// Records the addresses handed to on_profile.
class ProfileListener : public QuietListener {
 public:
  int32_t on_profile(ContactRecord* c) override {
    std::lock_guard<std::mutex> g(mu);
    profiles.push_back(std::string((const char*)c->profile.address.data, c->profile.address.len));
    return 0;
  }
  // What a nearby search's list reported: one row per entry, "" for the end.
  int32_t on_profile_entry(uint64_t search_id, ContactRecord* c) override {
    std::lock_guard<std::mutex> g(mu);
    Found f;
    f.search_id = search_id;
    if (c) {
      f.address.assign((const char*)c->profile.address.data, c->profile.address.len);
      f.uid = c->uid;
      f.flag = c->flag;
      f.synced = c->synced;
      f.public_profile = c->public_profile;
      f.prts = c->prts;
      f.private97.assign((const char*)c->profile.priv[1].data, c->profile.priv[1].len);
    }
    found.push_back(f);
    return 0;
  }
  struct Found {
    uint64_t search_id = 0;
    std::string address;
    uint32_t uid = 0, flag = 0, synced = 0, prts = 0;
    uint8_t public_profile = 0;
    std::string private97;
  };
  std::mutex mu;
  std::vector<std::string> profiles;
  std::vector<Found> found;
};

// One profile of a reply: address (empty: none), uid, flags (tag 15), sync
// flags (tag 16), and for a positions entry tags 17, 19 and 43.
struct Entry {
  std::string address;
  uint32_t uid;
  uint32_t flags;
  uint32_t sync;
  uint32_t a;
  uint64_t b;
  uint64_t c;
  uint32_t installation;
};

void append(const Entry& e, std::vector<uint8_t>* out) {
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  r.uid = e.uid;
  r.flags = e.flags;
  r.value16 = e.sync;
  r.value17 = e.a;
  r.value19 = e.b;
  r.value43 = e.c;
  r.value18 = e.installation;
  Blob item = {0, (uint32_t)e.address.size(), (uint8_t*)e.address.data()};
  std::vector<uint8_t> buf((size_t)profile_encode_size(&r, &item, 1) + 1);
  const int32_t n = profile_encode_full(buf.data(), (uint32_t)buf.size(), &r, 0, e.address.empty() ? nullptr : &item,
                                        e.address.empty() ? 0 : 1, 0);
  ASSERT_GT(n, 0);
  out->insert(out->end(), buf.begin(), buf.begin() + n);
}

std::vector<uint8_t> reply(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out;
  for (const Entry& e : entries) append(e, &out);
  return out;
}

class ContactSyncStore : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    a = app(kOwnUid);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database("m.db"));
    a->app_notify = &listener;
    s = a->state;
    ASSERT_NE(nullptr, s);
  }
  int64_t number(const std::string& sql) {
    RawDb raw(store_now(a)->path);
    return raw.number(sql);
  }
  // A counted view of a text that outlives the Blob.
  Blob text(const std::string& t) { return Blob{0, (uint32_t)t.size(), (uint8_t*)t.data()}; }
  Blob text(const char* t) { return Blob{0, (uint32_t)strlen(t), (uint8_t*)t}; }

  ManualClockScope clock{1700000000000ull};
  DBApp* a = nullptr;
  SessionState* s = nullptr;
  ProfileListener listener;
};

// can_sync_contacts over its five rules, in order.
TEST_F(ContactSyncStore, RequestsGoWhenOnlineAndTheLastOneWasAnsweredOrLost) {
  const uint64_t now = engine_clock_ms();
  struct Case {
    const char* name;
    uint8_t status;
    uint64_t request, answer, online_since, received;
    int expected;
  };
  const Case cases[] = {
      {"offline", CONN_CONNECTING, 0, 0, now - 60000, 0, 0},
      {"never asked", CONN_ONLINE, 0, 0, now - 1000, 0, 1},
      {"answered", CONN_ONLINE, now - 900, now - 500, now - 1000, 0, 1},
      {"unanswered on this connection", CONN_ONLINE, now - 900, now - 950, now - 60000, now, 0},
      {"lost: a message came 5 s later", CONN_ONLINE, now - 9000, 0, now - 3000, now - 9000 + 5001, 1},
      {"not yet: a message came 5 s later exactly", CONN_ONLINE, now - 9000, 0, now - 3000, now - 4000, 0},
      {"lost: up for more than 10 s", CONN_ONLINE, now - 30000, 0, now - 10001, 0, 1},
      {"not yet: up for 10 s", CONN_ONLINE, now - 30000, 0, now - 10000, 0, 0},
  };
  for (const Case& c : cases) {
    a->conn_status = c.status;
    s->sync_request_ms = c.request;
    s->sync_answer_ms = c.answer;
    a->online_since_ms = c.online_since;
    a->last_received_ms = c.received;
    EXPECT_EQ(c.expected, can_sync_contacts(a)) << c.name;
  }
}

// Offline, a request is deferred with the explicit mark kept; nothing is
// sent (the engine has no connection to take it).
TEST_F(ContactSyncStore, AnOfflineRequestIsDeferred) {
  a->conn_status = CONN_CONNECTING;
  EXPECT_EQ(0, in_store_call(a, [&] { return request_contact_sync(a, 1, 0, 0); }));
  EXPECT_EQ(1, a->sync_deferred.load());
  EXPECT_EQ(1, a->sync_explicit.load());
  EXPECT_EQ(1u, a->sync_requests.load());
  EXPECT_EQ(0u, s->sync_request_ms);
}

// A reply: contacts stored with the service's flags, a skipped entry left
// out, the positions raised (never lowered, 0 ignored), the reply time and
// the image-cleanup bit set, wanted contacts reported.
TEST_F(ContactSyncStore, AReplyStoresContactsAndMovesThePositions) {
  s->sync_position_2 = 50;
  const std::vector<uint8_t> body = reply({
      {"carol", 600, 0, 0x2, 0, 0, 0, 0},
      {"dave", 0, 0, 0, 0, 0, 0, 0},
      {"eve", 601, SYNC_ENTRY_SKIP, 0x2, 0, 0, 0, 0},
      {"", 0, SYNC_ENTRY_POSITIONS, 0, 7, 42, 0, a->get_unique_id()},
  });
  ASSERT_EQ(0, in_store_call(a, [&] { return process_contact_sync(a, body.data(), (int32_t)body.size()); }));
  EXPECT_EQ(1, number("select count(*) from contacts where address='carol' and uid=600"));
  EXPECT_EQ(1, number("select count(*) from contacts where address='dave'"));
  EXPECT_EQ(0, number("select count(*) from contacts where address='eve'"));
  EXPECT_EQ(2, number("select f from synced where address='carol'"));
  EXPECT_EQ(7u, s->sync_position);
  EXPECT_EQ(50u, s->sync_position_2);  // 42 is lower
  EXPECT_EQ(0u, s->sync_position_3);
  EXPECT_EQ(engine_clock_ms(), s->sync_answer_ms);
  EXPECT_EQ(1u, s->maintenance_flags & 1u);
  EXPECT_EQ(std::vector<std::string>{"carol"}, listener.profiles);
  PeerEntry* carol = get_peer(a, "carol", 0);
  ASSERT_NE(nullptr, carol);
  EXPECT_EQ(600u, peer_uid(carol));

  const std::vector<uint8_t> next = reply({{"", 0, SYNC_ENTRY_POSITIONS, 0, 9, 80, 3, 0}});
  ASSERT_EQ(0, in_store_call(a, [&] { return process_contact_sync(a, next.data(), (int32_t)next.size()); }));
  EXPECT_EQ(9u, s->sync_position);
  EXPECT_EQ(80u, s->sync_position_2);
  EXPECT_EQ(3u, s->sync_position_3);
}

// An entry of another installation voids itself and the rest of the reply;
// what came before it stays.
TEST_F(ContactSyncStore, AnEntryOfAnotherInstallationVoidsTheRest) {
  const std::vector<uint8_t> body = reply({
      {"carol", 600, 0, 0, 0, 0, 0, 0},
      {"dave", 0, 0, 0, 0, 0, 0, a->get_unique_id() + 1},
      {"erin", 0, 0, 0, 0, 0, 0, 0},
      {"", 0, SYNC_ENTRY_POSITIONS, 0, 7, 42, 5, 0},
  });
  ASSERT_EQ(0, in_store_call(a, [&] { return process_contact_sync(a, body.data(), (int32_t)body.size()); }));
  EXPECT_EQ(1, number("select count(*) from contacts where address='carol'"));
  EXPECT_EQ(0, number("select count(*) from contacts where address in ('dave','erin')"));
  EXPECT_EQ(0u, s->sync_position);
  EXPECT_EQ(0u, s->sync_position_2);
  EXPECT_EQ(0u, a->sync_requests.load());  // no follow-up
}

// A reply of one byte clears both times, so the next request may go at once.
TEST_F(ContactSyncStore, AOneByteReplyClearsBothTimes) {
  s->sync_request_ms = 1000;
  s->sync_answer_ms = 900;
  ASSERT_EQ(0, in_store_call(a, [&] { return process_contact_sync(a, " ", 1); }));
  EXPECT_EQ(0u, s->sync_request_ms);
  EXPECT_EQ(0u, s->sync_answer_ms);
}

// apply_synced_contact: new addresses and changes of the bits 0x4c store;
// equal flags and extra bits do not, unless the new bits must be present.
TEST_F(ContactSyncStore, FlagsAreStoredWhenNewChangedOrMissing) {
  Blob stored = text("carol");
  ASSERT_EQ(0, addContactsToSync(store_now(a), &stored, 1, 0x5, 0xffff, 1, 0));
  struct Case {
    const char* name;
    std::string address;
    uint64_t flags;
    int32_t must_have;
    int expected;
    int64_t f_after;
  };
  const Case cases[] = {
      {"equal", "carol", 0x5, 0, 0, 0x5},
      {"fewer bits outside 0x4c", "carol", 0x4, 0, 0, 0x5},
      {"a bit of 0x4c changes", "carol", 0x45, 0, 1, 0x45},
      {"must have a missing bit", "carol", 0x145, 1, 1, 0x145},
      {"must have and present", "carol", 0x45, 1, 0, 0x145},
      {"new address", "dave", 0x2, 0, 1, 0x2},
      {"256 bytes", std::string(256, 'x'), 0x2, 0, 0, -999},
  };
  for (const Case& c : cases) {
    Blob b = text(c.address);
    EXPECT_EQ(c.expected,
              in_store_call(a, [&] { return apply_synced_contact(a, 0, &b, c.flags, 0, 0, c.must_have, 0); }))
        << c.name;
    RawDb raw(store_now(a)->path);
    std::vector<std::string> f = raw.rows("select f from synced where address='" + c.address + "'");
    EXPECT_EQ(c.f_after, f.empty() ? -999 : strtoll(f[0].c_str(), nullptr, 10)) << c.name;
  }
}

// Code 37: a complete list (bit 26) clears flag 0x1000 everywhere once and
// sets it on the listed contacts with a uid; the system uid's profile is
// skipped; uids are mapped.
TEST_F(ContactSyncStore, AFlagListMarksTheListedContacts) {
  for (const char* address : {"carol", "old"}) {
    ContactRecord c;
    memset(&c, 0, sizeof c);
    c.profile.address = text(address);
    c.public_profile = 1;
    ASSERT_EQ(0, saveContact(store_now(a), &c, nullptr, " ", 1, 0, 0));
  }
  ASSERT_EQ(0, setContactFlagsByAddress(store_now(a), "old", SYNC_CONTACT_LISTED, 0));
  const std::vector<uint8_t> body = reply({
      {"carol", 600, 0, SYNC_LIST_RESET | 0x2, 0, 0, 0, 0},
      {"sys", a->get_system_uid(), 0, SYNC_LIST_RESET | 0x2, 0, 0, 0, 0},
  });
  ASSERT_EQ(0, in_store_call(
                   a, [&] { return process_contact_flags_list(a, nullptr, body.data(), (int32_t)body.size(), 0); }));
  EXPECT_EQ((int64_t)SYNC_CONTACT_LISTED, number("select flag & 4096 from contacts where address='carol'"));
  EXPECT_EQ(0, number("select flag & 4096 from contacts where address='old'"));
  EXPECT_EQ(2, number("select f from synced where address='carol'"));
  EXPECT_EQ(0, number("select count(*) from synced where address='sys'"));
  EXPECT_EQ(1, number("select count(*) from contacts where uid=600 and address='carol'"));
}

// Code 27 from another device: a length that is not a multiple of 8 deletes
// nothing; ids delete regardless of the edit window; a short body deletes
// the whole conversation.
TEST_F(ContactSyncStore, DeletionsOfAnotherDeviceIgnoreTheEditWindow) {
  a->edit_window = 0;  // no received update may change anything
  for (uint64_t id : {11, 12, 13}) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.status = MSG_STATUS_SENT;
    ASSERT_EQ(0, a->add_message(&p, "bob", "hi", 2));
  }
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.type = 27;
  p.flags = MSG_FLAG_SYSTEM;
  uint64_t ids[3] = {11, 12, 13};
  Blob peer = text("bob");
  LogCapture log;
  Blob bad = {0, 20, (uint8_t*)ids};
  in_store_call(a, [&] { return sync_deleted(a, &p, &peer, &bad); });
  EXPECT_TRUE(log.contains("*** BUG *** bad len 20"));
  EXPECT_EQ(3, number("select count(*) from messages"));
  Blob two = {0, 16, (uint8_t*)ids};
  in_store_call(a, [&] { return sync_deleted(a, &p, &peer, &two); });
  EXPECT_EQ("13", RawDb(store_now(a)->path).column("select mid from messages"));
  Blob whole = {0, 1, (uint8_t*)" "};
  in_store_call(a, [&] { return sync_deleted(a, &p, &peer, &whole); });
  EXPECT_EQ(0, number("select count(*) from messages"));
}

// Another device's contact-sync request: applied up to hop count 3 (and a
// request of this device's own follows), refused above; positions-only
// requests and counts that do not match are not applied.
TEST_F(ContactSyncStore, ALinkedRequestIsAppliedUpToThreeHops) {
  struct Case {
    const char* name;
    uint32_t hops;
    uint32_t flags;
    uint64_t arg;
    bool applied;
  };
  const Case cases[] = {
      {"hop 3", 3, 0, 1, true},
      {"hop 4", 4, 0, 1, false},
      {"positions only", 0, SYNC_REQUEST_POSITIONS, 1, false},
      {"count 2 for 1 address", 0, 0, 2, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string address = "linked" + std::to_string(n++);
    ProfileRecord r;
    memset(&r, 0, sizeof r);
    r.value16 = 0x2;
    r.value42 = c.hops;
    r.flags = c.flags;
    Blob item = text(address);
    std::vector<uint8_t> buf((size_t)profile_encode_size(&r, &item, 1) + 1);
    const int32_t len = profile_encode_full(buf.data(), (uint32_t)buf.size(), &r, 0, &item, 1, 0);
    ASSERT_GT(len, 0);
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.ackid = c.arg;
    const uint32_t requests = a->sync_requests.load();
    Blob body = {0, (uint32_t)len, buf.data()};
    in_store_call(a, [&] { return sync_linked_contact(a, &p, nullptr, &body); });
    EXPECT_EQ(c.applied ? 2 : -999, number("select ifnull(max(f), -999) from synced where address='" + address + "'"))
        << c.name;
    EXPECT_EQ(requests + (c.applied ? 1u : 0u), a->sync_requests.load()) << c.name;
  }
}

// is_expired: older than the expiry (in whole seconds) only.
TEST_F(ContactSyncStore, CopiedMessagesExpireAfterTheirExpiry) {
  const uint64_t now = engine_clock_ms();
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.expiry = 60;
  EXPECT_EQ(0, is_expired(a, &p, now - 60999));
  EXPECT_EQ(1, is_expired(a, &p, now - 61000));
  EXPECT_EQ(0, is_expired(a, &p, now));
}

// add_contact_to_sync: -1 without address, 0 when sync is off or flag 2 is
// there (unless forced), else stored with flag 2 and the report mark.
TEST_F(ContactSyncStore, AddedContactsAreMarkedForTheNextRequest) {
  Blob none = {0, 0, nullptr};
  Blob carol = text("carol");
  EXPECT_EQ(-1, a->add_contact_to_sync(&none, 0));
  EXPECT_EQ(1, a->add_contact_to_sync(&carol, 0));
  EXPECT_EQ("2,1", RawDb(store_now(a)->path).rows("select f, u from synced where address='carol'")[0]);
  const int64_t id = number("select id from synced where address='carol'");
  EXPECT_EQ(0, a->add_contact_to_sync(&carol, 0));
  EXPECT_EQ(1, a->add_contact_to_sync(&carol, 1));
  EXPECT_GT(number("select id from synced where address='carol'"), id);
  a->sync_enabled = 0;
  Blob dave = text("dave");
  EXPECT_EQ(0, a->add_contact_to_sync(&dave, 1));
  EXPECT_EQ(0, number("select count(*) from synced where address='dave'"));
}

}  // namespace

namespace {

// One profile of a nearby search's list, with a private field (tag 97) that
// the profile allows (tag 23 bit 0) or not.
void append_found(const char* address, uint32_t uid, uint32_t flags, uint32_t sync, uint32_t time,
                  const char* private97, bool allowed, std::vector<uint8_t>* out) {
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  r.uid = uid;
  r.flags = flags;
  r.value16 = sync;
  r.value4 = time;
  r.private_allowed = allowed ? 1 : 0;
  r.priv[1] = Blob{0, (uint32_t)strlen(private97), (uint8_t*)private97};
  Blob item = {0, (uint32_t)strlen(address), (uint8_t*)address};
  std::vector<uint8_t> buf((size_t)profile_encode_size(&r, &item, 1) + 64);
  const int32_t n = profile_encode_full(buf.data(), (uint32_t)buf.size(), &r, 0, &item, 1, 0);
  ASSERT_GT(n, 0);
  out->insert(out->end(), buf.begin(), buf.begin() + n);
}

}  // namespace

// A nearby search's list: each profile reported as a public profile with the
// search id, its peer entry made, private fields the profile does not allow
// cut (the own profile keeps them), a resync entry flagged; then the end
// mark. Nothing is stored. A list cut inside a profile keeps those before it;
// an empty list reports only the end.
TEST_F(ContactSyncStore, ANearbyListReportsEachProfileAndStoresNothing) {
  std::vector<uint8_t> body;
  append_found("carol", 600, SYNC_ENTRY_RESYNC, 0x2, 1700000000, "carol's secret", false, &body);
  append_found("me", kOwnUid, 0, 0, 1700000001, "own secret", false, &body);
  append_found("dave", 601, 0, 0, 1700000002, "shown to all", true, &body);
  const size_t whole = body.size();
  append_found("erin", 602, 0, 0, 1700000003, "", true, &body);
  body.resize(whole + 5);  // erin's profile cut short

  ASSERT_EQ(0, a->on_profile_list(77, body.data(), (int32_t)body.size()));
  ASSERT_EQ(4u, listener.found.size());
  const ProfileListener::Found& carol = listener.found[0];
  EXPECT_EQ(77u, carol.search_id);
  EXPECT_EQ("carol", carol.address);
  EXPECT_EQ(600u, carol.uid);
  EXPECT_EQ(0x2u, carol.synced);
  EXPECT_EQ(1u, carol.public_profile);
  EXPECT_EQ(1700000000u, carol.prts);
  EXPECT_EQ((uint32_t)CONTACT_FLAG_LEFT, carol.flag & CONTACT_FLAG_LEFT);
  EXPECT_EQ("", carol.private97);
  EXPECT_EQ("own secret", listener.found[1].private97);
  EXPECT_EQ("shown to all", listener.found[2].private97);
  EXPECT_EQ(0u, listener.found[2].flag & CONTACT_FLAG_LEFT);
  EXPECT_EQ("", listener.found[3].address);  // the end
  EXPECT_EQ(77u, listener.found[3].search_id);
  EXPECT_NE(nullptr, get_peer(a, "carol", 0));
  EXPECT_NE(nullptr, get_peer(a, "dave", 0));
  EXPECT_EQ(0, number("select count(*) from contacts"));

  listener.found.clear();
  const uint8_t one = ' ';
  ASSERT_EQ(0, a->on_profile_list(78, &one, 1));
  ASSERT_EQ(1u, listener.found.size());
  EXPECT_EQ(78u, listener.found[0].search_id);
  EXPECT_EQ("", listener.found[0].address);
}
