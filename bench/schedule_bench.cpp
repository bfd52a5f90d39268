// Item 7: scheduled runs of controller-sim. A committed scenario run once
// with real threads and once under --schedule (every thread one at a time,
// waits on the simulated clock), and an exploration of 1,000 seeds of it
// pinned to one core (taskset -c 0). Each run is a child process, timed from
// its start to its exit; every run is a round of its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "table_reporter.h"

extern char** environ;

namespace zpx_bench {
namespace {

#ifdef ZPX_BENCH_CONTROLLER_SIM
const char* const kSim = ZPX_BENCH_CONTROLLER_SIM;
const char* const kSimModule = ZPX_BENCH_MODULE;
const char* const kScenarios = ZPX_BENCH_SCENARIOS;
#else
const char* const kSim = nullptr;
const char* const kSimModule = nullptr;
const char* const kScenarios = nullptr;
#endif

const char* const kTaskset = "/usr/bin/taskset";
constexpr int kRounds = 5;

// Runs `words` with its output thrown away; its exit status, -1 when it
// could not be started or did not exit.
int runQuietly(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// controller-sim on the committed scenario `name` with `options`, one round
// an iteration; `pinned` runs it on one core.
void simRun(benchmark::State& state, const char* name, std::vector<std::string> options,
            bool pinned) {
  std::error_code error;
  if (kSim == nullptr || !std::filesystem::exists(kSim, error)) {
    state.SkipWithError("controller-sim is not part of this build");
    return;
  }
  if (pinned && !std::filesystem::exists(kTaskset, error)) {
    state.SkipWithError("taskset (util-linux) is not installed");
    return;
  }
  std::vector<std::string> words;
  if (pinned) words = {kTaskset, "-c", "0"};
  words.insert(words.end(), {kSim, "--module", kSimModule, "--quiet", "--trace-level", "0"});
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(std::string(kScenarios) + "/" + name + ".scn");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = runQuietly(words);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError(("exit status " + std::to_string(status)).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

benchmark::internal::Benchmark* rounds(benchmark::internal::Benchmark* b, int count) {
  return b->Iterations(1)->Repetitions(count)->UseManualTime()->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  // late_answers waits out 0.2 s time-outs; restore has no wait of its own.
  for (const char* name : {"late_answers", "restore"}) {
    const std::string free = std::string("schedule.free.") + name;
    const std::string scheduled = std::string("schedule.seed.") + name;
    const std::string explored = std::string("schedule.explore1000.") + name;
    rounds(
        benchmark::RegisterBenchmark(free.c_str(), simRun, name, std::vector<std::string>{}, false),
        kRounds);
    rounds(benchmark::RegisterBenchmark(scheduled.c_str(), simRun, name,
                                        std::vector<std::string>{"--schedule", "1"}, false),
           kRounds);
    rounds(benchmark::RegisterBenchmark(explored.c_str(), simRun, name,
                                        std::vector<std::string>{"--explore", "1000"}, true),
           1);
    addRow({7,
            std::string("controller-sim --schedule 1 ") + name + ".scn",
            {scheduled},
            Unit::kSeconds,
            "the same run with real threads",
            {free},
            Goal::kRatioAtMost,
            1.0});
    addRow({7,
            std::string("controller-sim --explore 1000 ") + name + ".scn, one core",
            {explored},
            Unit::kSeconds,
            "",
            {},
            Goal::kValueAtMost,
            60});
  }
  return true;
}();

}  // namespace
}  // namespace zpx_bench
