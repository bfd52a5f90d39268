#include "text/text.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace zpx_sim {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t first, last;
};

// Controls and the characters that show as nothing or as a plain blank:
// Unicode's default-ignorable code points, its white space but the blank
// itself, and the noncharacters U+FFFE and U+FFFF. Sorted.
constexpr Range kInvisible[] = {
    {0x0000, 0x001f},    // C0 controls
    {0x007f, 0x00a0},    // DEL, C1 controls, no-break space
    {0x00ad, 0x00ad},    // soft hyphen
    {0x034f, 0x034f},    // combining grapheme joiner
    {0x061c, 0x061c},    // Arabic letter mark
    {0x115f, 0x1160},    // Hangul fillers
    {0x1680, 0x1680},    // Ogham space mark
    {0x17b4, 0x17b5},    // Khmer inherent vowels
    {0x180b, 0x180f},    // Mongolian variation selectors and vowel separator
    {0x2000, 0x200f},    // wide and narrow spaces, zero-width characters, LRM, RLM
    {0x2028, 0x202f},    // line and paragraph separators, bidi embeddings, narrow no-break space
    {0x205f, 0x206f},    // medium space, word joiner, invisible operators, bidi isolates
    {0x3000, 0x3000},    // ideographic space
    {0x3164, 0x3164},    // Hangul filler
    {0xfe00, 0xfe0f},    // variation selectors
    {0xfeff, 0xfeff},    // byte-order mark, zero-width no-break space
    {0xffa0, 0xffa0},    // halfwidth Hangul filler
    {0xfff0, 0xfffb},    // interlinear annotations
    {0xfffe, 0xffff},    // noncharacters
    {0x1bca0, 0x1bca3},  // shorthand format controls
    {0x1d173, 0x1d17a},  // musical format controls
    {0xe0000, 0xe0fff},  // tags, variation selectors supplement
};

char32_t decode(std::string_view text, std::size_t i, std::size_t length) {
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (length == 1) return byte(i);
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1f, 0x0f, 0x07};
  char32_t cp = byte(i) & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3f);
  return cp;
}

void appendByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

void appendCodePoint(std::string& out, char32_t cp) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 15]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{" + digits + "}";
}

bool plainAscii(std::string_view text, bool escapeBackslash, char quote) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return c >= 0x20 && c < 0x7f && c != quote && !(escapeBackslash && c == '\\');
  });
}

// The one escaper: `escapeBackslash` and `quote` (0 for none) say what else
// is written with a backslash.
std::string escape(std::string_view text, bool escapeBackslash, char quote) {
  if (plainAscii(text, escapeBackslash, quote)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8Length(text, i);
    if (length == 0) {
      appendByte(out, c);
      ++i;
      continue;
    }
    const char32_t cp = decode(text, i, length);
    if ((escapeBackslash && c == '\\') || (quote != 0 && c == static_cast<unsigned char>(quote))) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (cp < 0x80 && isInvisible(cp)) {
      appendByte(out, c);
    } else if (isInvisible(cp)) {
      appendCodePoint(out, cp);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

bool isInvisible(char32_t codePoint) {
  const auto* range = std::lower_bound(std::begin(kInvisible), std::end(kInvisible), codePoint,
                                       [](const Range& r, char32_t cp) { return r.last < cp; });
  return range != std::end(kInvisible) && range->first <= codePoint;
}

std::string escapeText(std::string_view text) { return escape(text, true, 0); }

std::string escapeInvisible(std::string_view text) { return escape(text, false, 0); }

std::string xmlEscaped(std::string_view text, bool keepNewlines) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = keepNewlines ? text.find('\n', start) : std::string_view::npos;
    for (const char c : escapeInvisible(text.substr(start, end - start))) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          out += c;
      }
    }
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

std::string quoted(std::string_view text) { return '"' + escape(text, true, '"') + '"'; }

std::string quoteText(std::string_view text) {
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::size_t length = std::max<std::size_t>(utf8Length(text, cut), 1);
    if (cut + length > kMaxQuotedBytes) break;
    cut += length;
  }
  const std::string shown = escape(text.substr(0, cut), true, '\'');
  return cut == text.size() ? "'" + shown + "'" : "'" + shown + "...'";
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::size_t slipsAllowed(std::size_t length) { return length <= 4 ? 1 : length <= 8 ? 2 : 3; }

}  // namespace zpx_sim
