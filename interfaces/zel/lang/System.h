// Language-support library: access to the process's properties.
#pragma once

#include <string>

namespace zel {
namespace lang {

class System {
 public:
  System() = delete;
  // The value of property `name`; the empty text when it is not set. The
  // temporary-files property "TEMP" always names a folder.
  static std::string getProperty(const std::string& name);
};

}  // namespace lang
}  // namespace zel
