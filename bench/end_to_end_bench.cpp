// Item 6: a backup then a restore of a 64 MiB settings folder through
// controller-sim (which loads the module library and plays the controller),
// against the same file work done with the zip, cp and unzip commands, on
// three data sets; the peak memory of controller-sim for a 1 GiB folder and
// for one at the archive's 100,000-entry limit, which must not grow with the
// backup; and the time of a restore at that limit.
//
// Each run starts from a fresh state folder holding a copy of the settings;
// only the run itself is timed. Every run is a round of its own (a
// repetition), interleaved with the others' rounds. Peak memory is the run's
// own largest resident set, as GNU time reads it from wait4 for the child it
// starts: a child of this process would start out with this process's own
// memory counted (it is a copy of it until it starts the program), a child of
// GNU time with GNU time's few hundred KiB.
//
// The same scenario with an empty settings folder gives the fixed cost of a
// run (process start, loading the module, its lifecycle and every call into
// and out of it): an upper bound on the module's share, because the module's
// work does not grow with the settings.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// GNU time (Debian package "time"): reports the peak memory of the child it
// runs.
const char* const kGnuTime = "/usr/bin/time";

constexpr std::uint64_t kSeed = 0x5eed2026;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kRounds = 5;
constexpr int kLimitRounds = 3;  // each takes a while
// The archive holds the manifest and a setting each; the scenario adds one.
constexpr std::size_t kLimitSettings = 100000 - 1 - 1;

// The scenarios: a backup at sleep (of the settings and a marker); a restore
// at idle of that backup over a changed marker, the completion counted as
// the scenario's `completions`th; and both in one run. On its own, the
// restore's transition waits 30 s, so that a later answer fails the run.
const std::string kBackup =
    "setting marker before\nrequest backup on\ntransition arm\ntransition sleep\n"
    "expect completions 1\nexpect remote present\n";
std::string restore(int completions) {
  return "setting marker after\nrequest restore on\ntransition idle\nexpect completions " +
         std::to_string(completions) + "\nexpect setting marker before\n";
}
const std::string kBackupRestore = "timeout 600\n" + kBackup + restore(2);
const std::string kBackupOnly = "timeout 600\n" + kBackup;
const std::string kRestoreOnly = "timeout 30\n" + restore(1);

// xorshift64*: the same numbers from the same seed on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : x_(seed | 1) {}
  std::uint64_t next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_ * 0x2545f4914f6cdd1dull;
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  std::uint64_t x_;
};

enum class Content { kText, kRandom };

// `bytes` of configuration-like text lines with pseudo-random values (which
// compress about as well as real configuration text), or of random bytes.
std::string content(std::size_t bytes, Content kind, Random& random) {
  std::string out;
  out.reserve(bytes + 64);
  if (kind == Content::kRandom) {
    while (out.size() < bytes) {
      const std::uint64_t x = random.next();
      out.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
  } else {
    for (std::size_t line = 0; out.size() < bytes; ++line) {
      char text[64];
      std::snprintf(text, sizeof text, "option.%06zu = %016llx\n", line,
                    static_cast<unsigned long long>(random.next()));
      out += text;
    }
  }
  out.resize(bytes);
  return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// `files` settings of `bytes` each, named setting.NNN.
void writeEven(const fs::path& folder, std::size_t files, std::size_t bytes) {
  Random random(kSeed);
  for (std::size_t f = 0; f < files; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "setting.%03zu", f);
    writeFile(folder / name, content(bytes, Content::kText, random));
  }
}

// A folder shaped like a controller's settings: 2,000 small settings (32 B to
// 16 KiB, most of them small) and 7 large ones holding the rest of 64 MiB.
void writeController(const fs::path& folder, Content kind) {
  static const char* const kSections[] = {"printer", "network", "security", "scanner",
                                          "fax",     "jobs",    "power",    "display"};
  static const char* const kLarge[] = {"firmware.catalog", "fonts.cache", "color.profiles",
                                       "address.book",     "job.history", "audit.log",
                                       "templates.store"};
  Random random(kSeed);
  std::size_t small = 0;
  for (std::size_t i = 0; i < 2000; ++i) {
    const auto bytes = static_cast<std::size_t>(32.0 * std::exp2(random.unit() * 9.0));
    char name[64];
    std::snprintf(name, sizeof name, "%s.group%02zu.option-%04zu", kSections[i % 8], i / 8 % 25, i);
    writeFile(folder / name, content(bytes, kind, random));
    small += bytes;
  }
  const std::size_t rest = 64 * kMiB - small;
  std::size_t written = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    // Weights 1 to 7 of 28; the last takes what is left.
    const std::size_t bytes = i == 6 ? rest - written : rest * (i + 1) / 28;
    writeFile(folder / kLarge[i], content(bytes, kind, random));
    written += bytes;
  }
}

