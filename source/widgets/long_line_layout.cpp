#include "widgets/long_line_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>

bool LongLineLayout::measureUntil(qreal from, qreal to, const QFont& font, Clock::time_point deadline) {
  const QFontMetricsF metrics(font);
  bool first = true;
  while (!complete() && starts_.back() <= to) {
    if (!first && Clock::now() >= deadline) return false;
    first = false;
    const qsizetype begin = begins_.back();
    qsizetype end = std::min(text_.size(), begin + pieceLength);
    // A character outside the basic plane is two units; a piece never ends
    // between them, or both halves would be drawn as boxes.
    if (end < text_.size() && text_.at(end - 1).isHighSurrogate() && text_.at(end).isLowSurrogate()) --end;
    begins_.push_back(end);
    const std::size_t k = begins_.size() - 2;
    // A piece in sight is shaped once, for its width and its glyphs alike.
    const qreal width = starts_.back() + metrics.maxWidth() * static_cast<qreal>(end - begin) > from
                            ? shaped(k, font).width
                            : metrics.horizontalAdvance(piece(k).toString());
    starts_.push_back(starts_.back() + width);
  }
  return complete() || starts_.back() > to;
}

QStringView LongLineLayout::piece(std::size_t k) const {
  return QStringView(text_).sliced(begins_[k], begins_[k + 1] - begins_[k]);
}

std::size_t LongLineLayout::pieceAt(qreal x) const {
  // starts_[k + 1] is where piece k ends.
  const auto end = std::upper_bound(starts_.begin() + 1, starts_.end(), x);
  return static_cast<std::size_t>(end - (starts_.begin() + 1));
}

LongLineLayout::Shaped& LongLineLayout::shaped(std::size_t k, const QFont& font) {
  auto kept = std::find_if(shaped_.begin(), shaped_.end(), [k](const Shaped& s) { return s.piece == k; });
  if (kept == shaped_.end()) {
    kept = std::min_element(shaped_.begin(), shaped_.end(),
                            [](const Shaped& a, const Shaped& b) { return a.lastUse < b.lastUse; });
    // Shaped as drawText shapes it: one line, not wrapped.
    QTextLayout layout(piece(k).toString(), font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    kept->piece = k;
    kept->runs = layout.glyphRuns();
    kept->height = line.height();
    kept->width = line.horizontalAdvance();
  }
  kept->lastUse = ++useClock_;
  return *kept;
}

void LongLineLayout::drawPiece(QPainter& painter, std::size_t k, const QFont& font, qreal x, qreal top, qreal height) {
  const Shaped& piece = shaped(k, font);
  // Vertically centred as drawText centres a single line in its rectangle.
  const QPointF origin(x, top + (height - piece.height) / 2);
  for (const QGlyphRun& run : piece.runs) painter.drawGlyphRun(origin, run);
}
