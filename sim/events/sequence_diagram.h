// Draws a controller-sim run as a Mermaid sequence diagram: a lifeline for the
// scenario and each party it plays, calls as arrows and returns as dashed
// ones, asynchronous answers and completions as open arrows, records and
// what a party reports about itself as notes, each transition as a box and
// each failure as a red one. Every label names the thread it happened on.
//
// Drawn in steps, a diagram is the same on every run of the same scenario:
// the run tells it each point of rest (where nothing runs but the calling
// thread), and the events between two such points, which the threads of the
// run give in an order of the scheduler's choosing, are drawn thread by
// thread: those of the scenario's thread (main, ta) first, then kep's, then
// ao's, each thread's in the order they happened. Between two points of rest
// the scenario's thread never waits for the others, and kep's answers post
// the completions that ao runs, so that order keeps every cause before what
// it causes.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "events/events.h"
#include "thread_safety/thread_annotations.h"

namespace zpx_sim {

using zel::dvcprx::zpx::Mutex;
using zel::dvcprx::zpx::MutexLock;

class SequenceDiagram final : public EventSink {
 public:
  explicit SequenceDiagram(std::string title) : title_(std::move(title)) {}

  // Shows every `from` in a label as `to` (e.g. the state folder as
  // "{state}", so that the diagrams of two runs compare).
  void replace(std::string from, std::string to);

  void event(const Event& event) override;

  // From now on the events are drawn in steps, each step when rested() says
  // it is over (and the last one by mermaid()).
  void drawInSteps();
  // A point of rest: the events since the last one are drawn.
  void rested();

  // The Mermaid text so far, with every box closed.
  std::string mermaid() const;
  // A Markdown page: the title as heading and the diagram in a mermaid fence.
  std::string markdown() const;

 private:
  // What is drawn so far.
  struct Drawing {
    std::vector<std::string> lines;
    bool inTransition = false;
  };

  std::string label(const std::string& text) const ZPX_REQUIRES(mutex_);
  void draw(Drawing& drawing, const Event& event) const ZPX_REQUIRES(mutex_);
  // The events of the step so far, in the order they are drawn.
  std::vector<Event> stepInOrder() const ZPX_REQUIRES(mutex_);

  const std::string title_;
  mutable Mutex mutex_;
  std::vector<std::pair<std::string, std::string>> replacements_ ZPX_GUARDED_BY(mutex_);
  Drawing drawing_ ZPX_GUARDED_BY(mutex_);
  bool inSteps_ ZPX_GUARDED_BY(mutex_) = false;
  std::vector<Event> step_ ZPX_GUARDED_BY(mutex_);  // drawn at the next point of rest
};

// `text` made safe as a Mermaid label: characters that end or mark up a
// statement as entity codes, control characters as blanks, cut to `limit`.
std::string mermaidLabel(const std::string& text, std::size_t limit = 200);

// Writes the diagram to `path`: a Markdown page when the name ends in ".md",
// else the plain Mermaid text. Throws std::runtime_error naming the file.
void writeDiagramFile(const std::string& path, const SequenceDiagram& diagram);

}  // namespace zpx_sim
