/*
 * Feeds hand-built events to a SequenceDiagram and checks the Mermaid text it gives back. on()
 * stamps an event with its thread, the diagram takes it in, and body() cuts the fixed header off
 * so that a test sees just the statements its events made. The step test runs one list of events
 * through the diagram in two arrival orders, with drawInSteps() called before the first event and
 * rested() after the last one of the step. Label escaping and the files a diagram is written to
 * are tested without body().
 */
#include "events/sequence_diagram.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zpx_sim {
namespace {

// Takes the event by value, so a test can pass a braced literal. The literals fill kind, from, to,
// text, result and label in that order; the thread is set here by name.
Event on(std::string thread, Event event) {
  event.thread = std::move(thread);
  return event;
}

// The diagram's statements after the participants.
std::string body(const SequenceDiagram& diagram) {
  // Cuts after the line of the last "participant " in the whole text, so no event text in these
  // tests may contain that word and blank. Without any participant line, both searches give npos,
  // npos + 1 wraps to 0 and the whole text comes back.
  const std::string all = diagram.mermaid();
  const auto last = all.rfind("participant ");
  return all.substr(all.find('\n', last) + 1);
}

// The header is there before any event arrives. Mermaid places lifelines from left to right in the
// order of declaration, so S and AO are the outer ones, and a note over S,AO spans the whole
// diagram.
TEST(SequenceDiagramTest, DeclaresEveryLifelineInOrder) {
  SequenceDiagram diagram("sim/scenarios/restore.scn");
  EXPECT_EQ(diagram.mermaid(),
            "sequenceDiagram\n"
            "  title sim/scenarios/restore.scn\n"
            "  participant S as scenario\n"
            "  participant TA as transition-action server\n"
            "  participant M as module\n"
            "  participant KEP as backup-restore server\n"
            "  participant FS as file server\n"
            "  participant CFG as configuration server\n"
            "  participant RS as restore server\n"
            "  participant AO as active object\n");
}

// One event of each kind in a single run, so the expected text also shows which kinds draw
// nothing: the held expectation and the plain line leave no trace between the end of the box and
// the failure.
TEST(SequenceDiagramTest, DrawsEachKindOfEvent) {
  SequenceDiagram diagram("t");
  // Of the label "a.scn:7" the diagram keeps the line number, as "7: transition idle"; the file is
  // left out.
  diagram.event(on("main", {EventKind::kCommand, {}, {}, "transition idle", "", "a.scn:7"}));
  diagram.event(on("ta", {EventKind::kTransitionBegin, {}, {}, "IDLE"}));
  diagram.event(on(
      "ta", {EventKind::kCall, Party::kTransitionServer, Party::kModule, "evaluateState(IDLE)"}));
  // A call that already carries its result becomes two arrows, the call to CFG and a dashed return
  // with "true". The call before it has no result and gets its return arrow from an event of its
  // own.
  diagram.event(on("ta", {EventKind::kCall, Party::kModule, Party::kConfigServer,
                          "isRestoreRequested()", "true"}));
  diagram.event(on("ta", {EventKind::kReturn, Party::kModule, Party::kTransitionServer,
                          "evaluateState(IDLE)", "SOMETHING_TO_DO"}));
  diagram.event(
      on("kep", {EventKind::kAnswer, Party::kKepServer, Party::kModule, "backupRestored(0, 0)"}));
  diagram.event(
      on("kep", {EventKind::kRecord, Party::kModule, Party::kModule, "trace 1 x: Restore"}));
  diagram.event(
      on("kep", {EventKind::kReturn, Party::kModule, Party::kKepServer, "backupRestored"}));
  // Mermaid ends a statement at ";" and starts an entity code with "#", so the text must arrive as
  // "#35;2" and "ran#59;" to stay one label.
  diagram.event(on("ao", {EventKind::kCompletion, Party::kActiveObject, Party::kTransitionServer,
                          "completion #2 (IDLE) ran; 2 so far"}));
  diagram.event(on("ta", {EventKind::kTransitionEnd, {}, {}, "IDLE"}));
  diagram.event(on("main", {EventKind::kExpectation}));
  diagram.event(on("main", {EventKind::kLine, {}, {}, "-- unloaded"}));
  // A failure opens and closes its own red box, whereas the box of a transition stays open across
  // the events between its begin and its end.
  diagram.event(on("main", {EventKind::kFailure, {}, {}, "a.scn:9: expected x, saw y"}));
  diagram.event(on("main", {EventKind::kSummary, {}, {}, "FAIL a.scn", "fail"}));
  EXPECT_EQ(body(diagram),
            "  Note over S: 7: transition idle\n"
            "  rect rgba(90, 140, 230, 0.12)\n"
            "  Note over TA,M: transition IDLE\n"
            "  TA->>M: [ta] evaluateState(IDLE)\n"
            "  M->>CFG: [ta] isRestoreRequested()\n"
            "  CFG-->>M: [ta] true\n"
            "  M-->>TA: [ta] SOMETHING_TO_DO\n"
            "  KEP-)M: [kep] backupRestored(0, 0)\n"
            "  Note over M: [kep] trace 1 x: Restore\n"
            "  M-->>KEP: [kep] backupRestored returned\n"
            "  AO-)TA: [ao] completion #35;2 (IDLE) ran#59; 2 so far\n"
            "  end\n"
            "  rect rgba(230, 40, 40, 0.35)\n"
            "  Note over S,AO: FAILED a.scn:9: expected x, saw y\n"
            "  end\n"
            "  Note over S,AO: FAIL a.scn\n");
}

// A rect without its end, or an end without a rect, breaks the Mermaid text. There are three
// begins here, IDLE, SLEEP and ARM, but the two ends are both for SLEEP, and ARM is still open
// when the text is read. The diagram has to balance the boxes by itself: three opened, three
// closed.
TEST(SequenceDiagramTest, EveryTransitionBoxIsClosed) {
  SequenceDiagram diagram("t");
  // A step-by-step transition that is never ended, then another one.
  diagram.event(on("ta", {EventKind::kTransitionBegin, {}, {}, "IDLE"}));
  diagram.event(on("ta", {EventKind::kTransitionBegin, {}, {}, "SLEEP"}));
  diagram.event(on("ta", {EventKind::kTransitionEnd, {}, {}, "SLEEP"}));
  diagram.event(on("ta", {EventKind::kTransitionEnd, {}, {}, "SLEEP"}));
  diagram.event(on("ta", {EventKind::kTransitionBegin, {}, {}, "ARM"}));
  const std::string text = body(diagram);
  int opened = 0, closed = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 matches at the start of the line alone. The closing line is compared
    // whole, so a label with "end" in it is not counted.
    if (line.rfind("  rect ", 0) == 0) ++opened;
    if (line == "  end") ++closed;
  }
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(closed, 3) << text;
}

