/*
 * Wraps each completion callback with its text in an action and queues that on the single active
 * object obtained at construction, whose thread later calls execute().
 */
#include "service/action_service.h"

#include <utility>

#include <zel/iface/ao/IObjectFactory.h>
#include <boost/function/function_base.hpp>

namespace zel {
namespace service {

LoggingAction::LoggingAction(const boost::function<void()>& callback, const std::string& text)
    : callback(callback), text(text) {}

LoggingAction::~LoggingAction() = default;

void LoggingAction::execute() {
  if (!callback) {
    // post() accepts an empty callback unchecked, so the error surfaces here, on the executing
    // thread.
    throw boost::bad_function_call();
  }
  callback();
}

NullService::~NullService() = default;

bool NullService::isActive() { return false; }

void NullService::activate() {}

ActionService::ActionService() : nullService(std::make_shared<NullService>()) {
  std::shared_ptr<iface::ao::IObjectFactory> factory =
      iface::ao::IObjectFactory::GetObjectFactory();
  activeObject = factory->createActiveObject();
}

ActionService::~ActionService() {
  activeObject.reset();
  nullService.reset();
}

void ActionService::post(boost::function<void()> callback, const std::string& text) {
  // LoggingAction takes const references, so the callback is copied here although post() owns its
  // parameter.
  std::shared_ptr<iface::ao::IAction> action = std::make_shared<LoggingAction>(callback, text);
  activeObject->enqueue(std::move(action));
}

}  // namespace service
}  // namespace zel
