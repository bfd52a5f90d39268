// Tests of the language-support stand-in: properties from the environment
// with the temporary-folder fallback, and Assertion::fatal.

#include <zel/lang/Assertion.h>
#include <zel/lang/System.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lang/lang_seam.h"
#include "support/case_name.h"

namespace {

using zel::lang::Assertion;
using zel::lang::System;

// Sets or unsets an environment variable for the test's duration.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may not survive setenv or unsetenv. Only the pointer to the name is kept, so the name
  // has to outlive the object; the tests pass literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // An empty `old_` means the variable was not set before, and it is then unset again rather than
  // left as an empty value.
  ~ScopedEnv() { set(old_); }
  // A copy would restore the variable a second time, at the wrong moment.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GetPropertyTest, ReturnsTheEnvironmentValueOrEmpty) {
  ScopedEnv set("ZPX_LANG_TEST_PROPERTY", std::string("C:\\data dir\\"));
  ScopedEnv unset("ZPX_LANG_TEST_UNSET", std::nullopt);
  EXPECT_EQ(System::getProperty("ZPX_LANG_TEST_PROPERTY"), "C:\\data dir\\");
  EXPECT_EQ(System::getProperty("ZPX_LANG_TEST_UNSET"), "");
}

// TMPDIR is set here, so an empty result shows that TMP does not fall back to it as TEMP does.
TEST(GetPropertyTest, OtherPropertiesHaveNoFallback) {
  ScopedEnv tmp("TMP", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", std::string("/var/tmp"));
  EXPECT_EQ(System::getProperty("TMP"), "");
}

// nullopt stands for an unset variable, as opposed to one set to the empty string.
struct TempCase {
  std::optional<std::string> temp;
  std::optional<std::string> tmpdir;
  const char* expected;
};

class TempPropertyTest : public ::testing::TestWithParam<TempCase> {};

TEST_P(TempPropertyTest, AlwaysNamesAFolder) {
  SCOPED_TRACE("TEMP=" + GetParam().temp.value_or("(unset)") +
               " TMPDIR=" + GetParam().tmpdir.value_or("(unset)"));
  ScopedEnv temp("TEMP", GetParam().temp);
  ScopedEnv tmpdir("TMPDIR", GetParam().tmpdir);
  EXPECT_EQ(System::getProperty("TEMP"), GetParam().expected);
}

// The first non-empty value of TEMP and then TMPDIR wins, with "/tmp" as the last resort; an empty
// variable counts as unset. The chosen value is returned as it is, including a trailing backslash.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, TempPropertyTest,
    ::testing::Values(TempCase{std::nullopt, std::nullopt, "/tmp"},
                      TempCase{std::nullopt, std::string("/var/tmp"), "/var/tmp"},
                      TempCase{std::string(""), std::string("/var/tmp"), "/var/tmp"},
                      TempCase{std::string(""), std::string(""), "/tmp"},
                      TempCase{std::string("/data/tmp"), std::string("/var/tmp"), "/data/tmp"},
                      TempCase{std::string("C:\\Temp\\"), std::nullopt, "C:\\Temp\\"}),
    [](const auto& info) {
      auto value = [](const std::optional<std::string>& v) {
        return v ? zpx_test::caseName(*v) : std::string("Unset");
      };
      return "Temp" + value(info.param.temp) + "Tmpdir" + value(info.param.tmpdir);
    });

// Carries the handler's arguments out of Assertion::fatal as an exception.
struct FatalReport {
  std::string category;
  std::string file;
  std::string function;
  std::int32_t line;
  std::string text;
};

class FatalTest : public ::testing::Test {
 protected:
  // The handler stays installed beyond a single test, so it is removed after each one.
  void TearDown() override { zel::platform::lang::setFatalHandler(nullptr); }

  // Throwing is how a test gets control back, since fatal aborts once its handler returns.
  static void throwReport(const std::string& category, const std::string& file,
                          const std::string& function, std::int32_t line, const std::string& text) {
    throw FatalReport{category, file, function, line, text};
  }
};

TEST_F(FatalTest, HandlerGetsTheSiteFields) {
  zel::platform::lang::setFatalHandler(throwReport);
  try {
    Assertion::fatal("BR", "src/service.cpp", "restore", 42, "no backup");
    FAIL() << "fatal returned";
  } catch (const FatalReport& report) {
    EXPECT_EQ(report.category, "BR");
    EXPECT_EQ(report.file, "src/service.cpp");
    EXPECT_EQ(report.function, "restore");
    EXPECT_EQ(report.line, 42);
    EXPECT_EQ(report.text, "no backup");
  }
}

// The handler takes strings, and a std::string must not be built from a null pointer, so fatal has
// to turn null into empty text first.
TEST_F(FatalTest, NullTextsReachTheHandlerAsEmpty) {
  zel::platform::lang::setFatalHandler(throwReport);
  try {
    Assertion::fatal(nullptr, nullptr, nullptr, 0, nullptr);
    FAIL() << "fatal returned";
  } catch (const FatalReport& report) {
    // The joined text is empty only if all four parts are.
    EXPECT_EQ(report.category + report.file + report.function + report.text, "");
  }
}

using FatalDeathTest = FatalTest;

// The empty pattern matches whatever is printed; only the death counts. GoogleTest runs suites
// whose names end in DeathTest before the others.
TEST_F(FatalDeathTest, AbortsWhenTheHandlerReturns) {
  // In this style the child process runs the test afresh from its start, which avoids forking in
  // the middle of a program that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        zel::platform::lang::setFatalHandler([](const std::string&, const std::string&,
                                                const std::string&, std::int32_t,
                                                const std::string&) {});
        Assertion::fatal("BR", "f.cpp", "fn", 1, "returned");
      },
      "");
}

TEST_F(FatalDeathTest, WithoutHandlerReportsOnStandardErrorAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, hence the escaped dot and brackets.
  EXPECT_DEATH(Assertion::fatal("BR", "src/service.cpp", "restore", 42, "no backup"),
               "src/service\\.cpp:42: restore: \\[BR\\] no backup");
}

}  // namespace
