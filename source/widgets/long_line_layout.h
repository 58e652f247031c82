#pragma once
// Where the glyphs of a very long row stand, without shaping the whole row on
// every paint. The event-log line of a 60 KB message is some 210,000
// characters; shaped and drawn whole, six such rows in sight made each repaint
// take about 200 ms.
//
// Qt itself shapes a line in items of at most `pieceLength` UTF-16 units, each
// placed after the one before with nothing (no kerning, no ligature) across
// the seam. A row cut into pieces at those same seams and drawn piece by piece
// therefore puts every glyph where drawing the whole row would. Where a piece
// starts takes the widths of all the pieces before it: they are measured once,
// in order, as far as the view has been scrolled, and kept. Exact for a row of
// one script and one direction (every line the client logs, and most
// messages); a row that changes script or direction part way moves Qt's own
// seams, and there the pieces may stand a fraction of a pixel off, or, for a
// right-to-left run across a seam, show the run's two halves each in its own
// piece.

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QString>
#include <QStringView>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class QPainter;

class LongLineLayout {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr qsizetype pieceLength = 4096;

  // `text` is the row as it is shown (the view's one conversion of its bytes).
  explicit LongLineLayout(QString text) : text_(std::move(text)) {}

  // Measures further pieces, in order, until the measured ones reach past `to`
  // or the row is done; stops early once `deadline` has passed, after one
  // piece at least. Pieces that reach past `from` are about to be drawn: they
  // are measured by shaping them for drawing, which is kept. Whether the
  // measured pieces now reach past `to` (or the row is done).
  bool measureUntil(qreal from, qreal to, const QFont& font, Clock::time_point deadline);

  bool complete() const { return begins_.back() == text_.size(); }
  // The measured pieces' width together; the row's width once complete.
  qreal measuredWidth() const { return starts_.back(); }
  std::size_t measuredPieces() const { return starts_.size() - 1; }

  // Piece k (k < measuredPieces()): its text and where it starts, from the
  // row's leading edge.
  QStringView piece(std::size_t k) const;
  qreal pieceStart(std::size_t k) const { return starts_[k]; }
  qreal pieceEnd(std::size_t k) const { return starts_[k + 1]; }
  // The first measured piece that ends after `x`; measuredPieces() if none.
  std::size_t pieceAt(qreal x) const;

  // Draws piece k with its leading edge at `x` and centred in a row `height`
  // tall whose top is at `top`, as QPainter::drawText would. The last few
  // pieces drawn stay shaped: a repaint of the same place only places glyphs.
  void drawPiece(QPainter& painter, std::size_t k, const QFont& font, qreal x, qreal top, qreal height);

  // UTF-16 units held: what the view's cache of long rows counts.
  qsizetype length() const { return text_.size(); }

 private:
  QString text_;
  // Where each measured piece begins in text_, and one past the last.
  std::vector<qsizetype> begins_{0};
  // Where each measured piece starts, in pixels, and where the last one ends.
  std::vector<qreal> starts_{0};
  // Pieces shaped for drawing (about 80 KB each), the oldest drawn replaced
  // first; two cover the view, and a step sideways finds the next one kept.
  struct Shaped {
    std::size_t piece = SIZE_MAX;
    std::uint64_t lastUse = 0;
    QList<QGlyphRun> runs;
    qreal height = 0;
    qreal width = 0;
  };
  std::array<Shaped, 3> shaped_;
  std::uint64_t useClock_ = 0;

  Shaped& shaped(std::size_t k, const QFont& font);
};
