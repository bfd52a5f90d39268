// The message formatter and the three diagnostics call sequences.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics_seam.h"
#include "diagnostics/format_message.h"
#include "diagnostics/trace.h"
#include "support/client_fixture.h"

namespace traced {
// Counts the evaluations of counted(), which stands as an argument in the macros of Site.
// TraceSequenceTest::SetUp puts it back to 0, so a test of that fixture reads its own evaluations
// and not those of an earlier test.
int evaluations = 0;
// Serves as a macro argument whose evaluation leaves a mark: a suppressed trace has to leave
// evaluations at 0, which a plain literal could not show.
int counted(int value) {
  ++evaluations;
  return value;
}
// Stands in a named namespace because the recorded function name is compared as text. Inside an
// anonymous namespace GCC would write {anonymous} and Clang (anonymous namespace), and one
// expected name could not suit both.
struct Site {
  static int line;
  void emit() {
    // Must stay directly above the macro call: __LINE__ + 1 is the number of the following line,
    // and a line put between the two, even a comment, makes the recorded line differ from
    // Site::line.
    line = __LINE__ + 1;
    ZPX_TRACE(2, "value %d", counted(7));
  }
  // Evaluates counted() once, so a test with the trace level at 0 can tell from evaluations being
  // 1 that the message was still formatted; its text becomes "3".
  void message() { ZPX_SDS_MESSAGE(11957, "%d", counted(3)); }
  void event() { ZPX_SDS_EVENT(8); }
};
int Site::line = 0;
}  // namespace traced

namespace {

using zel::dvcprx::zpx::fallbackText;
using zel::dvcprx::zpx::formatMessage;
using zel::dvcprx::zpx::qualifiedFunctionName;
using zpx_test::RecordCapture;
using zpx_test::RecordKind;

TEST(FormatMessageTest, FallbackTextIsTheFixedText) {
  EXPECT_EQ(
      fallbackText(),
      "<malformed format string, incorrect number of arguments or msg doesn't fit in buffer>");
  // The length is checked apart from the text, so a change made to the text in both places still
  // fails here until the number is changed as well.
  EXPECT_EQ(fallbackText().size(), 85u);
}

TEST(FormatMessageTest, FormatsTheArgumentKindsInUse) {
  EXPECT_EQ(formatMessage(std::string("Evaluating state...")), "Evaluating state...");
  EXPECT_EQ(formatMessage("wendle backup created... %s", "/tmp/a b/backup.zip"),
            "wendle backup created... /tmp/a b/backup.zip");
  EXPECT_EQ(formatMessage("Restore failed: %d", -5), "Restore failed: -5");
  EXPECT_EQ(formatMessage("between backup (%d) and controller(%d)", 1000, 999),
            "between backup (1000) and controller(999)");
}

TEST(FormatMessageTest, FormatWithoutArgumentsIsStillInterpreted) {
  // Even a text without arguments passes through the format interpretation, so "%%" shrinks to
  // "%". A caller that wants a literal percent sign in such a text has to double it.
  EXPECT_EQ(formatMessage(std::string("100%% done")), "100% done");
}

TEST(FormatMessageTest, PercentInsideAnArgumentIsKept) {
  // The argument holds conversions itself. Formatting the result a second time would look for
  // arguments that were not passed, and %n would even write through one, so the text must be
  // interpreted a single time.
  EXPECT_EQ(formatMessage("%s", "/tmp/%d%s%n/backup.zip"), "/tmp/%d%s%n/backup.zip");
}

struct LengthCase {
  std::size_t length;
  bool fits;
};

class FormatMessageLengthTest : public ::testing::TestWithParam<LengthCase> {};

// The outcome is all or nothing: the text comes back whole or fallbackText() takes its place. A
// prefix of the x's fails in both branches.
TEST_P(FormatMessageLengthTest, LongTextsAreReplacedWholeNeverCut) {
  const std::string text(GetParam().length, 'x');
  // The format "%s" adds no characters of its own, so the length of the formatted text is exactly
  // the length under test.
  const std::string result = formatMessage("%s", text.c_str());
  if (GetParam().fits) {
    EXPECT_EQ(result, text);
  } else {
    EXPECT_EQ(result, fallbackText());
  }
}

// The edge lies between 8191, which still fits, and 8192, which does not: 8191 characters and a
// terminating zero make 8192 bytes. The length 0 checks that an empty text is a valid result and
// not a failure.
INSTANTIATE_TEST_SUITE_P(Boundaries, FormatMessageLengthTest,
                         ::testing::Values(LengthCase{0, true}, LengthCase{16, true},
                                           LengthCase{8190, true}, LengthCase{8191, true},
                                           LengthCase{8192, false}, LengthCase{100000, false}),
                         [](const auto& info) {
                           // The length is what tells the instances apart, so a length listed
                           // twice would give two tests one name, which GoogleTest rejects.
                           return "Length" + std::to_string(info.param.length);
                         });

// Eight threads format 2000 texts apiece, each holding its thread and call number. A buffer shared
// between them would sooner or later hand one thread another's numbers, which raises the count in
// wrong.
TEST(FormatMessageTest, ManyThreadsEachGetTheirOwnText) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Has its full size before a thread starts. Each thread writes its own slot, so no lock is
  // needed, and the vector does not grow and move the slots under them.
  std::vector<const std::string*> fallbacks(8);
  for (int t = 0; t < 8; ++t) {
    // Takes t by value because the loop goes on changing it, and the other two by reference, which
    // holds because the threads are joined before those variables end.
    threads.emplace_back([t, &wrong, &fallbacks] {
      fallbacks[t] = &fallbackText();
      for (int i = 0; i < 2000; ++i) {
        const std::string expected = "thread " + std::to_string(t) + " call " + std::to_string(i);
        if (formatMessage("thread %d call %d", t, i) != expected) ++wrong;
      }
    });
  }
  // The joins must come before the checks: they end the writing to wrong and fallbacks and make
  // what was written visible here.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Compares addresses, not texts: every thread must have been given the same one object.
  for (const std::string* f : fallbacks) EXPECT_EQ(f, &fallbackText());
}