// As many small settings as the archive's entry limit allows.
void writeAtTheLimit(const fs::path& folder) {
  for (std::size_t i = 0; i < kLimitSettings; ++i) {
    char name[48], value[64];
    std::snprintf(name, sizeof name, "controller.option.%06zu", i);
    std::snprintf(value, sizeof value, "value of option %zu = %zu\n", i, i * 7919 % 100003);
    writeFile(folder / name, value);
  }
}

enum class Folder { kEmpty, kEven, kControllerText, kControllerRandom, k1GiB, kAtTheLimit };

// A folder of its own under TMPDIR, removed at exit: the settings to back up
// (each made on first use), the scenarios and the state folder of each run.
class Workspace {
 public:
  Workspace() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (fs::path(base && *base ? base : "/tmp") / "zpx-bench-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) return;
    root_ = pattern;
    std::ofstream(scenario("backup_restore")) << kBackupRestore;
    std::ofstream(scenario("backup")) << kBackupOnly;
    std::ofstream(scenario("restore")) << kRestoreOnly;
  }
  ~Workspace() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  bool ready() const { return !root_.empty(); }
  fs::path settings(Folder folder) const {
    static const char* const kNames[] = {
        "empty", "even-64MiB", "controller-text", "controller-random", "even-1GiB", "at-the-limit"};
    fs::path path = root_ / ("settings-" + std::string(kNames[static_cast<int>(folder)]));
    if (fs::exists(path)) return path;
    fs::create_directories(path);
    switch (folder) {
      case Folder::kEmpty:
        break;
      case Folder::kEven:
        writeEven(path, 256, kMiB / 4);  // 64 MiB
        break;
      case Folder::kControllerText:
        writeController(path, Content::kText);
        break;
      case Folder::kControllerRandom:
        writeController(path, Content::kRandom);
        break;
      case Folder::k1GiB:
        writeEven(path, 256, 4 * kMiB);
        break;
      case Folder::kAtTheLimit:
        writeAtTheLimit(path);
        break;
    }
    return path;
  }
  fs::path scenario(const std::string& name) const { return root_ / (name + ".scn"); }
  fs::path state() const { return root_ / "state"; }
  fs::path log() const { return root_ / "run.log"; }
  fs::path peak() const { return root_ / "peak.txt"; }
  // A backup made by controller-sim at the limit, for the restores to read.
  fs::path limitBackup() const { return root_ / "at-the-limit.zip"; }

  // A fresh state folder whose settings are a copy of `settings`, and whose
  // file server holds `stored` where given.
  void freshState(const fs::path& settings, const fs::path& stored = {}) const {
    fs::remove_all(state());
    for (const char* folder : {"tmp", "kep", "fileserver"}) {
      fs::create_directories(state() / folder);
    }
    fs::copy(settings, state() / "settings", fs::copy_options::recursive);
    if (!stored.empty()) fs::copy_file(stored, state() / "fileserver" / "backup.zip");
  }

 private:
  fs::path root_;
};

const Workspace& workspace() {
  static const Workspace instance;
  return instance;
}

