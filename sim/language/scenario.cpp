/*
 * Turns scenario text into commands by the rows of a table the caller passes in, and compares or
 * fills in expected texts. The text is cut into lines; a line has its length and characters
 * checked, then the longest verb that fits picks a row, whose arguments say how the remaining
 * words are read. A bad line raises a ScenarioError, which ends the reading or is collected while
 * it goes on, as the caller chose. Parsed commands point at their rows, so the table must outlive
 * them unchanged. What carries over between lines is the line number and the total of released
 * answers.
 */
#include "language/scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace zpx_sim {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "a, b or c"
std::string alternatives(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The separator goes before a word, so one word stands alone and two give "a or b" without a
    // comma.
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

// The words of a row's verb: {"kep", "create-result"}.
std::vector<std::string> verbWords(const CommandRow& row) {
  std::vector<std::string> words;
  std::string_view verb = row.verb;
  while (!verb.empty()) {
    const std::size_t blank = verb.find(' ');
    words.emplace_back(verb.substr(0, blank));
    // When no blank is left, substr above has taken the whole remainder and the empty view ends
    // the loop.
    verb = blank == std::string_view::npos ? std::string_view() : verb.substr(blank + 1);
  }
  return words;
}

// Reads the words of one line; `rest()` hands out the free text at the end.
class LineReader {
 public:
  explicit LineReader(const std::string& line) : line_(line) {}

  bool atEnd() {
    skipBlanks();
    // A '#' counts as a comment where a word would begin, so "a#b" stays one word. The call also
    // moves pos_ past blanks, which a caller that still wants rest() must avoid.
    return pos_ >= line_.size() || line_[pos_] == '#';
  }

  // The next word, or the empty text at the end of the command.
  std::string word() {
    if (atEnd()) return {};
    const std::size_t start = pos_;
    while (pos_ < line_.size() && !isBlank(line_[pos_])) ++pos_;
    return line_.substr(start, pos_ - start);
  }

  // Everything after the one blank that follows the last word read.
  std::string rest() {
    std::size_t start = pos_;
    // Drops one blank and keeps further ones: two blanks after the verb give a text that starts
    // with a blank.
    if (start < line_.size() && isBlank(line_[start])) ++start;
    // With the position at the end, a later finish() finds nothing left over.
    pos_ = line_.size();
    return start < line_.size() ? line_.substr(start) : std::string();
  }

 private:
  void skipBlanks() {
    while (pos_ < line_.size() && isBlank(line_[pos_])) ++pos_;
  }

  // A reference, so the line must outlive the reader. Copying a reader copies the position and
  // shares the line.
  const std::string& line_;
  std::size_t pos_ = 0;
};

class LineParser {
 public:
  LineParser(const std::string& name, int line, const std::string& text)
      : name_(name), line_(line), text_(text), reader_(text) {}

  [[noreturn]] void fail(const std::string& message) const {
    throw ScenarioError(name_, line_, message);
  }

  std::string word(const std::string& what) {
    std::string w = reader_.word();
    if (w.empty()) fail("missing argument: expected " + what);
    return w;
  }

  // The next word, left to be read again.
  std::string peek() {
    // Works on a copy because word() skips blanks. Were reader_ itself moved, free text after the
    // verb would lose its leading blanks.
    LineReader ahead = reader_;
    return ahead.word();
  }

  bool atEnd() { return reader_.atEnd(); }
  std::string rest() { return reader_.rest(); }

  // Every word of the line, from its start.
  std::vector<std::string> lineWords() const {
    // Starts again from the whole line, since reader_ has already passed some of the words when an
    // unknown command is reported.
    LineReader all(text_);
    std::vector<std::string> words;
    for (std::string w = all.word(); !w.empty(); w = all.word()) words.push_back(std::move(w));
    return words;
  }

  void finish() {
    if (!reader_.atEnd()) fail("unexpected argument " + quoteText(reader_.word()));
  }

  std::int64_t integer(const std::string& what, std::int64_t min, std::int64_t max) {
    return integerOf(word(what), min, max);
  }

  std::int64_t integerOf(const std::string& w, std::int64_t min, std::int64_t max) const {
    std::size_t i = 0;
    if (w[i] == '+' || w[i] == '-') ++i;
    // Refuses a sign with no digits after it, such as "-".
    if (i == w.size()) fail("bad number " + quoteText(w));
    // Digits are checked by hand because strtoll stops quietly at the first other character and
    // would read "3x" as 3.
    for (std::size_t j = i; j < w.size(); ++j) {
      if (w[j] < '0' || w[j] > '9') fail("bad number " + quoteText(w));
    }
    // strtoll does not clear errno on success, so an old ERANGE would refuse a good number. On
    // overflow it returns the nearest limit of long long, which a wide range could contain; errno
    // is what tells the two apart.
    errno = 0;
    const long long value = std::strtoll(w.c_str(), nullptr, 10);
    if (errno == ERANGE || value < min || value > max) {
      fail("number out of range: " + quoteText(w) + " (" + std::to_string(min) + " to " +
           std::to_string(max) + ")");
    }
    return value;
  }

  double seconds() {
    const std::string w = word("SECONDS");
    // Takes digits and at most one point, so "5." and ".5" pass while a lone "." does not. Signs,
    // exponents and words such as "inf", which strtod would accept, are refused here.
    bool digit = false;
    bool point = false;
    for (char c : w) {
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        fail("bad number " + quoteText(w));
      }
    }
    if (!digit) fail("bad number " + quoteText(w));
    const double value = std::strtod(w.c_str(), nullptr);
    // No lower bound is tested because a minus sign cannot get this far. 3600 itself is allowed.
    if (value > 3600) fail("number out of range: " + quoteText(w) + " (0 to 3600 seconds)");
    return value;
  }

  std::int64_t choice(const Argument& argument) {
    const std::string what = argument.grammar();
    const std::string w = word(what);
    for (const Argument::Choice& c : argument.choices()) {
      if (w == c.word) return c.value;
    }
    fail("bad argument " + quoteText(w) + ": expected " + what);
  }

  std::int64_t kind() {
    // Bypasses word() so that the message for a missing argument can list the known kinds.
    const std::string w = reader_.word();
    if (w.empty()) fail("missing argument: expected KIND (a number, " + kindWords() + ")");
    for (const KindName& k : kKindNames) {
      if (w == k.word) return k.kind;
    }
    // Checks the characters before integerOf() does, so that a misspelt kind is answered with the
    // known words instead of "bad number". A sign alone passes this loop and is refused by
    // integerOf().
    for (std::size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0; i < w.size(); ++i) {
      if (w[i] < '0' || w[i] > '9') {
        fail("bad transition kind " + quoteText(w) + ": expected a number, " + kindWords());
      }
    }
    return integerOf(w, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max());
  }

  std::string key() {
    const std::string k = word("KEY");
    // Both consist of characters that a key may hold, but as file names they mean the folder
    // itself and its parent.
    if (k == "." || k == "..") fail("bad setting key " + quoteText(k));
    if (!std::all_of(k.begin(), k.end(), isKeyCharacter)) {
      fail("bad setting key " + quoteText(k) + ": use letters, digits, '.', '_' and '-'");
    }
    // The key names a file in the settings folder.
    if (k.size() > kMaxKeyBytes) {
      fail("setting key longer than " + std::to_string(kMaxKeyBytes) + " bytes: " + quoteText(k));
    }
    return k;
  }

  // Reads one argument into `c`.
  void read(const Argument& argument, Command& c) {
    // The order of the two tests matters: atEnd() skips blanks, and a text argument that is not
    // optional needs them left in place for rest().
    if (argument.isOptional() && atEnd()) {
      // An omitted number takes its place in the list as 0, so that later numbers keep their
      // index. "kep release" and "kep release 0" thus read the same.
      if (argument.kind() != Argument::Kind::kText) c.numbers.push_back(0);
      return;
    }
    switch (argument.kind()) {
      case Argument::Kind::kNumber:
        c.numbers.push_back(integer(argument.name(), argument.min(), argument.max()));
        break;
      case Argument::Kind::kTransitionKind:
        c.numbers.push_back(kind());
        break;
      case Argument::Kind::kChoice:
        c.numbers.push_back(choice(argument));
        break;
      case Argument::Kind::kSeconds:
        c.seconds = seconds();
        break;
      case Argument::Kind::kKey:
        c.key = key();
        break;
      case Argument::Kind::kText:
        c.text = rest();
        if (c.text.empty() && argument.required())
          fail("missing argument: expected " + argument.name());
        break;
    }
  }

 private:
  // "idle, arm or sleep"
  static std::string kindWords() {
    std::vector<std::string> words;
    for (const KindName& k : kKindNames) words.emplace_back(k.word);
    return alternatives(words);
  }

  const std::string& name_;
  int line_;
  const std::string& text_;
  LineReader reader_;
};

