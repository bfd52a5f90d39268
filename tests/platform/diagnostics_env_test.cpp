// The diagnostics stand-in's level comes from KIV_TRACE_LEVEL (3 for this
// executable, set by the test registration) until set otherwise.

#include <kiv_diagnostics.h>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics_seam.h"

namespace {

TEST(TraceLevelFromEnvironmentTest, EnvironmentGivesTheLevelUntilSetOtherwise) {
  EXPECT_EQ(trace_enabled(3), 1);
  EXPECT_EQ(trace_enabled(4), 0);
  EXPECT_EQ(zel::platform::diagnostics::traceLevel(), 3);

  zel::platform::diagnostics::setTraceLevel(1);
  EXPECT_EQ(trace_enabled(2), 0);
  EXPECT_EQ(zel::platform::diagnostics::traceLevel(), 1);
}

}  // namespace
