/*
 * Collects what happened in a scenario and writes the results of a run as JUnit XML.
 * ScenarioReport::event() takes in a scenario's events one by one and gathers its failures and
 * transcript lines in a ScenarioResult; it needs events that already carry their thread and
 * escapes. junitXml() turns a list of such results into the document, one testcase each, with
 * totals from countsOf(). writeJUnitReport() adds the start time and the host and stores the text
 * in a file.
 */
#include "junit_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "events/transcript.h"
#include "text/text.h"

namespace zpx_sim {
namespace {

using Outcome = ScenarioResult::Outcome;

// Starts with a blank, so attributes can be appended one after the other. The value is escaped;
// the name is written as it is and must be valid XML.
std::string attribute(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + xmlEscaped(value) + "\"";
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

struct Counts {
  int tests = 0, failures = 0, errors = 0, skipped = 0;
  double seconds = 0;
};

// Each result falls under one heading at most: refused and stopped scenarios both count as errors,
// and a passed one raises just the total. Three results that passed, failed and were refused give
// tests 3, failures 1, errors 1.
Counts countsOf(const std::vector<ScenarioResult>& results) {
  Counts counts;
  for (const ScenarioResult& result : results) {
    ++counts.tests;
    counts.seconds += result.seconds;
    switch (result.outcome) {
      case Outcome::kPassed:
        break;
      case Outcome::kFailed:
        ++counts.failures;
        break;
      case Outcome::kRefused:
      case Outcome::kStopped:
        ++counts.errors;
        break;
      case Outcome::kNotRun:
        ++counts.skipped;
        break;
    }
  }
  return counts;
}

std::string countAttributes(const Counts& counts) {
  return attribute("tests", std::to_string(counts.tests)) +
         attribute("failures", std::to_string(counts.failures)) +
         attribute("errors", std::to_string(counts.errors)) +
         attribute("skipped", std::to_string(counts.skipped)) +
         attribute("time", seconds(counts.seconds));
}

// <NAME type="TYPE" message="MESSAGE">BODY</NAME>
std::string resultElement(const char* name, const char* type, const std::string& message,
                          const std::string& body) {
  std::string out =
      std::string("      <") + name + attribute("type", type) + attribute("message", message);
  if (body.empty()) return out + "/>\n";
  return out + ">" + xmlEscaped(body, true) + "</" + name + ">\n";
}

std::string testcase(const ScenarioResult& result) {
  // A file is named as the report's readers find it: relative to the
  // folder the run started in.
  const std::string& name = result.file.empty() ? result.name : result.file;
  std::string out =
      "    <testcase" + attribute("name", name) + attribute("classname", "controller-sim");
  if (!result.file.empty()) out += attribute("file", result.file);
  out += attribute("time", seconds(result.seconds)) + ">\n";
  if (!result.schedule.empty()) {
    out += "      <properties>\n        <property" + attribute("name", "schedule") +
           attribute("value", result.schedule) + "/>\n      </properties>\n";
  }
  // front() on an empty vector is undefined, so a result without errors gets an empty message.
  const std::string first = result.errors.empty() ? std::string() : result.errors.front();
  switch (result.outcome) {
    case Outcome::kPassed:
      break;
    case Outcome::kFailed: {
      // One <failure> a testcase, as strict readers take no more: every
      // failure of the run in its message, separated by "; ", and in its
      // body, each after the command it came from.
      std::vector<std::string> texts, bodies;
      // The type is "expectation" when there is at least one failure and every one is a missed
      // expectation. One of another sort among them makes it "failure", as does a failed result
      // with no recorded failure.
      bool expectations = !result.failures.empty();
      for (const ReportedFailure& failure : result.failures) {
        texts.push_back(failure.text);
        bodies.push_back(failure.command.empty() ? failure.text
                                                 : failure.command + "\n" + failure.text);
        expectations = expectations && failure.expectation;
      }
      std::string message, body;
      // Two failures "x" and "y" give the message "x; y", while the body sets them apart with a
      // blank line.
      for (const std::string& text : texts) message += (message.empty() ? "" : "; ") + text;
      for (const std::string& b : bodies) body += (body.empty() ? "" : "\n\n") + b;
      out += resultElement("failure", expectations ? "expectation" : "failure", message, body);
      break;
    }
    case Outcome::kRefused:
      out += resultElement("error", "refused", first, joined(result.errors));
      break;
    case Outcome::kStopped:
      out += resultElement("error", "stopped", first, joined(result.errors));
      break;
    case Outcome::kNotRun:
      out += resultElement("skipped", "not run", first, {});
      break;
  }
  if (!result.transcript.empty()) {
    out += "      <system-out>" + xmlEscaped(joined(result.transcript) + "\n", true) +
           "</system-out>\n";
  }
  return out + "    </testcase>\n";
}

std::string hostName() {
  // gethostname() may leave out the final zero when it has to cut the name. The array is zeroed
  // and its last byte is never offered, so the text always ends. On failure the name is empty and
  // junitXml() leaves the attribute out.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

void ScenarioReport::event(const Event& event) {
  // Remembered until the next command, so a command must arrive before the failures that belong to
  // it. The blank in "expect " keeps longer words with the same start from matching.
  if (event.kind == EventKind::kCommand) {
    commandLabel_ = event.label;
    command_ = event.label + ": " + event.text;
    commandIsExpectation_ = event.text.rfind("expect ", 0) == 0;
  }
  // The colon after the label matters in the match below: a failure at "a.scn:12:" does not belong
  // to the command at "a.scn:1". A failure that matches no command is kept with its text alone.
  if (event.kind == EventKind::kFailure) {
    ReportedFailure failure;
    failure.text = event.text;
    // A failure of the command running starts with its "file:line:".
    if (!commandLabel_.empty() && event.text.rfind(commandLabel_ + ":", 0) == 0) {
      failure.command = command_;
      failure.expectation = commandIsExpectation_;
    }
    result_.failures.push_back(std::move(failure));
  }
  const std::string line = transcriptLine(event);
  if (!line.empty()) result_.transcript.push_back(line);
}

std::string junitXml(const std::vector<ScenarioResult>& results, const std::string& timestamp,
                     const std::string& hostname) {
  // The document has a single suite, so the same totals serve both the outer and the inner
  // element.
  const Counts counts = countsOf(results);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites" + attribute("name", "controller-sim") + countAttributes(counts) + ">\n";
  out += "  <testsuite" + attribute("name", "controller-sim") + countAttributes(counts);
  if (!timestamp.empty()) out += attribute("timestamp", timestamp);
  if (!hostname.empty()) out += attribute("hostname", hostname);
  out += ">\n";
  for (const ScenarioResult& result : results) out += testcase(result);
  return out + "  </testsuite>\n</testsuites>\n";
}

void writeJUnitReport(const std::string& path, const std::vector<ScenarioResult>& results,
                      std::time_t started) {
  // Stays empty if the time cannot be converted, and junitXml() then writes no timestamp. The time
  // is in UTC, without a zone suffix.
  char timestamp[32] = {};
  std::tm utc{};
  if (gmtime_r(&started, &utc) != nullptr) {
    std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", &utc);
  }
  const std::string xml = junitXml(results, timestamp, hostName());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << xml;
  // Closed before the check, because buffered text may reach the disk only now and a full disk
  // would show up here. A file that could not be opened ends in the same error.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write the JUnit report " + path + ": " + std::strerror(errno));
  }
}

}  // namespace zpx_sim
