// Text that a person reads: how controller-sim writes arbitrary bytes (a
// scenario's words, a path, an archive's entry names, the module's trace
// texts) into a message or a transcript line, so that every character shows
// as itself or as an escape and none acts on the terminal or hides.
//
// The one rule, for every message: printable UTF-8 is kept; a backslash is
// written as \\, a tab as \t, a newline as \n; any other C0 control, DEL and
// each byte that is not part of well-formed UTF-8 as \xNN; C1 controls and the
// characters that show as nothing or as a plain blank (the byte-order mark,
// zero-width characters, bidirectional controls, no-break and other wide or
// narrow spaces, soft hyphen, variation selectors, tags) as \u{NNNN}.
// Depends on nothing but the standard library.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zpx_sim {

// How much of an offending word a message quotes (quoteText).
constexpr std::size_t kMaxQuotedBytes = 40;

// The length of the well-formed UTF-8 sequence that starts at text[i] (1 for
// ASCII), or 0 when the bytes there are none: an overlong form, a surrogate,
// a code point past U+10FFFF, a stray or truncated sequence.
std::size_t utf8Length(std::string_view text, std::size_t i);

// Whether the code point is one that escapeText writes as \u{...} (or, below
// U+0080, as \xNN): a control, or a character that shows as nothing or as a
// plain blank.
bool isInvisible(char32_t codePoint);

// `text` by the rule above.
std::string escapeText(std::string_view text);

// `text` by the rule above, but backslashes left as they are: for a line
// whose quoted parts are escaped already, so that a second pass changes
// nothing in them and only what came in raw is escaped.
std::string escapeInvisible(std::string_view text);

// `text` escaped, and in double quotes, with a double quote inside as \".
std::string quoted(std::string_view text);

// `text` for an XML 1.0 document, as element content or as an attribute
// value in either quotes: by the rule above, backslashes left as they are
// (escapeInvisible), so that no character remains that XML 1.0 forbids (C0
// controls but tab and newline are escaped already, and so are U+FFFE,
// U+FFFF and every byte that is no UTF-8); then &, <, >, " and ' as the
// entities &amp; &lt; &gt; &quot; &apos;. A newline stays a newline only
// where `keepNewlines` (element content that runs over lines).
std::string xmlEscaped(std::string_view text, bool keepNewlines = false);

// The start of `text` (at most kMaxQuotedBytes, "..." when cut, never inside a
// UTF-8 sequence), escaped, in single quotes, with a single quote inside as
// \'.
std::string quoteText(std::string_view text);

// The edits that turn `a` into `b`: letters inserted, removed or replaced,
// and two neighbours swapped (the optimal string alignment distance), byte
// by byte.
std::size_t editDistance(std::string_view a, std::string_view b);

// How many edits a written word may be away from a known word of `length`
// bytes and still count as a slip of the keyboard: one up to 4, two up to 8,
// three for a longer one.
std::size_t slipsAllowed(std::size_t length);

}  // namespace zpx_sim
