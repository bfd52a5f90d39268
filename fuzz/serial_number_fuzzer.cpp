// The serial-number path of a restore with arbitrary serial texts from the
// backup: parseSerialNumber agrees with the standard base-10 conversion
// (strtol: leading blanks, one sign, digits up to the first non-digit, within
// 32 bits), and propertiesCreated always ends in exactly one way (a restore
// requested and no completion, or one "restore completed (failed)" with the
// request withdrawn) and never throws to the backup-restore server.
//
// Input: the serial text. When its length is even the controller's serial
// number is the text's own value (where it has one), so matches are reached.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <boost/function/function_base.hpp>

#include "active_object/ao_seam.h"
#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "fuzz_target.h"
#include "support/fakes.h"
#include "support/mocks.h"
#include "support/namespaces.h"

namespace {

using zpx_test::FakeController;

std::optional<std::int32_t> reference(const std::string& text) {
  const char* start = text.c_str();  // like the library, it stops at a NUL
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  if (end == start || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

struct Setup {
  Setup() {
    zel::platform::diagnostics::setTraceLevel(1);
    zel::platform::ao::installObjectFactory(factory);
    world.responder = [](zpx_test::ServiceRequest) {};  // answers never come
    world.install();
  }
  const zel::platform::diagnostics::ScopedSink silent{
      zel::platform::diagnostics::Sink([](const zel::platform::diagnostics::Record&) {})};
  std::shared_ptr<zpx_test::ManualObjectFactory> factory =
      std::make_shared<zpx_test::ManualObjectFactory>();
  FakeController world;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* const setup = new Setup;  // lives for the whole run
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> parsed = zpx::parseSerialNumber(text);
  const std::optional<std::int32_t> expected = reference(text);
  fuzzCheck(parsed == expected, "parseSerialNumber differs from the standard conversion");

  FakeController& world = setup->world;
  world.config->serial = (size % 2 == 0 && expected) ? *expected : 4711;
  world.config->restore = true;
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  client->connect();
  client->doAction(zpx::TRANSITION_IDLE, {});  // the properties request answered below
  world.log.take();
  try {
    client->propertiesCreated(0, zpx_test::identification(text), 0);
  } catch (...) {
    fuzzCheck(false, "propertiesCreated threw to the backup-restore server");
  }
  const std::size_t completions = setup->factory->last->queuedTexts().size();
  const bool restoreRequested = world.log.count("IKepBackupRestoreService::restoreBackup(") == 1;
  const bool match = expected && *expected == world.config->serial.load();
  if (match) {
    fuzzCheck(restoreRequested && completions == 0,
              "a matching serial did not request the restore");
  } else {
    fuzzCheck(!restoreRequested, "a restore was requested for a serial that does not match");
    fuzzCheck(
        completions == 1 && setup->factory->last->queuedTexts()[0] == "restore completed (failed)",
        "a serial that does not match did not end with one failure completion");
    fuzzCheck(!world.config->restore.load(), "the restore request was not withdrawn");
  }
  // No transition is under way, so the completion carries the empty callback.
  for (;;) {
    try {
      if (!setup->factory->last->runOne()) break;
    } catch (const boost::bad_function_call&) {
    }
  }
  client->disconnect();
  return 0;
}
