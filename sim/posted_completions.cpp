#include "posted_completions.h"

#include <typeinfo>
#include <utility>

#include "service/action_service.h"

namespace zpx_sim {
namespace {

namespace ao = zel::iface::ao;

// The outcome text of a posted action. The module is a library of its own,
// with its own copy of LoggingAction's type information: the types are
// compared by name (as the C++ runtime compares them across libraries), not
// by the address of a virtual table that each library has once.
std::string outcomeText(const ao::IAction& action) {
  if (typeid(action) != typeid(zel::service::LoggingAction)) return PostedCompletions::kNoText;
  return static_cast<const zel::service::LoggingAction&>(action).getText();
}

class ReadingActiveObject final : public ao::IActiveObject {
 public:
  ReadingActiveObject(std::shared_ptr<PostedCompletions> posted,
                      std::shared_ptr<ao::IActiveObject> inner)
      : posted_(std::move(posted)), inner_(std::move(inner)) {}
  void enqueue(std::shared_ptr<ao::IAction> action) override {
    if (action) posted_->add(outcomeText(*action));
    inner_->enqueue(std::move(action));
  }

 private:
  std::shared_ptr<PostedCompletions> posted_;
  std::shared_ptr<ao::IActiveObject> inner_;
};

class ReadingFactory final : public ao::IObjectFactory {
 public:
  ReadingFactory(std::shared_ptr<PostedCompletions> posted,
                 std::shared_ptr<ao::IObjectFactory> inner)
      : posted_(std::move(posted)), inner_(std::move(inner)) {}
  std::shared_ptr<ao::IActiveObject> createActiveObject() override {
    return std::make_shared<ReadingActiveObject>(posted_, inner_->createActiveObject());
  }

 private:
  std::shared_ptr<PostedCompletions> posted_;
  std::shared_ptr<ao::IObjectFactory> inner_;
};

}  // namespace

void PostedCompletions::add(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = std::move(text);
  ++count_;
}

std::optional<std::string> PostedCompletions::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

int PostedCompletions::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::shared_ptr<ao::IObjectFactory> completionReadingFactory(
    std::shared_ptr<PostedCompletions> posted, std::shared_ptr<ao::IObjectFactory> inner) {
  return std::make_shared<ReadingFactory>(std::move(posted), std::move(inner));
}

}  // namespace zpx_sim
