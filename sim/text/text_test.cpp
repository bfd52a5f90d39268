// The one escaper of every message: what shows as itself, what is written as
// an escape, and the quoting around it.
#include "text/text.h"

#include <string>

#include <gtest/gtest.h>

namespace zpx_sim {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  const char* escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ShowsEveryCharacterAsItselfOrAsAnEscape) {
  EXPECT_EQ(escapeText(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, EscapeTest,
    ::testing::Values(
        EscapeCase{"PlainText", "backup.zip 4711", "backup.zip 4711"},
        EscapeCase{"VisibleNonAscii", "größe 日本 😀 e\xcc\x81", "größe 日本 😀 e\xcc\x81"},
        EscapeCase{"BackslashTabNewline", "a\\b\tc\nd", "a\\\\b\\tc\\nd"},
        EscapeCase{"C0AndDel", std::string("\x1b[2J\r\x7f\0", 7), "\\x1b[2J\\x0d\\x7f\\x00"},
        EscapeCase{"C1",
                   "\xc2\x9b"
                   "31m \xc2\x85",
                   "\\u{9b}31m \\u{85}"},
        EscapeCase{"RawCsiByte",
                   "\x9b"
                   "31m",
                   "\\x9b31m"},
        EscapeCase{"ByteOrderMark", "\xef\xbb\xbfrequest", "\\u{feff}request"},
        EscapeCase{"ZeroWidth", "re\xe2\x80\x8bquest \xe2\x80\x8d \xe2\x81\xa0",
                   "re\\u{200b}quest \\u{200d} \\u{2060}"},
        EscapeCase{"NoBreakAndOtherSpaces",
                   "a\xc2\xa0"
                   "b\xe2\x80\xaf"
                   "c\xe3\x80\x80"
                   "d",
                   "a\\u{a0}b\\u{202f}c\\u{3000}d"},
        EscapeCase{"BidiControls",
                   "\xe2\x80\xae"
                   "evil\xe2\x81\xa6",
                   "\\u{202e}evil\\u{2066}"},
        EscapeCase{"SoftHyphenAndTags",
                   "a\xc2\xad"
                   "b\xf3\xa0\x80\x81",
                   "a\\u{ad}b\\u{e0001}"},
        // Overlong forms, surrogates, code points past U+10FFFF, stray and
        // truncated sequences are no UTF-8: each byte on its own.
        EscapeCase{"MalformedUtf8", "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \x80 \xe2\x82",
                   "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\x80 \\xe2\\x82"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(TextTest, EscapeInvisibleLeavesBackslashesSoThatEscapedTextStaysAsItIs) {
  const std::string once = quoted("a\\b \xef\xbb\xbf\"c\"");
  EXPECT_EQ(once, "\"a\\\\b \\u{feff}\\\"c\\\"\"");
  EXPECT_EQ(escapeInvisible(once), once);
  EXPECT_EQ(escapeInvisible("path\\with \xc2\xa0 and \x9b"), "path\\with \\u{a0} and \\x9b");
}

TEST(TextTest, QuoteTextCutsAtTheLimitAndNeverInsideACharacter) {
  EXPECT_EQ(quoteText(std::string(kMaxQuotedBytes, 'a')),
            "'" + std::string(kMaxQuotedBytes, 'a') + "'");
  EXPECT_EQ(quoteText(std::string(kMaxQuotedBytes + 1, 'a')),
            "'" + std::string(kMaxQuotedBytes, 'a') + "...'");
  // "ö" is two bytes: the one that would cross the limit is left out whole.
  EXPECT_EQ(quoteText(std::string(kMaxQuotedBytes - 1, 'a') + "\xc3\xb6"),
            "'" + std::string(kMaxQuotedBytes - 1, 'a') + "...'");
  EXPECT_EQ(quoteText("it's"), "'it\\'s'");
}

// XML 1.0 allows no C0 control but tab, newline and CR, no U+FFFE or U+FFFF
// and no byte that is not UTF-8; markup characters become entities.
TEST(TextTest, XmlEscapedLeavesNothingThatXmlForbids) {
  EXPECT_EQ(xmlEscaped("a<b> & \"c\" 'd' ]]>"),
            "a&lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; ]]&gt;");
  EXPECT_EQ(xmlEscaped(std::string("\x01\x1b\r\0\x7f", 5)), "\\x01\\x1b\\x0d\\x00\\x7f");
  EXPECT_EQ(xmlEscaped("\xef\xbf\xbe\xef\xbf\xbf \xff \xed\xa0\x80"),
            "\\u{fffe}\\u{ffff} \\xff \\xed\\xa0\\x80");
  EXPECT_EQ(xmlEscaped("größe 日本 \xf0\x9f\x98\x80"), "größe 日本 \xf0\x9f\x98\x80");
  // Escaped text stays as it is, but for the entities.
  EXPECT_EQ(xmlEscaped(quoted("\x01<")), "&quot;\\x01&lt;&quot;");
  // Newlines: escaped in an attribute, kept in element content.
  EXPECT_EQ(xmlEscaped("a\nb\tc"), "a\\nb\\tc");
  EXPECT_EQ(xmlEscaped("a\n<b>\n\x02\n", true), "a\n&lt;b&gt;\n\\x02\n");
}

}  // namespace
}  // namespace zpx_sim