// The events of one step, in two orders the scheduler may give them: a
// doAction whose request is answered on kep while ta is still inside it, and
// whose completion runs on ao.
std::vector<Event> stepEvents() {
  // The tests pick events by their index here: 0 is the command, 1 and 4 are the call and return
  // on ta, 2 and 5 those on kep, and 3 is the completion on ao. An order must keep 1 before 4 and
  // 2 before 5, as one thread cannot return before it was called.
  return {
      on("main", {EventKind::kCommand, {}, {}, "act idle", "", "a.scn:3"}),
      on("ta", {EventKind::kCall, Party::kTransitionServer, Party::kModule, "doAction(IDLE)"}),
      on("kep", {EventKind::kAnswer, Party::kKepServer, Party::kModule, "propertiesCreated"}),
      on("ao", {EventKind::kCompletion, Party::kActiveObject, Party::kTransitionServer,
                "completion #1 (IDLE) ran"}),
      on("ta", {EventKind::kReturn, Party::kModule, Party::kTransitionServer, "doAction(IDLE)"}),
      on("kep", {EventKind::kReturn, Party::kModule, Party::kKepServer, "propertiesCreated"}),
  };
}

// Both arrival orders must give the same text. In the second one ao comes before kep and ta, yet
// its completion is still drawn last, so the order of the threads in a step does not depend on
// which came first.
TEST(SequenceDiagramTest, InStepsDrawsEachStepThreadByThread) {
  const std::string expected =
      "  Note over S: 3: act idle\n"
      "  TA->>M: [ta] doAction(IDLE)\n"
      "  M-->>TA: [ta] doAction(IDLE) returned\n"
      "  KEP-)M: [kep] propertiesCreated\n"
      "  M-->>KEP: [kep] propertiesCreated returned\n"
      "  AO-)TA: [ao] completion #35;1 (IDLE) ran\n"
      "  Note over S: 4: settle\n";
  const Event next = on("main", {EventKind::kCommand, {}, {}, "settle", "", "a.scn:4"});
  for (const std::vector<std::size_t>& order :
       {std::vector<std::size_t>{0, 1, 2, 3, 4, 5}, std::vector<std::size_t>{0, 3, 2, 5, 1, 4}}) {
    SequenceDiagram diagram("t");
    diagram.drawInSteps();
    const std::vector<Event> events = stepEvents();
    for (std::size_t i : order) diagram.event(events[i]);
    // Marks the end of the step, so that the "settle" command sent next belongs to a new one. That
    // step gets no rested() of its own, and its event must show up in the text all the same.
    diagram.rested();
    // An event of the next step is drawn after the whole of this one, even
    // before that step has ended.
    diagram.event(next);
    EXPECT_EQ(body(diagram), expected);
  }
}

