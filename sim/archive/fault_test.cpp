// controller-sim under faults: runs it as a child process on a kept state
// folder, hurts the run (a kill in the middle of an upload, a restore or a
// backup; a full disk; a store on another file system; a hostile archive) and
// then checks what a user relies on: the stored backup is whole, the settings
// are as they were, nothing unfinished is left behind.
//
// Mid-write kills use RLIMIT_FSIZE: the kernel stops the child with SIGXFSZ at
// the first write past the limit, as abruptly as kill -9. Tests that need a
// small file system mount a tmpfs in a mount namespace of the test process's
// own, which the kernel drops with the process however it ends, and are
// skipped where that is not allowed. Under an emulator, whose threads keep
// the process from moving into a namespace itself, ctest starts the program
// in one of its own (tests/support/private_mount_namespace.sh).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/target_command.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZPX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZPX_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;

#ifdef ZPX_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The matrices fail every occurrence of a call natively; where a run is many
// times slower (an emulator, the sanitizers), every fifth from the first.
int matrixStride() { return kSanitized || !zpx_test::targetEmulator().empty() ? 5 : 1; }

// How a child run ended.
struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;   // the signal that ended it, or 0
  long peakKiB = 0;
  std::string output;
};

// What to do to a child run.
struct Harm {
  std::optional<long> fileSizeLimit;  // RLIMIT_FSIZE in bytes
  // Kill the child with SIGKILL at the first of these inotify events (a
  // folder and the events watched in it), or with `killOnName`, at the first
  // of them about a file of that name.
  std::vector<std::pair<fs::path, std::uint32_t>> killOn;
  std::string killOnName;
  // controller-sim's fault plan for its file work (ZPX_SIM_FAULTS).
  std::string faults;
  std::optional<long> openFileLimit;  // RLIMIT_NOFILE
};

// Whether the inotify events that can be read from `watch` now hold one about
// `name` (any event, for an empty name).
bool eventAbout(int watch, const std::string& name) {
  if (name.empty()) return true;
  alignas(inotify_event) char buffer[64 * 1024];
  const ssize_t n = read(watch, buffer, sizeof buffer);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    if (event->len > 0 && name == event->name) return true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  return false;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Pseudo-random bytes that do not compress.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// Configuration-like text that compresses about fivefold.
std::string text(std::size_t size, char variant) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  std::uint64_t x = static_cast<unsigned char>(variant) * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t line = 0; out.size() < size; ++line) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += "option." + std::to_string(line % 1000) + " = " + kHex[x & 15] + kHex[(x >> 4) & 15] +
           variant + "\n";
  }
  out.resize(size);
  return out;
}

// The first mount in a mountinfo file from which mounts propagate to another
// namespace, as a reason; empty when there is none.
std::string sharedMount(const fs::path& mountinfo) {
  std::ifstream in(mountinfo);
  if (!in) return "cannot read " + mountinfo.string();
  for (std::string line; std::getline(in, line);) {
    // The optional fields (a "shared:N" among them) end at " - ".
    const std::size_t end = line.find(" - ");
    if (line.substr(0, end).find(" shared:") != std::string::npos) {
      return "the mount namespace the test was started in is not private: " + line;
    }
  }
  return {};
}

// Puts this process, once, into a mount namespace of its own from which no
// mount propagates to another. What the tests mount there is seen by this
// process and the controller-sim runs it forks afterwards, and by no one else;
// the kernel drops the namespace with the last of them, however they end.
// Empty when done, else why it cannot be done.
const std::string& privateMountNamespace() {
  static const std::string why = []() -> std::string {
    // Started in one by private_mount_namespace.sh, which says whether it
    // could make it.
    if (const char* made = std::getenv("ZPX_MOUNT_NAMESPACE")) {
      if (std::string(made) != "private") return made;
      return sharedMount("/proc/self/mountinfo");
    }
    // A namespace belongs to a thread: made while others run, it would hold
    // only this one.
    std::error_code error;
    const auto threads =
        std::distance(fs::directory_iterator("/proc/self/task", error), fs::directory_iterator());
    if (error) return "cannot count the threads of the test process: " + error.message();
    if (threads != 1) {
      return "cannot make a private mount namespace: the test process runs " +
             std::to_string(threads) + " threads";
    }
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    }
    // Private propagation from the namespace's root down.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return {};
    if (errno != EINVAL) {
      return std::string("cannot make the mounts of the test's mount namespace private: ") +
             std::strerror(errno);
    }
    // In a chroot the root folder is no mount, and the mount that holds it is
    // out of reach. Joining the namespace again starts at its real root; the
    // chroot and the working folder are taken back afterwards.
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int ns = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    const bool joined = root >= 0 && cwd >= 0 && ns >= 0 && setns(ns, CLONE_NEWNS) == 0;
    const bool made = joined && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const int failure = errno;
    if (joined && (fchdir(root) != 0 || chroot(".") != 0 || fchdir(cwd) != 0)) {
      // Every path of the tests would now name another file.
      std::fprintf(stderr, "cannot take back the chroot after joining the mount namespace: %s\n",
                   std::strerror(errno));
      std::abort();
    }
    for (const int fd : {root, cwd, ns}) {
      if (fd >= 0) close(fd);
    }
    if (!made) {
      return std::string("cannot make the mounts of the test's mount namespace private: ") +
             std::strerror(failure);
    }
    return {};
  }();
  return why;
}

class SimFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (fs::path(base && *base ? base : "/tmp") / "sim-fault-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    state_ = root_ / "state";
    fs::create_directories(state_ / "settings");
  }

  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path settings() const { return state_ / "settings"; }
  fs::path store() const { return state_ / "fileserver"; }
  fs::path kep() const { return state_ / "kep"; }

  void setting(const std::string& key, const std::string& value) {
    writeAll(settings() / key, value);
  }

  // Mounts a tmpfs of `size` at `where` (made empty), in the test process's
  // own mount namespace; false when this machine does not allow it.
  bool mountSmallDisk(const fs::path& where, const std::string& size, std::string& why) {
    why = privateMountNamespace();
    if (!why.empty()) return false;
    fs::create_directories(where);
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return false;
    }
    mounts_.push_back(where);
    return true;
  }

  // Runs controller-sim on the state folder with `scenario`.
  Outcome run(const std::string& scenario, const Harm& harm = {}) {
    const fs::path file = root_ / ("run" + std::to_string(++runs_) + ".scn");
    const fs::path log = root_ / ("run" + std::to_string(runs_) + ".log");
    writeAll(file, scenario);
    int watch = -1;
    if (!harm.killOn.empty()) {
      watch = inotify_init1(IN_CLOEXEC);
      EXPECT_GE(watch, 0);
      for (const auto& folder : harm.killOn) {
        EXPECT_GE(inotify_add_watch(watch, folder.first.c_str(), folder.second), 0);
      }
    }
    // Made before the fork: the child only duplicates descriptors and execs.
    const zpx_test::ExecStrings argv(zpx_test::targetCommand(
        ZPX_CONTROLLER_SIM,
        {"--module", ZPX_MODULE_PATH, "--state", state_.string(), file.string()}));
    // ThreadSanitizer waits a second at every exit for threads still running;
    // controller-sim joins its own.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string tsanOptions = std::string(tsan ? tsan : "") + " atexit_sleep_ms=0";
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      if (harm.fileSizeLimit) {
        const rlimit limit{static_cast<rlim_t>(*harm.fileSizeLimit),
                           static_cast<rlim_t>(*harm.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (!harm.faults.empty()) setenv("ZPX_SIM_FAULTS", harm.faults.c_str(), 1);
      if (kSanitized) setenv("TSAN_OPTIONS", tsanOptions.c_str(), 1);
      if (harm.openFileLimit) {
        const rlimit limit{static_cast<rlim_t>(*harm.openFileLimit),
                           static_cast<rlim_t>(*harm.openFileLimit)};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      execv(argv.get()[0], argv.get());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    Outcome outcome;
    pid_t ended = 0;
    if (watch >= 0) {
      // At the first write in the folder the child dies on the spot.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((ended = wait4(pid, &status, WNOHANG, &usage)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0 && eventAbout(watch, harm.killOnName)) {
          kill(pid, SIGKILL);
          break;
        }
      }
      close(watch);
    }
    if (ended == pid || wait4(pid, &status, 0, &usage) == pid) {
      if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
      outcome.peakKiB = usage.ru_maxrss;
    }
    outcome.output = readAll(log);
    return outcome;
  }

  // Names in `folder` other than `expected`.
  static std::vector<std::string> strayNames(const fs::path& folder,
                                             const std::vector<std::string>& expected) {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      bool known = false;
      for (const std::string& e : expected) known = known || name == e;
      if (!known) stray.push_back(name);
    }
    return stray;
  }

  fs::path root_;
  fs::path state_;
  std::vector<fs::path> mounts_;
  int runs_ = 0;
};

// Only opens the state folder, which clears what a run before left, and
// checks that nothing was restored.
const char* const kOpenOnly = "expect count restore 0\n";
// Generous time-outs: a loaded machine must not turn into a failure.
const char* const kBackup =
    "timeout 120\nrequest backup on\ntransition arm\ntransition sleep\nexpect completions 1\n";
const char* const kRestore =
    "timeout 120\nrequest restore on\ntransition idle\nexpect completions 1\n"
    "expect request restore off\n";

TEST_F(SimFaultTest, KillDuringUploadLeavesTheStoredBackupWhole) {
  setting("marker", "first");
  setting("bulk", noise(8 << 20, 1));
  Outcome first = run(std::string(kBackup) + "expect remote present\n");
  ASSERT_EQ(first.status, 0) << first.output;

  const std::string stored = readAll(store() / "backup.zip");

  setting("marker", "second");
  setting("bulk", noise(8 << 20, 2));
  Harm harm;
  harm.killOn = {{store(), IN_MODIFY}};
  // The kill follows the upload's first write by as long as this process
  // takes to see it, which a busy machine or an emulator can make longer than
  // the rest of the upload. A kill that came once the store held the new
  // archive whole tells nothing: the first backup is put back and the run
  // made again.
  constexpr int kRuns = 10;
  for (int made = 1;; ++made) {
    const Outcome killed = run(kBackup, harm);
    ASSERT_EQ(killed.signal, SIGKILL) << "the backup ended before the kill:\n" << killed.output;
    if (readAll(store() / "backup.zip") != readAll(kep() / "backup.zip")) break;
    ASSERT_LT(made, kRuns) << "in " << kRuns << " runs no kill came before the upload ended";
    std::printf("run %d: the kill came once the upload had ended; once more\n", made);
    writeAll(store() / "backup.zip", stored);
  }
  EXPECT_TRUE(readAll(store() / "backup.zip") == stored) << "the stored backup is not the first";

  const Outcome after = run(std::string(kRestore) + "expect setting marker first\n");
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(strayNames(store(), {"backup.zip"}), std::vector<std::string>{});
  const Outcome valid = run("expect remote valid\n");
  EXPECT_EQ(valid.status, 0) << valid.output;
}

