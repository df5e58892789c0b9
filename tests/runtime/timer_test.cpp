#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "support/wait.h"

namespace {

// ---------------------------------------------------------------------------
// TimerList
// ---------------------------------------------------------------------------

struct TimerListTest : ::testing::Test {
  TimerList list;
  TimerEntry e[8];

  void SetUp() override {
    ASSERT_EQ(0, list.init());
    memset(e, 0, sizeof e);
    for (int i = 0; i < 8; i++) e[i].owner = this;
  }

  // The list as entry indexes, head first.
  std::vector<int> order() {
    std::vector<int> out;
    mutex_lock(&list.mutex);
    for (TimerEntry* p = list.head; p; p = p->next) out.push_back((int)(p - e));
    mutex_unlock(&list.mutex);
    return out;
  }

  std::vector<int> pop_all() {
    std::vector<int> out;
    int64_t ms;
    while (TimerEntry* p = list.pop_due(&ms)) out.push_back((int)(p - e));
    return out;
  }

  void insert_at(int i, int64_t due) {
    e[i].due = due;
    mutex_lock(&list.mutex);
    list.insert(&e[i]);
    mutex_unlock(&list.mutex);
  }
};

// Sorted insertion with exact due times: an entry goes behind entries due
// at the same millisecond, except before a head due at that millisecond.
TEST_F(TimerListTest, InsertOrderTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> inserts;  // entry, due
    std::vector<int> want;
  } cases[] = {
      {"ascending", {{0, 10}, {1, 20}, {2, 30}}, {0, 1, 2}},
      {"30 10 20", {{0, 30}, {1, 10}, {2, 20}}, {1, 2, 0}},
      {"same as head goes first", {{0, 10}, {1, 20}, {2, 10}}, {2, 0, 1}},
      {"same as later entry goes behind", {{0, 10}, {1, 20}, {2, 20}, {3, 30}}, {0, 1, 2, 3}},
      {"same as last goes last", {{0, 10}, {1, 20}, {2, 20}}, {0, 1, 2}},
      {"earlier than head", {{0, 10}, {1, 5}}, {1, 0}},
      {"behind several equal", {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}}, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    list.head = nullptr;
    for (const auto& in : c.inserts) insert_at(in.first, in.second);
    EXPECT_EQ(c.want, order()) << c.name;
  }
}

// Arming, re-arming, stopping and popping, one step at a time. Entries armed
// with a negative time are already due; the others lie far in the future.
TEST_F(TimerListTest, OperationTable) {
  enum Op { START, STOP, SOONER, POP, CANCEL };
  struct Step {
    Op op;
    int entry;
    int64_t ms;
    int result;              // of stop / index popped (-1: none)
    std::vector<int> after;  // list order after the step
  } steps[] = {
      {START, 0, 60000, 0, {0}},       {START, 1, 10000, 0, {1, 0}},
      {START, 2, 30000, 0, {1, 2, 0}}, {POP, 0, 0, -1, {1, 2, 0}},  // nothing due yet
      {START, 2, 90000, 0, {1, 0, 2}},                              // re-arm from the middle: the rest stays in order
      {STOP, 0, 0, 0, {1, 2}},         {STOP, 0, 0, -1, {1, 2}},    // not linked: nothing changes
      {SOONER, 2, 120000, 0, {1, 2}},                               // due sooner than asked: unchanged
      {SOONER, 2, 5000, 0, {2, 1}},                                 // brought forward
      {SOONER, 0, 1000, 0, {2, 1}},                                 // not armed: nothing
      {START, 3, -20, 0, {3, 2, 1}},   {START, 4, -50, 0, {4, 3, 2, 1}},
      {POP, 0, 0, 4, {3, 2, 1}},       {CANCEL, 3, 0, 0, {3, 2, 1}},  // cancelled: dropped without firing
      {POP, 0, 0, -1, {2, 1}},         {START, 3, -1, 0, {3, 2, 1}},  // start clears the cancelled flag
      {POP, 0, 0, 3, {2, 1}},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    int64_t ms = -1;
    switch (s.op) {
      case START:
        EXPECT_EQ(0, list.start(s.ms, &e[s.entry]));
        EXPECT_EQ(1, e[s.entry].armed);
        break;
      case STOP:
        EXPECT_EQ(s.result, list.stop(&e[s.entry]));
        EXPECT_EQ(0, e[s.entry].armed);
        break;
      case SOONER: EXPECT_EQ(0, list.start_sooner(s.ms, &e[s.entry])); break;
      case CANCEL: e[s.entry].cancelled = 1; break;
      case POP: {
        TimerEntry* p = list.pop_due(&ms);
        EXPECT_EQ(s.result, p ? (int)(p - e) : -1);
        if (p) {
          EXPECT_EQ(0, p->armed);
          EXPECT_EQ(nullptr, p->next);
          EXPECT_EQ(0, ms);
        } else {
          EXPECT_GT(ms, 0);
        }
        break;
      }
    }
    EXPECT_EQ(s.after, order());
  }
}