// The counterpart of the test above: without drawInSteps() the completion on ao stays ahead of the
// call on ta, because it arrived first.
TEST(SequenceDiagramTest, WithoutStepsDrawsEventsAsTheyCome) {
  SequenceDiagram diagram("t");
  const std::vector<Event> events = stepEvents();
  diagram.event(events[3]);
  diagram.event(events[1]);
  EXPECT_EQ(body(diagram),
            "  AO-)TA: [ao] completion #35;1 (IDLE) ran\n"
            "  TA->>M: [ta] doAction(IDLE)\n");
}

TEST(SequenceDiagramTest, ReplacesTextInLabels) {
  SequenceDiagram diagram("t");
  // Registered before the event is sent. The folder occurs twice in one text and both places must
  // change; the braces of "{state}" pass through the label escaping as they are.
  diagram.replace("/tmp/controller-sim-Ab12", "{state}");
  diagram.event(on("kep", {EventKind::kNote, Party::kKepServer, Party::kKepServer,
                           "made /tmp/controller-sim-Ab12/kep/backup.zip from "
                           "/tmp/controller-sim-Ab12/settings"}));
  EXPECT_EQ(body(diagram),
            "  Note over KEP: [kep] made {state}/kep/backup.zip from {state}/settings\n");
}

TEST(MermaidLabelTest, EscapesWhatWouldEndOrMarkUpAStatement) {
  // The escapes themselves contain "#" and ";", so the text cannot be escaped by one replacement
  // after the other: a second pass would escape the "#" of "#59;" again.
  EXPECT_EQ(mermaidLabel("a;b#c"), "a#59;b#35;c");
  EXPECT_EQ(mermaidLabel("<-- Deleted. & -->"), "#lt;-- Deleted. #amp; --#gt;");
  // A line break would end the statement. Newline, tab and DEL become one blank each, and the
  // blank left by the DEL at the end is kept.
  EXPECT_EQ(mermaidLabel("two\nlines\tand\x7f"), "two lines and ");
  EXPECT_EQ(mermaidLabel("   "), "(empty)");
  EXPECT_EQ(mermaidLabel(""), "(empty)");
  // The limit counts the characters kept, and the dots come on top of it: six characters with
  // limit 4 give four and "...", while exactly four stay uncut.
  EXPECT_EQ(mermaidLabel("abcdef", 4), "abcd...");
  EXPECT_EQ(mermaidLabel("abcd", 4), "abcd");
  // "é" and "€" are two and three bytes: each counts as one and stays whole.
  EXPECT_EQ(mermaidLabel("\xc3\xa9\xe2\x82\xac"
                         "x",
                         2),
            "\xc3\xa9\xe2\x82\xac...");
}

// The file name's ending picks the format: ".md" gets a heading with the diagram's title and a
// fence, ".mmd" the bare Mermaid text.
TEST(WriteDiagramFileTest, MarkdownFileHoldsAMermaidFence) {
  SequenceDiagram diagram("restore.scn");
  const std::string base = testing::TempDir() + "/sequence_diagram_test";
  writeDiagramFile(base + ".md", diagram);
  writeDiagramFile(base + ".mmd", diagram);
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  };
  // The closing fence needs a line of its own, which it gets from the newline that mermaid() ends
  // with.
  EXPECT_EQ(read(base + ".md"), "# restore.scn\n\n```mermaid\n" + diagram.mermaid() + "```\n");
  EXPECT_EQ(read(base + ".mmd"), diagram.mermaid());
  std::remove((base + ".md").c_str());
  std::remove((base + ".mmd").c_str());
  try {
    // Caught by hand instead of with EXPECT_THROW, because the message is checked too: it must
    // name the path that could not be written.
    writeDiagramFile("/nonexistent-folder/out.md", diagram);
    FAIL() << "no error for a folder that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/out.md"), std::string::npos);
  }
}

}  // namespace
}  // namespace zpx_sim
