// Phone-contact sync over a real settings store: batches of additions and
// deletions, the stored list, repeats, capacity, the 16-bit limit, name
// changes, failed syncs, batches no one took, the reset and the saved
// last-sync fields after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "services/phone_sync_fixture.h"
#include "support/fault_inject.h"

using namespace ps;

namespace {

std::set<std::string> all_numbers(const std::vector<Batch>& batches, uint32_t kind) {
  std::set<std::string> out;
  for (const Batch& b : batches) {
    if (b.a == kind) out.insert(b.numbers.begin(), b.numbers.end());
  }
  return out;
}

std::set<std::string> canonicals(int from, int to) {
  std::set<std::string> out;
  for (int i = from; i < to; i++) out.insert(canonical(i));
  return out;
}

TEST_F(PhoneSyncTest, FirstSyncHandsEveryNumberOnPer100AndStoresTheList) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  std::vector<std::string> numbers = range(0, 250);
  std::reverse(numbers.begin(), numbers.end());  // out of order: sorted at the end
  EXPECT_EQ(250, sync(e, numbers));
  std::vector<Batch> batches = listener.all();
  EXPECT_EQ((std::vector<size_t>{100, 100, 50}), sizes(batches));
  for (const Batch& b : batches) EXPECT_EQ(0u, b.a);  // additions
  EXPECT_EQ(canonicals(0, 250), all_numbers(batches, 0));
  EXPECT_EQ(canonical(0), batches[0].numbers[0]);  // ascending

  std::vector<uint64_t> list = stored(e);
  ASSERT_EQ(252u, list.size());
  EXPECT_EQ(PHONE_SYNC_MARKER, list.front());
  EXPECT_EQ(0u, list.back());
  EXPECT_TRUE(std::is_sorted(list.begin() + 1, list.end() - 1));
  EXPECT_EQ(std::stoull(canonical(249)), list[250]);
  // Nothing went to the engine's contact synchronisation with mode 0x20 but its start.
  std::vector<Batch> engine_calls = e->all();
  ASSERT_EQ(1u, engine_calls.size());
  EXPECT_EQ(0u, engine_calls[0].numbers.size());
  EXPECT_EQ(1, engine_calls[0].start_now);
}

TEST_F(PhoneSyncTest, BatchesGoToTheContactSynchronisationWithoutTheApplicationMode) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  uint32_t mode = PHONE_SYNC_KEEP_VALID | PHONE_SYNC_KEEP_INVALID | PHONE_SYNC_KEEP_POSSIBLE;
  EXPECT_EQ(250, sync(e, range(0, 250), mode));
  EXPECT_TRUE(listener.all().empty());
  std::vector<Batch> calls = e->all();
  ASSERT_EQ(4u, calls.size());
  // (items, n, addition, 1, 0, u, 0): u is the addition flag for a full batch, 0 for the last.
  struct Want {
    size_t n;
    uint32_t a, b, c;
    int32_t option, start_now;
  } want[] = {{100, 1, 1, 0, 1, 0}, {100, 1, 1, 0, 1, 0}, {50, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 1}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].n, calls[i].numbers.size());
    EXPECT_EQ(want[i].a, calls[i].a);
    EXPECT_EQ(want[i].b, calls[i].b);
    EXPECT_EQ(want[i].c, calls[i].c);
    EXPECT_EQ(want[i].option, calls[i].option);
    EXPECT_EQ(want[i].start_now, calls[i].start_now);
  }
  // Deletions: addition 0, and u 0 whatever the batch's size.
  EXPECT_EQ(150, sync(e, range(150, 250), mode));
  calls = e->all();
  ASSERT_EQ(7u, calls.size());
  EXPECT_EQ(100u, calls[4].numbers.size());
  EXPECT_EQ(0u, calls[4].a);
  EXPECT_EQ(0, calls[4].option);
  EXPECT_EQ(50u, calls[5].numbers.size());
  EXPECT_EQ(canonicals(0, 150), all_numbers({calls[4], calls[5]}, 0));
}

