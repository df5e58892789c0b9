// Peer and group tables: records by uid, address and group id, the mapping
// callbacks and their 86400 s re-confirmation, the 255-byte address bound,
// and the lookups built on them.
#include "engine/peers.h"
#include "engine/peer_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/capi.h"
#include "engine/dispatch.h"
#include "engine/holds.h"
#include "engine/msgparams.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "runtime/clock.h"
#include "support/wait.h"

namespace {

IKestro* g_engines[64];
size_t g_engine_count = 0;

// Seconds of the engine clock (manual in these tests).
uint64_t now_s() { return engine_clock_mono_s(); }

// The default listener: records every mapping and group callback; answers
// uid questions from its own book and can fill the uid of new records.
class Book : public QuietListener {
 public:
  int32_t on_uid_mapping(uint32_t uid, const char* address, PeerEntry* entry) override {
    calls.emplace_back(uid, address ? address : "<null>", entry != nullptr);
    if (entry && address && uid == 0) {
      auto it = by_address.find(address);
      if (it != by_address.end()) entry->uid = it->second;
    }
    if (entry && !address && uid != 0) {
      for (auto& kv : by_address) {
        if (kv.second != uid) continue;
        char* text = static_cast<char*>(malloc(kv.first.size() + 1));
        memcpy(text, kv.first.c_str(), kv.first.size() + 1);
        entry->address.data = reinterpret_cast<uint8_t*>(text);
        entry->address.len = (uint32_t)kv.first.size();
      }
    }
    return 0;
  }
  int32_t on_group_record(PeerEntry* group) override {
    groups.push_back(group->gid);
    return 0;
  }

  std::vector<std::tuple<uint32_t, std::string, bool>> calls;
  std::vector<uint32_t> groups;
  std::map<std::string, uint32_t> by_address;  // the store's mappings
};

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IKestro* i = query_kestro_base(nullptr, 0);
    if (g_engine_count < 64) g_engines[g_engine_count++] = i;
    e = static_cast<CAPI*>(i);
    book = new Book();  // lives with the engine
    e->add_listener(0, book, 1);
  }

  ManualClockScope clock;

  CAPI* e = nullptr;
  Book* book = nullptr;
};

