#include "support/timeline.h"

#include <utility>

#include "diagnostics/diagnostics_seam.h"
#include "forwarding/active_object.h"
#include "forwarding/call.h"
#include "forwarding/kep2i.h"
#include "kep2i/kep2i_seam.h"
#include "service/action_service.h"

namespace zpx_test {

namespace {

namespace forwarding = zel::platform::forwarding;
using forwarding::Call;
using zel::platform::diagnostics::Record;
using zel::platform::diagnostics::RecordKind;

// The entries of the calls: each call as it is written, a post with the
// outcome text of the completion posted, and the moments the module lets go
// of the backup-restore server, the connection and the service.
class TimelineObserver final : public forwarding::CallObserver {
 public:
  explicit TimelineObserver(Timeline& timeline) : timeline_(timeline) {}

  void calling(const Call& call) override {
    if (call.of("IObjectFactory") || call.of("IAction")) return;
    if (call.is(forwarding::op::kEnqueue)) {
      const auto* logging =
          dynamic_cast<const zel::service::LoggingAction*>(call.arguments.front().reference);
      std::string entry = "post " + (logging != nullptr ? logging->getText() : "?");
      if (timeline_.postSuffix) entry += timeline_.postSuffix();
      timeline_.add(std::move(entry));
      return;
    }
    timeline_.add(call.text());
  }

  void released(const char* interfaceName, const std::string&) override {
    const std::string name = interfaceName;
    if (name == "IKepServer" || name == "IKepServerConnection" ||
        name == "IKepBackupRestoreService") {
      timeline_.add("~" + name);
    }
  }

 private:
  Timeline& timeline_;
};

// IKepServer::Connect hands out what the seam holds. Once a connection is
// opened, a fresh wrapper takes this one's place in the seam, so the module's
// reference is the last one and ~IKepServer marks when it lets go. The
// connections and services it hands out are fresh ones each time already.
class TimelineKepServer final : public forwarding::KepServerWrapper {
 public:
  using KepServerWrapper::KepServerWrapper;
  std::shared_ptr<kep2i::IKepServerConnection> openConnection(const std::string& name) override {
    auto connection = KepServerWrapper::openConnection(name);
    zel::platform::kep2i::installKepServer(
        std::make_shared<TimelineKepServer>(targetPointer(), observers()));
    return connection;
  }
};

}  // namespace

Timeline::Timeline()
    : records_([this](const Record& record) {
        switch (record.kind) {
          case RecordKind::kTrace:
            add("trace " + std::to_string(record.code) + " " + record.text);
            break;
          case RecordKind::kMessage:
            add("message " + std::to_string(record.code) + " " + record.text);
            break;
          case RecordKind::kEvent:
            add("event " + std::to_string(record.code));
            break;
        }
      }) {}

void Timeline::add(std::string entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Timeline::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.swap(entries_);
  return out;
}

zel::platform::PlatformServers Timeline::servers(const MockPlatform& mocks,
                                                 std::shared_ptr<ManualObjectFactory> objects) {
  const auto observers = forwarding::makeObservers({std::make_shared<TimelineObserver>(*this)});
  zel::platform::PlatformServers targets = mocks.servers(std::move(objects));
  targets.kep = nullptr;
  zel::platform::PlatformServers servers = zel::platform::observed(targets, observers);
  servers.kep = std::make_shared<TimelineKepServer>(mocks.kepServer, observers);
  return servers;
}

}  // namespace zpx_test
