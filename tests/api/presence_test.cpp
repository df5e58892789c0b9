// KestroPresence and KestroDateTime against the process's singleton: what a
// presence object answers per code and value, what its senders hand the
// engine, the facade's presence notification; the calendar fields and
// texts of a date under two time zones (UTC and one with daylight saving).
#include "api/presence.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/date_time.h"
#include "api/facade.h"
#include "api/message.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "singleton_fixture.h"
#include "store/dbapp.h"

namespace {

// Exercises presence and date objects partly on their own and partly through one process-wide
// engine. The sender test goes outward: it calls a sender, then reads the peer or group record the
// engine keeps, under cache_lock. The facade test goes inward, from on_presence to a Listener that
// flattens the object it gets into one string. The singleton outlives each test, so a listener set
// in one has to be taken off again there. Date tests fix the time zone first, because an object
// works out its calendar on request and not when constructed.
constexpr uint32_t kSelf = 1001;

CKestro* singleton() { return test_singleton("kestro-presence", "presence.db", kSelf); }

// The cast is unchecked and relies on the singleton's engine being a DBApp.
DBApp* store_engine() { return static_cast<DBApp*>(singleton()->engine); }

class Presence : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests use singleton()
  // without checking it again.
  void SetUp() override { ASSERT_NE(nullptr, singleton()); }
};

// The predicates in interface order as 0/1.
std::string answers(KestroPresence* p) {
  // The order fixes each digit's place in the expected strings here and in Listener: "00000110"
  // means isActivity and hasActivity and nothing else.
  const bool a[] = {
      p->isEmpty(),    p->isOnline(),    p->isOffline(),      p->isTimedActivity(), p->isTimedActivityEnded(),
      p->isActivity(), p->hasActivity(), p->isActivityEnded()};
  std::string out;
  for (bool b : a) out += b ? '1' : '0';
  return out;
}

// Records the presences the facade delivers.
class Listener : public KestroListener {
 public:
  int32_t onMessage(KestroMessage*) override { return 0; }
  int32_t onMessageUpdate(KestroMessage*) override { return 0; }
  int32_t onMessageStatus(KestroMessage*) override { return 0; }
  int32_t onPresence(KestroPresence* p) override {
    KestroPresenceImpl* impl = static_cast<KestroPresenceImpl*>(p);
    // Everything is copied into text during the call, so no pointer into the object is kept. The
    // std::string("/") is what makes the chain string concatenation; two char pointers cannot be
    // added.
    seen = (impl->peer ? impl->peer : "(null)") + std::string("/") + std::to_string(impl->group_id) + "/" +
           std::to_string(impl->activity) + "/" + std::to_string(impl->value) + "/" + answers(p);
    // Not 0, so that a facade passing the listener's answer on would fail the test, which expects
    // 0.
    return 7;
  }
  int32_t onConnectionStatus(int32_t) override { return 0; }
  void onEndToEndStatus(const char*, int32_t) override {}
  std::string seen;
};

// The time zone for a scope (tzset), the previous one after it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    // Remembers unset apart from empty, so the destructor can remove the variable instead of
    // leaving it as an empty string.
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Turns a missing text into a comparable one; comparing a std::string with a null pointer would be
// undefined.
const char* or_null(const char* s) { return s ? s : "(null)"; }

}  // namespace

// ---- KestroPresence ---------------------------------------------------------------------

TEST_F(Presence, PredicatesPerCodeAndValue) {
  struct Case {
    uint32_t code, value;
    const char* answers;  // empty online offline timed timed-end activity has-activity activity-end
  };
  // Value decides only for code 1: 0 and 1 read as online, 2 as offline, the same answer code 2
  // gives. Codes 5 and 12 match no predicate, not even isEmpty.
  const Case cases[] = {
      {0, 0, "10000000"},  {0, 1, "10000000"},  {1, 0, "01000000"}, {1, 1, "01000000"},  {1, 2, "00100000"},
      {2, 0, "00100000"},  {2, 2, "00100000"},  {3, 0, "00010000"}, {4, 0, "00001000"},  {10, 0, "00000110"},
      {10, 2, "00000110"}, {11, 0, "00000001"}, {5, 0, "00000000"}, {12, 0, "00000000"},
  };
  for (const Case& c : cases) {
    KestroPresenceImpl p("bob", 0);
    p.activity = c.code;
    p.value = c.value;
    EXPECT_EQ(std::string(c.answers), answers(&p)) << c.code << "/" << c.value;
  }
}

