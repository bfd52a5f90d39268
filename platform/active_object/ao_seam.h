// Test seam of the active-object stand-in (not part of the platform's
// interface): replace the factory that IObjectFactory::GetObjectFactory
// returns, e.g. by one whose active objects run actions only when a test says.
#pragma once

#include <memory>

#include <zel/iface/ao/IObjectFactory.h>

#include "common/thread_hooks.h"

namespace zel {
namespace platform {
namespace ao {

// nullptr restores the threaded factory.
void installObjectFactory(std::shared_ptr<iface::ao::IObjectFactory> factory);

// The process's thread hooks (common/thread_hooks.h), nullptr for none: the
// threaded active objects made while they are installed, and the hosts'
// simulated servers, start, wait and join through them. Installed before
// the threads that use them start, removed after they have ended.
void installThreadHooks(ThreadHooks* hooks);
ThreadHooks* threadHooks();

// The threaded factory: each active object has one worker thread running its
// actions in FIFO order. An exception from execute() is reported on standard
// error and the worker goes on. Dropping the last reference runs what is still
// queued, then joins the worker (or detaches it, when dropped on the worker).
std::shared_ptr<iface::ao::IObjectFactory> threadedObjectFactory();

}  // namespace ao
}  // namespace platform
}  // namespace zel