TEST_F(TimerListTest, DueEntriesComeOutInDueOrder) {
  ManualClockScope clock;
  list.start(30, &e[0]);
  list.start(10, &e[1]);
  list.start(20, &e[2]);
  engine_clock_advance(29 * kClockMs);
  EXPECT_EQ((std::vector<int>{1, 2}), pop_all());
  engine_clock_advance(1 * kClockMs);
  EXPECT_EQ((std::vector<int>{0}), pop_all());
  EXPECT_EQ(nullptr, list.head);
}

TEST_F(TimerListTest, PopReportsTimeToHeadOrZero) {
  ManualClockScope clock;
  int64_t ms = -1;
  EXPECT_EQ(nullptr, list.pop_due(&ms));
  EXPECT_EQ(0, ms);
  list.start(250, &e[0]);
  list.start(900, &e[1]);
  engine_clock_advance(100 * kClockMs);
  EXPECT_EQ(nullptr, list.pop_due(&ms));
  EXPECT_EQ(150, ms);
  // Only cancelled entries: they are dropped and the list reads as empty.
  e[0].cancelled = 1;
  e[1].cancelled = 1;
  ms = -1;
  EXPECT_EQ(nullptr, list.pop_due(&ms));
  EXPECT_EQ(0, ms);
  EXPECT_EQ(nullptr, list.head);
  EXPECT_EQ(0, e[0].armed);
}

TEST_F(TimerListTest, RemainingFindAndStopMatch) {
  ManualClockScope clock;               // no time passes between the start and the look
  EXPECT_EQ(0, list.remaining(&e[0]));  // not armed
  list.start(5000, &e[0]);
  int64_t left = list.remaining(&e[0]);
  EXPECT_EQ(5000, left);
  e[0].cancelled = 1;
  EXPECT_EQ(0, list.remaining(&e[0]));
  list.start(-5, &e[1]);
  EXPECT_EQ(0, list.remaining(&e[1]));  // already due

  int other_owner;
  e[2].owner = &other_owner;
  e[2].kind = 1;
  e[2].sub_kind = 2;
  e[3].kind = 1;
  e[3].sub_kind = 2;
  list.start(100, &e[2]);
  list.start(200, &e[3]);
  EXPECT_EQ(&e[2], list.find(&other_owner, 1, 2));
  EXPECT_EQ(&e[3], list.find(this, 1, 2));
  EXPECT_EQ(nullptr, list.find(this, 1, 3));
  EXPECT_EQ(&e[1], list.find_owner(this));  // first in list order
  EXPECT_EQ(&e[2], list.find_owner(&other_owner));
  EXPECT_EQ(-1, list.stop_match(&other_owner, 1, 3));
  EXPECT_EQ(0, list.stop_match(&other_owner, 1, 2));
  EXPECT_EQ(nullptr, list.find_owner(&other_owner));
  EXPECT_EQ(-1, list.stop_match(&other_owner, 1, 2));
}

TEST_F(TimerListTest, UnlinkHelperAndVisit) {
  mutex_lock(&list.mutex);
  EXPECT_EQ(-1, list.unlink(nullptr));
  EXPECT_EQ(-1, list.unlink(&e[0]));  // empty list
  mutex_unlock(&list.mutex);
  for (int i = 0; i < 5; i++) list.start(1000 * (i + 1), &e[i]);
  mutex_lock(&list.mutex);
  EXPECT_EQ(-1, list.unlink(&e[6]));  // not linked
  mutex_unlock(&list.mutex);

  // Results by entry index: 1 removes and goes on, >1 removes and stops.
  struct Ctx {
    TimerEntry* base;
    std::vector<int> seen;
    int results[8];
  } ctx{e, {}, {0, 1, 0, 2, 0, 0, 0, 0}};
  auto fn = [](TimerEntry* t, void* u) {
    Ctx* c = (Ctx*)u;
    int i = (int)(t - c->base);
    c->seen.push_back(i);
    return c->results[i];
  };
  list.visit(fn, &ctx);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), ctx.seen);
  EXPECT_EQ((std::vector<int>{0, 2, 4}), order());
  EXPECT_EQ(0, e[1].armed);
  EXPECT_EQ(0, e[3].armed);
  ctx.seen.clear();
  ctx.results[2] = -1;
  list.visit(fn, &ctx);
  EXPECT_EQ((std::vector<int>{0, 2}), ctx.seen);
  EXPECT_EQ((std::vector<int>{0, 2, 4}), order());
}

// ---------------------------------------------------------------------------
// LockedList
// ---------------------------------------------------------------------------

struct LockedListTest : ::testing::Test {
  LockedList list;
  ListItem it[6];

  void SetUp() override {
    ASSERT_EQ(0, list.init());
    for (int i = 0; i < 6; i++) it[i] = ListItem{nullptr, &it[i]};
  }

