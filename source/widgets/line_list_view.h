#pragma once
// The view of a long list (the message list, the event log): a column of plain
// text rows over a LineStore, which it never copies. Only the rows in sight are
// converted and painted, and an append costs the same at the millionth line as
// at the first: the store grows, the scroll ranges move, one repaint is asked.

#include <QAbstractScrollArea>
#include <QCache>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/recv_loop.h"
#include "widgets/long_line_layout.h"

class LineStore;
class QPainter;

class LineListView : public QAbstractScrollArea, public BottomScroller {
  Q_OBJECT

 public:
  // Registers itself as the store's append listener; the store must outlive
  // the view. The view is long-lived: replacing a page detaches it.
  explicit LineListView(LineStore& store, QWidget* parent = nullptr);
  ~LineListView() override;

  LineListView(const LineListView&) = delete;
  LineListView& operator=(const LineListView&) = delete;

  // Shows the newest line at the bottom edge, and keeps it there when the view
  // changes size, until the user scrolls.
  void scrollToBottom() override;

  // Back to the oldest line and the leading edge, as a newly opened view.
  void scrollToOrigin();

  // The row at the top edge of the view.
  std::size_t firstVisibleRow() const;
  // The texts of the rows at least partly in sight, top to bottom.
  QStringList visibleTexts() const;
  // The number of rows: every line of the store.
  std::size_t rowCount() const;
  // Row `index` as it is shown: the store's bytes decoded for display. The
  // one place a row's bytes become text; the result owns its characters.
  QString rowText(std::size_t index) const;
  // Room between a row's text and the view's leading and trailing edges.
  static constexpr int textPadding = 4;
  // Every row is this tall, in pixels.
  int lineHeight() const { return lineHeight_; }
  // Width of the widest line known so far, in pixels, padding included.
  int contentWidth() const { return contentWidth_; }

 signals:
  // Rows first..last were appended: told once per turn of the event loop for
  // all the rows of that turn, and only while something listens (the
  // accessibility support), so that a burst of lines costs a listener once.
  void rowsAppended(std::size_t first, std::size_t last);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void lineAppended(std::size_t index);
  int measure(std::size_t index) const;
  void remeasure();
  void updateRanges();
  int fullRowsInSight() const;
  int rowsTouched() const;
  void paintFocusFrame(QPainter& painter) const;
  bool paintLongRow(QPainter& painter, std::size_t index, int top, LongLineLayout::Clock::time_point deadline);
  LongLineLayout* longRow(std::size_t index);
  void measureLongRowsInSight();
  void queueRangeUpdate();

  LineStore& store_;
  int lineHeight_ = 0;
  int contentWidth_ = 0;
  // Measuring every appended line with the font would cost more than the rest
  // of an append together; only a line longer in bytes than any before it is
  // measured at once, and painted rows widen the range as they come into sight.
  std::size_t longestBytes_ = 0;
  std::size_t longestIndex_ = 0;
  bool rangeUpdateQueued_ = false;
  // The layouts of the long rows lately in sight, counted in UTF-16 units: a
  // row's text is converted once while it stays here, not on every paint.
  // About 32 MB at most, some 80 rows of the longest log line.
  QCache<std::size_t, LongLineLayout> longRows_{16 * 1024 * 1024};
  // A long row in sight is measured to its end a few pieces a turn, after the
  // paint, so the horizontal range comes to reach it without one long stall.
  bool longRowsQueued_ = false;
  // Rows appended in this turn and not yet told through rowsAppended.
  std::optional<std::pair<std::size_t, std::size_t>> appendedThisTurn_;
  // Set by scrollToBottom, cleared by any scrolling of the user's own.
  bool pinnedToBottom_ = false;
};