TEST_F(SimFaultTest, KillDuringRestoreLeavesTheSettingsAsTheyWere) {
  // The backup's big setting compresses well, so the archive (and its
  // download) stays under the file size limit that its extraction crosses.
  setting("marker", "first");
  setting("bulk", text(6 << 20, 'a'));
  Outcome backup = run(kBackup);
  ASSERT_EQ(backup.status, 0) << backup.output;
  ASSERT_LT(fs::file_size(store() / "backup.zip"), 2u << 20);

  setting("marker", "second");
  setting("bulk", text(4096, 'b'));
  Harm harm;
  harm.fileSizeLimit = 3 << 20;
  const Outcome killed = run(kRestore, harm);
  ASSERT_EQ(killed.signal, SIGXFSZ) << killed.output;

  const Outcome after = run("expect setting marker second\n");
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(readAll(settings() / "bulk"), text(4096, 'b'));
  EXPECT_EQ(strayNames(state_, {"settings", "fileserver", "kep", "tmp", "locked"}),
            std::vector<std::string>{});
}

TEST_F(SimFaultTest, SigkillAsTheRestoreStartsLeavesTheSettingsAsTheyWere) {
  setting("marker", "first");
  setting("bulk", noise(4 << 20, 8));
  const Outcome backup = run(kBackup);
  ASSERT_EQ(backup.status, 0) << backup.output;

  setting("marker", "second");
  setting("other", "kept");
  // The first change to the settings or beside them.
  Harm harm;
  harm.killOn = {{settings(), IN_DELETE | IN_MODIFY | IN_MOVED_FROM}, {state_, IN_CREATE}};
  const Outcome killed = run(kRestore, harm);
  ASSERT_EQ(killed.signal, SIGKILL) << "the restore ended before the kill:\n" << killed.output;

  const Outcome after = run("expect setting marker second\nexpect setting other kept\n");
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(readAll(settings() / "bulk"), noise(4 << 20, 8));
  EXPECT_EQ(strayNames(state_, {"settings", "fileserver", "kep", "tmp", "locked"}),
            std::vector<std::string>{});
}

TEST_F(SimFaultTest, SigkillRightAfterTheSwapKeepsTheRestoredSettings) {
  setting("marker", "first");
  setting("bulk", text(1 << 20, 'c'));
  const Outcome backup = run(kBackup);
  ASSERT_EQ(backup.status, 0) << backup.output;

  // Settings enough that removing the replaced ones, after the swap and the
  // answer, takes a while.
  setting("marker", "second");
  for (int i = 0; i < 20000; ++i) setting("extra" + std::to_string(i), "x");
  Harm harm;
  // The settings folder's name taking the restored folder.
  harm.killOn = {{state_, IN_MOVED_TO}};
  harm.killOnName = "settings";
  const Outcome killed = run(kRestore, harm);
  ASSERT_EQ(killed.signal, SIGKILL) << "the restore ended before the kill:\n" << killed.output;

  // The swap was made: the restored settings stay, and what is left of the
  // replaced ones is cleared at the next start.
  const Outcome after = run("expect setting marker first\n");
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(readAll(settings() / "bulk"), text(1 << 20, 'c'));
  EXPECT_FALSE(fs::exists(settings() / "extra0"));
  EXPECT_EQ(strayNames(state_, {"settings", "fileserver", "kep", "tmp", "locked"}),
            std::vector<std::string>{});
}

TEST_F(SimFaultTest, KillDuringBackupCreationLeavesNothingBehind) {
  setting("bulk", noise(8 << 20, 3));
  Harm harm;
  harm.fileSizeLimit = 2 << 20;
  const Outcome killed = run(kBackup, harm);
  ASSERT_EQ(killed.signal, SIGXFSZ) << killed.output;

  const Outcome after = run("expect remote absent\n");
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(strayNames(kep(), {}), std::vector<std::string>{});
}

TEST_F(SimFaultTest, FullStoreOnAnotherFileSystemKeepsThePreviousBackup) {
  std::string why;
  if (!mountSmallDisk(store(), "4m", why)) GTEST_SKIP() << why;
  // The store is another file system than the backup-restore server's folder.
  setting("marker", "first");
  setting("bulk", noise(1 << 20, 4));
  const Outcome first = run(std::string(kBackup) + "expect remote present\n");
  ASSERT_EQ(first.status, 0) << first.output;

  setting("marker", "second");
  setting("bulk", noise(5 << 20, 5));
  const Outcome full = run(std::string(kBackup) + "expect error " + std::to_string(ENOSPC) +
                           "\nexpect request backup off\n");
  EXPECT_EQ(full.status, 0) << full.output;
  EXPECT_NE(full.output.find("fileserver: -> BootUDException(" + std::to_string(ENOSPC) + ")"),
            std::string::npos)
      << full.output;

  const Outcome after = run(std::string(kRestore) + "expect setting marker first\n");
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(strayNames(store(), {"backup.zip"}), std::vector<std::string>{});
  const Outcome valid = run("expect remote valid\n");
  EXPECT_EQ(valid.status, 0) << valid.output;
}

TEST_F(SimFaultTest, KillWhileCopyingTheBackupToRestoreAcrossFileSystemsLeavesNothingBehind) {
  std::string why;
  if (!mountSmallDisk(kep(), "64m", why)) GTEST_SKIP() << why;
  // The backup-restore server's folder is another file system than the
  // module's local copy, so the archive a request names is copied, not linked.
  setting("marker", "first");
  setting("bulk", noise(4 << 20, 9));
  const Outcome backup = run(std::string(kBackup) + "expect remote present\n");
  ASSERT_EQ(backup.status, 0) << backup.output;

  Harm harm;
  harm.killOn = {{kep(), IN_MODIFY}};
  const Outcome killed = run(kRestore, harm);
  ASSERT_EQ(killed.signal, SIGKILL) << "the copy ended before the kill:\n" << killed.output;

  const Outcome after = run("expect setting marker first\n");
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(strayNames(kep(), {"backup.zip"}), std::vector<std::string>{});
}