// The rows whose verb starts with `words`.
std::vector<const CommandRow*> rowsStartingWith(const CommandTable& table,
                                                const std::vector<std::string>& words) {
  std::vector<const CommandRow*> rows;
  for (const CommandRow& row : table) {
    const std::vector<std::string> verb = verbWords(row);
    // The size test must come first, as std::equal reads as many words from the verb as `words`
    // holds.
    if (verb.size() >= words.size() && std::equal(words.begin(), words.end(), verb.begin())) {
      rows.push_back(&row);
    }
  }
  return rows;
}

// "unknown command 'WORDS'", and the row that was most likely meant.
[[noreturn]] void failUnknown(const LineParser& p, const std::string& written,
                              const CommandTable& table) {
  std::string message = "unknown command " + quoteText(written);
  if (const CommandRow* meant = nearestRow(p.lineWords(), table)) {
    message += "; did you mean '" + meant->syntax() + "'?";
  }
  p.fail(message);
}

// Finds the row whose verb the line starts with, the longest one that fits,
// and leaves the parser after the verb's words.
const CommandRow& findRow(LineParser& p, const CommandTable& table) {
  std::vector<std::string> words{p.word("a command")};
  std::vector<const CommandRow*> rows = rowsStartingWith(table, words);
  if (rows.empty()) failUnknown(p, words.front(), table);
  // On each pass the verb of every row in `rows` starts with `words`. A pass either takes one more
  // word of the line or ends the search, and as verbs are finite the loop ends.
  for (;;) {
    const CommandRow* exact = nullptr;
    std::vector<std::string> next;  // the words that may follow, in table order
    for (const CommandRow* row : rows) {
      const std::vector<std::string> verb = verbWords(*row);
      if (verb.size() == words.size()) {
        exact = row;
      } else if (std::find(next.begin(), next.end(), verb[words.size()]) == next.end()) {
        // The verb is longer than `words` here, as it starts with them and has another size, so
        // the index is valid.
        next.push_back(verb[words.size()]);
      }
    }
    const std::string ahead = p.peek();
    // A word that continues some verb is preferred to ending at a shorter one. With verbs "a" and
    // "a b", the line "a b" takes the second and "a 3" the first, leaving "3" as an argument.
    if (!ahead.empty() && std::find(next.begin(), next.end(), ahead) != next.end()) {
      words.push_back(p.word(""));
      rows = rowsStartingWith(table, words);
      continue;
    }
    // `ahead` is also empty before a '#', so a free-text command may have a text that starts with
    // that sign.
    if (exact != nullptr) return *exact;
    // The line stops in the middle of a verb: with one row "expect seen TEXT", a bare "expect" is
    // answered with "expected seen".
    if (ahead.empty()) p.fail("missing argument: expected " + alternatives(next));
    // With a single candidate left its full syntax is the best hint; with several, failUnknown()
    // looks for the nearest in the whole table.
    if (rows.size() == 1) p.fail("unknown command: expected '" + rows.front()->syntax() + "'");
    std::string written;
    for (const std::string& w : words) written += w + " ";
    failUnknown(p, written + ahead, table);
  }
}