TEST(QualifiedFunctionNameTest, DropsReturnTypeAndParameters) {
  struct Case {
    const char* pretty;
    const char* expected;
  };
  // The signatures are written out as literals, so the forms of GCC and Clang are both checked
  // whichever compiler builds the test. In "std::vector<int> ns::f(std::map<int, int>)" the name
  // is what stands between the return type and the parameter list, "ns::f".
  const Case cases[] = {
      {"void "
       "zel::dvcprx::zpx::ABackupRestoreActionClient::doAction(zel::dvcprx::zpx::TransitionKind, "
       "const CompletionCallback&)",
       "zel::dvcprx::zpx::ABackupRestoreActionClient::doAction"},
      {"virtual zel::dvcprx::zpx::EvaluationResult "
       "zel::dvcprx::zpx::ABackupRestoreActionClient::evaluateState(int)",
       "zel::dvcprx::zpx::ABackupRestoreActionClient::evaluateState"},
      {"zel::dvcprx::zpx::ABackupRestoreActionClient::ABackupRestoreActionClient()",
       "zel::dvcprx::zpx::ABackupRestoreActionClient::ABackupRestoreActionClient"},
      {"virtual zel::dvcprx::zpx::ABackupRestoreActionClient::~ABackupRestoreActionClient()",
       "zel::dvcprx::zpx::ABackupRestoreActionClient::~ABackupRestoreActionClient"},
      {"std::vector<int> ns::f(std::map<int, int>)", "ns::f"},
      {"const char* ns::C::name() const", "ns::C::name"},
      {"bool ns::C::operator<(const ns::C&) const", "ns::C::operator<"},
      {"void ns::C::operator()()", "ns::C::operator()"},
      {"ns::C::operator bool() const", "ns::C::operator bool"},
      // Operators whose symbol is also a signature's own punctuation.
      {"ns::C ns::C::operator-() const", "ns::C::operator-"},
      {"ns::C ns::C::operator-(const ns::C&) const", "ns::C::operator-"},
      {"int& ns::C::operator*()", "ns::C::operator*"},
      {"int &ns::C::operator*()", "ns::C::operator*"},
      {"ns::C* ns::C::operator->()", "ns::C::operator->"},
      {"ns::C& ns::C::operator<<=(int)", "ns::C::operator<<="},
      {"bool ns::C::operator&&(const ns::C &) const", "ns::C::operator&&"},
      {"int ns::C::operator[](int)", "ns::C::operator[]"},
      {"static void* ns::C::operator new(std::size_t)", "ns::C::operator new"},
      // Lambdas (GCC, then Clang) are named by the function they are in.
      {"ns::C::f()::<lambda()>", "ns::C::f"},
      {"ns::C::f()::<lambda(int)>", "ns::C::f"},
      {"auto ns::C::f()::(anonymous class)::operator()(int) const", "ns::C::f"},
      {"void ns::C::t(T) [with T = std::__cxx11::basic_string<char>]", "ns::C::t"},
      // What has no name of its own: GCC's and Clang's anonymous namespaces,
      // and lambdas at namespace scope (GCC's, then Clang's), named by their
      // closure's call operator.
      {"void {anonymous}::f()", "{anonymous}::f"},
      {"void (anonymous namespace)::f()", "(anonymous namespace)::f"},
      {"int ns::(anonymous namespace)::C::g(int) const", "ns::(anonymous namespace)::C::g"},
      {"<lambda()>", "<lambda()>"},
      {"ns::<lambda(int)>", "ns::<lambda(int)>"},
      {"auto ns::(anonymous class)::operator()() const", "ns::(anonymous class)::operator()"},
      // A return type or qualifier made of operator's letters and more.
      {"operatorType ns::f(int)", "ns::f"},
      {"static operator_t* ns::C::make()", "ns::C::make"},
  };
  for (const Case& c : cases) EXPECT_EQ(qualifiedFunctionName(c.pretty), c.expected) << c.pretty;
}