TEST_F(SimFaultTest, FullDiskDuringRestoreKeepsTheSettings) {
  std::string why;
  // Room for a backup (the settings, their snapshot, the archive and its
  // upload), and later for the download of a restore, not for its settings.
  if (!mountSmallDisk(state_, "10m", why)) GTEST_SKIP() << why;
  fs::create_directories(settings());
  setting("marker", "first");
  setting("bulk", noise(2 << 20, 6));
  const Outcome backup = run(kBackup);
  ASSERT_EQ(backup.status, 0) << backup.output;

  // Room for the download, not for the restored settings beside it.
  setting("marker", "second");
  fs::remove(settings() / "bulk");
  fs::remove(kep() / "backup.zip");
  writeAll(state_ / "filler", std::string(std::size_t{5} << 20, 'f'));
  const Outcome full = run(kRestore);
  EXPECT_EQ(full.status, 0) << full.output;
  EXPECT_NE(full.output.find(std::string("kep: cannot restore: cannot write ")), std::string::npos)
      << full.output;
  EXPECT_NE(full.output.find(std::strerror(ENOSPC)), std::string::npos) << full.output;
  EXPECT_NE(full.output.find("kep: answer backupRestored(0, 1)"), std::string::npos) << full.output;
  EXPECT_EQ(readAll(settings() / "marker"), "second");
  EXPECT_FALSE(fs::exists(settings() / "bulk"));
  EXPECT_EQ(strayNames(state_, {"settings", "fileserver", "kep", "tmp", "locked", "filler"}),
            std::vector<std::string>{});
}

// An archive with one stored entry "settings/KEY" whose declared size is
// patched to `declared` in both the local and the central header.
std::string lyingArchive(const fs::path& where, std::uint32_t declared) {
  const fs::path path = where / "lying.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  static const char kManifest[] = "serial=4711\n";
  static const char kValue[] = "x";
  zip_file_add(archive, "manifest.txt",
               zip_source_buffer(archive, kManifest, sizeof kManifest - 1, 0), 0);
  const zip_int64_t index =
      zip_file_add(archive, "settings/big", zip_source_buffer(archive, kValue, 1, 0), 0);
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  zip_close(archive);
  std::string bytes = readAll(path);
  auto patch = [&bytes, declared](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((declared >> (8 * i)) & 0xff);
  };
  const std::string name = "settings/big";
  for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos;
       at = bytes.find("PK\x03\x04", at + 4)) {
    if (bytes.compare(at + 30, name.size(), name) == 0) patch(at + 22);
  }
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    if (bytes.compare(at + 46, name.size(), name) == 0) patch(at + 24);
  }
  return bytes;
}

// A well-formed archive with one setting of `size` zero bytes. The zeros
// are written to a file in pieces: this process stays small, because a child
// run's peak memory counts what it shared with this process before exec.
std::string bombArchive(const fs::path& where, std::size_t size) {
  const fs::path zeros = where / "zeros";
  {
    std::ofstream out(zeros, std::ios::binary);
    const std::string piece(1 << 20, '\0');
    for (std::size_t done = 0; done < size; done += piece.size()) out << piece;
  }
  const fs::path path = where / "bomb.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  static const char kManifest[] = "serial=4711\n";
  zip_file_add(archive, "manifest.txt",
               zip_source_buffer(archive, kManifest, sizeof kManifest - 1, 0), 0);
  zip_file_add(archive, "settings/big", zip_source_file(archive, zeros.c_str(), 0, 0), 0);
  zip_close(archive);
  return readAll(path);
}

struct HostileCase {
  const char* name;
  std::string (*make)(const fs::path&);
  const char* reason;  // in the transcript's "cannot restore" line
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileArchiveTest : public SimFaultTest,
                           public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchiveTest, IsRefusedWithTheErrorResultAndTheSettingsStay) {
  setting("marker", "current");
  fs::create_directories(store());
  writeAll(store() / "backup.zip", GetParam().make(root_));
  const Outcome outcome = run(std::string("timeout 120\nrequest restore on\ntransition idle\n") +
                              "expect completions 1\nexpect setting marker current\n");
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find(GetParam().reason), std::string::npos) << outcome.output;
  EXPECT_EQ(strayNames(settings(), {"marker"}), std::vector<std::string>{});
  // Memory does not follow what the archive claims.
  EXPECT_LT(outcome.peakKiB, 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, HostileArchiveTest,
    ::testing::Values(
        HostileCase{"Claims4GiB", [](const fs::path& w) { return lyingArchive(w, 0xfffffffeu); },
                    "declares 4294967294 bytes; the limit is"},
        HostileCase{"Claims512MiB", [](const fs::path& w) { return lyingArchive(w, 512u << 20); },
                    "the limit of the expansion ratio is"},
        HostileCase{"ExpandsThousandfold",
                    [](const fs::path& w) { return bombArchive(w, std::size_t{64} << 20); },
                    "the limit of the expansion ratio is"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST_F(SimFaultTest, ExpectRemoteValidFailsOnATruncatedBackup) {
  setting("bulk", noise(64 << 10, 7));
  const Outcome made = run(std::string(kBackup) + "expect remote present\n");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string whole = readAll(store() / "backup.zip");
  writeAll(store() / "backup.zip", whole.substr(0, whole.size() / 2));
  const Outcome truncated = run("expect remote valid\n");
  EXPECT_EQ(truncated.status, 1) << truncated.output;
  EXPECT_NE(truncated.output.find("expected remote valid, saw not a whole backup"),
            std::string::npos)
      << truncated.output;
}

using Settings = std::map<std::string, std::string>;

// The settings a backup archive holds, by key; nothing when it is not a whole
// archive (libzip checks each entry's checksum as it is read to its end).
// Without ZIP_CHECKCONS: libzip's check wants a local header whose entry has
// a data descriptor to hold zeros for all three of its checksum and sizes,
// and libarchive writes the size there (which unzip and Python take).
std::optional<Settings> backupSettings(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return std::nullopt;
  Settings held;
  bool whole = true;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries && whole; ++i) {
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name.rfind("settings/", 0) != 0) continue;
    zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    std::string value;
    char buffer[4096];
    zip_int64_t n = 0;
    while (entry != nullptr && (n = zip_fread(entry, buffer, sizeof buffer)) > 0) {
      value.append(buffer, static_cast<std::size_t>(n));
    }
    whole = entry != nullptr && n == 0;
    if (entry != nullptr) zip_fclose(entry);
    held[name.substr(9)] = value;
  }
  zip_discard(archive);
  if (!whole) return std::nullopt;
  return held;
}

// The settings in a folder, by key.
Settings settingsIn(const fs::path& folder) {
  Settings held;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    held[entry.path().filename().string()] =
        entry.is_regular_file() ? readAll(entry.path()) : std::string("(not a file)");
  }
  return held;
}

