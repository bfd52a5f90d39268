// An active-object factory that names the threads of its active objects "ao"
// in the transcript: each action names the thread it runs on, then runs.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>

#include <zel/iface/ao/IObjectFactory.h>

namespace zpx_sim {

// Active objects of `inner`, whose actions run on threads named "ao".
std::shared_ptr<zel::iface::ao::IObjectFactory> aoThreadNamingFactory(
    std::shared_ptr<zel::iface::ao::IObjectFactory> inner);

}  // namespace zpx_sim
