// Draws a controller-sim run as a Mermaid sequence diagram: a lifeline for the
// scenario and each party it plays, calls as arrows and returns as dashed
// ones, asynchronous answers and completions as open arrows, records and
// what a party reports about itself as notes, each transition as a box and
// each failure as a red one. Every label names the thread it happened on.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events.h"

namespace zpx {
namespace sim {

class SequenceDiagram final : public EventSink {
 public:
  explicit SequenceDiagram(std::string title) : title_(std::move(title)) {}

  // Shows every `from` in a label as `to` (e.g. the state folder as
  // "{state}", so that the diagrams of two runs compare).
  void replace(std::string from, std::string to);

  void event(const Event& event) override;

  // The Mermaid text so far, with every box closed.
  std::string mermaid() const;
  // A Markdown page: the title as heading and the diagram in a mermaid fence.
  std::string markdown() const;

 private:
  std::string label(const std::string& text) const;  // REQUIRES: mutex_ held
  void add(std::string line);                        // REQUIRES: mutex_ held

  const std::string title_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> replacements_;
  std::vector<std::string> lines_;
  bool inTransition_ = false;
};

// `text` made safe as a Mermaid label: characters that end or mark up a
// statement as entity codes, control characters as blanks, cut to `limit`.
std::string mermaidLabel(const std::string& text, std::size_t limit = 200);

// Writes the diagram to `path`: a Markdown page when the name ends in ".md",
// else the plain Mermaid text. Throws std::runtime_error naming the file.
void writeDiagramFile(const std::string& path, const SequenceDiagram& diagram);

}  // namespace sim
}  // namespace zpx