// Makes `folder` hold exactly `settings`.
void putSettings(const fs::path& folder, const Settings& settings) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [key, value] : settings) writeAll(folder / key, value);
}

// Whether the backup-restore server answered that it made a backup.
bool answeredMade(const std::string& output) {
  const std::size_t answer = output.find("kep: answer backupCreated(\"");
  return answer != std::string::npos &&
         output.compare(output.find('\n', answer) - 7, 7, ", 0, 0)") == 0;
}

std::string faultLine(const std::string& call, int occurrence) {
  return "controller-sim: fault: " + call + " #" + std::to_string(occurrence) + ": ";
}

// The calls of the file work that a matrix fails in turn, each at every
// occurrence in a run, with the error it fails with.
struct FailingCall {
  const char* call;
  int error;
};
const FailingCall kFailingCalls[] = {
    {"opendir", EMFILE}, {"readdir", EIO},  {"fstatat", EIO}, {"open", EMFILE},
    {"read", EIO},       {"write", ENOSPC}, {"fsync", EIO},   {"syncfs", EIO},
    {"rename", EIO},     {"exchange", EIO}, {"link", EIO},    {"mkdir", EIO},
};

// A name the fault plan takes for an error.
std::string errorName(int error) {
  switch (error) {
    case EMFILE:
      return "EMFILE";
    case ENOSPC:
      return "ENOSPC";
    default:
      return "EIO";
  }
}

// Each call of the file work a backup makes, failed in turn: the stored
// backup is the one before, or a whole one of every setting as it is; a
// backup that fails says why, naming the setting or the folder.
TEST_F(SimFaultTest, EveryFailingCallOfABackupKeepsTheStoredBackupOrStoresEverySetting) {
  setting("marker", "first");
  setting("alpha", "1");
  setting("beta", "2");
  const Outcome first = run(kBackup);
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string stored = readAll(store() / "backup.zip");
  setting("marker", "second");
  setting("gamma", "3");
  const Settings now = settingsIn(settings());

  // The reasons a failed walk of the settings must give, among the runs that
  // fail that call.
  const std::map<std::string, std::vector<std::string>> reasons{
      {"opendir",
       {"kep: cannot make the backup: cannot list the settings folder " + settings().string() +
        ": " + std::strerror(EMFILE)}},
      {"readdir",
       {"kep: cannot make the backup: cannot list the settings folder " + settings().string() +
        " whole: " + std::strerror(EIO)}},
      {"fstatat", {"kep: cannot make the backup: cannot read settings/"}},
      {"read", {"kep: cannot make the backup: cannot read settings/"}},
  };
  for (const FailingCall& failing : kFailingCalls) {
    std::string seen;
    int occurrence = 1;
    for (;; occurrence += matrixStride()) {
      Harm harm;
      harm.faults = std::string(failing.call) + ":" + std::to_string(occurrence) + ":" +
                    errorName(failing.error);
      const Outcome outcome = run(kBackup, harm);
      // The run that no longer reaches the call made the backup.
      const bool made =
          outcome.output.find(faultLine(failing.call, occurrence)) != std::string::npos;
      const std::string at = harm.faults + "\n" + outcome.output;
      seen += outcome.output;
      EXPECT_EQ(outcome.signal, 0) << at;
      EXPECT_EQ(outcome.output.find("boost::"), std::string::npos) << at;
      if (answeredMade(outcome.output)) {
        EXPECT_EQ(backupSettings(kep() / "backup.zip"), now) << at;
      }
      if (readAll(store() / "backup.zip") != stored) {
        EXPECT_EQ(backupSettings(store() / "backup.zip"), now) << at;
        EXPECT_NE(outcome.output.find("Backup successful"), std::string::npos) << at;
        writeAll(store() / "backup.zip", stored);
      } else {
        EXPECT_EQ(outcome.output.find("Backup successful"), std::string::npos) << at;
      }
      if (!made) break;
      ASSERT_LT(occurrence, 200) << failing.call << " never stops being made";
    }
    if (std::string("opendir readdir fstatat open read write fsync rename").find(failing.call) !=
        std::string::npos) {
      EXPECT_GT(occurrence, 1) << "no backup made a call of " << failing.call;
    }
    // Among every occurrence: the few that are the walk's are not all among
    // every fifth.
    const auto expected = matrixStride() == 1 ? reasons.find(failing.call) : reasons.end();
    for (const std::string& reason :
         expected == reasons.end() ? std::vector<std::string>{} : expected->second) {
      EXPECT_NE(seen.find(reason), std::string::npos) << failing.call << ": " << reason;
    }
  }
}