TEST_F(PeersTest, OneRecordAndOneMappingPerUidAndAddress) {
  PeerEntry* a = peer_get_or_create(e, 5, "a", 1);
  PeerEntry* b = peer_get_or_create(e, 5, "a", 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  ASSERT_EQ(book->calls.size(), 1u);
  EXPECT_EQ(book->calls[0], std::make_tuple(5u, std::string("a"), false));
  EXPECT_EQ(a->uid, 5u);
  EXPECT_EQ(a->uid_checked, (uint32_t)now_s());
  EXPECT_EQ(e->peers_by_uid.get(5), a);
  EXPECT_EQ(e->peers_by_address.get("a"), a);

  // The address text lives behind the record, NUL-terminated, and is the
  // address table's key.
  EXPECT_EQ(a->address.len, 1u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(a + 1), a->address.data);
  EXPECT_STREQ(reinterpret_cast<const char*>(a->address.data), "a");
  // The three timers belong to the record.
  EXPECT_EQ(a->presence_timer.owner, a);
  EXPECT_EQ(a->offline_timer.owner, a);
  EXPECT_EQ(a->timed_timer.owner, a);
  EXPECT_EQ(a->presence_timer.kind, PEER_TIMER_KIND);
  EXPECT_EQ(a->offline_timer.sub_kind, PEER_TIMER_OFFLINE);
  EXPECT_EQ(a->timed_timer.sub_kind, PEER_TIMER_TIMED);
  EXPECT_EQ(a->gid, 0u);
}

TEST_F(PeersTest, MappingIsReconfirmedAfterADay) {
  PeerEntry* p = peer_get_or_create(e, 9, "nine", 4);
  ASSERT_NE(p, nullptr);
  struct Step {
    uint64_t age;
    bool raised;
  } steps[] = {{0, false}, {86400, false}, {86401, true}, {1, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.age);
    book->calls.clear();
    p->uid_checked = (uint32_t)(now_s() - s.age);
    // By uid only: no address needed.
    EXPECT_EQ(peer_get_or_create(e, 9, nullptr, 0), p);
    if (s.raised) {
      ASSERT_EQ(book->calls.size(), 1u);
      EXPECT_EQ(book->calls[0], std::make_tuple(9u, std::string("nine"), false));
    } else {
      EXPECT_TRUE(book->calls.empty());
    }
    EXPECT_EQ(p->uid_checked, (uint32_t)now_s());
  }
  // The interface lookup forces the refresh, and hands the record to a
  // caller that holds the account itself.
  book->calls.clear();
  EXPECT_EQ(account_call(e, "test", (PeerEntry*)nullptr, [&] { return e->get_peer_by_address(9, "nine", 4); }), p);
  EXPECT_EQ(book->calls.size(), 1u);
  // A caller that holds no account: the lookup runs all the same, but the
  // record, which the next switch may free under it, is not handed out.
  book->calls.clear();
  EXPECT_EQ(e->get_peer_by_address(9, "nine", 4), nullptr);
  EXPECT_EQ(book->calls.size(), 1u);
}

// A lookup from above the engine takes the hold in hand: one taken by
// account_call_held (or stood for on a thread that holds the account)
// finds the record; an empty hold on a thread that holds none, or no hold,
// is refused. Before, any thread could look a record up with no hold.
TEST_F(PeersTest, LookupsAboveTheEngineTakeTheHold) {
  PeerEntry* made = peer_get_or_create(e, 7, "seven", 5);
  ASSERT_NE(made, nullptr);
  const AccountHold empty = {};
  struct Case {
    const char* name;
    std::function<PeerEntry*()> lookup;
    bool found;
  } cases[] = {
      {"held",
       [&] {
         return account_call_held(e, "test", (PeerEntry*)nullptr,
                                  [&](const AccountHold* h) { return get_peer(e, h, "seven", 0); });
       },
       true},
      {"nested",
       [&] { return account_call(e, "test", (PeerEntry*)nullptr, [&] { return get_peer(e, &empty, "seven", 0); }); },
       true},
      {"by uid",
       [&] {
         return account_call_held(e, "test", (PeerEntry*)nullptr,
                                  [&](const AccountHold* h) { return peer_by_uid(e, h, 7); });
       },
       true},
      {"empty", [&] { return get_peer(e, &empty, "seven", 0); }, false},
      {"none", [&] { return get_peer(e, nullptr, "seven", 0); }, false},
      {"empty, made", [&] { return get_peer(e, &empty, "eight", 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lookup(), c.found ? made : nullptr);
  }
  EXPECT_EQ(peer_get_by_address(e, "eight", 0), nullptr) << "a refused lookup made a record";
}

TEST_F(PeersTest, AddressesAreBoundedTo255Bytes) {
  std::string a255(255, 'x'), a256(256, 'y');
  Blob b255 = {0, 255, reinterpret_cast<uint8_t*>(&a255[0])};
  Blob b256 = {0, 256, reinterpret_cast<uint8_t*>(&a256[0])};
  PeerEntry* p = get_peer_counted(e, &b255, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->address.len, 255u);
  EXPECT_EQ(get_peer_counted(e, &b256, 1), nullptr);
  EXPECT_EQ(peer_get_or_create(e, 0, a256.c_str(), 256), nullptr);
  EXPECT_EQ(peer_get_or_create(e, 3, a256.c_str(), 256), nullptr);
  EXPECT_EQ(e->get_peer_by_address(3, a256.c_str(), 256), nullptr);
  EXPECT_EQ(get_peer(e, a256.c_str(), 1), nullptr);
  EXPECT_EQ(e->peers_by_address.count(), 1u);
  // The length counts: a longer text is cut to it.
  PeerEntry* cut = peer_get_or_create(e, 0, "abcdef", 3);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(get_peer(e, "abc", 0), cut);
}

TEST_F(PeersTest, BlankAndMissingLookups) {
  EXPECT_EQ(peer_get_or_create(e, 0, nullptr, 0), nullptr);
  EXPECT_EQ(peer_get_or_create(e, 0, "  \t", 3), nullptr);
  EXPECT_EQ(peer_get_or_create(e, 0, "a", -1), nullptr);
  EXPECT_EQ(get_peer(e, "", 1), nullptr);
  EXPECT_EQ(get_peer(e, "nobody", 0), nullptr);
  Blob empty = {0, 0, nullptr};
  EXPECT_EQ(get_peer_counted(e, &empty, 1), nullptr);
  EXPECT_EQ(get_peer_counted(e, nullptr, 1), nullptr);
  EXPECT_EQ(peer_by_uid(e, 0), nullptr);
  EXPECT_EQ(group_get_or_create(e, 0, 1), nullptr);
  EXPECT_EQ(e->peers_by_address.count(), 0u);
}

TEST_F(PeersTest, NewUidOfAnAddressIsLearnedAndReported) {
  PeerEntry* p = peer_get_or_create(e, 0, "bob", 3);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(book->calls.size(), 1u);
  EXPECT_EQ(book->calls[0], std::make_tuple(0u, std::string("bob"), true));  // asked to fill in
  EXPECT_EQ(p->uid, 0u);
  book->calls.clear();

  engine_clock_advance(10 * kClockSecond);
  EXPECT_EQ(peer_get_or_create(e, 21, "bob", 3), p);
  EXPECT_EQ(p->uid, 21u);
  EXPECT_EQ(p->uid_checked, (uint32_t)now_s());
  EXPECT_EQ(e->peers_by_uid.get(21), p);
  ASSERT_EQ(book->calls.size(), 1u);
  EXPECT_EQ(book->calls[0], std::make_tuple(21u, std::string("bob"), false));

  // The same uid again: nothing to report.
  book->calls.clear();
  EXPECT_EQ(peer_get_or_create(e, 21, "bob", 3), p);
  EXPECT_TRUE(book->calls.empty());
}

TEST_F(PeersTest, SystemUidIsMappedSilently) {
  e->system_uid = 4000;
  PeerEntry* p = peer_get_or_create(e, 0, "service", 7);
  ASSERT_NE(p, nullptr);
  book->calls.clear();
  EXPECT_EQ(peer_get_or_create(e, 4000, "service", 7), p);
  EXPECT_EQ(p->uid, 4000u);
  EXPECT_EQ(e->peers_by_uid.get(4000), p);
  EXPECT_TRUE(book->calls.empty());
  // A new record made with the system uid raises nothing either.
  e->system_uid = 4001;
  book->calls.clear();
  PeerEntry* q = peer_get_or_create(e, 4001, "service2", 8);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(book->calls.empty());
  EXPECT_EQ(q->uid_checked, 0u);
}

TEST_F(PeersTest, ListenerFillsTheUidOfANewRecord) {
  book->by_address["carol"] = 31;
  PeerEntry* p = get_peer(e, "carol", 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->uid, 31u);
  EXPECT_EQ(e->peers_by_uid.get(31), p);
  EXPECT_EQ(peer_by_uid(e, 31), p);
}

TEST_F(PeersTest, LookupByUidAsksTheListenerForTheAddress) {
  book->by_address["dave"] = 44;
  PeerEntry* p = peer_by_uid(e, 44);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(p->address.data), "dave");
  EXPECT_EQ(p->uid, 44u);
  EXPECT_EQ(peer_by_uid(e, 44), p);
  // Nobody knows uid 45.
  EXPECT_EQ(peer_by_uid(e, 45), nullptr);
  // An over-long answer is refused (and its text freed).
  book->by_address[std::string(300, 'z')] = 46;
  EXPECT_EQ(peer_by_uid(e, 46), nullptr);
}

TEST_F(PeersTest, MapUidKeepsAnExistingEntry) {
  PeerEntry* a = peer_get_or_create(e, 0, "one", 3);
  PeerEntry* b = peer_get_or_create(e, 0, "two", 3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(peer_map_uid(e, a), nullptr);  // no uid yet
  a->uid = 77;
  b->uid = 77;
  EXPECT_EQ(peer_map_uid(e, a), a);
  EXPECT_EQ(peer_map_uid(e, b), a);
  EXPECT_EQ(e->peers_by_uid.get(77), a);
}

TEST_F(PeersTest, GroupsAreMadeOnceAndReported) {
  EXPECT_EQ(group_get_or_create(e, 12, 0), nullptr);
  GroupEntry* g = get_group(e, 12, 1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->gid, 12u);
  EXPECT_EQ(g->address.data, nullptr);
  EXPECT_EQ(get_group(e, 12, 1), g);
  EXPECT_EQ(get_group(e, 12, 0), g);
  ASSERT_EQ(book->groups.size(), 1u);
  EXPECT_EQ(book->groups[0], 12u);
  // Groups and users live in separate tables.
  EXPECT_EQ(e->peers_by_uid.get(12), nullptr);
}

TEST_F(PeersTest, CombinedLookups) {
  PeerEntry* user = peer_get_or_create(e, 50, "erin", 4);
  GroupEntry* group = get_group(e, 50, 1);
  ASSERT_TRUE(user && group);
  EXPECT_EQ(get_peer_or_group(e, 50, "erin", 50, 0), group);
  EXPECT_EQ(get_peer_or_group(e, 50, nullptr, 0, 0), user);
  EXPECT_EQ(get_peer_or_group(e, 999, "erin", 0, 0), user);  // the uid finds nothing
  EXPECT_EQ(get_peer_or_group(e, 0, "frank", 0, 0), nullptr);
  PeerEntry* frank = get_peer_or_group(e, 0, "frank", 0, 1);
  ASSERT_NE(frank, nullptr);
  Blob fb = {0, 5, reinterpret_cast<uint8_t*>(const_cast<char*>("frank"))};
  EXPECT_EQ(get_peer_or_group_counted(e, 0, &fb, 0, 0), frank);
  EXPECT_EQ(get_peer_or_group_counted(e, 0, &fb, 50, 0), group);

  MessageParams m;
  memset(&m, 0, sizeof m);
  m.groupid = 50;
  EXPECT_EQ(get_message_peer(e, &m, "erin", 1), nullptr);
  EXPECT_EQ(get_message_peer_counted(e, &m, &fb, 1), nullptr);
  m.groupid = 0;
  EXPECT_EQ(get_message_peer(e, &m, "erin", 0), user);
  EXPECT_EQ(get_message_peer(e, &m, "", 0), nullptr);
  m.uid = 50;
  EXPECT_EQ(get_message_peer(e, &m, nullptr, 0), user);
  EXPECT_EQ(get_message_peer_counted(e, &m, &fb, 0), user);  // the uid first
  m.uid = 0;
  EXPECT_EQ(get_message_peer_counted(e, &m, &fb, 0), frank);
  EXPECT_EQ(get_message_peer_cached(e, &m, "erin", 0), user);
  m.peer = frank;
  EXPECT_EQ(get_message_peer_cached(e, &m, "erin", 0), frank);
}

// Emptied tables free their records: a record's armed timers leave the
// engine's timer list with it (nothing fires for freed memory), and the
// leak check finds nothing of them. A new lookup makes a new record.
TEST_F(PeersTest, ClearedTablesFreeTheRecordsAndStopTheirTimers) {
  PeerEntry* p = peer_get_or_create(e, 60, "gina", 4);
  GroupEntry* g = get_group(e, 61, 1);
  ASSERT_TRUE(p && g);
  ASSERT_EQ(0, activity_timer_set(e, 60000, &p->presence_timer, PEER_TIMER_KIND, PEER_TIMER_PRESENCE));
  ASSERT_EQ(0, activity_timer_set(e, 60000, &g->timed_timer, PEER_TIMER_KIND, PEER_TIMER_TIMED));
  const void* owners[2] = {p, g};  // compared, never followed
  peer_tables_clear(e);
  EXPECT_EQ(e->peers_by_uid.count(), 0u);
  EXPECT_EQ(e->peers_by_address.count(), 0u);
  EXPECT_EQ(e->groups_by_gid.count(), 0u);
  EXPECT_EQ(nullptr, e->timers.find(owners[0], PEER_TIMER_KIND, PEER_TIMER_PRESENCE)) << "a freed record's timer";
  EXPECT_EQ(nullptr, e->timers.find(owners[1], PEER_TIMER_KIND, PEER_TIMER_TIMED)) << "a freed record's timer";
  PeerEntry* fresh = peer_get_or_create(e, 60, "gina", 4);
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(fresh->address.data), "gina");
}

}  // namespace
