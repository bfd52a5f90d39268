// Completion dispatch. The actions of a transition never run the completion
// callback themselves: they post a copy of it with an outcome text, and the
// active object runs it later on its own thread.
//
// ActionService: one per client, living as long as the client. post() may be
// called from any thread; it takes no lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <zel/iface/ao/IAction.h>
#include <zel/iface/ao/IActiveObject.h>
#include <zel/iface/ao/IService.h>
#include <boost/function.hpp>

namespace zel {
namespace service {

// Runs one completion callback. `text` names the outcome; it is kept for the
// action's lifetime and has no effect on running.
class LoggingAction final : public iface::ao::IAction {
 public:
  LoggingAction(const boost::function<void()>& callback, const std::string& text);
  ~LoggingAction() override;

  // Calls the callback (its exceptions pass on). An empty callback raises
  // boost::bad_function_call and does nothing else.
  void execute() override;

  const std::string& getText() const { return text; }

 private:
  boost::function<void()> callback;
  std::string text;
};

// A service object without behaviour.
class NullService final : public iface::ao::IService {
 public:
  ~NullService() override;
  bool isActive() override;  // always false
  void activate() override;  // does nothing
};

class ActionService {
 public:
  // Asks the active-object library's factory, once, for an active object;
  // keeps no reference to the factory. Its exceptions pass on.
  ActionService();
  // Releases the active object first, then the null service. Actions already
  // posted stay with the active object.
  ~ActionService();

  ActionService(const ActionService&) = delete;
  ActionService& operator=(const ActionService&) = delete;

  // Hands a new LoggingAction with copies of `callback` and `text` to the
  // active object and returns; never runs the callback.
  void post(boost::function<void()> callback, const std::string& text);

 private:
  std::recursive_mutex mutex;  // kept for layout; no operation locks it
  std::shared_ptr<NullService> nullService;
  std::shared_ptr<iface::ao::IActiveObject> activeObject;
};

}  // namespace service
}  // namespace zel
