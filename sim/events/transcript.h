// The transcript of a controller-sim run: one event a line on standard
// output, each line led by the name of the thread it comes from. Quiet
// transcripts print only failures and the summary. Every event also goes to
// the sink, if one is set, quiet or not. On a terminal, failures are red and
// held expectations green, unless NO_COLOR is set.
// Thread-safety: every operation may be called from any thread; lines from
// different threads never mix, and the sink sees events in line order.
#pragma once

#include <cstdio>
#include <string>

#include "events/events.h"
#include "text/text.h"
#include "thread_safety/thread_annotations.h"

namespace zpx_sim {

using zel::dvcprx::zpx::Mutex;
using zel::dvcprx::zpx::MutexLock;

class Transcript {
 public:
  enum class Colour { kAuto, kOn, kOff };  // kAuto: on a terminal without NO_COLOR

  Transcript(std::FILE* out, bool quiet, Colour colour = Colour::kAuto);
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // The sink that sees every event from now on; nullptr for none. The sink
  // must outlive its use here.
  void setSink(EventSink* sink);

  // An event; printed unless quiet (failures and the summary always are).
  void event(Event event);

  void call(Party from, Party to, std::string text, std::string result = {});
  void returned(Party from, Party to, std::string text, std::string result = {});
  void answer(Party from, Party to, std::string text);
  void completion(Party from, Party to, std::string text);
  void record(std::string text);  // emitted by the module
  void note(Party who, std::string text, std::string label = {});
  void command(std::string where, std::string text);
  void transitionBegin(std::string kind);
  void transitionEnd(std::string kind);
  void expectationHeld();

  // A line of the run itself; dropped when quiet.
  void line(const std::string& text);
  // A failure; always printed and counted.
  void failure(const std::string& text);
  // The closing line, printed even when quiet.
  void summary(bool passed, const std::string& text);

  int failures() const;

 private:
  void flush() ZPX_REQUIRES(mutex_);

  std::FILE* out_;
  bool quiet_;
  bool colour_;
  mutable Mutex mutex_;
  EventSink* sink_ ZPX_GUARDED_BY(mutex_) = nullptr;
  int failures_ ZPX_GUARDED_BY(mutex_) = 0;
};

// The event as its transcript line says it, without the thread column.
std::string describe(const Event& event);

// The whole transcript line of an event that the transcript has stamped
// (thread and escapes), without colour: the thread column, then describe();
// empty for an event that prints no line.
std::string transcriptLine(const Event& event);

// Names the calling thread in transcript lines from now on ("ta", "kep",
// "ao", "main"). Until it is named, a thread is "t1", "t2", ... in the order
// in which threads first ask for their name.
void nameThread(const std::string& name);
std::string threadName();

// Names the calling thread for a scope (the thread that plays a server while
// it is inside it), then gives it back its name.
class ThreadRole {
 public:
  explicit ThreadRole(const std::string& name);
  ~ThreadRole();
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

 private:
  std::string previous_;
};

// Whether lines to `out` should be coloured: a terminal, NO_COLOR unset or
// empty.
bool colourWanted(std::FILE* out);

// A record's function name as transcripts show it: without the client class's
// qualification that every one of the module's records repeats.
std::string shortFunction(const std::string& function);

}  // namespace zpx_sim
