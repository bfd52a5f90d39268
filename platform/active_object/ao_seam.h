// Test seam of the active-object stand-in (not part of the platform's
// interface): replace the factory that IObjectFactory::GetObjectFactory
// returns, e.g. by one whose active objects run actions only when a test says.
#pragma once

#include <memory>

#include <zel/iface/ao/IObjectFactory.h>

namespace zel {
namespace platform {
namespace ao {

// nullptr restores the threaded factory.
void installObjectFactory(std::shared_ptr<iface::ao::IObjectFactory> factory);

// The threaded factory: each active object has one worker thread running its
// actions in FIFO order. An exception from execute() is reported on standard
// error and the worker goes on. Dropping the last reference runs what is still
// queued, then joins the worker (or detaches it, when dropped on the worker).
std::shared_ptr<iface::ao::IObjectFactory> threadedObjectFactory();

}  // namespace ao
}  // namespace platform
}  // namespace zel