// "operator" inside a longer identifier is no operator: every kind of
// identifier character before or after it keeps the word whole.
TEST(QualifiedFunctionNameTest, OperatorOnlyAsAWholeWord) {
  // The characters next to "operator" are the ends of the ranges a-z, A-Z and 0-9, and the
  // underscore, once before the word and once after it. A range check that is off by one at either
  // end fails for one of them.
  for (const std::string word :
       {"yoperator", "Yoperator", "x2operator", "_operator",  "operatory",
        "operatorY", "operator2", "operator_",  "aoperator",  "zoperator",
        "Aoperator", "Zoperator", "x0operator", "x9operator", "operatora",
        "operatorz", "operatorA", "operatorZ",  "operator0",  "operator9"}) {
    // In "void ns::yoperator()" the parentheses are a parameter list. Were the word's tail read as
    // an operator, "()" could pass for the call operator's symbol and stay in the name.
    EXPECT_EQ(qualifiedFunctionName(("void ns::" + word + "()").c_str()), "ns::" + word);
    EXPECT_EQ(qualifiedFunctionName(("void ns::" + word + "::run(int) const").c_str()),
              "ns::" + word + "::run");
  }
}

// MSVC's __FUNCSIG__: a calling convention before the name, "class" and
// "struct" before every type in template arguments, "(void)" for no
// parameters.
TEST(QualifiedFunctionNameTest, ReadsMsvcSignatures) {
  struct Case {
    const char* signature;
    const char* expected;
  };
  // The blank MSVC puts after "operator" stays, so a name is "ns::C::operator <" here and
  // "ns::C::operator<" in the table for GCC and Clang. "ns::classy" begins with a keyword's
  // letters and must come through whole.
  const Case cases[] = {
      {"void __cdecl zel::dvcprx::zpx::ABackupRestoreActionClient::doAction(int,const class "
       "boost::function<void __cdecl(void)> &)",
       "zel::dvcprx::zpx::ABackupRestoreActionClient::doAction"},
      {"enum zel::dvcprx::zpx::EvaluationResult __thiscall "
       "zel::dvcprx::zpx::ABackupRestoreActionClient::evaluateState(int)",
       "zel::dvcprx::zpx::ABackupRestoreActionClient::evaluateState"},
      {"__thiscall zel::dvcprx::zpx::ABackupRestoreActionClient::ABackupRestoreActionClient(void)",
       "zel::dvcprx::zpx::ABackupRestoreActionClient::ABackupRestoreActionClient"},
      {"__thiscall zel::dvcprx::zpx::ABackupRestoreActionClient::~ABackupRestoreActionClient(void)",
       "zel::dvcprx::zpx::ABackupRestoreActionClient::~ABackupRestoreActionClient"},
      {"const char *__cdecl ns::C::name(void) const", "ns::C::name"},
      {"class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > "
       "__stdcall ns::f(const class std::vector<int,class std::allocator<int> > &)",
       "ns::f"},
      {"void __cdecl ns::Holder<class ns::Widget,struct ns::Tag,enum ns::Kind>::run(void)",
       "ns::Holder<ns::Widget,ns::Tag,ns::Kind>::run"},
      {"void __cdecl ns::Holder<class std::vector<struct ns::classy,class std::allocator<struct "
       "ns::classy> > >::run(void)",
       "ns::Holder<std::vector<ns::classy,std::allocator<ns::classy> > >::run"},
      {"bool __thiscall ns::C::operator <(const class ns::C &) const", "ns::C::operator <"},
      {"void __cdecl ns::C::operator ()(void)", "ns::C::operator ()"},
      {"class ns::C __thiscall ns::C::operator -(void) const", "ns::C::operator -"},
      {"class ns::C __thiscall ns::C::operator -(const class ns::C &) const", "ns::C::operator -"},
      {"int &__thiscall ns::C::operator *(void)", "ns::C::operator *"},
      {"void __cdecl ns::Holder<union ns::U>::run(void)", "ns::Holder<ns::U>::run"},
      // A lambda is its closure's call operator.
      {"void __cdecl ns::C::f::<lambda_1>::operator ()(void) const",
       "ns::C::f::<lambda_1>::operator ()"},
      {"void __cdecl `anonymous namespace'::f(void)", "`anonymous namespace'::f"},
      {"int __thiscall ns::`anonymous namespace'::C::g(int) const",
       "ns::`anonymous namespace'::C::g"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qualifiedFunctionName(c.signature), c.expected) << c.signature;
    // The in-place class must agree with the function that returns a string. The names in this
    // table are shorter than SiteFunctionName::kMaxLength, so the cut plays no part.
    EXPECT_STREQ(zel::dvcprx::zpx::SiteFunctionName(c.signature).c_str(), c.expected)
        << c.signature;
  }
}

