/*
 * Turns the text of a scenario into a list of commands and stops with a ScenarioError at the first
 * line it cannot accept. parseScenario cuts the text into lines, checks their length and
 * characters, skips blank and comment lines and passes the rest to parseLine. There a LineParser
 * takes words in order from its LineReader and converts them into the typed fields of one Command.
 * Lines are parsed independently of each other, except that a ReleaseBudget follows holds and
 * releases through the whole text. The two functions at the end work without the parser: one
 * compares a text with a pattern, the other fills in placeholders.
 */
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace zpx {
namespace sim {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the words of one line; `rest()` hands out the free text at the end.
class LineReader {
 public:
  explicit LineReader(const std::string& line) : line_(line) {}

  // Moves past the blanks before it looks, so calling this before rest() would lose leading blanks
  // of the free text. A '#' counts as the end just where a word would begin; in "a#b" it is part
  // of the word.
  bool atEnd() {
    skipBlanks();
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
    // One blank is dropped and further ones belong to the text: after the word in "serial  x" the
    // result is " x". A '#' has no special meaning here.
    std::size_t start = pos_;
    if (start < line_.size() && isBlank(line_[start])) ++start;
    pos_ = line_.size();
    return start < line_.size() ? line_.substr(start) : std::string();
  }

 private:
  void skipBlanks() {
    while (pos_ < line_.size() && isBlank(line_[pos_])) ++pos_;
  }

  // Held by reference: the line must outlive the reader, so don't construct one from a temporary
  // string.
  const std::string& line_;
  std::size_t pos_ = 0;
};

// Converts the words of one line into checked values. Each conversion consumes its word, so the
// calls must follow the order of the arguments, and a failure leaves through fail() with the
// scenario's name and line.
class LineParser {
 public:
  LineParser(const std::string& name, int line, const std::string& text)
      : name_(name), line_(line), reader_(text) {}

  [[noreturn]] void fail(const std::string& message) const {
    throw ScenarioError(name_, line_, message);
  }

  std::string word(const char* what) {
    std::string w = reader_.word();
    if (w.empty()) fail(std::string("missing argument: expected ") + what);
    return w;
  }

  bool atEnd() { return reader_.atEnd(); }
  std::string rest() { return reader_.rest(); }

  // Called after the last argument of commands without free text. A trailing comment passes,
  // because atEnd() takes its '#' for the end of the line.
  void finish() {
    if (!reader_.atEnd()) fail("unexpected argument " + quoteText(reader_.word()));
  }

  // Both bounds are inclusive. The digits are checked by hand because strtoll would stop quietly
  // at the first bad character and read "12x" as 12.
  std::int64_t integer(const char* what, std::int64_t min, std::int64_t max) {
    const std::string w = word(what);
    std::size_t i = 0;
    if (w[i] == '+' || w[i] == '-') ++i;
    // word() has refused an empty word, so w[0] exists; this catches a sign with no digits after
    // it.
    if (i == w.size()) fail("bad number " + quoteText(w));
    for (std::size_t j = i; j < w.size(); ++j) {
      if (w[j] < '0' || w[j] > '9') fail("bad number " + quoteText(w));
    }
    // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    const long long value = std::strtoll(w.c_str(), nullptr, 10);
    if (errno == ERANGE || value < min || value > max) {
      fail("number out of range: " + quoteText(w) + " (" + std::to_string(min) + " to " +
           std::to_string(max) + ")");
    }
    return value;
  }

  std::int64_t int32(const char* what) {
    return integer(what, std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max());
  }

  std::int64_t count(const char* what) {
    return integer(what, 0, std::numeric_limits<std::int32_t>::max());
  }

  // Takes digits with at most one point: "5", "5." and ".5" pass, while ".", "-1" and "1e3" are
  // refused. That also keeps out the "inf" and "nan" that strtod would accept.
  double seconds() {
    const std::string w = word("SECONDS");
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
    if (value > 3600) fail("number out of range: " + quoteText(w) + " (0 to 3600 seconds)");
    return value;
  }

  // The whole word must equal a key, case included. `what` is just the text of the error message,
  // so keep it in step with the keys of the map.
  template <typename T>
  T choice(const char* what, const std::map<std::string, T>& choices) {
    const std::string w = word(what);
    const auto found = choices.find(w);
    if (found == choices.end()) fail("bad argument " + quoteText(w) + ": expected " + what);
    return found->second;
  }

  bool onOff() { return choice<bool>("on|off", {{"on", true}, {"off", false}}); }

  bool presentAbsent() {
    return choice<bool>("present|absent", {{"present", true}, {"absent", false}});
  }

  Request request() {
    return choice<Request>("backup|restore|delete", {{"backup", Request::kBackup},
                                                     {"restore", Request::kRestore},
                                                     {"delete", Request::kDelete}});
  }

  // Accepts a name or a 32-bit number. It reads from reader_ directly so that a missing word gets
  // a message that lists the names.
  std::int64_t kind() {
    const std::string w = reader_.word();
    if (w.empty()) fail("missing argument: expected KIND (a number, idle, arm or sleep)");
    if (w == "idle") return 5;
    if (w == "arm") return 6;
    if (w == "sleep") return 7;
    for (std::size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0; i < w.size(); ++i) {
      if (w[i] < '0' || w[i] > '9')
        fail("bad transition kind " + quoteText(w) + ": expected a number, idle, arm or sleep");
    }
    // The word is already consumed, so a second parser reads it again for the range check. A lone
    // "+" or "-" gets through the loop above and is refused there as a bad number.
    LineParser again(name_, line_, w);
    return again.int32("KIND");
  }

  std::string key() {
    const std::string k = word("KEY");
    // As file names these two mean the folder itself and its parent, so neither can name a
    // setting's file.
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

 private:
  // A reference as well: the name must live as long as the parser, which parseLine keeps for one
  // line.
  const std::string& name_;
  int line_;
  LineReader reader_;
};

void parseKep(LineParser& p, Command& c) {
  const std::string what =
      p.word("create-result, properties-result, restore-result, serial, hold or release");
  if (what == "create-result" || what == "properties-result" || what == "restore-result") {
    c.op = what == "create-result"       ? Op::kKepCreateResult
           : what == "properties-result" ? Op::kKepPropertiesResult
                                         : Op::kKepRestoreResult;
    c.number = p.int32("N");
  } else if (what == "serial") {
    c.op = Op::kKepSerial;
    c.text = p.rest();
    // Both "kep serial" and "kep serial " end here, since the one blank after the word is not part
    // of the text.
    if (c.text.empty()) p.fail("missing argument: expected TEXT");
    return;
  } else if (what == "hold") {
    c.op = Op::kKepHold;
  } else if (what == "release") {
    c.op = Op::kKepRelease;
    // A release without a number is stored as 0. The lower bound of 1 keeps that value
    // unambiguous: a written "kep release 0" is an error.
    c.number = p.atEnd() ? 0 : p.integer("N", 1, std::numeric_limits<std::int32_t>::max());
  } else {
    p.fail("unknown command " + quoteText("kep " + what));
  }
  p.finish();
}

// Reads what follows "expect". Branches that end in free text return early, as rest() has used up
// the line; the others go on to finish(), which refuses extra words.
void parseExpect(LineParser& p, Command& c) {
  const std::string what = p.word("what to expect");
  if (what == "answer") {
    c.op = Op::kExpectAnswer;
    c.number = p.choice<std::int64_t>("NOTHING_TO_DO|SOMETHING_TO_DO|SYSTEM_RESTART_REQUIRED",
                                      {{"NOTHING_TO_DO", kNothingToDo},
                                       {"SOMETHING_TO_DO", kSomethingToDo},
                                       {"SYSTEM_RESTART_REQUIRED", kSystemRestartRequired}});
  } else if (what == "request") {
    c.op = Op::kExpectRequest;
    c.request = p.request();
    c.on = p.onOff();
  } else if (what == "remote") {
    const int state =
        p.choice<int>("present|absent|valid", {{"present", 1}, {"absent", 0}, {"valid", 2}});
    // One word selects both the operation and the flag: "present" and "absent" share kExpectRemote
    // and differ in `on`, while "valid" has its own Op, with `on` true as well.
    c.op = state == 2 ? Op::kExpectRemoteValid : Op::kExpectRemote;
    c.on = state != 0;
  } else if (what == "local") {
    c.op = Op::kExpectLocal;
    c.on = p.presentAbsent();
  } else if (what == "setting") {
    c.op = Op::kExpectSetting;
    c.key = p.key();
    // Unlike the text of "kep serial", an empty value is accepted, so a scenario can expect an
    // empty setting.
    c.text = p.rest();
    return;
  } else if (what == "error") {
    c.op = Op::kExpectError;
    c.number = p.int32("N");
  } else if (what == "restore-in-progress") {
    c.op = Op::kExpectRestoreInProgress;
    c.on = p.onOff();
  } else if (what == "completions") {
    c.op = Op::kExpectCompletions;
    c.number = p.count("N");
  } else if (what == "count") {
    c.op = Op::kExpectCount;
    c.call = p.choice<Call>("upload|download|delete|backup|properties|restore",
                            {{"upload", Call::kUpload},
                             {"download", Call::kDownload},
                             {"delete", Call::kDelete},
                             {"backup", Call::kBackup},
                             {"properties", Call::kProperties},
                             {"restore", Call::kRestore}});
    c.number = p.count("N");
  } else if (what == "trace") {
    c.op = Op::kExpectTrace;
    c.number = p.integer("LEVEL", 1, std::numeric_limits<std::int32_t>::max());
    c.text = p.rest();
    return;
  } else if (what == "sds") {
    const std::string kind = p.word("message|event");
    if (kind == "message") {
      c.op = Op::kExpectSdsMessage;
      c.number = p.int32("ID");
      c.text = p.rest();
      return;
    }
    if (kind != "event") p.fail("bad argument " + quoteText(kind) + ": expected message|event");
    c.op = Op::kExpectSdsEvent;
    c.number = p.int32("ID");
  } else if (what == "no") {
    c.op = p.choice<Op>("trace|sds", {{"trace", Op::kExpectNoTrace}, {"sds", Op::kExpectNoSds}});
  } else {
    p.fail("unknown command " + quoteText("expect " + what));
  }
  p.finish();
}

// Fills every field that the command's Op uses except `source`, which parseScenario sets
// afterwards. Blank and comment lines must be skipped before the call, or they fail with a missing
// command.
Command parseLine(const std::string& name, int line, const std::string& text) {
  LineParser p(name, line, text);
  Command c;
  c.line = line;
  const std::string verb = p.word("a command");
  if (verb == "serial") {
    c.op = Op::kSerial;
    c.number = p.int32("N");
  } else if (verb == "request") {
    c.op = Op::kRequest;
    c.request = p.request();
    c.on = p.onOff();
  } else if (verb == "fileserver") {
    const std::string what = p.word("down CODE, up or remove");
    if (what == "down") {
      c.op = Op::kFileserverDown;
      c.number = p.int32("CODE");
    } else if (what == "up") {
      c.op = Op::kFileserverUp;
    } else if (what == "remove") {
      c.op = Op::kFileserverRemove;
    } else {
      p.fail("unknown command " + quoteText("fileserver " + what));
    }
  } else if (verb == "kep") {
    parseKep(p, c);
    // parseKep has already checked for extra words where that applies, as parseExpect does below.
    return c;
  } else if (verb == "local") {
    c.op = p.choice<Op>("lock|unlock", {{"lock", Op::kLocalLock}, {"unlock", Op::kLocalUnlock}});
  } else if (verb == "setting") {
    c.op = Op::kSetting;
    c.key = p.key();
    c.text = p.rest();
    return c;
  } else if (verb == "trace") {
    if (p.word("level") != "level") p.fail("unknown command: expected 'trace level N'");
    c.op = Op::kTraceLevel;
    c.number = p.integer("N", 0, 1000);
  } else if (verb == "timeout") {
    c.op = Op::kTimeout;
    c.seconds = p.seconds();
  } else if (verb == "transition" || verb == "evaluate" || verb == "act" || verb == "end") {
    // These four verbs take the same KIND argument and differ just in their Op.
    c.op = verb == "transition" ? Op::kTransition
           : verb == "evaluate" ? Op::kEvaluate
           : verb == "act"      ? Op::kAct
                                : Op::kEnd;
    c.number = p.kind();
  } else if (verb == "settle") {
    c.op = Op::kSettle;
  } else if (verb == "clear") {
    c.op = Op::kClear;
  } else if (verb == "module") {
    c.op = Op::kModule;
    c.step = p.choice<ModuleStep>("register|connect|disconnect|terminate",
                                  {{"register", ModuleStep::kRegister},
                                   {"connect", ModuleStep::kConnect},
                                   {"disconnect", ModuleStep::kDisconnect},
                                   {"terminate", ModuleStep::kTerminate}});
  } else if (verb == "expect") {
    parseExpect(p, c);
    return c;
  } else {
    p.fail("unknown command " + quoteText(verb));
  }
  p.finish();
  return c;
}

// The command part of a line: free-text commands keep everything, the others
// lose a trailing comment and trailing blanks.
std::string commandText(const std::string& line) {
  // Uses the same rule for '#' as LineReader, so the text kept is the text that was parsed. For
  // "serial 5  # five" the '#' at index 10 sets the end, and trimming the two blanks moves it to
  // 8, which leaves "serial 5".
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || isBlank(line[i - 1]))) {
      end = i;
      break;
    }
  }
  while (end > 0 && isBlank(line[end - 1])) --end;
  return line.substr(0, end);
}