TEST_F(PhoneSyncTest, TheSameNumbersAgainHandNothingOnAndStoreNothing) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  ASSERT_EQ(250, sync(e, range(0, 250)));
  listener.clear();
  std::vector<uint64_t> sentinel = {PHONE_SYNC_MARKER, 7, 0};
  store_raw(e, sentinel);  // a write would replace it
  std::vector<std::string> again = range(0, 250);
  std::reverse(again.begin(), again.end());
  again.push_back(number(3));  // a number given twice
  EXPECT_EQ(0, sync(e, again));
  EXPECT_TRUE(listener.all().empty());
  EXPECT_EQ(sentinel, stored(e));
  EXPECT_EQ(1u, e->all().size());  // the first sync's start only
}

TEST_F(PhoneSyncTest, RemovedNumbersAreDeletionsAndNewOnesAdditions) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  ASSERT_EQ(250, sync(e, range(0, 250)));
  listener.clear();
  std::vector<std::string> next = range(0, 10);
  for (const std::string& n : range(20, 200)) next.push_back(n);
  for (const std::string& n : range(300, 306)) next.push_back(n);
  EXPECT_EQ(10 + 50 + 6, sync(e, next));
  std::vector<Batch> batches = listener.all();
  std::set<std::string> deleted = canonicals(10, 20), added = canonicals(300, 306);
  for (const std::string& n : canonicals(200, 250)) deleted.insert(n);
  EXPECT_EQ(deleted, all_numbers(batches, 1));
  EXPECT_EQ(added, all_numbers(batches, 0));
  for (const Batch& b : batches) EXPECT_LE(b.numbers.size(), 100u);
  std::vector<uint64_t> list = stored(e);
  EXPECT_EQ(next.size() + 2, list.size());
}

// A stored list from an earlier run is compared with; a value that is not a
// list is ignored, so every number is an addition.
TEST_F(PhoneSyncTest, TheStoredListIsReadOnceAndOnlyWithItsMarker) {
  uint64_t c1 = std::stoull(canonical(1)), c2 = std::stoull(canonical(2)), c9 = std::stoull(canonical(9));
  struct Case {
    const char* name;
    std::vector<uint64_t> value;
    size_t added, deleted;
  } cases[] = {
      {"a list", {PHONE_SYNC_MARKER, c1, c9, 0}, 1, 1},
      {"no end entry", {PHONE_SYNC_MARKER, c1, c9}, 1, 1},
      {"repeats in the stored list", {PHONE_SYNC_MARKER, c1, c1, c9, c9, 0}, 1, 1},
      {"out of order", {PHONE_SYNC_MARKER, c9, c1, 0}, 1, 1},
      {"no marker", {c1, c2, c9, 0}, 2, 0},
      {"the marker later", {0, PHONE_SYNC_MARKER, c1, c9, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneListener& listener = new_listener();
    SyncApp* e = engine(&listener);
    store_raw(e, c.value);
    EXPECT_EQ((int32_t)(c.added + c.deleted), sync(e, {number(1), number(2)}));
    std::vector<Batch> batches = listener.all();
    EXPECT_EQ(c.added, all_numbers(batches, 0).size());
    EXPECT_EQ(c.deleted, all_numbers(batches, 1).size());
    e->contacts_sync_reset();
  }
  // A value of a length that is not a multiple of 8 is no list either.
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  uint8_t odd[12] = {};
  memcpy(odd, &PHONE_SYNC_MARKER, 8);
  ASSERT_LE(0, e->set_setting_binary(PHONE_SYNC_SETTING, odd, sizeof odd));
  EXPECT_EQ(2, sync(e, {number(1), number(2)}));
  EXPECT_EQ(0u, all_numbers(listener.all(), 1).size());
}

// A number given twice, and one stored twice, is neither an addition nor a
// deletion while it is in the address book.
TEST_F(PhoneSyncTest, RepeatsAreDroppedFromBothLists) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  uint64_t c5 = std::stoull(canonical(5)), c7 = std::stoull(canonical(7));
  store_raw(e, {PHONE_SYNC_MARKER, c5, c5, c7, 0});
  EXPECT_EQ(0, sync(e, {number(7), number(5), number(5), number(7)}));
  EXPECT_TRUE(listener.all().empty());
  // In the next sync, too.
  EXPECT_EQ(1, sync(e, {number(5), number(5)}));
  EXPECT_EQ(std::set<std::string>{canonical(7)}, all_numbers(listener.all(), 1));
}

TEST_F(PhoneSyncTest, Capacity) {
  struct Case {
    int32_t given;
    uint16_t last_entries;
    uint16_t capacity;
  } cases[] = {
      {0, 0, 2050},  {0, 300, 450},    {-5, 300, 450},    {20000, 0, 10000},
      {100, 0, 150}, {0, 9990, 10000}, {0, 65535, 10000}, {1, 0, 51},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.capacity, phone_sync_capacity(c.given, c.last_entries)) << c.given << " " << c.last_entries;
  }
  SyncApp* e = engine(nullptr);
  e->get_session_state()->phone_sync_counts[0] = 300;
  ASSERT_EQ(0, e->contacts_sync_begin(kNoCount, kAllToApp, 0));
  PhoneSync* s = phone_sync_of(e);
  EXPECT_EQ(450, s->current.capacity);
  EXPECT_EQ(-1, e->contacts_sync_begin(kNoCount, kAllToApp, 0));  // one is open
  // A full array grows by 1000 entries and keeps what it holds.
  for (int i = 0; i < 500; i++) ASSERT_EQ(0, e->contacts_sync_add(number(i).c_str(), nullptr));
  EXPECT_EQ(1450, s->current.capacity);
  EXPECT_EQ(501, s->current.count);
  EXPECT_EQ(500, e->contacts_sync_end());
}

