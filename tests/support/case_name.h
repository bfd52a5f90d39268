// Names for the rows of parameter tables. ctest lists each row as
// <Suite>.<Test>/<name>; a name made from the row's own values stays the same
// from build to build and can be picked with ctest -R, where GoogleTest's
// default (the row's index, or its bytes when the value cannot be printed)
// cannot.
// Header only; no state.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zpx_test {

// The text as one identifier of at most kMaxCaseName characters: letters and
// digits kept, each word capitalised, blanks and other separators dropped
// between words (but for a "_" between two numbers), and the characters that
// carry meaning spelt out: "-1" gives "Minus1", "1.5" gives "1Dot5", " 4"
// gives "Space4" at the start, a control or non-ASCII byte gives "X" and its
// hex value. An empty text is "Empty". Two rows whose names come out equal
// stop the test binary at start, naming the row.
constexpr std::size_t kMaxCaseName = 64;

inline std::string caseName(std::string_view text) {
  struct Spelling {
    char c;
    const char* word;
  };
  static constexpr Spelling kSpellings[] = {
      {'+', "Plus"},   {'*', "Star"},     {'#', "Hash"}, {'%', "Percent"},    {'{', "Open"},
      {'}', "Close"},  {'\n', "Newline"}, {'\t', "Tab"}, {'\\', "Backslash"}, {'/', "Slash"},
      {'\'', "Quote"}, {'"', "Quote"},    {'=', "Is"},   {'.', "Dot"},        {'!', "Bang"}};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  bool wordStart = true;
  for (std::size_t i = 0; i < text.size() && name.size() < kMaxCaseName; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool last = i + 1 == text.size();
    if (std::isalnum(c)) {
      if (wordStart && std::isdigit(c) && !name.empty() &&
          std::isdigit(static_cast<unsigned char>(name.back()))) {
        name += '_';
      }
      name += static_cast<char>(wordStart ? std::toupper(c) : c);
      wordStart = false;
      continue;
    }
    wordStart = true;
    if (c == ' ') {
      // A blank only separates words, unless it leads or ends the text.
      if (i == 0 || last) name += "Space";
    } else if (c == '-') {
      // A sign, not a hyphen between words.
      if (last || std::isdigit(static_cast<unsigned char>(text[i + 1]))) name += "Minus";
    } else if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7f) {
      name += {'X', kHex[c >> 4], kHex[c & 0xf]};
    } else {
      for (const Spelling& s : kSpellings) {
        if (s.c == static_cast<char>(c)) name += s.word;
      }
    }
  }
  if (name.size() > kMaxCaseName) name.resize(kMaxCaseName);
  return name.empty() ? "Empty" : name;
}

}  // namespace zpx_test
