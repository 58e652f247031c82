#include "eventlog/event_log.h"

#include <utility>

#include "eventlog/line_store.h"
#include "eventlog/time_stamp.h"
#include "eventlog/ui_dispatch.h"

std::atomic<bool> finishedInit{false};

namespace {

std::size_t textLength(std::string_view logString, const MaybeError& optionalErr) {
  return logString.size() + (optionalErr ? optionalErr->text.size() : 0);
}

// What follows the stamp and its blank.
void appendText(std::string& line, std::string_view logString, const MaybeError& optionalErr) {
  line += logString;
  // No separator: callers that pass an error end their own text with ": ".
  if (optionalErr) line += optionalErr->text;
}

}  // namespace

void logging(std::string_view logString, const MaybeError& optionalErr) {
  // While the log is off a call leaves no trace at all: not even the clock is read.
  if (!finishedInit.load(std::memory_order_acquire)) return;

  // The stamp is the time of the call, taken here and not when the UI thread
  // gets round to the line. The line is formed here too, once, so that the
  // caller's text and error may go away as soon as this returns and the UI
  // thread only stores it.
  std::string line;
  line.reserve(timeStampLength + 1 + textLength(logString, optionalErr));
  appendLocalTimeNow(line, '-', ' ');
  line += ' ';
  appendText(line, logString, optionalErr);
  // The log page's view follows the store through its listener.
  runOnUiThread([line = std::move(line)] { logSlice().append(line); });
}

LineStore& logSlice() {
  // Never destroyed: the receive and poll tasks may still log while the
  // process ends, after static destructors would have run.
  static LineStore* const store = new LineStore;
  return *store;
}

std::string formEventLogLine(std::string_view newString, std::string_view logString, const MaybeError& optionalErr) {
  std::string line;
  line.reserve(newString.size() + textLength(logString, optionalErr));
  line += newString;
  appendText(line, logString, optionalErr);
  return line;
}
