/*
 * Turns the events of a run into lines of Mermaid text. An event is either drawn at once or, after
 * drawInSteps(), held in step_ until rested() sorts the held events by thread and draws them.
 * draw() maps an event kind to its lines and tracks whether a transition box is open. mermaid()
 * assembles header, lifelines and lines under the same mutex that guards the recording, so text
 * can be taken while events still arrive.
 */
#include "events/sequence_diagram.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zpx_sim {
namespace {

// Lifeline identifiers and what the diagram calls them, in Party order.
struct Lifeline {
  const char* id;
  const char* name;
};
constexpr Lifeline kLifelines[kPartyCount] = {
    {"S", "scenario"},        {"TA", "transition-action server"},
    {"M", "module"},          {"KEP", "backup-restore server"},
    {"FS", "file server"},    {"CFG", "configuration server"},
    {"RS", "restore server"}, {"AO", "active object"},
};
// Both ids must stay those of the first and last rows above: notes placed over the pair span the
// full width.
constexpr const char* kFirst = "S";
constexpr const char* kLast = "AO";

constexpr const char* kTransitionBox = "rect rgba(90, 140, 230, 0.12)";
constexpr const char* kFailureBox = "rect rgba(230, 40, 40, 0.35)";

std::string id(Party party) { return kLifelines[static_cast<int>(party)].id; }

std::string arrow(Party from, const char* shape, Party to) { return id(from) + shape + id(to); }

// The part of "file:line" after the file, or all of it.
std::string lineNumber(const std::string& where) {
  // The last colon counts, so a path may hold colons itself: "a:b.scn:5" gives "5".
  const auto colon = where.rfind(':');
  return colon == std::string::npos ? where : where.substr(colon + 1);
}

// Where a thread's events go in a step: the scenario's thread (which plays
// the module infrastructure and the transition-action server) first, then the
// backup-restore server's worker, then the active objects, then any other.
int threadRank(const std::string& thread) {
  if (thread == "main" || thread == "ta") return 0;
  if (thread == "kep") return 1;
  if (thread == "ao") return 2;
  return 3;
}

}  // namespace

std::string mermaidLabel(const std::string& text, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A UTF-8 sequence counts as one character and is kept whole.
    if ((c & 0xc0) == 0x80) {
      // Runs before the limit check, so the last character shown keeps its remaining bytes: with
      // limit 1, a two-byte letter followed by "x" gives the whole letter and "...".
      out += static_cast<char>(c);
      continue;
    }
    // Checked only when a further character follows, so a text of exactly `limit` characters gets
    // no dots. An entity code counts as the one character it stands for, so the result can be
    // longer than `limit`.
    if (shown == limit) {
      out += "...";
      break;
    }
    ++shown;
    switch (c) {
      case '#':
        out += "#35;";
        break;
      case ';':
        out += "#59;";
        break;
      case '<':
        out += "#lt;";
        break;
      case '>':
        out += "#gt;";
        break;
      case '&':
        out += "#amp;";
        break;
      default:
        out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
  }
  // A label of blanks only would be no label.
  if (out.find_first_not_of(' ') == std::string::npos) return "(empty)";
  return out;
}

void SequenceDiagram::replace(std::string from, std::string to) {
  // An empty `from` matches at every position, and the loop in label() would never end.
  if (from.empty()) return;
  MutexLock lock(mutex_);
  replacements_.emplace_back(std::move(from), std::move(to));
}

std::string SequenceDiagram::label(const std::string& text) const {
  std::string replaced = text;
  for (const auto& [from, to] : replacements_) {
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again. Pairs apply in the order they were added, each on the result of the one before.
    for (auto at = replaced.find(from); at != std::string::npos;
         at = replaced.find(from, at + to.size())) {
      replaced.replace(at, from.size(), to);
    }
  }
  // Escaping comes last, so that replacements match the raw text and the cut applies to what they
  // leave.
  return mermaidLabel(replaced);
}

void SequenceDiagram::event(const Event& e) {
  MutexLock lock(mutex_);
  if (inSteps_) {
    step_.push_back(e);
  } else {
    draw(drawing_, e);
  }
}

