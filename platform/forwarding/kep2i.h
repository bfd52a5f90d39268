// Forwarding wrappers of the backup-restore interface: the server, a
// client's connection and the service (forwarding/call.h); and the monitors
// the module hands the service, for a server to observe its answers to the
// module. With observers,
// the connection a server opens and the service a connection hands out are
// handed on behind wrappers of their own, a fresh one each time, with the
// same observers; a connection is named by its client (Call::subject).
// Thread-safety: as the target's.
// Header only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <zel/iface/kep2i/IBackupCreatedMonitor.h>
#include <zel/iface/kep2i/IBackupPropertiesMonitor.h>
#include <zel/iface/kep2i/IKepBackupRestoreService.h>
#include <zel/iface/kep2i/IKepServer.h>
#include <zel/iface/kep2i/IKepServerConnection.h>
#include <zel/iface/kep2i/IRestoreMonitor.h>
#include <zel/iface/kep2i/IdentificationSet.h>

#include "forwarding/forwarding.h"

namespace zel {
namespace platform {
namespace forwarding {

// The operations observers test for (Call::is).
namespace op {
constexpr Operation kCreateBackup{"IKepBackupRestoreService", "createBackup"};
constexpr Operation kRequestBackupProperties{"IKepBackupRestoreService", "requestBackupProperties"};
constexpr Operation kRestoreBackup{"IKepBackupRestoreService", "restoreBackup"};
constexpr Operation kBackupCreated{"IBackupCreatedMonitor", "backupCreated"};
constexpr Operation kPropertiesCreated{"IBackupPropertiesMonitor", "propertiesCreated"};
constexpr Operation kBackupRestored{"IRestoreMonitor", "backupRestored"};
}  // namespace op

// In front of the module's monitors, for the server that answers them.
class BackupCreatedMonitorWrapper : public Forwarding<iface::kep2i::IBackupCreatedMonitor> {
 public:
  explicit BackupCreatedMonitorWrapper(
      std::shared_ptr<iface::kep2i::IBackupCreatedMonitor> target = nullptr,
      ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IBackupCreatedMonitor", std::move(target), std::move(observers),
                   std::move(subject)) {}

  void backupCreated(const std::string& backupPath, std::int32_t ignored,
                     iface::kep2i::CreateResult result) override {
    observed(op::kBackupCreated,
             {Argument::text(backupPath), Argument::number(ignored), Argument::number(result)},
             [&] { target().backupCreated(backupPath, ignored, result); });
  }
};

// An identification is written as its serial number; none is an object, not
// written.
class BackupPropertiesMonitorWrapper : public Forwarding<iface::kep2i::IBackupPropertiesMonitor> {
 public:
  explicit BackupPropertiesMonitorWrapper(
      std::shared_ptr<iface::kep2i::IBackupPropertiesMonitor> target = nullptr,
      ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IBackupPropertiesMonitor", std::move(target), std::move(observers),
                   std::move(subject)) {}

  void propertiesCreated(std::int32_t ignored,
                         const std::shared_ptr<iface::kep2i::IdentificationSet>& identification,
                         std::int32_t result) override {
    observed(
        op::kPropertiesCreated,
        {Argument::number(ignored),
         identification ? Argument::text(identification->getSerialnumber()) : Argument::object(),
         Argument::number(result)},
        [&] { target().propertiesCreated(ignored, identification, result); });
  }
};

class RestoreMonitorWrapper : public Forwarding<iface::kep2i::IRestoreMonitor> {
 public:
  explicit RestoreMonitorWrapper(std::shared_ptr<iface::kep2i::IRestoreMonitor> target = nullptr,
                                 ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IRestoreMonitor", std::move(target), std::move(observers), std::move(subject)) {
  }

  void backupRestored(std::int32_t ignored, std::int32_t result) override {
    observed(op::kBackupRestored, {Argument::number(ignored), Argument::number(result)},
             [&] { target().backupRestored(ignored, result); });
  }
};

class BackupRestoreServiceWrapper : public Forwarding<iface::kep2i::IKepBackupRestoreService> {
 public:
  explicit BackupRestoreServiceWrapper(
      std::shared_ptr<iface::kep2i::IKepBackupRestoreService> target = nullptr,
      ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IKepBackupRestoreService", std::move(target), std::move(observers),
                   std::move(subject)) {}

  void requestBackupProperties(
      const std::string& backupPath,
      std::shared_ptr<iface::kep2i::IBackupPropertiesMonitor> monitor) override {
    observed(op::kRequestBackupProperties, {Argument::text(backupPath), Argument::object()},
             [&] { target().requestBackupProperties(backupPath, std::move(monitor)); });
  }
  void createBackup(std::int32_t kind,
                    std::shared_ptr<iface::kep2i::IBackupCreatedMonitor> monitor) override {
    observed(op::kCreateBackup, {Argument::number(kind), Argument::object()},
             [&] { target().createBackup(kind, std::move(monitor)); });
  }
  void restoreBackup(std::int32_t kind, const std::string& backupPath,
                     std::shared_ptr<iface::kep2i::IRestoreMonitor> monitor) override {
    observed(op::kRestoreBackup,
             {Argument::number(kind), Argument::text(backupPath), Argument::object()},
             [&] { target().restoreBackup(kind, backupPath, std::move(monitor)); });
  }
};

class KepServerConnectionWrapper : public Forwarding<iface::kep2i::IKepServerConnection> {
 public:
  explicit KepServerConnectionWrapper(
      std::shared_ptr<iface::kep2i::IKepServerConnection> target = nullptr,
      ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IKepServerConnection", std::move(target), std::move(observers),
                   std::move(subject)) {}

  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> getBackupRestoreService() override {
    return wrapped<BackupRestoreServiceWrapper>(observed(
        "getBackupRestoreService", {}, [&] { return target().getBackupRestoreService(); }));
  }
  void close() override {
    observed("close", {}, [&] { target().close(); });
  }
};

class KepServerWrapper : public Forwarding<iface::kep2i::IKepServer> {
 public:
  explicit KepServerWrapper(std::shared_ptr<iface::kep2i::IKepServer> target = nullptr,
                            ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IKepServer", std::move(target), std::move(observers), std::move(subject)) {}

  std::shared_ptr<iface::kep2i::IKepServerConnection> openConnection(
      const std::string& clientName) override {
    return wrapped<KepServerConnectionWrapper>(
        observed("openConnection", {Argument::text(clientName)},
                 [&] { return target().openConnection(clientName); }),
        clientName);
  }
};

}  // namespace forwarding
}  // namespace platform
}  // namespace zel
