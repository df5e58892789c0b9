// Account holds on a plain engine: a hold asked during a switch waits for
// it and then holds the next account; the closer waits for the holders,
// refuses on a holder's own thread and at its limit; the release closes
// for good; held work waits for switch_lock only where no switch can be
// waiting for it.
#include "engine/holds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/account.h"
#include "engine/capi.h"
#include "runtime/thread.h"
#include "support/wait.h"

namespace {

// A plain engine that counts what the closers cancel and the stores held.
class HoldsEngine : public CAPI {
 public:
  HoldsEngine() : CAPI(nullptr, 0) {}
  void* held_store_take() override {
    stores_held++;
    return &store;
  }
  void held_store_let_go(void* s) override {
    EXPECT_EQ(&store, s);
    stores_held--;
  }
  void held_work_cancel() override { cancels++; }
  int store = 0;
  std::atomic<int> stores_held{0};
  std::atomic<int> cancels{0};
};

// Engines live as long as the process (engine/capi.h): kept here.
std::vector<HoldsEngine*> g_engines;

HoldsEngine& new_engine() {
  g_engines.push_back(new HoldsEngine());
  return *g_engines.back();
}

int count_of(CAPI* e) { return account_holds_count(e); }

// A hold left to other threads (this thread's mark taken off) and a
// switch's closer on a thread of its own, which has cancelled the work
// and waits for the hold. join() lets go of the hold and answers what the
// closer answered.
struct ClosingOnAHold {
  HoldsEngine* e;
  AccountHold h;
  std::atomic<int> closed{-2};
  std::thread closer;