// Past 65535 entries a sync refuses further numbers; the counters never wrap.
TEST_F(PhoneSyncTest, TheEntryCountersNeverWrap) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  ASSERT_EQ(0, e->contacts_sync_begin(kNoCount, kAllToApp, 10));
  PhoneSync* s = phone_sync_of(e);
  s->current.entries = PHONE_SYNC_MAX_ENTRIES - 3;  // as after 65531 attempts
  EXPECT_EQ(0, e->contacts_sync_add(number(1).c_str(), nullptr));
  EXPECT_EQ(0, e->contacts_sync_add(number(2).c_str(), nullptr));
  EXPECT_EQ(2, e->contacts_sync_add(number(3).c_str(), nullptr));
  EXPECT_EQ(2, e->contacts_sync_add(number(4).c_str(), nullptr));
  EXPECT_EQ(PHONE_SYNC_MAX_ENTRIES - 1, s->current.entries);
  EXPECT_EQ(2, e->contacts_sync_end());
  EXPECT_EQ(PHONE_SYNC_MAX_ENTRIES, e->get_session_state()->phone_sync_counts[0]);
  EXPECT_EQ(4, e->get_session_state()->phone_sync_counts[1]);
  // A failed sync counts its entries up to the limit too.
  ASSERT_EQ(0, e->contacts_sync_begin(kNoCount, kAllToApp, 10));
  s->failed = 1;
  s->current.entries = PHONE_SYNC_MAX_ENTRIES - 1;
  EXPECT_EQ(2, e->contacts_sync_add(number(1).c_str(), nullptr));
  EXPECT_EQ(2, e->contacts_sync_add(number(2).c_str(), nullptr));
  EXPECT_EQ(PHONE_SYNC_MAX_ENTRIES, s->current.entries);
  EXPECT_EQ(-2, e->contacts_sync_end());
}