// With as few files as a shell's `ulimit -n 7` allows, the listing of the
// settings fails where it is not stopped at start: the backup fails, and the
// stored one stays.
TEST_F(SimFaultTest, ABackupWithFewFilesOpenKeepsTheStoredBackupOrStoresEverySetting) {
  if (kSanitized) {
    // Their checks of memory open a pipe each, and report what they cannot
    // check as a fault of the program.
    GTEST_SKIP() << "the sanitizers' runtime needs files of its own";
  }
  setting("alpha", "1");
  setting("beta", "2");
  setting("gamma", "3");
  const Outcome first = run(kBackup);
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string stored = readAll(store() / "backup.zip");
  setting("alpha", "changed");
  std::string failed;
  for (const long files : {6L, 7L, 8L, 9L, 10L}) {
    Harm harm;
    harm.openFileLimit = files;
    const Outcome outcome = run(kBackup, harm);
    const std::string at = std::to_string(files) + " files:\n" + outcome.output;
    EXPECT_EQ(outcome.signal, 0) << at;
    if (answeredMade(outcome.output)) {
      EXPECT_EQ(backupSettings(kep() / "backup.zip"), settingsIn(settings())) << at;
    }
    if (readAll(store() / "backup.zip") != stored) {
      EXPECT_EQ(backupSettings(store() / "backup.zip"), settingsIn(settings())) << at;
      writeAll(store() / "backup.zip", stored);
    } else {
      failed += outcome.output;
    }
  }
  // At the fewest, the settings cannot all be read, and the backup says so.
  EXPECT_NE(failed.find("kep: cannot make the backup: "), std::string::npos) << failed;
  EXPECT_NE(failed.find(std::strerror(EMFILE)), std::string::npos) << failed;
}

// Settings as a backup finds them besides regular files: a link is stored as
// what it points to; what no backup can hold fails it, by name, and the
// stored backup stays.
// A setting's mode goes into its backup and comes back with the restore,
// whatever the restoring run's umask.
TEST_F(SimFaultTest, ARestoredSettingHasTheModeItWasBackedUpWith) {
  setting("private", "p");
  setting("open", "o");
  fs::permissions(settings() / "private", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(settings() / "open",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(run(kBackup).status, 0);
  fs::permissions(settings() / "private", fs::perms::all);
  fs::permissions(settings() / "open", fs::perms::owner_read);
  const mode_t before = ::umask(077);
  const Outcome restored = run(kRestore);
  ::umask(before);
  ASSERT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(fs::status(settings() / "private").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(settings() / "open").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(SimFaultTest, LinksAreStoredAsWhatTheyPointToAndSpecialFilesFailTheBackupByName) {
  setting("target", "pointed");
  fs::create_symlink("target", settings() / "relative");
  const Outcome linked = run(std::string(kBackup) + "expect remote present\n");
  ASSERT_EQ(linked.status, 0) << linked.output;
  EXPECT_EQ(backupSettings(store() / "backup.zip"),
            (Settings{{"relative", "pointed"}, {"target", "pointed"}}));
  const std::string stored = readAll(store() / "backup.zip");

  struct Special {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Special specials[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "settings/odd is a fifo; a backup holds regular files"},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); },
       "settings/odd is a folder; a backup holds regular files"},
      {"socket", [](const fs::path& p) { ASSERT_EQ(mknod(p.c_str(), S_IFSOCK | 0644, 0), 0); },
       "settings/odd is a socket; a backup holds regular files"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("missing", p); },
       "settings/odd is a symbolic link to nothing"},
      {"link to a folder", [](const fs::path& p) { fs::create_symlink("/", p); },
       "settings/odd is a symbolic link to a folder"},
      {"no setting's name", [](const fs::path& p) { writeAll(p.parent_path() / "o d", "x"); },
       "settings/o d is no setting"},
  };
  for (const Special& special : specials) {
    special.make(settings() / "odd");
    const Outcome outcome = run(kBackup);
    EXPECT_EQ(outcome.status, 0) << special.what << "\n" << outcome.output;
    EXPECT_NE(outcome.output.find("kep: cannot make the backup: " + special.reason),
              std::string::npos)
        << special.what << "\n"
        << outcome.output;
    EXPECT_TRUE(readAll(store() / "backup.zip") == stored) << special.what;
    fs::remove_all(settings() / "odd");
    fs::remove(settings() / "o d");
  }
}

// Each call of the file work a restore makes, failed in turn: what the
// answer says is what the settings are, then and after the next start.
TEST_F(SimFaultTest, EveryFailingCallOfARestoreAnswersWhatTheSettingsAre) {
  setting("marker", "first");
  setting("alpha", "1");
  const Outcome backup = run(kBackup);
  ASSERT_EQ(backup.status, 0) << backup.output;
  const Settings backedUp = settingsIn(settings());
  setting("marker", "second");
  setting("extra", "x");
  const Settings before = settingsIn(settings());

  for (const FailingCall& failing : kFailingCalls) {
    int occurrence = 1;
    for (;; occurrence += matrixStride()) {
      Harm harm;
      harm.faults = std::string(failing.call) + ":" + std::to_string(occurrence) + ":" +
                    errorName(failing.error);
      const Outcome outcome = run(kRestore, harm);
      const bool made =
          outcome.output.find(faultLine(failing.call, occurrence)) != std::string::npos;
      const std::string at = harm.faults + "\n" + outcome.output;
      EXPECT_EQ(outcome.signal, 0) << at;
      EXPECT_EQ(outcome.output.find("boost::"), std::string::npos) << at;
      const bool restored =
          outcome.output.find("kep: answer backupRestored(0, 0)") != std::string::npos;
      const Settings now = settingsIn(settings());
      EXPECT_EQ(now, restored ? backedUp : before) << at;
      const Outcome next = run(kOpenOnly);
      EXPECT_EQ(next.status, 0) << at << next.output;
      EXPECT_EQ(settingsIn(settings()), now) << at << next.output;
      EXPECT_EQ(strayNames(state_, {"settings", "fileserver", "kep", "tmp", "locked"}),
                std::vector<std::string>{})
          << at;
      if (now != before) putSettings(settings(), before);
      if (!made) break;
      ASSERT_LT(occurrence, 200) << failing.call << " never stops being made";
    }
    // Not every call is made in a restore: a file system that can exchange
    // two names takes no link.
    if (std::string(failing.call) == "fsync" || std::string(failing.call) == "rename") {
      EXPECT_GT(occurrence, 1) << "no restore made a call of " << failing.call;
    }
  }
}

