// Item 6: a backup then a restore of a 64 MiB settings folder through
// controller-sim (which loads the module library and plays the controller),
// against the same file work done with the zip, cp and unzip commands; and the
// peak memory of controller-sim for the 64 MiB folder and for a 1 GiB one,
// which must not grow with the backup.
//
// Each run starts from a fresh state folder holding a copy of the settings;
// only the run itself is timed. The same scenario with an empty settings
// folder gives the fixed cost of a run (process start, loading the module,
// its lifecycle and every call into and out of it): an upper bound on the
// module's share, because the module's work does not grow with the settings.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "table_reporter.h"

extern char** environ;

namespace zpx_bench {
namespace {

namespace fs = std::filesystem;

#ifdef ZPX_BENCH_CONTROLLER_SIM
const char* const kControllerSim = ZPX_BENCH_CONTROLLER_SIM;
const char* const kModule = ZPX_BENCH_MODULE;
#else
const char* const kControllerSim = nullptr;
const char* const kModule = nullptr;
#endif

constexpr std::size_t kSettingFiles = 256;
constexpr std::size_t kSettingBytes = 256 * 1024;    // 256 files of 256 KiB: 64 MiB
constexpr std::size_t kLargeSettingBytes = 4 << 20;  // 256 files of 4 MiB: 1 GiB

const char* const kScenario = R"(# Backup at sleep, then restore at idle.
timeout 600
setting marker before
request backup on
transition arm
transition sleep
expect completions 1
expect remote present
setting marker after
request restore on
transition idle
expect completions 2
expect setting marker before
)";

// A folder of its own under TMPDIR, removed at exit: the settings to back up
// (one full, one empty), the scenario and the state folder of each run.
class Workspace {
 public:
  Workspace() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (fs::path(base && *base ? base : "/tmp") / "zpx-bench-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) return;
    root_ = pattern;
    fs::create_directories(fullSettings());
    fs::create_directories(emptySettings());
    writeSettings(fullSettings(), kSettingBytes);
    std::ofstream(scenario()) << kScenario;
  }
  ~Workspace() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  bool ready() const { return !root_.empty(); }
  fs::path fullSettings() const { return root_ / "settings-64MiB"; }
  // Made on first use: it takes a while and 1 GiB of disk.
  fs::path largeSettings() const {
    if (!fs::exists(root_ / "settings-1GiB")) {
      fs::create_directories(root_ / "settings-1GiB");
      writeSettings(root_ / "settings-1GiB", kLargeSettingBytes);
    }
    return root_ / "settings-1GiB";
  }
  fs::path emptySettings() const { return root_ / "settings-empty"; }
  fs::path scenario() const { return root_ / "backup_restore.scn"; }
  fs::path state() const { return root_ / "state"; }
  fs::path log() const { return root_ / "run.log"; }

  // A fresh state folder whose settings are a copy of `settings`.
  void freshState(const fs::path& settings) const {
    fs::remove_all(state());
    for (const char* folder : {"tmp", "kep", "fileserver"}) {
      fs::create_directories(state() / folder);
    }
    fs::copy(settings, state() / "settings", fs::copy_options::recursive);
  }

 private:
  // Settings as text lines with pseudo-random values, so that they compress
  // about as well as real configuration text.
  static void writeSettings(const fs::path& folder, std::size_t bytes) {
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    std::string content;
    for (std::size_t f = 0; f < kSettingFiles; ++f) {
      content.clear();
      for (std::size_t line = 0; content.size() < bytes; ++line) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        char text[64];
        std::snprintf(text, sizeof text, "option.%06zu = %016llx\n", line,
                      static_cast<unsigned long long>(x));
        content += text;
      }
      content.resize(bytes);
      char name[32];
      std::snprintf(name, sizeof name, "setting.%03zu", f);
      std::ofstream(folder / name, std::ios::binary) << content;
    }
  }

  fs::path root_;
};

const Workspace& workspace() {
  static const Workspace instance;
  return instance;
}