  std::vector<int> order() {
    std::vector<int> out;
    for (ListItem* p = list.head; p; p = p->next) out.push_back((int)(p - it));
    return out;
  }
  int tail_index() { return list.tail ? (int)(list.tail - it) : -1; }
};

TEST_F(LockedListTest, PushMovesWithoutDuplicating) {
  list.push_back(&it[0]);
  list.push_back(&it[1]);
  list.push_back(&it[2]);
  list.push(&it[2], 1);
  EXPECT_EQ((std::vector<int>{2, 0, 1}), order());
  EXPECT_EQ(1, tail_index());
  list.push(&it[0], 0);
  EXPECT_EQ((std::vector<int>{2, 1, 0}), order());
  EXPECT_EQ(0, tail_index());
  list.push(&it[0], 0);  // already last: stays
  EXPECT_EQ((std::vector<int>{2, 1, 0}), order());
  list.push(&it[3], 1);
  EXPECT_EQ((std::vector<int>{3, 2, 1, 0}), order());
}

TEST_F(LockedListTest, PopToEmptyThenPushMakesHeadAndTail) {
  EXPECT_EQ(nullptr, list.pop_front());
  list.push_back(&it[0]);
  list.push_back(&it[1]);
  EXPECT_EQ(&it[0], list.pop_front());
  EXPECT_EQ(&it[1], list.pop_front());
  EXPECT_EQ(nullptr, list.pop_front());
  list.push_back(&it[2]);
  EXPECT_EQ(&it[2], list.head);
  EXPECT_EQ(&it[2], list.tail);
  list.push_back(&it[0]);
  EXPECT_EQ((std::vector<int>{2, 0}), order());
}

TEST_F(LockedListTest, PushUniqueFindAndRemove) {
  list.push_back(&it[0]);
  list.push_back(&it[1]);
  list.push_unique(&it[0], 0);  // linked: stays where it is
  EXPECT_EQ((std::vector<int>{0, 1}), order());
  it[3].payload = &it[4];  // it[3] stands for it[4]'s address
  list.push_back(&it[3]);
  list.push_unique_back(&it[4]);  // a linked item's payload is its address: nothing
  EXPECT_EQ((std::vector<int>{0, 1, 3}), order());
  EXPECT_EQ(&it[3], list.find_payload(&it[4]));
  EXPECT_EQ(nullptr, list.find_payload(&it[5]));
  list.push_unique(&it[5], 1);
  EXPECT_EQ((std::vector<int>{5, 0, 1, 3}), order());
  EXPECT_EQ(&it[1], list.find_payload(&it[1]));

  EXPECT_EQ(0, list.remove(&it[3]));  // the tail
  EXPECT_EQ(-1, list.remove(&it[3]));
  EXPECT_EQ(-1, list.remove(&it[2]));
  list.push_back(&it[2]);  // appended after the real last item
  EXPECT_EQ((std::vector<int>{5, 0, 1, 2}), order());
  EXPECT_EQ(2, tail_index());
  EXPECT_EQ(0, list.remove(&it[0]));  // from the middle
  EXPECT_EQ((std::vector<int>{5, 1, 2}), order());
  mutex_lock(&list.mutex);
  EXPECT_EQ(-1, list.unlink(nullptr));
  mutex_unlock(&list.mutex);
}

TEST_F(LockedListTest, VisitResults) {
  for (int i = 0; i < 5; i++) list.push_back(&it[i]);
  struct Ctx {
    ListItem* base;
    int results[6];
    std::vector<int> seen;
  };
  auto fn = [](ListItem* item, void* u) {
    Ctx* c = (Ctx*)u;
    int i = (int)(item - c->base);
    c->seen.push_back(i);
    return c->results[i];
  };
  // Negative stops at that item and returns it.
  Ctx c1{it, {0, 0, -1, 0, 0, 0}, {}};
  EXPECT_EQ(&it[2], list.visit(fn, &c1));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), c1.seen);
  // 1 removes and goes on; >1 removes and stops (result NULL). Removing the
  // tail keeps appends working.
  Ctx c2{it, {1, 0, 3, 0, 1, 0}, {}};
  EXPECT_EQ(nullptr, list.visit(fn, &c2));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), c2.seen);
  EXPECT_EQ((std::vector<int>{1, 3, 4}), order());
  Ctx c3{it, {0, 0, 0, 0, 1, 0}, {}};
  list.visit(fn, &c3);
  EXPECT_EQ((std::vector<int>{1, 3}), order());
  list.push_back(&it[0]);
  EXPECT_EQ((std::vector<int>{1, 3, 0}), order());
  // 1 for every item empties the list.
  Ctx c4{it, {1, 1, 1, 1, 1, 1}, {}};
  EXPECT_EQ(nullptr, list.visit(fn, &c4));
  EXPECT_EQ(nullptr, list.head);
  list.push_back(&it[5]);
  EXPECT_EQ((std::vector<int>{5}), order());
  EXPECT_EQ(5, tail_index());
}

}  // namespace
