// The active-object factory installed for the module: the platform's threaded
// active objects, with every enqueued action counted until it has run, so that
// `settle` knows when the posted completions are done.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <zel/iface/ao/IObjectFactory.h>

#include "transcript.h"
#include "vocabulary.h"

namespace zpx {
namespace sim {

class CountingObjectFactory final : public zel::iface::ao::IObjectFactory {
 public:
  CountingObjectFactory(Transcript& transcript,
                        std::shared_ptr<zel::iface::ao::IObjectFactory> inner)
      : transcript_(transcript), inner_(std::move(inner)) {}

  std::shared_ptr<zel::iface::ao::IActiveObject> createActiveObject() override;

  void enqueued();
  void executed();
  bool waitIdle(Clock::time_point deadline);
  bool idle() const;
  Transcript& transcript() { return transcript_; }

 private:
  Transcript& transcript_;
  std::shared_ptr<zel::iface::ao::IObjectFactory> inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  long pending_ = 0;
};

}  // namespace sim
}  // namespace zpx
