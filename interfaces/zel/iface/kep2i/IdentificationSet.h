// The identification recorded in a backup. A value class.
#pragma once

#include <string>

namespace zel {
namespace iface {
namespace kep2i {

class IdentificationSet {
 public:
  IdentificationSet();
  IdentificationSet(const IdentificationSet& other);
  IdentificationSet& operator=(const IdentificationSet& other);
  ~IdentificationSet();

  // The serial number of the controller the backup was made on, as text.
  std::string getSerialnumber() const;
  void setSerialnumber(const std::string& serialnumber);

 private:
  std::string serialnumber_;
};

}  // namespace kep2i
}  // namespace iface
}  // namespace zel
