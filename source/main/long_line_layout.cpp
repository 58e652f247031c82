#include "main/long_line_layout.h"

#include <QFontMetricsF>
#include <algorithm>

bool LongLineLayout::measureUntil(qreal x, const QFontMetricsF& metrics, Clock::time_point deadline) {
  bool first = true;
  while (!complete() && starts_.back() <= x) {
    if (!first && Clock::now() >= deadline) return false;
    first = false;
    const qsizetype begin = begins_.back();
    qsizetype end = std::min(text_.size(), begin + pieceLength);
    // A character outside the basic plane is two units; a piece never ends
    // between them, or both halves would be drawn as boxes.
    if (end < text_.size() && text_.at(end - 1).isHighSurrogate() && text_.at(end).isLowSurrogate()) --end;
    starts_.push_back(starts_.back() +
                      metrics.horizontalAdvance(QStringView(text_).sliced(begin, end - begin).toString()));
    begins_.push_back(end);
  }
  return complete() || starts_.back() > x;
}

QStringView LongLineLayout::piece(std::size_t k) const {
  return QStringView(text_).sliced(begins_[k], begins_[k + 1] - begins_[k]);
}

std::size_t LongLineLayout::pieceAt(qreal x) const {
  // starts_[k + 1] is where piece k ends.
  const auto end = std::upper_bound(starts_.begin() + 1, starts_.end(), x);
  return static_cast<std::size_t>(end - (starts_.begin() + 1));
}