// The command part of a line: free-text commands keep everything, the others
// lose a trailing comment and trailing blanks.
std::string commandText(const std::string& line) {
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Follows the same rule as LineReader::atEnd(), a '#' at the start or after a blank, so "wait
    // 3  # note" gives "wait 3" and "a#b" is kept.
    if (line[i] == '#' && (i == 0 || isBlank(line[i - 1]))) {
      end = i;
      break;
    }
  }
  while (end > 0 && isBlank(line[end - 1])) --end;
  return line.substr(0, end);
}

// Whether text[i] starts a control character: C0 (tab included), DEL or C1.
bool isControl(const std::string& text, std::size_t i) {
  // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass for
  // C0 controls.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return true;
  // UTF-8 writes U+0080 to U+009F as 0xc2 and a second byte from 0x80 to 0x9f. The no-break space,
  // 0xc2 0xa0, is not a control character.
  return c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
}

// A scenario is text: a tab is the only control character a line may hold.
// Others would reach the terminal through the transcript.
void checkCharacters(const std::string& name, int line, const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw ScenarioError(name, line, "the line holds a NUL character");
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t' || !isControl(text, i)) continue;
    // At least one byte is quoted, even if utf8Length() gives 0 for the sequence.
    const std::size_t length = std::max<std::size_t>(utf8Length(text, i), 1);
    throw ScenarioError(name, line,
                        "the line holds a control character " + quoteText(text.substr(i, length)) +
                            " at byte " + std::to_string(i + 1));
  }
}