// A restore on a file system that cannot exchange two names swaps by two
// renames, with folders of earlier restores that could not be removed
// beside it: killed at any call, the next start leaves the settings as they
// were or as restored, whole, and nothing else.
TEST_F(SimFaultTest, AKillAtAnyCallOfARestoreByRenamesLeavesOneWholeSettingsFolder) {
  setting("marker", "first");
  setting("alpha", "1");
  const Outcome backup = run(kBackup);
  ASSERT_EQ(backup.status, 0) << backup.output;
  const Settings backedUp = settingsIn(settings());
  setting("marker", "second");
  setting("extra", "x");
  const Settings before = settingsIn(settings());
  // Names a listing may give before the real one.
  const auto leaveStale = [this] {
    for (const char* name : {"0stale", "1stale", "2stale", "Astale", "Zstale", "astale"}) {
      putSettings(state_ / ("settings.old-" + std::string(name)), {{"marker", "stale"}});
    }
  };
  leaveStale();
  for (const char* call : {"rename", "fsync", "write", "open", "link"}) {
    int occurrence = 1;
    for (;; occurrence += matrixStride()) {
      Harm harm;
      harm.faults =
          "exchange:*:EINVAL," + std::string(call) + ":" + std::to_string(occurrence) + ":kill";
      const Outcome killed = run(kRestore, harm);
      // The run that no longer reaches the call restored the backup.
      const bool made = killed.output.find(faultLine(call, occurrence)) != std::string::npos;
      const std::string at = harm.faults + "\n" + killed.output;
      EXPECT_EQ(killed.signal, made ? SIGKILL : 0) << at;
      const Outcome next = run(kOpenOnly);
      EXPECT_EQ(next.status, 0) << at << next.output;
      const Settings now = settingsIn(settings());
      EXPECT_TRUE(now == before || now == backedUp) << at << next.output;
      EXPECT_EQ(strayNames(state_, {"settings", "fileserver", "kep", "tmp", "locked"}),
                std::vector<std::string>{})
          << at << next.output;
      if (now != before) putSettings(settings(), before);
      leaveStale();
      if (!made) break;
      ASSERT_LT(occurrence, 200) << call << " never stops being made";
    }
    EXPECT_GT(occurrence, 1) << "no restore made a call of " << call;
  }
}

// Mount points at or under `folder` in a mountinfo file.
std::vector<std::string> mountsUnder(const fs::path& mountinfo, const fs::path& folder) {
  std::vector<std::string> found;
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string skipped;
    std::string escaped;
    for (int i = 0; i < 4; ++i) fields >> skipped;
    fields >> escaped;
    // Blanks and backslashes are written as octal escapes (\040).
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size()) {
        point += static_cast<char>(std::stoi(escaped.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    if ((point + "/").rfind(folder.string() + "/", 0) == 0) found.push_back(point);
  }
  return found;
}

// Whether a process of the process group `group` is still running; one that
// has ended (a zombie) has closed its files and left its namespaces.
bool groupRunning(pid_t group) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "PID (NAME) STATE PPID PGRP ...", where NAME may hold anything.
    const std::string stat = readAll(entry.path() / "stat");
    const std::size_t fields = stat.rfind(')');
    if (fields == std::string::npos) continue;
    std::istringstream rest(stat.substr(fields + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') {
      return true;
    }
  }
  return false;
}