  // false when the hold is refused or the closer never cancels.
  bool begin(HoldsEngine* engine) {
    e = engine;
    if (account_hold(e, &h) != 0) return false;
    account_hold_unmark(&h);
    const int cancels = e->cancels.load();
    closer = std::thread([this] { closed = account_holds_close(e, 20000); });
    return wait_for([&] { return e->cancels.load() == cancels + 1; });
  }
  int join() {
    account_let_go(e, &h);
    closer.join();
    return closed.load();
  }
};

TEST(AccountHolds, AHoldHoldsTheStoreAndMarksItsThreadUntilLetGo) {
  HoldsEngine& e = new_engine();
  AccountHold h;
  ASSERT_EQ(0, account_hold(&e, &h));
  EXPECT_EQ(&e.store, h.store);
  EXPECT_EQ(1, e.stores_held.load());
  EXPECT_EQ(&h, account_hold_here(&e));
  account_hold_unmark(&h);
  EXPECT_EQ(nullptr, account_hold_here(&e));
  // Another thread acts for it: only that thread is marked.
  std::thread([&] {
    account_hold_mark(&h);
    EXPECT_EQ(&h, account_hold_here(&e));
    account_hold_unmark(&h);
  }).join();
  EXPECT_EQ(nullptr, account_hold_here(&e));
  account_let_go(&e, &h);
  EXPECT_EQ(0, e.stores_held.load());
  EXPECT_EQ(0, count_of(&e));
}

TEST(AccountHolds, TheCloserWaitsForAHolderOnAnotherThread) {
  HoldsEngine& e = new_engine();
  ClosingOnAHold c;
  ASSERT_TRUE(c.begin(&e));
  EXPECT_EQ(-2, c.closed.load());  // still waiting for the hold
  EXPECT_EQ(0, c.join());
  EXPECT_EQ(HOLDS_CLOSED, account_holds_state(&e));
  account_holds_open(&e, true);
  EXPECT_EQ(HOLDS_OPEN, account_holds_state(&e));
}

TEST(AccountHolds, AHoldAskedDuringASwitchWaitsAndHoldsTheNextAccount) {
  HoldsEngine& e = new_engine();
  ASSERT_EQ(0, account_holds_close(&e, 1000));
  const uint64_t before = e.holds.generation;
  std::atomic<int> held{-2};
  std::atomic<uint32_t> tid{0};
  AccountHold h;
  std::thread holder([&] {
    tid = sys_gettid();
    held = account_hold(&e, &h);
    account_hold_unmark(&h);
  });
  ASSERT_TRUE(wait_for([&] { return tid.load() != 0 && thread_is_blocked(tid.load()); }));
  // The closer's own thread is refused at once: it would wait for itself.
  AccountHold own;
  EXPECT_EQ(-1, account_hold(&e, &own));
  EXPECT_EQ(-1, account_hold_if_open(&e, &own));
  EXPECT_EQ(-2, held.load());
  account_holds_open(&e, true);
  holder.join();
  EXPECT_EQ(0, held.load());
  EXPECT_EQ(before + 1, h.generation);
  account_let_go(&e, &h);
}

// Work that acts for a hold takes another (a send from its listener) while
// a switch waits for it: given at once, not waited for.
TEST(AccountHolds, AThreadActingForAHoldIsGivenAnotherWhileTheyAreClosed) {
  HoldsEngine& e = new_engine();
  ClosingOnAHold c;
  ASSERT_TRUE(c.begin(&e));
  std::atomic<int> inner{-2};
  std::thread([&] {
    account_hold_mark(&c.h);
    AccountHold nested;
    inner = account_hold(&e, &nested);
    if (inner.load() == 0) account_let_go(&e, &nested);
    account_hold_unmark(&c.h);
  }).join();
  EXPECT_EQ(0, inner.load());
  EXPECT_EQ(-2, c.closed.load());
  EXPECT_EQ(0, c.join());
  account_holds_open(&e, false);
}

// New work (a transfer, a preview) asked from a thread acting for a hold
// while a switch or the release has the holds closed is refused: the
// closer cancelled the work it knew already and would wait for this too.
TEST(AccountHolds, NewWorkAskedByAHolderWhileTheyAreClosedIsRefused) {
  HoldsEngine& e = new_engine();
  AccountHold h;
  ASSERT_EQ(0, account_hold(&e, &h));
  account_hold_unmark(&h);
  auto asked_by_holder = [&] {
    std::atomic<int> got{-2};
    std::thread([&] {
      account_hold_mark(&h);
      AccountHold work;
      got = account_hold_if_open(&e, &work);
      if (got.load() == 0) account_let_go(&e, &work);
      account_hold_unmark(&h);
    }).join();
    return got.load();
  };
  EXPECT_EQ(0, asked_by_holder()) << "refused while the holds are open";
  std::atomic<int> closed{-2};
  std::thread closer([&] { closed = account_holds_close(&e, 20000); });
  ASSERT_TRUE(wait_for([&] { return e.cancels.load() == 1; }));
  EXPECT_EQ(-1, asked_by_holder()) << "new work began during a switch, after its cancel";
  EXPECT_EQ(1, count_of(&e));
  account_let_go(&e, &h);
  closer.join();
  EXPECT_EQ(0, closed.load());
  account_holds_open(&e, false);
  ASSERT_EQ(0, account_hold(&e, &h));
  account_hold_unmark(&h);
  std::thread release([&] { account_holds_end(&e); });
  ASSERT_TRUE(wait_for([&] { return e.cancels.load() == 2; }));
  EXPECT_EQ(-1, asked_by_holder()) << "new work began during the release, after its cancel";
  account_let_go(&e, &h);
  release.join();
}

TEST(AccountHolds, TheCloserIsRefusedOnAHoldersThreadAndAtItsLimit) {
  HoldsEngine& e = new_engine();
  AccountHold h;
  ASSERT_EQ(0, account_hold(&e, &h));
  // On the holder's own thread: refused before anything is closed or
  // cancelled.
  EXPECT_EQ(-1, account_holds_close(&e, 20000));
  EXPECT_EQ(0, e.cancels.load());
  EXPECT_EQ(HOLDS_OPEN, account_holds_state(&e));
  account_hold_unmark(&h);
  // From another thread, a hold kept past the limit: refused, open again.
  std::atomic<int> closed{-2};
  std::thread([&] { closed = account_holds_close(&e, 100); }).join();
  EXPECT_EQ(-1, closed.load());
  EXPECT_EQ(1, e.cancels.load());
  EXPECT_EQ(HOLDS_OPEN, account_holds_state(&e));
  AccountHold next;
  EXPECT_EQ(0, account_hold_if_open(&e, &next));
  account_let_go(&e, &next);
  account_let_go(&e, &h);
}

TEST(AccountHolds, TheReleaseWaitsForEveryHoldAndClosesForGood) {
  HoldsEngine& e = new_engine();
  AccountHold h;
  ASSERT_EQ(0, account_hold(&e, &h));
  account_hold_unmark(&h);
  std::atomic<int> ended{0};
  std::thread release([&] {
    account_holds_end(&e);
    ended = 1;
  });
  ASSERT_TRUE(wait_for([&] { return e.cancels.load() == 1; }));
  EXPECT_EQ(0, ended.load());
  // A hold asked meanwhile, even from a thread that could wait, is refused.
  std::atomic<int> late{-2};
  std::thread([&] {
    AccountHold other;
    late = account_hold(&e, &other);
  }).join();
  EXPECT_EQ(-1, late.load());
  account_let_go(&e, &h);
  release.join();
  EXPECT_EQ(1, ended.load());
  EXPECT_EQ(HOLDS_ENDED, account_holds_state(&e));
  account_holds_open(&e, true);  // a switch cannot open them again
  EXPECT_EQ(HOLDS_ENDED, account_holds_state(&e));
  EXPECT_EQ(-1, account_holds_close(&e, 100));
}

// Held work (an open from a send's callback, say) asks for switch_lock
// while another thread's open has it (switch_lock taken, no switch owner).
// When that open lets go, the work takes the lock. When the lock passes to
// a switch instead, whose closer waits for every hold, the work is refused
// and lets go of its hold: the switch's closer answers 0 well within its
// limit instead of both waiting for each other until it.
TEST(AccountHolds, HeldWorkNeverWaitsForSwitchLockWhereASwitchWaitsForIt) {
  const struct {
    const char* name;
    bool switch_follows;  // the lock passes to a switch; else the open lets go
  } cases[] = {
      {"the open lets go", false},
      {"a switch takes the lock over", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldsEngine& e = new_engine();
    mutex_lock(&e.switch_lock);  // another thread's open
    std::atomic<int> held{0}, locked{-2};
    std::thread work([&] {
      AccountHold h;
      if (account_hold(&e, &h) != 0) return;
      held = 1;
      locked = account_switch_lock(&e, "open_database", false);
      if (locked.load() == 0) account_switch_unlock(&e);
      account_let_go(&e, &h);
    });
    ASSERT_TRUE(wait_for([&] { return held.load() != 0; }));
    if (!c.switch_follows) {
      account_switch_unlock(&e);
      work.join();
      EXPECT_EQ(0, locked.load());
      continue;
    }
    const auto begin = std::chrono::steady_clock::now();
    const int closed = account_holds_close(&e, ACCOUNT_HOLDS_WAIT_MS);
    const auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(0, closed);
    EXPECT_LT(spent, std::chrono::milliseconds(ACCOUNT_HOLDS_WAIT_MS))
        << "the switch and the held work waited for each other";
    if (closed == 0) account_holds_open(&e, true);
    account_switch_unlock(&e);
    work.join();
    EXPECT_EQ(-1, locked.load());
  }
}

}  // namespace