TEST_F(PhoneSyncTest, AddResults) {
  SyncApp* e = engine(nullptr);
  EXPECT_EQ(1, e->contacts_sync_add(number(1).c_str(), nullptr));  // no sync open
  EXPECT_EQ(-1, e->contacts_sync_end());
  // Kept by the mode's bits: valid, invalid and possible numbers.
  const char* valid = "+49 30 123456";
  const char* invalid = "+49 1";
  const char* possible = "+1 201 555 01234";  // a possible length with the flags below
  uint32_t flags = kNoCount | PHONE_MASK_ALL | PHONE_SHORTER;
  struct Case {
    uint32_t mode;
    int64_t valid, invalid, possible;
  } cases[] = {
      {PHONE_SYNC_KEEP_VALID, 0, 1, 1},
      {PHONE_SYNC_KEEP_INVALID, 1, 0, 1},
      {PHONE_SYNC_KEEP_POSSIBLE, 1, 1, 0},
      {PHONE_SYNC_KEEP_VALID | PHONE_SYNC_KEEP_INVALID | PHONE_SYNC_KEEP_POSSIBLE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(0, e->contacts_sync_begin(flags, c.mode | PHONE_SYNC_TO_APP, 0));
    EXPECT_EQ(c.valid, e->contacts_sync_add(valid, nullptr));
    EXPECT_EQ(c.invalid, e->contacts_sync_add(invalid, nullptr));
    EXPECT_EQ(c.possible, e->contacts_sync_add(possible, nullptr));
    EXPECT_EQ(1, e->contacts_sync_add("  ", nullptr));
    EXPECT_EQ(1, e->contacts_sync_add(nullptr, nullptr));
    EXPECT_EQ(1, e->contacts_sync_add("abc", nullptr));
    e->contacts_sync_end();
    e->contacts_sync_reset();
  }
}

TEST_F(PhoneSyncTest, NameChangesAreReportedFromTheSecondSyncOfARun) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  uint32_t mode = kAllToApp | PHONE_SYNC_KEEP_NAMES;
  int64_t c1 = (int64_t)std::stoull(canonical(1)), c3 = (int64_t)std::stoull(canonical(3));
  ASSERT_EQ(0, e->contacts_sync_begin(kNoCount, mode, 0));
  EXPECT_EQ(0, e->contacts_sync_add(number(1).c_str(), "Anna"));
  EXPECT_EQ(0, e->contacts_sync_add(number(1).c_str(), "Anna B."));  // named already: not added again
  EXPECT_EQ(0, e->contacts_sync_add(number(2).c_str(), "Ben"));
  EXPECT_EQ(0, e->contacts_sync_add(number(3).c_str(), nullptr));
  EXPECT_EQ(0, e->contacts_sync_add(number(4).c_str(), ""));
  EXPECT_EQ(4, e->contacts_sync_end());

  ASSERT_EQ(0, e->contacts_sync_begin(kNoCount, mode, 0));
  struct Case {
    int i;
    const char* name;
    int64_t result;
  } cases[] = {
      {1, "Anne", c1},  // changed
      {2, "Ben", 0},    // the same
      {3, "Cleo", c3},  // a name where there was none
      {4, nullptr, 0},  // blank both times
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, e->contacts_sync_add(number(c.i).c_str(), c.name)) << c.i;
  EXPECT_EQ(0, e->contacts_sync_end());
}

TEST_F(PhoneSyncTest, AFailedSyncIsRecordedAndRetriedTwice) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  PhoneSync* s = phone_sync_of(e);
  for (int attempt = 1; attempt <= 3; attempt++) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(0, e->contacts_sync_begin(kNoCount, kAllToApp, 0));
    EXPECT_EQ(0, e->contacts_sync_add(number(1).c_str(), nullptr));
    s->failed = 1;  // as when the array could not grow
    EXPECT_EQ(2, e->contacts_sync_add(number(2).c_str(), nullptr));
    engine_clock_advance(1000 * kClockMs);
    EXPECT_EQ(-2, e->contacts_sync_end());
    EXPECT_EQ(attempt < 3 ? 1 : 0, s->scheduled);
    EXPECT_EQ(kStartMs + attempt * 1000, e->get_session_state()->phone_sync_ms);
    EXPECT_EQ(3, e->get_session_state()->phone_sync_counts[0]);
    EXPECT_EQ(2, e->get_session_state()->phone_sync_counts[1]);
  }
  EXPECT_TRUE(listener.all().empty());
  EXPECT_TRUE(stored(e).empty());
  // The next sync that completes hands everything on and clears the count.
  EXPECT_EQ(1, sync(e, {number(1)}));
  EXPECT_EQ(0, s->retries);
}