TEST_F(Presence, FactoriesCopyThePeerAndStartEmpty) {
  char peer[] = "bob";
  std::unique_ptr<KestroPresence> a(singleton()->newPresence(peer, 9));
  std::unique_ptr<KestroPresence> b(singleton()->newGroupPresence(12));
  std::unique_ptr<KestroPresence> c(singleton()->newPeerPresence("carol"));
  // Changes the caller's buffer after the call: an object that had kept the pointer would now read
  // "xob".
  peer[0] = 'x';
  KestroPresenceImpl* ia = static_cast<KestroPresenceImpl*>(a.get());
  EXPECT_STREQ("bob", ia->peer);
  EXPECT_EQ(9u, ia->group_id);
  EXPECT_EQ(0u, ia->activity + ia->value + ia->interval + ia->expiry);
  EXPECT_TRUE(a->isEmpty());
  EXPECT_EQ(nullptr, static_cast<KestroPresenceImpl*>(b.get())->peer);
  EXPECT_EQ(12u, static_cast<KestroPresenceImpl*>(b.get())->group_id);
  EXPECT_STREQ("carol", static_cast<KestroPresenceImpl*>(c.get())->peer);
  EXPECT_EQ(0u, static_cast<KestroPresenceImpl*>(c.get())->group_id);
}

// Each sender hands the engine its code with the object's value: the last
// presence the engine sent to the peer shows it.
TEST_F(Presence, SendersHandTheEngineTheirCodes) {
  struct Case {
    const char* name;
    int32_t (KestroPresence::*send)();
    uint32_t code;
  };
  const Case cases[] = {
      {"startTimedActivity", &KestroPresence::startTimedActivity, 3},
      {"endTimedActivity", &KestroPresence::endTimedActivity, 4},
      {"startActivity", &KestroPresence::startActivity, 10},
      {"endActivity", &KestroPresence::endActivity, 11},
      {"beginActivity", &KestroPresence::beginActivity, 10},
      {"sendOnline", &KestroPresence::sendOnline, 1},
      {"sendOffline", &KestroPresence::sendOffline, 2},
      {"send", &KestroPresence::send, 6},
  };
  std::unique_ptr<KestroPresence> p(singleton()->newPeerPresence("dave"));
  KestroPresenceImpl* impl = static_cast<KestroPresenceImpl*>(p.get());
  impl->value = 4;
  PeerEntry* e = get_peer(store_engine(), "dave", 1);
  ASSERT_NE(nullptr, e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again on each pass because one object serves all senders. No other row uses 6, so a
    // sender that passed on the stored code instead of its own would show.
    impl->activity = 6;  // what send sends
    EXPECT_EQ(0, (p.get()->*c.send)());
    mutex_lock(&store_engine()->cache_lock);
    const uint32_t type = e->sent_presence_type, value = e->sent_presence_value;
    // Cleared so that a sender which records nothing shows up as 0 and not as the code of the
    // sender before it.
    e->sent_presence_type = 0;
    mutex_unlock(&store_engine()->cache_lock);
    EXPECT_EQ(c.code, type);
    EXPECT_EQ(4u, value);
  }
  // A group presence goes to the group's record.
  std::unique_ptr<KestroPresence> g(singleton()->newGroupPresence(77));
  EXPECT_EQ(0, g->startActivity());
  GroupEntry* group = get_group(store_engine(), 77, 0);
  ASSERT_NE(nullptr, group);
  // Only EXPECT checks run while the lock is held: a failing ASSERT would return from the test
  // with the mutex still locked.
  mutex_lock(&store_engine()->cache_lock);
  EXPECT_EQ(10u, group->sent_presence_type);
  EXPECT_EQ(77u, group->sent_presence_gid);
  mutex_unlock(&store_engine()->cache_lock);
}

// The facade builds the object for the listener call from the peer and the
// params' group; it answers 0 whatever the listener did.
TEST_F(Presence, FacadeDeliversAnObjectPerNotification) {
  Listener listener;
  ASSERT_EQ(0, singleton()->setListener(&listener));
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = 5;
  EXPECT_EQ(0, singleton()->on_presence(&p, "erin", 1, 2));
  EXPECT_EQ("erin/5/1/2/00100000", listener.seen);
  p.groupid = 0;
  EXPECT_EQ(0, singleton()->on_presence(&p, nullptr, 3, 0));
  EXPECT_EQ("(null)/0/3/0/00010000", listener.seen);
  // The listener lives on this test's stack, so it has to be taken off before the test ends.
  singleton()->setListener(nullptr);
  listener.seen.clear();
  EXPECT_EQ(0, singleton()->on_presence(&p, "erin", 10, 0));
  EXPECT_EQ("", listener.seen);
}

// ---- KestroDateTime ---------------------------------------------------------------------

