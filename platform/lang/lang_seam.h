// Seam of the language-support stand-in (not part of the platform's
// interface): tests may intercept Assertion::fatal. The handler must not
// return (throw, or end the process); if it returns, the process aborts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zel {
namespace platform {
namespace lang {

using FatalHandler =
    std::function<void(const std::string& category, const std::string& file,
                       const std::string& function, std::int32_t line, const std::string& text)>;
// An empty handler restores the default: report on standard error, abort.
void setFatalHandler(FatalHandler handler);

}  // namespace lang
}  // namespace platform
}  // namespace zel