// A batch no one takes (no user id yet, a contact store that cannot write)
// fails the sync: its list is not kept as the one handed on, nothing is
// stored, and the next sync hands every change on.
TEST_F(PhoneSyncTest, BatchesNotHandedOnAreHandedOnByTheNextSync) {
  const uint32_t to_engine = PHONE_SYNC_KEEP_VALID | PHONE_SYNC_KEEP_INVALID | PHONE_SYNC_KEEP_POSSIBLE;
  FaultScope faults;
  struct Case {
    const char* name;
    std::function<void(SyncApp*)> fail, mend;
  } cases[] = {
      {"no user id yet", [](SyncApp* e) { e->uid = 0; }, [](SyncApp* e) { e->uid = kUid; }},
      {"full disk",
       [this](SyncApp* e) {
         e->to_store = true;
         FaultPlan plan;
         plan.fail_at = 1;
         plan.error = SQLITE_FULL;
         plan.prefix = dir_;
         fault_arm(plan);
       },
       [](SyncApp*) { fault_disarm(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneListener& listener = new_listener();
    SyncApp* e = engine(&listener);
    e->contacts_sync_reset();                       // the cases share one database
    ASSERT_EQ(3, sync(e, range(0, 3), to_engine));  // the previous list
    c.fail(e);
    EXPECT_EQ(-2, sync(e, range(2, 6), to_engine));  // 3 additions, 2 deletions
    c.mend(e);
    std::vector<uint64_t> list = stored(e);
    ASSERT_EQ(5u, list.size());  // the first sync's
    EXPECT_EQ(std::stoull(canonical(2)), list[3]);
    listener.clear();
    size_t before = e->all().size();
    EXPECT_EQ(5, sync(e, range(2, 6), to_engine));
    std::vector<Batch> batches = e->all();
    batches.erase(batches.begin(), batches.begin() + (long)before);
    EXPECT_EQ(canonicals(3, 6), all_numbers(batches, 1));  // additions
    EXPECT_EQ(canonicals(0, 2), all_numbers(batches, 0));  // deletions
    EXPECT_EQ(6u, stored(e).size());
  }
}

// A reset forgets the list of the last sync, also the one in memory: the
// next sync hands every number on again.
TEST_F(PhoneSyncTest, AResetMakesTheNextSyncHandEverythingOn) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  ASSERT_EQ(3, sync(e, range(0, 3)));
  EXPECT_EQ(0, e->contacts_sync_reset());
  EXPECT_TRUE(stored(e).empty());
  listener.clear();
  EXPECT_EQ(3, sync(e, range(0, 3)));
  EXPECT_EQ(canonicals(0, 3), all_numbers(listener.all(), 0));
  EXPECT_EQ(5u, stored(e).size());
}

TEST_F(PhoneSyncTest, TheLastSyncIsKeptAcrossARestart) {
  PhoneListener& listener = new_listener();
  SyncApp* a = engine(&listener);
  engine_clock_advance(5000 * kClockMs);
  ASSERT_EQ(120, sync(a, range(0, 120)));
  SessionState* sa = a->get_session_state();
  EXPECT_EQ(kStartMs + 5000, sa->phone_sync_ms);
  EXPECT_EQ(122, sa->phone_sync_counts[0]);  // the marker, 120 numbers, the end entry
  EXPECT_EQ(122, sa->phone_sync_counts[1]);
  sa->phone_country = 49;  // as found by a first sync of a run
  ASSERT_LE(0, save_settings(a));

  PhoneListener second;
  SyncApp* b = engine(&second);
  SessionState* sb = b->get_session_state();
  EXPECT_EQ(kStartMs + 5000, sb->phone_sync_ms);
  EXPECT_EQ(122, sb->phone_sync_counts[0]);
  EXPECT_EQ(122, sb->phone_sync_counts[1]);
  EXPECT_EQ(49, sb->phone_country);
  // The stored default calling code is applied by phone_prepare.
  EXPECT_EQ(PHONE_DEFAULT_FLAGS, b->phone_prepare());
  EXPECT_EQ(49, get_calling_code(2));
  // The restarted engine sizes its sync from the last one and compares with the stored list.
  ASSERT_EQ(0, b->contacts_sync_begin(kNoCount, kAllToApp, 0));
  EXPECT_EQ(122 + 100 + 50, phone_sync_of(b)->current.capacity);
  for (const std::string& n : range(0, 121)) b->contacts_sync_add(n.c_str(), nullptr);
  EXPECT_EQ(1, b->contacts_sync_end());
  EXPECT_EQ(std::set<std::string>{canonical(120)}, all_numbers(second.all(), 0));
}

}  // namespace

// The engine switches from alice to carol and back, each over her own file:
// each sync is compared with its own account's list only, and no lookup
// answers another account's names.
TEST_F(PhoneSyncTest, EachAccountSyncsAgainstItsOwnListAndNames) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);  // alice's
  auto token_of = [](uint32_t uid) {
    TestTokenSpec spec = {};
    spec.aid = 77;
    spec.uid = uid;
    spec.tid = 6000000 + uid;
    TestToken token{};
    EXPECT_EQ(0, test_token_mint(&spec, &token));
    return token;
  };
  auto switch_to = [&](uint32_t uid) {
    ASSERT_EQ(0, e->set_credentials(token_of(uid).text));
    ASSERT_EQ(0, e->open_database("phone.db"));
    listener.clear();
  };
  const uint32_t mode = kAllToApp | PHONE_SYNC_KEEP_NAMES;
  ASSERT_EQ(0, e->contacts_sync_begin(kNoCount, mode, 0));
  for (int i = 0; i < 6; i++) e->contacts_sync_add(number(i).c_str(), i == 0 ? "Alice's doctor" : nullptr);
  ASSERT_EQ(6, e->contacts_sync_end());

  switch_to(1003);
  PhoneNumberInfo info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(-1, e->phone_parse(number(0).c_str(), PHONE_NAME_ONLY, nullptr, &info));
  EXPECT_EQ(nullptr, info.contact_name) << "carol's lookup answers alice's name";
  // Carol's six: three alice has too, three only she has.
  const std::vector<std::string> carols = {number(0), number(1), number(2), number(10), number(11), number(12)};
  EXPECT_EQ(6, sync(e, carols, mode));
  std::set<std::string> added = canonicals(0, 3), carol_only = canonicals(10, 13);
  added.insert(carol_only.begin(), carol_only.end());
  EXPECT_EQ(added, all_numbers(listener.all(), 0));
  EXPECT_TRUE(all_numbers(listener.all(), 1).empty()) << "alice's numbers were handed on as carol's deletions";

  // Alice again, over her own file: her own six hand nothing on.
  switch_to(kUid);
  EXPECT_EQ(0, sync(e, range(0, 6), mode));
  EXPECT_TRUE(listener.all().empty()) << "alice was handed carol's list";

  // A sync alice opened ends with her: its numbers reach no list of
  // carol's, and its end is refused as that of a sync not open.
  ASSERT_EQ(0, e->contacts_sync_begin(kNoCount, mode, 0));
  e->contacts_sync_add(number(20).c_str(), "Alice's dentist");
  switch_to(1003);
  EXPECT_EQ(-1, e->contacts_sync_end());
  EXPECT_TRUE(listener.all().empty()) << "alice's open sync was handed on as carol's";
  memset(&info, 0, sizeof info);
  e->phone_parse(number(20).c_str(), PHONE_NAME_ONLY, nullptr, &info);
  EXPECT_EQ(nullptr, info.contact_name) << "carol's lookup answers alice's name";
}