// The answers `kep release N` lets through add up until the next `kep hold`
// or `kep release`; the backup-restore server counts them in 32 bits.
class ReleaseBudget {
 public:
  void add(const std::string& name, const Command& c) {
    if (c.is("kep hold")) {
      held_ = true;
      // A new hold starts the count afresh, whatever an earlier one let through.
      total_ = 0;
    } else if (c.is("kep release") && c.number() == 0) {
      held_ = false;
      total_ = 0;
    } else if (c.is("kep release") && held_) {
      // Summed in 64 bits, so the limit can be tested after adding: a hold, a release of
      // 2147483647 and a release of 1 fails at the last line. Releases outside a hold are not
      // counted.
      total_ += c.number();
      if (total_ > std::numeric_limits<std::int32_t>::max()) {
        throw ScenarioError(name, c.line,
                            "kep release: more than 2147483647 answers let through since the "
                            "last kep hold");
      }
    }
  }

 private:
  bool held_ = false;
  std::int64_t total_ = 0;
};

}  // namespace

Argument Argument::number(const char* name, std::int64_t min, std::int64_t max) {
  Argument a(Kind::kNumber, name);
  a.min_ = min;
  a.max_ = max;
  return a;
}

Argument Argument::int32(const char* name) {
  return number(name, std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::max());
}

Argument Argument::count(const char* name) {
  return number(name, 0, std::numeric_limits<std::int32_t>::max());
}

Argument Argument::transitionKind() { return Argument(Kind::kTransitionKind, "KIND"); }

Argument Argument::choice(std::vector<Choice> choices) {
  std::string name;
  for (const Choice& c : choices) name += (name.empty() ? "" : "|") + std::string(c.word);
  Argument a(Kind::kChoice, name);
  a.choices_ = std::move(choices);
  return a;
}

Argument Argument::seconds() { return Argument(Kind::kSeconds, "SECONDS"); }

Argument Argument::key() { return Argument(Kind::kKey, "KEY"); }

Argument Argument::text(const char* name, bool required) {
  Argument a(Kind::kText, name);
  a.required_ = required;
  return a;
}