void SequenceDiagram::drawInSteps() {
  MutexLock lock(mutex_);
  inSteps_ = true;
}

void SequenceDiagram::rested() {
  MutexLock lock(mutex_);
  for (const Event& e : stepInOrder()) draw(drawing_, e);
  step_.clear();
}

std::vector<Event> SequenceDiagram::stepInOrder() const {
  std::vector<Event> ordered = step_;
  // The sort must be stable to keep each thread's own order: ao1, kep1, main1, kep2 becomes main1,
  // kep1, kep2, ao1.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Event& a, const Event& b) {
    return threadRank(a.thread) < threadRank(b.thread);
  });
  return ordered;
}

void SequenceDiagram::draw(Drawing& drawing, const Event& e) const {
  const auto add = [&drawing](std::string line) {
    drawing.lines.push_back("  " + std::move(line));
  };
  const std::string on = "[" + e.thread + "] ";
  switch (e.kind) {
    case EventKind::kCommand:
      add("Note over " + id(Party::kScenario) + ": " + label(lineNumber(e.label) + ": " + e.text));
      break;
    case EventKind::kCall:
      add(arrow(e.from, "->>", e.to) + ": " + label(on + e.text));
      if (!e.result.empty()) add(arrow(e.to, "-->>", e.from) + ": " + label(on + e.result));
      break;
    case EventKind::kReturn:
      add(arrow(e.from, "-->>", e.to) + ": " +
          label(on + (e.result.empty() ? e.text + " returned" : e.result)));
      break;
    case EventKind::kAnswer:
    case EventKind::kCompletion:
      add(arrow(e.from, "-)", e.to) + ": " + label(on + e.text));
      break;
    case EventKind::kRecord:
    case EventKind::kNote:
      add("Note over " + id(e.from) + ": " + label(on + e.text));
      break;
    case EventKind::kTransitionBegin:
      // A begin while a box is still open closes that box first, so boxes never nest and one flag
      // is enough.
      if (drawing.inTransition) add("end");
      add(kTransitionBox);
      add("Note over " + id(Party::kTransitionServer) + "," + id(Party::kModule) + ": " +
          label("transition " + e.text));
      drawing.inTransition = true;
      break;
    case EventKind::kTransitionEnd:
      if (drawing.inTransition) add("end");
      drawing.inTransition = false;
      break;
    case EventKind::kFailure:
      // Opened and closed within this one event, so it can sit inside a transition box without
      // touching inTransition.
      add(kFailureBox);
      add(std::string("Note over ") + kFirst + "," + kLast + ": " + label("FAILED " + e.text));
      add("end");
      break;
    case EventKind::kSummary:
      add(std::string("Note over ") + kFirst + "," + kLast + ": " + label(e.text));
      break;
    case EventKind::kExpectation:  // the command says what held
    case EventKind::kLine:
      break;
  }
}

std::string SequenceDiagram::mermaid() const {
  MutexLock lock(mutex_);
  // Works on a copy: the pending step is drawn into the text only, and step_ and drawing_ stay as
  // they are for the next rested().
  Drawing drawing = drawing_;
  for (const Event& e : stepInOrder()) draw(drawing, e);
  std::string out = "sequenceDiagram\n";
  out += "  title " + mermaidLabel(title_) + "\n";
  for (const Lifeline& lifeline : kLifelines) {
    out += std::string("  participant ") + lifeline.id + " as " + lifeline.name + "\n";
  }
  for (const std::string& line : drawing.lines) out += line + "\n";
  if (drawing.inTransition) out += "  end\n";
  return out;
}

std::string SequenceDiagram::markdown() const {
  // The mutex is not held here, since mermaid() takes it itself; title_ is const and needs no
  // lock.
  return "# " + title_ + "\n\n```mermaid\n" + mermaid() + "```\n";
}

void writeDiagramFile(const std::string& path, const SequenceDiagram& diagram) {
  const bool markdown = path.size() >= 3 && path.compare(path.size() - 3, 3, ".md") == 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << (markdown ? diagram.markdown() : diagram.mermaid());
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write the diagram " + path + ": " + std::strerror(errno));
  }
}

}  // namespace zpx_sim