TEST_F(Presence, DateFieldsAndTextsInTwoZones) {
  struct Case {
    const char* zone;
    uint64_t ms;
    const char* month_first;  // NULL: no date
    const char* day_first;
    const char* minutes;
    const char* seconds;
  };
  const char* const kUtc = "UTC0";
  // POSIX rule: five hours behind UTC, daylight saving from the second Sunday in March to the
  // first Sunday in November. Spelled out, it needs no zone database.
  const char* const kEastern = "EST5EDT,M3.2.0,M11.1.0";
  // The earliest time with a calendar is 2018-01-01 00:00:00 UTC, and one millisecond less has
  // none. The limit applies to the instant, not the local date: in the eastern zone that same
  // instant is valid and reads Dec 31, 2017, 19:00.
  const Case cases[] = {
      {kUtc, 1514764799999ull, nullptr, nullptr, nullptr, nullptr},
      {kUtc, 1514764800000ull, "Jan 01, 2018", "01 Jan 2018", "00:00", "00:00:00"},
      {kUtc, 1704445623000ull, "Jan 05, 2024", "05 Jan 2024", "09:07", "09:07:03"},
      {kEastern, 1514764799999ull, nullptr, nullptr, nullptr, nullptr},
      {kEastern, 1514764800000ull, "Dec 31, 2017", "31 Dec 2017", "19:00", "19:00:00"},
      {kEastern, 1704463623000ull, "Jan 05, 2024", "05 Jan 2024", "09:07", "09:07:03"},  // standard time
      {kEastern, 1720184823000ull, "Jul 05, 2024", "05 Jul 2024", "09:07", "09:07:03"},  // daylight saving
      {kEastern, 1704511800000ull, "Jan 05, 2024", "05 Jan 2024", "22:30", "22:30:00"},  // UTC already the 6th
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.ms));
    KestroDateTimeImpl d(c.ms);
    EXPECT_FALSE(d.isValid());  // not filled before a request
    EXPECT_EQ(nullptr, d.getMonthName());
    // This first request fills the calendar; the checks below rely on it having run.
    EXPECT_STREQ(or_null(c.month_first), or_null(d.getDateText(1)));
    EXPECT_STREQ(or_null(c.day_first), or_null(d.getDateText(0)));
    EXPECT_STREQ(or_null(c.seconds), or_null(d.getTimeText(1)));
    EXPECT_STREQ(or_null(c.minutes), or_null(d.getTimeText(0)));
    EXPECT_EQ(c.month_first != nullptr, d.isValid());
    if (c.month_first) {
      EXPECT_EQ(std::string(c.month_first, 3), or_null(d.getMonthName()));
      // Compares pointers, not characters: the second request has to return the very same buffer.
      EXPECT_EQ(d.getDateText(1), d.getDateText(1));  // made once per form
    }
    // Here setTime is the first call, given the time the object already holds; it still has to
    // report whether that time has a calendar.
    KestroDateTimeImpl fresh(c.ms);
    EXPECT_EQ(c.month_first != nullptr, fresh.setTime(c.ms));
  }
}

TEST_F(Presence, SetTimeReplacesTheCalendarAndItsTexts) {
  ZoneScope zone("UTC0");
  KestroDateTimeImpl d(1704445623000ull);
  // Both texts are requested before setTime so that they exist by then; a text left over from
  // January would show in the checks after it.
  EXPECT_STREQ("Jan 05, 2024", d.getDateText(1));
  EXPECT_STREQ("09:07", d.getTimeText(0));
  EXPECT_TRUE(d.setTime(1720184823000ull));
  EXPECT_EQ(1720184823000ull, d.time);
  EXPECT_STREQ("Jul 05, 2024", d.getDateText(1));
  EXPECT_STREQ("13:07", d.getTimeText(0));
  EXPECT_STREQ("13:07:03", d.getTimeText(1));
  // A time without a calendar changes nothing.
  EXPECT_FALSE(d.setTime(0));
  EXPECT_FALSE(d.setTime(1514764799999ull));
  EXPECT_EQ(1720184823000ull, d.time);
  EXPECT_STREQ("Jul 05, 2024", d.getDateText(1));
  // The fields hold the full year and a month counted from 1, unlike struct tm, which counts years
  // from 1900 and months from 0.
  EXPECT_EQ(2024u, d.year);
  EXPECT_EQ(7u, d.month);
  EXPECT_EQ(5u, d.day);
}

TEST_F(Presence, MonthNamesOnlyForMonthsOneToTwelve) {
  // Time 0 never gets a calendar, so the names below come from the month field alone.
  KestroDateTimeImpl d(0);
  const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (uint8_t m = 0; m <= 14; m++) {
    d.month = m;
    // The array counts from 0 and months from 1, hence m - 1. The cast in the other branch prints
    // m as a number, not a character.
    if (m >= 1 && m <= 12) EXPECT_STREQ(names[m - 1], d.getMonthName());
    else EXPECT_EQ(nullptr, d.getMonthName()) << (int)m;
  }
  // The largest uint8_t value, far beyond the range the loop covers.
  d.month = 255;
  EXPECT_EQ(nullptr, d.getMonthName());
  // Time 0: no texts, never valid.
  EXPECT_EQ(nullptr, d.getDateText(1));
  EXPECT_EQ(nullptr, d.getTimeText(1));
  EXPECT_FALSE(d.isValid());
}

TEST_F(Presence, MessagesHandOutDates) {
  ZoneScope zone("UTC0");
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.when = 1704445623000ull;
  KestroMessageImpl reported(&p, nullptr, "bob");
  KestroDateTime* date = reported.getDate();
  ASSERT_NE(nullptr, date);
  EXPECT_STREQ("05 Jan 2024", date->getDateText(0));
  // Asking again returns the same object, so the test does not delete what getDate gives it.
  EXPECT_EQ(date, reported.getDate());
}
