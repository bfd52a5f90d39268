// The short names every test gives the platform's interface namespaces, the
// same in each: zpx (the controller connector's interfaces and the module,
// zel::dvcprx::zpx), vots, kep2i, ao and vor2. The stand-ins' seams are
// always written out in full (zel::platform::...), and nothing of the tests
// is in a namespace of these names.
// Header only; names only.
#pragma once

namespace zel {
namespace dvcprx {
namespace zpx {}
namespace vots {}
}  // namespace dvcprx
namespace iface {
namespace kep2i {}
namespace ao {}
namespace vor2 {}
}  // namespace iface
}  // namespace zel

namespace zpx = zel::dvcprx::zpx;
namespace vots = zel::dvcprx::vots;
namespace kep2i = zel::iface::kep2i;
namespace ao = zel::iface::ao;
namespace vor2 = zel::iface::vor2;