// MSVC's keywords are dropped only as whole words followed by a blank: an
// identifier character of each end of its ranges before one keeps it.
TEST(QualifiedFunctionNameTest, MsvcKeywordsOnlyAsWholeWords) {
  for (const std::string keyword : {"class", "struct", "enum", "union"}) {
    // Puts the keyword in three places: alone before a blank, where it is dropped, at the end of a
    // word before a blank, and at the start of a word. For "class", "ns::Holder<class ns::xclass
    // ,ns::class_t>::run" has to become "ns::Holder<ns::xclass ,ns::class_t>::run".
    const std::string prefixed = "void __cdecl ns::Holder<" + keyword + " ns::x" + keyword +
                                 " ,ns::" + keyword + "_t>::run(void)";
    EXPECT_EQ(qualifiedFunctionName(prefixed.c_str()),
              "ns::Holder<ns::x" + keyword + " ,ns::" + keyword + "_t>::run")
        << prefixed;
    for (const char before : {'a', 'z', 'A', 'Z', '0', '9', '_'}) {
      // Glues one character to the front of the keyword, as in "ns::aclass x". The blank after it
      // alone must not be enough for the keyword to be dropped.
      const std::string glued =
          std::string("void __cdecl ns::H<ns::") + before + keyword + " x>::run(void)";
      EXPECT_EQ(qualifiedFunctionName(glued.c_str()),
                std::string("ns::H<ns::") + before + keyword + " x>::run")
          << glued;
    }
  }
}

TEST(QualifiedFunctionNameTest, SiteNameIsKeptInPlaceAndCutWhenTooLong) {
  using zel::dvcprx::zpx::SiteFunctionName;
  EXPECT_STREQ(SiteFunctionName("void ns::C::f(int)").c_str(), "ns::C::f");
  const std::string longName(400, 'n');
  // The signature is a temporary that ends with this statement, while the name is read on the next
  // line, so the object has to hold its own copy of the characters.
  const SiteFunctionName site(("void " + longName + "(int)").c_str());
  EXPECT_EQ(std::string(site.c_str()), longName.substr(0, SiteFunctionName::kMaxLength));
  static_assert(std::is_trivially_destructible_v<SiteFunctionName>,
                "site names must survive static destruction");
}