// A mounted case killed with SIGKILL, as a harness's time-out ends it, leaves
// no mount behind: the store that it mounts and controller-sim writes into is
// never in this process's mount namespace (the machine's, when this test runs
// on its own, as ctest runs it natively; under an emulator, the one ctest
// started it in), neither while the case runs nor after the kill.
TEST_F(SimFaultTest, AMountedCaseKilledWithSigkillLeavesNoMountBehind) {
  const fs::path tmp = fs::canonical(root_) / "tmp";
  fs::create_directories(tmp);
  const fs::path log = root_ / "case.log";
  // The case is started as ctest starts it: this program (through the
  // emulator, in a mount namespace made for it, where there is one).
  std::vector<std::string> words;
  if (*ZPX_MOUNT_NAMESPACE_LAUNCHER != '\0') words.push_back(ZPX_MOUNT_NAMESPACE_LAUNCHER);
  for (const std::string& word : zpx_test::targetCommand(
           fs::read_symlink("/proc/self/exe").string(),
           {"--gtest_filter=SimFaultTest.FullStoreOnAnotherFileSystemKeepsThePreviousBackup"})) {
    words.push_back(word);
  }
  const zpx_test::ExecStrings argv(std::move(words));
  const pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own, so that the runs it leaves can be ended.
    setpgid(0, 0);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    setenv("TMPDIR", tmp.c_str(), 1);
    execv(argv.get()[0], argv.get());
    _exit(127);
  }
  const int forkError = errno;

  // Killed once controller-sim has written into the store that the case mounted.
  const fs::path theirs = fs::path("/proc") / std::to_string(pid);
  std::vector<std::string> seenHere;
  bool used = false;
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0 && !used && (ended = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    for (const std::string& point : mountsUnder(theirs / "mountinfo", tmp)) {
      std::error_code error;
      used = used || !fs::is_empty(theirs.string() + "/root" + point, error);
    }
    if (used) seenHere = mountsUnder("/proc/self/mountinfo", tmp);
    if (!used) usleep(1000);
  }
  if (pid > 0 && ended == 0) {
    kill(pid, SIGKILL);
    ended = waitpid(pid, &status, 0);
  }
  const std::vector<std::string> left = mountsUnder("/proc/self/mountinfo", tmp);
  // The controller-sim runs that the killed process leaves are ended before
  // the folders go.
  if (pid > 0) kill(-pid, SIGKILL);
  const auto ending = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0 && groupRunning(pid) && std::chrono::steady_clock::now() < ending) usleep(1000);
  const std::string output = readAll(log);
  ASSERT_GT(pid, 0) << "cannot start the case: " << std::strerror(forkError);
  ASSERT_EQ(ended, pid);
  ASSERT_FALSE(groupRunning(pid)) << "a controller-sim run that the case left did not end";
  const std::size_t skipped = output.find(": Skipped\n");
  if (!used && WIFEXITED(status) && skipped != std::string::npos) {
    const std::size_t reason = skipped + 10;
    GTEST_SKIP() << "the mounted case was skipped: "
                 << output.substr(reason, output.find('\n', reason) - reason);
  }
  ASSERT_TRUE(used) << "no controller-sim run wrote into the store that the case mounted:\n"
                    << output;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << output;
  EXPECT_EQ(seenHere, std::vector<std::string>{}) << "seen here while the case ran";
  EXPECT_EQ(left, std::vector<std::string>{}) << "left here after the kill";
}

// Archives bounded before they are read: by what their end record declares,
// before libzip reads the central directory, and by their expansion in all.

// An archive of `count` empty settings with names of `nameBytes` bytes,
// written straight to `path` (never held here: a child's peak memory counts
// what it shared with this process before exec).
void writeLongNameArchive(const fs::path& path, int count, std::size_t nameBytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto put = [&out](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const auto name = [nameBytes](int i) {
    std::string key = "settings/" + std::to_string(i) + "-";
    return key + std::string(nameBytes - key.size(), 'k');
  };
  std::vector<std::uint32_t> offsets;
  for (int i = 0; i < count; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(out.tellp()));
    put(0x04034b50, 4);  // a stored local header: no data, no checksum
    put(20, 2), put(0, 2), put(0, 2), put(0, 4), put(0, 4), put(0, 4), put(0, 4);
    put(nameBytes, 2), put(0, 2);
    out << name(i);
  }
  const auto directory = static_cast<std::uint32_t>(out.tellp());
  for (int i = 0; i < count; ++i) {
    put(0x02014b50, 4);
    put(20, 2), put(20, 2), put(0, 2), put(0, 2), put(0, 4), put(0, 4), put(0, 4), put(0, 4);
    put(nameBytes, 2), put(0, 2), put(0, 2), put(0, 2), put(0, 2), put(0, 4);
    put(offsets[static_cast<std::size_t>(i)], 4);
    out << name(i);
  }
  const auto end = static_cast<std::uint32_t>(out.tellp());
  put(0x06054b50, 4), put(0, 2), put(0, 2), put(count, 2), put(count, 2);
  put(end - directory, 4), put(directory, 4), put(0, 2);
}

TEST_F(SimFaultTest, LongEntryNamesAreRefusedByTheEndRecordBeforeTheArchiveIsRead) {
  setting("marker", "current");
  fs::create_directories(store());
  // 2,600 names of 60 KB: a central directory of 156 MB that libzip would
  // hold, with its entries, before any entry could be looked at.
  writeLongNameArchive(store() / "backup.zip", 2600, 60000);
  const Outcome outcome = run(std::string("timeout 120\nrequest restore on\ntransition idle\n") +
                              "expect completions 1\nexpect setting marker current\n");
  EXPECT_EQ(outcome.status, 0) << outcome.output.substr(0, 4000);
  EXPECT_NE(outcome.output.find("kep: cannot read the backup's properties: the central directory "
                                "of 156119600 bytes is larger than 2600 entries take"),
            std::string::npos)
      << outcome.output.substr(0, 4000);
  EXPECT_EQ(strayNames(settings(), {"marker"}), std::vector<std::string>{});
  EXPECT_LT(outcome.peakKiB, 256 * 1024);
}

// `count` entries of `size` zero bytes each, none over the ratio floor.
std::string manySmallBombs(int count, std::size_t size) {
  static const std::string zeros(std::size_t{1} << 20, '\0');
  const fs::path path = fs::temp_directory_path() / ("small-bombs-" + std::to_string(getpid()));
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  static const char kManifest[] = "serial=4711\n";
  zip_file_add(archive, "manifest.txt",
               zip_source_buffer(archive, kManifest, sizeof kManifest - 1, 0), 0);
  for (int i = 0; i < count; ++i) {
    const std::string name = "settings/zeros" + std::to_string(i);
    zip_file_add(archive, name.c_str(), zip_source_buffer(archive, zeros.data(), size, 0), 0);
  }
  zip_close(archive);
  const std::string bytes = readAll(path);
  fs::remove(path);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    BoundedArchives, HostileArchiveTest,
    ::testing::Values(HostileCase{
        "ManyEntriesOfOneMiBAddUpToABomb",
        [](const fs::path&) { return manySmallBombs(64, std::size_t{1} << 20); },
        " in all; the limit of the expansion ratio is 200"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
