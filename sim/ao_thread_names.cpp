/*
 * Wraps a factory so that the naming travels with the work: the factory wraps the active objects
 * it creates, those wrap the actions enqueued on them, and a wrapped action names whatever thread
 * it finds itself running on before it runs the original.
 */
#include "ao_thread_names.h"

#include <utility>

#include "transcript.h"

namespace zpx_sim {
namespace {

namespace ao = zel::iface::ao;

constexpr const char* kThreadName = "ao";

class NamingAction final : public ao::IAction {
 public:
  explicit NamingAction(std::shared_ptr<ao::IAction> inner) : inner_(std::move(inner)) {}
  void execute() override {
    // Done for each action, since the running thread is unknown when the action is enqueued;
    // exceptions of the inner action pass through unchanged.
    nameThread(kThreadName);
    inner_->execute();
  }

 private:
  std::shared_ptr<ao::IAction> inner_;
};

class NamingActiveObject final : public ao::IActiveObject {
 public:
  explicit NamingActiveObject(std::shared_ptr<ao::IActiveObject> inner)
      : inner_(std::move(inner)) {}
  void enqueue(std::shared_ptr<ao::IAction> action) override {
    inner_->enqueue(std::make_shared<NamingAction>(std::move(action)));
  }

 private:
  std::shared_ptr<ao::IActiveObject> inner_;
};

class NamingFactory final : public ao::IObjectFactory {
 public:
  explicit NamingFactory(std::shared_ptr<ao::IObjectFactory> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ao::IActiveObject> createActiveObject() override {
    return std::make_shared<NamingActiveObject>(inner_->createActiveObject());
  }

 private:
  std::shared_ptr<ao::IObjectFactory> inner_;
};

}  // namespace

std::shared_ptr<ao::IObjectFactory> aoThreadNamingFactory(
    std::shared_ptr<ao::IObjectFactory> inner) {
  return std::make_shared<NamingFactory>(std::move(inner));
}

}  // namespace zpx_sim