// The cut, to the character: names of 254, 255 and 256 characters (the last
// cut to 255), and one that is that long only with MSVC's keywords, which are
// dropped before counting. The name and its terminator stay inside the
// object: the bytes right after it are left as they were.
TEST(QualifiedFunctionNameTest, SiteNameCutKeepsTheFirst255CharactersAndItsTerminatorInside) {
  using zel::dvcprx::zpx::SiteFunctionName;
  constexpr std::size_t kMax = SiteFunctionName::kMaxLength;
  ASSERT_EQ(kMax, 255u);
  struct Case {
    std::string signature;
    std::string expected;
  };
  const std::string a254(254, 'a');
  const std::string a300(300, 'a');
  // With 254 and 255 characters the name stays whole; with 256 the final "c" goes. In the last
  // case "class " is dropped first, so the 255 characters are the 6 of "ns::H<" and 249 times "a".
  // Counting the keyword would leave 243.
  const Case cases[] = {
      {"void " + a254 + "(int)", a254},
      {"void " + a254 + "b(int)", a254 + "b"},
      {"void " + a254 + "bc(int)", a254 + "b"},
      {"void __cdecl ns::H<class " + a300 + ">::run(void)", ("ns::H<" + a300).substr(0, kMax)},
  };
  // Must not be zero: a terminator written one byte too far would then equal the fill and go
  // unnoticed.
  constexpr unsigned char kUntouched = 0x5a;
  for (const Case& c : cases) {
    // The 16 spare bytes behind the object belong to the same array, so a write past the object
    // lands where the loop below can see it. Placement new needs the alignment.
    alignas(SiteFunctionName) unsigned char storage[sizeof(SiteFunctionName) + 16];
    std::memset(storage, kUntouched, sizeof storage);
    // No destructor call matches this placement new; the static_assert in the test above holds
    // that the type is trivially destructible.
    const auto* site = new (storage) SiteFunctionName(c.signature.c_str());
    EXPECT_EQ(std::strlen(site->c_str()), c.expected.size());
    EXPECT_EQ(std::string(site->c_str()), c.expected);
    for (std::size_t i = sizeof(SiteFunctionName); i < sizeof storage; ++i) {
      EXPECT_EQ(storage[i], kUntouched) << "byte " << i << " past the name was written";
    }
  }
}

// The trace level outlasts a single test, so TearDown sets it back to 0. GoogleTest builds a new
// fixture object for each test, which gives each one its own RecordCapture.
class TraceSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { traced::evaluations = 0; }
  void TearDown() override { zel::platform::diagnostics::setTraceLevel(0); }
  RecordCapture records;
};

// The site traces at level 2 and the level is 1. The macro has to compare the levels before it
// touches its arguments, or counted() would run for a record that is not made.
TEST_F(TraceSequenceTest, DisabledLevelFormatsNothingAndMakesNoRecord) {
  zel::platform::diagnostics::setTraceLevel(1);
  traced::Site().emit();
  EXPECT_EQ(traced::evaluations, 0);
  EXPECT_TRUE(records.all().empty());
}

TEST_F(TraceSequenceTest, EnabledTraceCarriesTheSiteFields) {
  zel::platform::diagnostics::setTraceLevel(2);
  traced::Site().emit();
  // Ends the test when there is no record, since front() on an empty container is undefined.
  ASSERT_EQ(records.all().size(), 1u);
  const auto record = records.all().front();
  EXPECT_EQ(record.kind, RecordKind::kTrace);
  EXPECT_EQ(record.code, 2);
  EXPECT_EQ(record.text, "value 7");
  // The path is recorded from the tests folder on, so moving or renaming this source file means
  // changing this text as well.
  EXPECT_EQ(record.file, "tests/diagnostics_test.cpp");
  EXPECT_EQ(record.line, traced::Site::line);
  EXPECT_EQ(record.function, "traced::Site::emit");
  EXPECT_EQ(record.category, "ZPX");
}

TEST_F(TraceSequenceTest, MessagesAndEventsAreSentWithEveryLevelOff) {
  zel::platform::diagnostics::setTraceLevel(0);
  traced::Site().message();
  traced::Site().event();
  EXPECT_EQ(traced::evaluations, 1);
  // RecordCapture gives a message as its code, a colon and its text, so code 11957 with the text
  // "3" reads "11957:3"; an event is its code alone.
  EXPECT_EQ(records.messages(), std::vector<std::string>{"11957:3"});
  EXPECT_EQ(records.events(), std::vector<std::string>{"8"});
  ASSERT_EQ(records.all().size(), 2u);
  // The records stand in the order they were sent, so index 1 is the event, which has no text.
  EXPECT_EQ(records.all()[1].text, "");
  EXPECT_EQ(records.all()[1].function, "traced::Site::event");
}

}  // namespace