// Runs a program with its standard output and error going to `log`; returns
// its exit status, or -1 when it could not be started or did not exit. Its
// peak resident memory goes to `peakKiB`.
int run(const std::vector<std::string>& command, const fs::path& log, long& peakKiB) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
  peakKiB = usage.ru_maxrss;
  return WEXITSTATUS(status);
}

std::string lastLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Times `command` once per iteration, each on a fresh state folder; the
// counter "peak_MiB" is the largest peak resident memory of a run.
void timeRuns(benchmark::State& state, const fs::path& settings,
              const std::vector<std::string>& command) {
  const Workspace& w = workspace();
  if (!w.ready()) {
    state.SkipWithError("cannot make a workspace folder");
    return;
  }
  long peakKiB = 0;
  for (auto _ : state) {
    w.freshState(settings);
    long runPeak = 0;
    const auto start = std::chrono::steady_clock::now();
    const int status = run(command, w.log(), runPeak);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError(
          ("exit status " + std::to_string(status) + ": " + lastLine(w.log())).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    peakKiB = std::max(peakKiB, runPeak);
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}

enum class Folder { kEmpty, k64MiB, k1GiB };

void simRun(benchmark::State& state, Folder folder) {
  if (kControllerSim == nullptr) {
    state.SkipWithError("controller-sim is not part of this build");
    return;
  }
  std::error_code error;
  if (!fs::exists(kControllerSim, error) || !fs::exists(kModule, error)) {
    state.SkipWithError("controller-sim or the module library has not been built");
    return;
  }
  const Workspace& w = workspace();
  const fs::path settings = folder == Folder::k1GiB    ? w.largeSettings()
                            : folder == Folder::k64MiB ? w.fullSettings()
                                                       : w.emptySettings();
  timeRuns(state, settings,
           {kControllerSim, "--module", kModule, "--state", w.state().string(), "--trace-level",
            "0", "--quiet", w.scenario().string()});
}

void commandsRun(benchmark::State& state) {
  const Workspace& w = workspace();
  // What controller-sim's servers do, file for file: archive the settings,
  // upload, download, replace the settings from the archive.
  const std::string script = "cd '" + w.state().string() +
                             "' && zip -qr kep/backup.zip settings"
                             " && cp kep/backup.zip fileserver/backup.zip"
                             " && cp fileserver/backup.zip tmp/backup.zip"
                             " && rm -rf settings && unzip -q tmp/backup.zip";
  timeRuns(state, w.fullSettings(), {"/bin/sh", "-c", script});
}

const bool kRegistered = [] {
  for (auto* b : {benchmark::RegisterBenchmark("e2e.sim", simRun, Folder::k64MiB),
                  benchmark::RegisterBenchmark("e2e.sim_empty", simRun, Folder::kEmpty),
                  benchmark::RegisterBenchmark("e2e.commands", commandsRun)}) {
    b->Iterations(3)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  // One run: the 1 GiB folder takes about a minute.
  benchmark::RegisterBenchmark("e2e.sim_1GiB", simRun, Folder::k1GiB)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  addRow({6,
          "controller-sim backup + restore, 64 MiB",
          {"e2e.sim"},
          Unit::kSeconds,
          "zip + cp + cp + unzip",
          {"e2e.commands"},
          Goal::kRatioAtMost,
          1.2});
  addRow({6,
          "controller-sim peak memory, 1 GiB backup + restore",
          {"e2e.sim_1GiB", "peak_MiB"},
          Unit::kMebibytes,
          "the 64 MiB run's peak",
          {"e2e.sim", "peak_MiB"},
          Goal::kValueAtMost,
          64});
  addRow({6,
          "controller-sim, empty folder (fixed cost)",
          {"e2e.sim_empty"},
          Unit::kSeconds,
          "the 64 MiB run",
          {"e2e.sim"},
          Goal::kRatioAtMost,
          0.01});
  return true;
}();

}  // namespace
}  // namespace zpx_bench