// Must list each Op whose text comes from rest(). If one were missing here, its `source` would be
// cut at the first '#' after a blank although its `text` keeps everything.
bool takesFreeText(const Command& c) {
  switch (c.op) {
    case Op::kKepSerial:
    case Op::kSetting:
    case Op::kExpectSetting:
    case Op::kExpectTrace:
    case Op::kExpectSdsMessage:
      return true;
    default:
      return false;
  }
}

// Whether text[i] starts a control character: C0 (tab included), DEL or C1.
bool isControl(const std::string& text, std::size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass for
  // values below 0x20.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return true;
  // In UTF-8, U+0080 to U+009F are the byte 0xc2 followed by 0x80 to 0x9f. From 0xa0 on the pair
  // is a printable range and is let through.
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
    // At least one byte is quoted, so the message shows something even if the length comes back as
    // 0.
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
  // Must see the commands in scenario order. After a hold, two releases of 2000000000 make
  // 4000000000, so the second one throws. Counted releases outside a hold are not added up.
  void add(const std::string& name, const Command& c) {
    if (c.op == Op::kKepHold) {
      held_ = true;
      total_ = 0;
    } else if (c.op == Op::kKepRelease && c.number == 0) {
      held_ = false;
      total_ = 0;
    } else if (c.op == Op::kKepRelease && held_) {
      total_ += c.number;
      // Checked after each addition: the old total and the new count are both at most 2147483647,
      // so the 64-bit sum cannot overflow.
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

ScenarioError::ScenarioError(const std::string& name, int line, const std::string& message)
    : std::runtime_error(name + ":" + std::to_string(line) + ": " + message), line_(line) {}

Scenario parseScenario(const std::string& name, const std::string& text) {
  if (text.size() > kMaxScenarioBytes) {
    const auto cut = text.begin() + static_cast<std::ptrdiff_t>(kMaxScenarioBytes);
    // Reports the line that holds the first byte over the limit, found by counting the newlines
    // before it.
    const int line = 1 + static_cast<int>(std::count(text.begin(), cut, '\n'));
    throw ScenarioError(
        name, line,
        "the scenario is longer than " + std::to_string(kMaxScenarioBytes) + " bytes (1 MiB)");
  }
  Scenario scenario;
  scenario.name = name;
  ReleaseBudget releases;
  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Without a final newline this goes one past the size and ends the loop; with one, no extra
    // empty line is counted.
    start = end + 1;
    ++number;
    // Accepts files with CRLF line ends. This has to come before checkCharacters, which would
    // refuse the '\r' as a control character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineBytes) {
      throw ScenarioError(name, number,
                          "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
    // Runs before comments are skipped, so a control character inside a comment is an error too.
    checkCharacters(name, number, line);
    LineReader probe(line);
    if (probe.atEnd()) continue;  // blank or comment
    Command c = parseLine(name, number, line);
    releases.add(name, c);
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    c.source = takesFreeText(c) ? line.substr(first) : commandText(line.substr(first));
    scenario.commands.push_back(std::move(c));
  }
  return scenario;
}

// Example: "a{*}b{*}c" against "a1b2c" matches "a" at the start, finds "b" at index 2, which moves
// `at` to 3, and then compares the last character with "c".
bool textMatches(const std::string& pattern, const std::string& text) {
  static const std::string kAny = "{*}";
  std::size_t end = pattern.find(kAny);
  if (end == std::string::npos) return pattern == text;
  // The part before the first wildcard is anchored at the start, the part
  // after the last at the end; the parts between are found left to right.
  if (text.compare(0, end, pattern, 0, end) != 0) return false;
  std::size_t at = end;
  std::size_t start = end + kAny.size();
  for (;;) {
    end = pattern.find(kAny, start);
    if (end == std::string::npos) break;
    // Taking the leftmost hit leaves the most text for the parts that follow, so no other position
    // needs to be tried.
    const std::size_t found = text.find(pattern.substr(start, end - start), at);
    if (found == std::string::npos) return false;
    at = found + (end - start);
    start = end + kAny.size();
  }
  const std::size_t tail = pattern.size() - start;
  // The tail may not overlap what is already matched: "ab{*}bc" does not match "abc", as 3 is less
  // than 2 + 2. The size test also keeps the subtraction below from wrapping around.
  return text.size() >= at + tail &&
         text.compare(text.size() - tail, tail, pattern, start, tail) == 0;
}

std::string expandPlaceholders(const std::string& text, const std::string& local,
                               const std::string& state) {
  std::string out;
  // Works in a single pass, so a placeholder inside an inserted value is not expanded again.
  for (std::size_t i = 0; i < text.size();) {
    // Both placeholders are 7 characters long. Near the end, compare() sees fewer characters and
    // reports a difference.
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

}  // namespace sim
}  // namespace zpx
