/*
 * Runs small threaded programs under the deterministic scheduler and checks the order of their
 * turns, their waits on the simulated clock and the report of a stuck run. A helper adopts the
 * test's own thread as the run's first, starts and joins the others through the hooks, then
 * leaves. The threads may share plain strings and counters because just one of them has the turn
 * at a time.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zpx_sim {
namespace {

using zel::platform::HookedThreadScope;

// Threads of one run, started and joined through the scheduler's hooks.
class ScheduledThreads {
 public:
  // finish() must be called before this object goes: a std::thread destroyed while joinable ends
  // the process, and the scheduler requires leave() before its destructor.
  explicit ScheduledThreads(ScheduleOptions options, Scheduler::StuckHandler onStuck = {})
      : scheduler_(options, std::move(onStuck)) {
    scheduler_.adopt("main");
  }

  void start(const char* name, std::function<void()> body) {
    // Announced on the starting thread, before the std::thread exists, so that the numbers follow
    // the order of the start() calls and not the system's timing.
    const int number = scheduler_.starting(name);
    numbers_.push_back(number);
    threads_.emplace_back([this, number, body = std::move(body)] {
      const HookedThreadScope scope(&scheduler_, number);
      body();
    });
  }
  // Joins every thread started, then leaves the run.
  void finish() {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      // join() blocks where the scheduler cannot see it. joining() first gives the turn away until
      // that thread has ended; otherwise it might never get a turn to end in.
      scheduler_.joining(numbers_[i]);
      threads_[i].join();
    }
    scheduler_.leave();
  }
  Scheduler& scheduler() { return scheduler_; }

 private:
  Scheduler scheduler_;
  std::vector<int> numbers_;
  std::vector<std::thread> threads_;
};

ScheduleOptions walk(std::uint64_t seed) {
  ScheduleOptions options;
  options.seed = seed;
  options.strategy = Strategy::kRandomWalk;
  return options;
}

ScheduleOptions pct(std::uint64_t seed) {
  ScheduleOptions options;
  options.seed = seed;
  options.strategy = Strategy::kPct;
  // Depth stays 3, so two change points fall in the first 40 steps. interleave() makes 3 * 5 = 15
  // point() calls plus starts and ends; a change point drawn from the default 1000 would usually
  // come after the run's end.
  options.horizon = 40;
  return options;
}

// Three threads that each write their letter at every switch point: what
// they wrote, in order, and the turns the scheduler chose.
struct Interleaving {
  std::string order;
  std::vector<int> turns;
  int mostAtOnce = 0;
};

Interleaving interleave(ScheduleOptions options) {
  Interleaving result;
  std::atomic<int> running{0};
  ScheduledThreads run(options);
  for (const char* name : {"a", "b", "c"}) {
    run.start(name, [&, name] {
      for (int i = 0; i < 5; ++i) {
        const int now = ++running;
        // No switch point lies between the increment and the decrement, so a count of 2 would mean
        // that two threads ran at once.
        result.mostAtOnce = std::max(result.mostAtOnce, now);
        result.order += name;
        --running;
        run.scheduler().point();
      }
    });
  }
  run.finish();
  result.turns = run.scheduler().turns();
  return result;
}

TEST(SchedulerTest, OneThreadRunsAtATimeAndASeedReplaysItsOrder) {
  for (const auto& options : {walk(7), pct(7)}) {
    const Interleaving first = interleave(options);
    const Interleaving again = interleave(options);
    EXPECT_EQ(first.mostAtOnce, 1);
    EXPECT_EQ(first.order.size(), 15u);
    EXPECT_EQ(first.order, again.order);
    EXPECT_EQ(first.turns, again.turns);
  }
}

TEST(SchedulerTest, SeedsChooseDifferentOrders) {
  for (auto make : {&walk, &pct}) {
    std::set<std::string> orders;
    for (std::uint64_t seed = 0; seed < 20; ++seed) orders.insert(interleave(make(seed)).order);
    EXPECT_GE(orders.size(), 5u);
  }
}

// A fault of depth 2: b must run between a's two steps. Both strategies find
// it within a few seeds, and not under every seed.
TEST(SchedulerTest, FindsAnOrderOnlySomeSeedsTake) {
  for (auto make : {&walk, &pct}) {
    int found = 0;
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
      std::string log;
      ScheduledThreads run(make(seed));
      run.start("a", [&] {
        log += "a1";
        run.scheduler().point();
        log += "a2";
      });
      run.start("b", [&] { log += "b"; });
      run.finish();
      // The other possible logs are a1a2b and ba1a2.
      if (log == "a1ba2") ++found;
    }
    EXPECT_GT(found, 0);
    EXPECT_LT(found, 50);
  }
}

TEST(SchedulerTest, AWaiterRunsOnceItsConditionHolds) {
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> queue;
    std::vector<int> taken;
    ScheduledThreads run(walk(seed));
    run.start("consumer", [&] {
      std::unique_lock<std::mutex> lock(mutex);
      while (taken.size() < 3) {
        zel::platform::wait(
            &run.scheduler(), lock, changed, [&] { return !queue.empty(); }, "waits for work");
        taken.push_back(queue.front());
        queue.erase(queue.begin());
      }
    });
    run.start("producer", [&] {
      for (int i = 1; i <= 3; ++i) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back(i);
        }
        // Reached with the mutex released, because the scheduler takes it to call the consumer's
        // ready(). Nothing signals `changed`; that call alone finds the new item.
        run.scheduler().point();
      }
    });
    run.finish();
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3})) << "seed " << seed;
  }
}

// Deadlines are kept on the simulated clock: an hour's time-out passes at
// once, exactly an hour on, and a wait whose condition comes first is not
// timed out.
TEST(SchedulerTest, DeadlinesRunOnTheSimulatedClock) {
  std::mutex mutex;
  std::condition_variable changed;
  bool flag = false;
  bool timedOut = false;
  bool woken = false;
  zel::platform::ThreadHooks::TimePoint before, after;
  const auto wallStart = std::chrono::steady_clock::now();
  ScheduledThreads run(walk(1));
  Scheduler& s = run.scheduler();
  run.start("sleeper", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    before = s.now();
    timedOut = !zel::platform::waitUntil(
        &s, lock, changed, before + std::chrono::hours(1), [] { return false; }, "sleeps");
    after = s.now();
  });
  run.start("waiter", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Cannot time out under any order of turns: the clock stands still while the setter is
    // runnable, so the flag is set before time can jump.
    woken = zel::platform::waitUntil(
        &s, lock, changed, s.now() + std::chrono::hours(2), [&] { return flag; }, "waits");
  });
  run.start("setter", [&] {
    std::lock_guard<std::mutex> lock(mutex);
    flag = true;
  });
  run.finish();
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(woken);
  EXPECT_EQ(after - before, std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(10));
}

// The stuck handler of the death tests. _Exit skips exit handlers and static destructors, which
// should not run while other threads are still parked.
[[noreturn]] void reportAndExit(const std::string& what) {
  std::fprintf(stderr, "stuck: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

TEST(SchedulerDeathTest, EveryThreadBlockedIsReportedWithWhatEachWaitsFor) {
  // This style starts the test binary anew for the child instead of going on in a fork of a
  // process that may have had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::mutex mutex;
        std::condition_variable changed;
        ScheduledThreads run(walk(3), reportAndExit);
        run.start("kep", [&] {
          std::unique_lock<std::mutex> lock(mutex);
          // Never ready and without a deadline, while main waits in finish() for this thread: no
          // clock jump can help, so the run is stuck.
          zel::platform::wait(
              &run.scheduler(), lock, changed, [] { return false; }, "waits for an answer");
        });
        run.finish();
      },
      testing::ExitedWithCode(3),
      "stuck: every thread is blocked: main waits for kep to end, kep waits for an answer");
}

// main keeps passing switch points until ao gets the turn and blocks on the real mutex. No further
// choice can follow, so the wall-time limit ends the run, cut from 60000 to 200 ms to keep the
// test short.
TEST(SchedulerDeathTest, AThreadBlockedOutsideTheSchedulerIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScheduleOptions options = walk(0);
        options.stallLimit = std::chrono::milliseconds(200);
        std::mutex held;
        ScheduledThreads run(options, reportAndExit);
        std::unique_lock<std::mutex> lock(held);
        run.start("ao", [&] { std::lock_guard<std::mutex> blocked(held); });
        // main parks holding `held`; ao blocks on it for good.
        for (;;) run.scheduler().point();
      },
      testing::ExitedWithCode(3), "stuck: ao has run for 200 ms without coming back");
}

}  // namespace
}  // namespace zpx_sim
