// Language-support stand-in: process properties from the environment, and
// the report of failed conditions.

#include <zel/lang/Assertion.h>
#include <zel/lang/System.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "lang/lang_seam.h"

namespace zel {
namespace platform {
namespace lang {
namespace {

// Lives for the whole process, so fatal still works from static destructors.
struct HandlerSlot {
  std::mutex mutex;
  FatalHandler handler;
};

HandlerSlot& handlerSlot() {
  static HandlerSlot* const instance = new HandlerSlot;
  return *instance;
}

const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

void setFatalHandler(FatalHandler handler) {
  HandlerSlot& slot = handlerSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.handler.swap(handler);
}

}  // namespace lang
}  // namespace platform

namespace lang {

// Properties are environment variables. "TEMP" falls back to TMPDIR, then to
// "/tmp", so that temporary files never land in the root folder.
std::string System::getProperty(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (name == "TEMP" && (value == nullptr || *value == '\0')) {
    value = std::getenv("TMPDIR");
    if (value == nullptr || *value == '\0') value = "/tmp";
  }
  return value ? std::string(value) : std::string();
}

void Assertion::fatal(const char* category, const char* file, const char* function,
                      std::int32_t line, const char* text) {
  using platform::lang::orEmpty;
  platform::lang::FatalHandler handler;
  {
    platform::lang::HandlerSlot& slot = platform::lang::handlerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    handler = slot.handler;
  }
  if (handler) {
    // The handler may throw; that leaves fatal as its exception.
    handler(orEmpty(category), orEmpty(file), orEmpty(function), line, orEmpty(text));
  } else {
    std::string report = std::string(orEmpty(file)) + ":" + std::to_string(line) + ": " +
                         orEmpty(function) + ": [" + orEmpty(category) + "] " + orEmpty(text) +
                         "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
  }
  std::abort();
}

}  // namespace lang
}  // namespace zel