// Runs a program under GNU time with its standard output and error going to
// the log; returns its exit status, or -1 when it could not be started or did
// not exit. Its own peak resident memory goes to `peakKiB`. With `onLine`, its
// standard output is read here as it comes, each line handed to `onLine`
// before it goes to the log.
int run(const std::vector<std::string>& command, const Workspace& w, long& peakKiB,
        const std::function<void(const std::string& line)>& onLine = {}) {
  std::vector<std::string> words{kGnuTime, "-f", "%M", "-o", w.peak().string()};
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int lines[2] = {-1, -1};
  if (onLine && pipe2(lines, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, w.log().c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (onLine) {
    posix_spawn_file_actions_adddup2(&actions, lines[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (onLine) {
    close(lines[1]);
    if (FILE* in = fdopen(lines[0], "r")) {
      std::ofstream log(w.log(), std::ios::app);
      char* line = nullptr;
      std::size_t capacity = 0;
      for (ssize_t n; (n = getline(&line, &capacity, in)) > 0;) {
        onLine(std::string(line, static_cast<std::size_t>(n)));
        log.write(line, n);
      }
      std::free(line);
      std::fclose(in);
    } else {
      close(lines[0]);
    }
  }
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  // The last line: GNU time writes a line of its own before it when the
  // program did not exit 0.
  std::ifstream in(w.peak());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) peakKiB = std::atol(line.c_str());
  }
  return WEXITSTATUS(status);
}

// What a failed run printed about its failure: its first FAILED line, else
// its last line.
std::string failureOf(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("FAILED ") != std::string::npos) return line;
    if (!line.empty()) last = line;
  }
  return last;
}

// Times `command` once (one round), on a fresh state folder made by
// `prepare`; the counter "peak_MiB" is the run's peak resident memory.
// `onLine` as for run().
void timeRun(benchmark::State& state, const std::function<void()>& prepare,
             const std::vector<std::string>& command,
             const std::function<void(const std::string& line)>& onLine = {}) {
  const Workspace& w = workspace();
  if (!w.ready()) {
    state.SkipWithError("cannot make a workspace folder");
    return;
  }
  if (!fs::exists(kGnuTime)) {
    state.SkipWithError("GNU time (/usr/bin/time, the Debian package time) is not installed");
    return;
  }
  long peakKiB = 0;
  for (auto _ : state) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    const int status = run(command, w, peakKiB, onLine);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError(
          ("exit status " + std::to_string(status) + ": " + failureOf(w.log())).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}

// controller-sim on the workspace's state folder; quiet, or with every line
// of its transcript but the trace records.
std::vector<std::string> simCommand(const char* scenario, bool quiet = true) {
  const Workspace& w = workspace();
  std::vector<std::string> command{kControllerSim,     "--module",      kModule, "--state",
                                   w.state().string(), "--trace-level", "0"};
  if (quiet) command.emplace_back("--quiet");
  command.push_back(w.scenario(scenario).string());
  return command;
}

bool simBuilt(benchmark::State& state) {
  if (kControllerSim == nullptr) {
    state.SkipWithError("controller-sim is not part of this build");
    return false;
  }
  std::error_code error;
  if (!fs::exists(kControllerSim, error) || !fs::exists(kModule, error)) {
    state.SkipWithError("controller-sim or the module library has not been built");
    return false;
  }
  return true;
}

void simRun(benchmark::State& state, Folder folder) {
  if (!simBuilt(state)) return;
  const Workspace& w = workspace();
  const fs::path settings = w.settings(folder);
  timeRun(
      state, [&] { w.freshState(settings); }, simCommand("backup_restore"));
}

// A restore of a backup at the limit onto settings as many.
void simRestoreAtTheLimit(benchmark::State& state) {
  if (!simBuilt(state)) return;
  const Workspace& w = workspace();
  const fs::path settings = w.settings(Folder::kAtTheLimit);
  if (!fs::exists(w.limitBackup())) {
    // Made once, by controller-sim itself.
    w.freshState(settings);
    long ignored = 0;
    const int status = run(simCommand("backup"), w, ignored);
    if (status != 0) {
      state.SkipWithError(("cannot make the backup at the limit: exit status " +
                           std::to_string(status) + ": " + failureOf(w.log()))
                              .c_str());
      return;
    }
    fs::copy_file(w.state() / "fileserver" / "backup.zip", w.limitBackup());
  }
  // From the request to the answer, as the transcript shows them.
  using Clock = std::chrono::steady_clock;
  Clock::time_point requested, answered;
  timeRun(
      state, [&] { w.freshState(settings, w.limitBackup()); }, simCommand("restore", false),
      [&](const std::string& line) {
        if (line.find("kep: restoreBackup(") != std::string::npos) requested = Clock::now();
        if (line.find("kep: answer backupRestored(") != std::string::npos) answered = Clock::now();
      });
  state.counters["answer_ns"] =
      std::chrono::duration<double, std::nano>(answered - requested).count();
}

// What the commands do in the place of controller-sim.
enum class Commands {
  // zip, cp, cp, unzip and one flush: the pipeline a user would script.
  kZip,
  // The same with zip -0 (stored, nothing deflated).
  kZipStored,
  // The same with tar in the place of zip.
  kTar,
  // The floor: one plain copy of the settings and one flush.
  kCopy,
};

void commandsRun(benchmark::State& state, Folder folder, Commands kind) {
  const Workspace& w = workspace();
  const fs::path settings = w.settings(folder);
  // What controller-sim's servers do, file for file: archive the settings,
  // upload, download, replace the settings from the archive; and then what
  // controller-sim promises with a named state folder, once for all: that
  // the uploaded, the downloaded and the restored files are on disk.
  const std::string cd = "cd '" + w.state().string() + "' && ";
  const auto transfer = [](const std::string& file) {
    return " && cp kep/" + file + " fileserver/" + file + " && cp fileserver/" + file + " tmp/" +
           file + " && rm -rf settings && ";
  };
  std::string script;
  switch (kind) {
    case Commands::kZip:
      script = cd + "zip -qr kep/backup.zip settings" + transfer("backup.zip") +
               "unzip -q tmp/backup.zip && sync -f .";
      break;
    case Commands::kZipStored:
      script = cd + "zip -0qr kep/backup.zip settings" + transfer("backup.zip") +
               "unzip -q tmp/backup.zip && sync -f .";
      break;
    case Commands::kTar:
      script = cd + "tar cf kep/backup.tar settings" + transfer("backup.tar") +
               "tar xf tmp/backup.tar && sync -f .";
      break;
    case Commands::kCopy:
      script = cd + "cp -r settings kep/copy && sync -f .";
      break;
  }
  timeRun(state, [&] { w.freshState(settings); }, {"/bin/sh", "-c", script});
}

benchmark::internal::Benchmark* rounds(benchmark::internal::Benchmark* b, int count) {
  return b->Iterations(1)->Repetitions(count)->UseManualTime()->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  struct Set {
    const char* name;
    Folder folder;
    const char* figure;
  };
  const Set sets[] = {
      {"even", Folder::kEven, "controller-sim backup + restore, 64 MiB: 256 x 256 KiB text"},
      {"text", Folder::kControllerText,
       "controller-sim backup + restore, 64 MiB: 2,000 small + 7 large, text"},
      {"random", Folder::kControllerRandom,
       "controller-sim backup + restore, 64 MiB: 2,000 small + 7 large, random"},
  };
  struct Floor {
    const char* name;
    Commands kind;
    const char* anchor;
  };
  const Floor floors[] = {
      {"zip0", Commands::kZipStored, "zip -0 + cp + cp + unzip + sync -f (floor)"},
      {"tar", Commands::kTar, "tar c + cp + cp + tar x + sync -f (floor)"},
      {"copy", Commands::kCopy, "cp -r + sync -f (floor)"},
  };
  for (const Set& set : sets) {
    const std::string sim = std::string("e2e.sim.") + set.name;
    const std::string commands = std::string("e2e.commands.") + set.name;
    rounds(benchmark::RegisterBenchmark(sim.c_str(), simRun, set.folder), kRounds);
    rounds(benchmark::RegisterBenchmark(commands.c_str(), commandsRun, set.folder, Commands::kZip),
           kRounds);
    addRow({6,
            set.figure,
            {sim},
            Unit::kSeconds,
            "zip + cp + cp + unzip + sync -f",
            {commands},
            Goal::kRatioAtMost,
            set.folder == Folder::kControllerText ? 0.5 : 1.2});
    for (const Floor& floor : floors) {
      const std::string name = std::string("e2e.") + floor.name + "." + set.name;
      rounds(benchmark::RegisterBenchmark(name.c_str(), commandsRun, set.folder, floor.kind),
             kRounds);
      addRow({6, set.figure, {sim}, Unit::kSeconds, floor.anchor, {name}});
    }
  }
  rounds(benchmark::RegisterBenchmark("e2e.sim_empty", simRun, Folder::kEmpty), kRounds);
  // One round: the 1 GiB folder takes about a minute.
  rounds(benchmark::RegisterBenchmark("e2e.sim_1GiB", simRun, Folder::k1GiB), 1);
  rounds(benchmark::RegisterBenchmark("e2e.sim_limit", simRun, Folder::kAtTheLimit), kLimitRounds);
  rounds(benchmark::RegisterBenchmark("e2e.sim_limit_restore", simRestoreAtTheLimit), kLimitRounds);
  addRow({6,
          "controller-sim peak memory, 1 GiB backup + restore",
          {"e2e.sim_1GiB", "peak_MiB"},
          Unit::kMebibytes,
          "the 64 MiB run's peak (256 x 256 KiB)",
          {"e2e.sim.even", "peak_MiB"},
          Goal::kValueAtMost,
          64});
  addRow({6,
          "controller-sim peak memory, backup + restore of 100,000 entries",
          {"e2e.sim_limit", "peak_MiB"},
          Unit::kMebibytes,
          "the 64 MiB run's peak (256 x 256 KiB)",
          {"e2e.sim.even", "peak_MiB"},
          Goal::kValueAtMost,
          32});
  addRow({6,
          "controller-sim backup + restore, 1 GiB: 256 x 4 MiB text",
          {"e2e.sim_1GiB"},
          Unit::kSeconds});
  addRow(
      {6, "controller-sim backup + restore of 100,000 entries", {"e2e.sim_limit"}, Unit::kSeconds});
  addRow({6,
          "controller-sim restore of 100,000 entries, request to answer",
          {"e2e.sim_limit_restore", "answer_ns"},
          Unit::kSeconds,
          "",
          {},
          Goal::kValueAtMost,
          30});
  addRow({6,
          "controller-sim restore of 100,000 entries, whole run",
          {"e2e.sim_limit_restore"},
          Unit::kSeconds});
  addRow({6,
          "controller-sim, empty folder (fixed cost)",
          {"e2e.sim_empty"},
          Unit::kSeconds,
          "the 64 MiB run (256 x 256 KiB)",
          {"e2e.sim.even"},
          Goal::kRatioAtMost,
          0.01});
  return true;
}();

}  // namespace
}  // namespace zpx_bench
