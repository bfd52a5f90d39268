// Item 4: completion dispatch. ActionService::post hands a completion to the
// stand-in's threaded active object, whose worker runs it. Anchor: a Boost.Asio
// io_context run by one worker thread, fed with boost::asio::post, the usual
// way to run work on another thread.
//
// Throughput is sustained: a batch of posts from one or four threads, timed
// until the worker has run the last of them. Latency is from the post to the
// start of the callback, with the worker idle before each post, as it is
// between two transitions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/function.hpp>

#include "allocation_counter.h"
#include "service/action_service.h"
#include "table_reporter.h"

namespace zpx_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Divides evenly among the registered poster counts: 1 x 200,000 or 4 x 50,000.
constexpr int kBatch = 200000;
constexpr int kLatencySamples = 20000;
// Long enough for a worker to have gone back to waiting for work.
constexpr auto kIdleGap = std::chrono::microseconds(50);

// Built once, so that no post is charged for making its argument.
const std::string kOutcome = "restore completed";

// Posting thread and worker both stamp with this steady clock, so their readings can be
// subtracted.
std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Spins instead of sleeping: a sleep could overrun a gap this short, and would take the posting
// thread off its core just before the measured post.
void spinFor(Clock::duration gap) {
  const auto until = Clock::now() + gap;
  while (Clock::now() < until) {
  }
}

// The module's dispatch, and the anchor, behind one posting operation.
class ModuleDispatch {
 public:
  void post(const boost::function<void()>& callback) { service_.post(callback, kOutcome); }

 private:
  zel::service::ActionService service_;
};

// The member order matters. The worker starts running the context in the constructor, so it is
// declared last, after the context and the guard it needs; without the guard, run() could return
// at once for lack of work.
class AsioDispatch {
 public:
  AsioDispatch() : guard_(context_.get_executor()), worker_([this] { context_.run(); }) {}
  ~AsioDispatch() {
    // Dropping the guard lets run() return once the queued work is done. The join must follow,
    // before the context is destroyed and because destroying a joinable thread terminates the
    // process.
    guard_.reset();
    worker_.join();
  }
  void post(const boost::function<void()>& callback) { boost::asio::post(context_, callback); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread worker_;
};

// Holds a pointer, so that every copy of the callback adds to the same counter.
struct CountRun {
  std::atomic<std::int64_t>* ran;
  void operator()() const { ran->fetch_add(1, std::memory_order_relaxed); }
};

template <typename Dispatch>
void throughput(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  const int perPoster = kBatch / posters;
  // Taken from the rounded share, not from kBatch, so the wait below would still end with an
  // uneven split: 3 posters would make 3 x 66,666 = 199,998 posts.
  const std::int64_t total = static_cast<std::int64_t>(perPoster) * posters;
  Dispatch dispatch;
  std::atomic<std::int64_t> ran{0};
  const boost::function<void()> callback = CountRun{&ran};

  // Starts after the dispatcher and callback are built, leaving their set-up out. The poster
  // threads' own allocations are counted, but spread over 200,000 posts.
  AllocationMeter allocations;
  for (auto _ : state) {
    ran.store(0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) {
        }
        for (int i = 0; i < perPoster; ++i) dispatch.post(callback);
      });
    }
    // All posters must be spinning on the flag before the clock starts, which keeps thread
    // creation out of the time.
    while (ready.load() < posters) {
    }
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    while (ran.load(std::memory_order_relaxed) < total) std::this_thread::yield();
    // Read before the joins, so thread teardown is not timed. The joins must still come within the
    // iteration, as the threads refer to its locals.
    const auto end = Clock::now();
    for (std::thread& thread : threads) thread.join();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * total);
  allocations.report(state, static_cast<double>(total));
}

// The release store pairs with the acquire load in latency().
struct StampRun {
  std::atomic<std::int64_t>* ranAt;
  void operator()() const { ranAt->store(nowNanoseconds(), std::memory_order_release); }
};

template <typename Dispatch>
void latency(benchmark::State& state) {
  Dispatch dispatch;
  std::atomic<std::int64_t> ranAt{0};
  const boost::function<void()> callback = StampRun{&ranAt};
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(kLatencySamples));

  for (auto _ : state) {
    spinFor(kIdleGap);
    // Zero means "not run yet", so the reset must come before the post; afterwards it could erase
    // the stamp and leave the wait below spinning forever.
    ranAt.store(0);
    // Taken before the call, so the cost of posting is part of the latency.
    const std::int64_t posted = nowNanoseconds();
    dispatch.post(callback);
    std::int64_t ran;
    while ((ran = ranAt.load(std::memory_order_acquire)) == 0) {
    }
    samples.push_back(static_cast<double>(ran - posted));
    state.SetIterationTime(static_cast<double>(ran - posted) / 1e9);
  }
  // The percentiles index the sorted samples: of 20,000, the median is samples[10000] and p99 is
  // samples[19800]. The min keeps a fraction of 1 inside the array.
  std::sort(samples.begin(), samples.end());
  auto at = [&](double fraction) {
    return samples[std::min(
        samples.size() - 1,
        static_cast<std::size_t>(fraction * static_cast<double>(samples.size())))];
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
}

// Initializing this constant registers the benchmarks and table rows before main runs; the value
// itself carries nothing.
const bool kRegistered = [] {
  for (int posters : {1, 4}) {
    const std::string n = std::to_string(posters);
    benchmark::RegisterBenchmark(("post.module." + n).c_str(), throughput<ModuleDispatch>)
        ->Arg(posters)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("post.asio." + n).c_str(), throughput<AsioDispatch>)
        ->Arg(posters)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    addRow({4,
            "post throughput, " + n + " posting thread" + (posters > 1 ? "s" : ""),
            {"post.module." + n, "items_per_second"},
            Unit::kPerSecond,
            "asio io_context, 1 worker",
            {"post.asio." + n, "items_per_second"},
            Goal::kRatioAtLeast,
            1.0});
  }
  // The iteration count is fixed, so both sides take their percentiles from equally many samples,
  // and the reserved vector never reallocates.
  benchmark::RegisterBenchmark("latency.module", latency<ModuleDispatch>)
      ->Iterations(kLatencySamples)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("latency.asio", latency<AsioDispatch>)
      ->Iterations(kLatencySamples)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);

  addRow({4,
          "post allocations",
          {"post.module.1", "allocs/op"},
          Unit::kAllocations,
          "asio io_context, 1 worker",
          {"post.asio.1", "allocs/op"}});
  addRow({4,
          "post-to-run latency, median",
          {"latency.module", "p50_ns"},
          Unit::kMicroseconds,
          "asio io_context, 1 worker",
          {"latency.asio", "p50_ns"},
          Goal::kValueAtMost,
          20});
  addRow({4,
          "post-to-run latency, p99",
          {"latency.module", "p99_ns"},
          Unit::kMicroseconds,
          "asio io_context, 1 worker",
          {"latency.asio", "p99_ns"}});
  return true;
}();

}  // namespace
}  // namespace zpx_bench