Argument Argument::optional() const {
  // Changes a copy, so the argument it is called on stays as it was.
  Argument a = *this;
  a.optional_ = true;
  return a;
}

std::string Argument::grammar() const { return optional_ ? "[" + name_ + "]" : name_; }

std::string CommandRow::syntax() const {
  std::string out = verb;
  for (const Argument& a : arguments) out += " " + a.grammar();
  return out;
}

bool CommandRow::takesFreeText() const {
  // Looking at the last argument is enough, since rest() takes the whole line and leaves nothing
  // for an argument after it.
  return !arguments.empty() && arguments.back().kind() == Argument::Kind::kText;
}

ScenarioError::ScenarioError(const std::string& name, int line, const std::string& message)
    : std::runtime_error(name + ":" + std::to_string(line) + ": " + message), line_(line) {}

Command parseCommand(const std::string& name, int line, const std::string& text,
                     const CommandTable& table) {
  LineParser p(name, line, text);
  Command c;
  c.line = line;
  // Points into the table, not at a copy; the address is also how a caller can tell which row was
  // matched.
  c.row = &findRow(p, table);
  // Arguments are read in the order of the row, which is the order their numbers get in the
  // command.
  for (const Argument& argument : c.row->arguments) p.read(argument, c);
  // Refuses surplus words: "wait 3 4" fails on the 4 when the row takes one number.
  p.finish();
  std::size_t first = 0;
  while (first < text.size() && isBlank(text[first])) ++first;
  // Free text keeps its comment signs and trailing blanks here, as rest() kept them in the
  // command's text.
  c.source = c.row->takesFreeText() ? text.substr(first) : commandText(text.substr(first));
  return c;
}

namespace {

// Reads the scenario line by line. Without `errors`, the first bad line
// throws; with it, each bad line's error is added and the next line read.
Scenario readScenario(const std::string& name, const std::string& text, const CommandTable& table,
                      std::vector<ScenarioError>* errors) {
  if (text.size() > kMaxScenarioBytes) {
    const auto cut = text.begin() + static_cast<std::ptrdiff_t>(kMaxScenarioBytes);
    // Names the line on which the limit is crossed, by counting the line ends before it.
    const int line = 1 + static_cast<int>(std::count(text.begin(), cut, '\n'));
    const ScenarioError tooLong(
        name, line,
        "the scenario is longer than " + std::to_string(kMaxScenarioBytes) + " bytes (1 MiB)");
    if (errors == nullptr) throw tooLong;
    errors->push_back(tooLong);
    return Scenario{name, {}};
  }
  Scenario scenario;
  scenario.name = name;
  ReleaseBudget releases;
  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its line end. `start` then lands past the end of the text and the
    // loop stops; a final line end adds no empty line.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    try {
      // Accepts files with CRLF line ends. This must precede checkCharacters(), which would refuse
      // the carriage return as a control character; one anywhere else in the line is still
      // refused.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLineBytes) {
        throw ScenarioError(name, number,
                            "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      }
      checkCharacters(name, number, line);
      LineReader probe(line);
      // parseCommand() needs a command on the line and would report a blank one as a missing
      // argument.
      if (probe.atEnd()) continue;  // blank or comment
      Command c = parseCommand(name, number, line, table);
      // Runs before the command is stored, so one that exceeds the total is reported and left out
      // of the scenario.
      releases.add(name, c);
      scenario.commands.push_back(std::move(c));
    } catch (const ScenarioError& e) {
      if (errors == nullptr) throw;
      errors->push_back(e);
    }
  }
  return scenario;
}

}  // namespace

Scenario parseScenario(const std::string& name, const std::string& text,
                       const CommandTable& table) {
  return readScenario(name, text, table, nullptr);
}

std::vector<ScenarioError> checkScenario(const std::string& name, const std::string& text,
                                         const CommandTable& table, Scenario* scenario) {
  std::vector<ScenarioError> errors;
  Scenario read = readScenario(name, text, table, &errors);
  // Filled in even when there are errors, with the commands of the lines that could be read.
  if (scenario != nullptr) *scenario = std::move(read);
  return errors;
}

