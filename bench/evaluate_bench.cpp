// Item 5: evaluateState for each transition kind, with every trace level off,
// against a configuration server held in memory. The anchor is the floor of
// each case: its disabled trace checks and its configuration queries made on
// a server pointer already held, which leaves the cost of fetching the server
// afresh for every query and of the client's own decisions.
#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <kiv_diagnostics.h>
#include <zel/dvcprx/zpx/IConfigServer.h>

#include "allocation_counter.h"
#include "backup_restore_action.h"
#include "controller_connector/controller_connector_seam.h"
#include "diagnostics/diagnostics_seam.h"
#include "table_reporter.h"

namespace zpx_bench {
namespace {

namespace dz = zel::dvcprx::zpx;

// Request flags in memory; nothing else is asked during evaluation.
class MemoryConfigServer final : public dz::IConfigServer {
 public:
  MemoryConfigServer(bool backup, bool restore, bool remove)
      : backup_(backup), restore_(restore), delete_(remove) {}
  int getControllerSerialNumber() override { return 1; }
  void reportBootUDError(int) override {}
  // Relaxed loads are enough because each flag stands alone and no other data is published through
  // it. They also keep the server's own share of a timed query close to that of a plain read.
  bool isBackupRequested() override { return backup_.load(std::memory_order_relaxed); }
  void clearBackupRequest() override { backup_.store(false); }
  bool isRestoreRequested() override { return restore_.load(std::memory_order_relaxed); }
  void setRestoreRequested(bool requested) override { restore_.store(requested); }
  bool isDeleteRequested() override { return delete_.load(std::memory_order_relaxed); }
  void setDeleteRequested(bool requested) override { delete_.store(requested); }

 private:
  std::atomic<bool> backup_, restore_, delete_;
};

// One evaluation to time. The flags and `armed` set it up, `answer` is checked once before timing,
// and the two counts size the loops of evaluateFloor. Nothing compares the counts with what
// evaluateState really does, so a change to its queries or trace sites has to be carried over here
// by hand.
struct Case {
  const char* name;
  dz::TransitionKind kind;
  bool backup, restore, remove, armed;
  dz::EvaluationResult answer;
  int queries;      // configuration-server calls the evaluation makes
  int traceChecks;  // trace sites it passes
};

// A case's position becomes the number in its benchmark names, and the allocation row below reads
// evaluate.module.0, so the first entry has to stay the idle case with nothing requested.
const Case kCases[] = {
    {"IDLE, nothing requested", dz::TRANSITION_IDLE, false, false, false, false, dz::NOTHING_TO_DO,
     2, 2},
    {"IDLE, delete requested", dz::TRANSITION_IDLE, false, false, true, false, dz::SOMETHING_TO_DO,
     1, 3},
    {"IDLE, restore requested", dz::TRANSITION_IDLE, false, true, false, false, dz::SOMETHING_TO_DO,
     2, 3},
    {"SLEEP, backup requested, armed", dz::TRANSITION_SLEEP, true, false, false, true,
     dz::SOMETHING_TO_DO, 1, 3},
    {"SLEEP, nothing requested", dz::TRANSITION_SLEEP, false, false, false, true, dz::NOTHING_TO_DO,
     1, 2},
    {"ARM_BACKUP", dz::TRANSITION_ARM_BACKUP, true, true, true, false, dz::NOTHING_TO_DO, 0, 2},
    {"other kind (42)", 42, true, true, true, false, dz::NOTHING_TO_DO, 0, 2},
};

// The caller gets its own share of the server, so it can go on using the object after another one,
// or none, is installed.
std::shared_ptr<MemoryConfigServer> installServer(const Case& c) {
  auto server = std::make_shared<MemoryConfigServer>(c.backup, c.restore, c.remove);
  zel::platform::controller_connector::installConfigServer(server);
  return server;
}

void evaluateModule(benchmark::State& state, const Case& c) {
  zel::platform::diagnostics::setTraceLevel(0);
  auto server = installServer(c);
  auto client = std::make_shared<dz::ABackupRestoreActionClient>();
  // Ending an arm transition is what arms the client; it happens once, outside the timed loop.
  if (c.armed) client->endTransition(dz::TRANSITION_ARM_BACKUP);
  if (client->evaluateState(c.kind) != c.answer) {
    // No return is needed: after a skip the loop below runs no iterations, and control still
    // reaches the line that uninstalls the server.
    state.SkipWithError("the case is not set up for the answer it names");
  }
  // Starts after the server, the client and a first evaluation exist, so their allocations are not
  // counted.
  AllocationMeter allocations;
  for (auto _ : state) benchmark::DoNotOptimize(client->evaluateState(c.kind));
  allocations.report(state);
  zel::platform::controller_connector::installConfigServer(nullptr);
}

void evaluateFloor(benchmark::State& state, const Case& c) {
  zel::platform::diagnostics::setTraceLevel(0);
  const std::shared_ptr<dz::IConfigServer> server = installServer(c);
  // The loop needs only the pointer held here, so nothing in it fetches the installed server.
  zel::platform::controller_connector::installConfigServer(nullptr);
  for (auto _ : state) {
    for (int i = 0; i < c.traceChecks; ++i) benchmark::DoNotOptimize(trace_enabled(2));
    // One query stands in for all kinds, as the three flag getters do the same relaxed load. Case
    // 0 makes 2 trace checks and 2 such calls an iteration; ARM_BACKUP makes 2 checks and no call.
    for (int i = 0; i < c.queries; ++i) benchmark::DoNotOptimize(server->isRestoreRequested());
  }
}

// Initialising this constant registers the benchmarks and their rows before main runs them.
const bool kRegistered = [] {
  int index = 0;
  for (const Case& c : kCases) {
    const std::string n = std::to_string(index++);
    benchmark::RegisterBenchmark(("evaluate.module." + n).c_str(), evaluateModule, c);
    benchmark::RegisterBenchmark(("evaluate.floor." + n).c_str(), evaluateFloor, c);
    addRow({5,
            std::string("evaluateState, ") + c.name,
            {"evaluate.module." + n},
            Unit::kNanoseconds,
            "trace checks + queries, held server",
            {"evaluate.floor." + n}});
  }
  addRow({5,
          "evaluateState allocations, IDLE, nothing requested",
          {"evaluate.module.0", "allocs/op"},
          Unit::kAllocations,
          "",
          {},
          Goal::kValueAtMost,
          0});
  return true;
}();

}  // namespace
}  // namespace zpx_bench
