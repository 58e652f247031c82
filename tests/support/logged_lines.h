#pragma once
// The lines of a line store (the message list, the event log) as strings, for
// comparing with what a test expects.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "support/stamp_pattern.h"

// The store's lines from `from` on.
inline std::vector<std::string> storeLines(const LineStore& store, std::size_t from = 0) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < store.size(); ++i) lines.emplace_back(store.at(i));
  return lines;
}

// The texts (after the stamp) of the lines logged from `from` on.
inline std::vector<std::string> logTextsFrom(std::size_t from) {
  std::vector<std::string> texts;
  for (std::size_t i = from; i < logSlice().size(); ++i)
    texts.emplace_back(logSlice().at(i).substr(stampedPrefixLength));
  return texts;
}

// Whether one of the lines logged from `from` on says `text` after its stamp.
inline bool logHas(std::size_t from, const std::string& text) {
  const auto texts = logTextsFrom(from);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}