std::vector<ScenarioError> expectationErrors(const Scenario& scenario, const std::string& text) {
  // A line that was refused has no command here, so a scenario whose sole expect line is bad
  // counts as having none.
  const bool expects =
      std::any_of(scenario.commands.begin(), scenario.commands.end(),
                  [](const Command& c) { return c.row != nullptr && c.row->isExpectation(); });
  if (expects) return {};
  // Finds the number of the last line: "a\nb" and "a\nb\n" both give 2. An empty text gives 0,
  // which is raised to 1 below.
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  const std::string what = scenario.commands.empty()
                               ? "the scenario has no command and no expectation"
                               : "the scenario has no expectation";
  return {ScenarioError(scenario.name, static_cast<int>(std::max<std::size_t>(lines, 1)),
                        what + ": it would pass checking nothing (an expect command checks the "
                               "run)")};
}

const CommandRow* nearestRow(const std::vector<std::string>& lineWords, const CommandTable& table) {
  const CommandRow* nearest = nullptr;
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (const CommandRow& row : table) {
    const std::vector<std::string> verb = verbWords(row);
    // Each word of the verb is compared with the word at the same place in the line, so the line
    // must have at least as many.
    if (verb.size() > lineWords.size()) continue;
    std::size_t total = 0;
    bool near = true;
    for (std::size_t i = 0; i < verb.size() && near; ++i) {
      const std::size_t edits = editDistance(lineWords[i], verb[i]);
      // The limit holds for each word by itself, so a close match in one cannot make up for a
      // wrong one. For "wiat 3" the swap counts as one edit, which a verb of four letters allows.
      near = edits <= slipsAllowed(verb[i].size());
      total += edits;
    }
    // A total of 0 means the line already has this verb right, so suggesting it would not help.
    // The strict comparison leaves ties to the earlier row.
    if (near && total > 0 && total < best) {
      best = total;
      nearest = &row;
    }
  }
  return nearest;
}

bool textMatches(const std::string& pattern, const std::string& text) {
  static const std::string kAny = "{*}";
  std::size_t end = pattern.find(kAny);
  if (end == std::string::npos) return pattern == text;
  // The part before the first wildcard is anchored at the start, the part
  // after the last at the end; the parts between are found left to right.
  if (text.compare(0, end, pattern, 0, end) != 0) return false;
  // `at` is the first position in `text` not yet matched. It equals `end` because the parts before
  // the wildcard are identical.
  std::size_t at = end;
  std::size_t start = end + kAny.size();
  for (;;) {
    end = pattern.find(kAny, start);
    if (end == std::string::npos) break;
    // Taking the leftmost match leaves the most text for the later parts, so no other position
    // needs trying. Two wildcards in a row search for an empty part, which is found at once.
    const std::size_t found = text.find(pattern.substr(start, end - start), at);
    if (found == std::string::npos) return false;
    at = found + (end - start);
    start = end + kAny.size();
  }
  const std::size_t tail = pattern.size() - start;
  // The size test keeps the tail from reusing characters already matched: "ab{*}ba" does not match
  // "aba", where `at` is 2 and the tail needs 2 more of 3 characters.
  return text.size() >= at + tail &&
         text.compare(text.size() - tail, tail, pattern, start, tail) == 0;
}

std::string expandPlaceholders(const std::string& text, const std::string& local,
                               const std::string& state) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // One pass over `text`, 7 being the length of both placeholders. Inserted values are not
    // scanned again, so a "{state}" inside `local` stays as it is, and other braces such as "{*}"
    // are copied unchanged.
    if (text.compare(i, 7, "{local}") == 0) {
      out += local;
      i += 7;
    } else if (text.compare(i, 7, "{state}") == 0) {
      out += state;
      i += 7;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace zpx_sim
