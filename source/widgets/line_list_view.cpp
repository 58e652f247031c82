#include "widgets/line_list_view.h"

#include <QAccessible>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionSlider>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <string_view>

#include "eventlog/line_store.h"
#include "widgets/window_content.h"

namespace {

// One step of the horizontal bar (arrow button, wheel), in pixels.
constexpr int horizontalStep = 20;
// How long one paint may spend laying out long rows newly in sight, and one
// turn measuring them on to their ends: well inside a frame either way.
constexpr std::chrono::milliseconds longRowPaintBudget{6};
constexpr std::chrono::milliseconds longRowStepBudget{4};

// A vertical bar over a long list gets a new range with every append, and
// past a few hundred lines that moves its slider by less than a pixel. A plain
// bar repaints the same pixels each time, and with it the window is flushed to
// the display server: at rest, with the log page open, that was most of what
// the client cost. This bar repaints on a range change only when what it draws
// from the range (the slider's rectangle, the ends' arrows) changes; its range
// stays exact, so keys, the wheel and a drag still reach the last line.
class RangeQuietScrollBar final : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QScrollBar::paintEvent(event);
    painted_ = look();
  }

  void sliderChange(SliderChange change) override {
    if (change == SliderRangeChange && painted_ && *painted_ == look()) return;
    QScrollBar::sliderChange(change);
  }

 private:
  struct Look {
    QRect slider;
    bool atMinimum = false;
    bool atMaximum = false;
    bool operator==(const Look&) const = default;
  };

  Look look() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            option.sliderPosition == option.minimum, option.sliderPosition == option.maximum};
  }

  std::optional<Look> painted_;
};

}  // namespace

LineListView::LineListView(LineStore& store, QWidget* parent) : QAbstractScrollArea(parent), store_(store) {
  setObjectName(QStringLiteral("lineListView"));
  markLongLived(this);
  setVerticalScrollBar(new RangeQuietScrollBar(Qt::Vertical));
  // Rows stand on the window's own background, as labels in a plain box would.
  viewport()->setBackgroundRole(QPalette::Window);
  verticalScrollBar()->setSingleStep(1);
  horizontalScrollBar()->setSingleStep(horizontalStep);
  // Any scrolling of the user's own ends following the newest line.
  connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] { pinnedToBottom_ = false; });
  store_.setAppendListener([this](std::size_t index) { lineAppended(index); });
  remeasure();
  // Taken by Tab and by a click, as a scroll area of labels is, so the keys
  // below reach it.
  setFocusPolicy(Qt::StrongFocus);
  // With a client already listening, Qt asks for the interface of a widget
  // while it is being made, when it is still only a scroll area, and keeps
  // that answer for the widget's life. Give such an answer back, so that the
  // next question reaches the factory that knows a list.
  if (QAccessible::isActive()) {
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(this);
    if (made != nullptr && made->role() != QAccessible::List) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
  }
}

LineListView::~LineListView() { store_.setAppendListener({}); }

void LineListView::scrollToBottom() {
  pinnedToBottom_ = true;
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LineListView::scrollToOrigin() {
  pinnedToBottom_ = false;
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
}

std::size_t LineListView::firstVisibleRow() const {
  return static_cast<std::size_t>(std::max(0, verticalScrollBar()->value()));
}

std::size_t LineListView::rowCount() const { return store_.size(); }

QString LineListView::rowText(std::size_t index) const {
  // Converted at once: the store's view of a line need not outlive the next
  // call on the store.
  const std::string_view bytes = store_.at(index);
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QStringList LineListView::visibleTexts() const {
  QStringList texts;
  const std::size_t first = firstVisibleRow();
  const std::size_t end = std::min(store_.size(), first + static_cast<std::size_t>(rowsTouched()));
  for (std::size_t i = first; i < end; ++i) texts.append(rowText(i));
  return texts;
}

void LineListView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.setFont(font());
  const QFontMetrics metrics(font());
  const int firstDirty = event->rect().top() / lineHeight_;
  const int lastDirty = event->rect().bottom() / lineHeight_;
  const std::size_t first = firstVisibleRow();
  const int viewWidth = viewport()->width();
  const int x = textPadding - horizontalScrollBar()->value();
  int widest = contentWidth_;
  // Laying out long rows newly in sight may take this long in one paint; what
  // is left is drawn by the paints that follow.
  const auto deadline = LongLineLayout::Clock::now() + longRowPaintBudget;
  bool unfinished = false;
  bool measuring = false;

  for (int row = firstDirty; row <= lastDirty; ++row) {
    const std::size_t index = first + static_cast<std::size_t>(row);
    if (index >= store_.size()) break;
    if (store_.at(index).size() > static_cast<std::size_t>(LongLineLayout::pieceLength)) {
      unfinished = !paintLongRow(painter, index, row * lineHeight_, deadline) || unfinished;
      measuring = measuring || !longRow(index)->complete();
      continue;
    }
    // At most one of Qt's shaping items long: drawn whole, as a label would.
    const QString text = rowText(index);
    const int textWidth = metrics.horizontalAdvance(text);
    widest = std::max(widest, textWidth + 2 * textPadding);
    const QRect logical(x, row * lineHeight_, std::max(textWidth, viewWidth - 2 * textPadding), lineHeight_);
    // Drawn as a plain label draws its text: one line, leading edge, the
    // palette's window text; nothing elided or wrapped.
    style()->drawItemText(&painter, QStyle::visualRect(layoutDirection(), viewport()->rect(), logical),
                          Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, palette(), isEnabled(), text,
                          QPalette::WindowText);
  }
  if (hasFocus()) paintFocusFrame(painter);

  if (widest > contentWidth_) {
    // A row wider than any measured so far came into sight. The bar's range is
    // changed after this paint, not inside it.
    contentWidth_ = widest;
    queueRangeUpdate();
  }
  if (unfinished) QMetaObject::invokeMethod(viewport(), qOverload<>(&QWidget::update), Qt::QueuedConnection);
  if (measuring && !longRowsQueued_) {
    longRowsQueued_ = true;
    QMetaObject::invokeMethod(this, &LineListView::measureLongRowsInSight, Qt::QueuedConnection);
  }
}

bool LineListView::paintLongRow(QPainter& painter, std::size_t index, int top,
                                LongLineLayout::Clock::time_point deadline) {
  LongLineLayout* layout = longRow(index);
  // The part of the row in sight, from its leading edge.
  const qreal from = horizontalScrollBar()->value() - textPadding;
  const qreal to = from + viewport()->width();
  const bool reached = layout->measureUntil(from, to, font(), deadline);
  painter.setPen(QPen(palette().brush(QPalette::WindowText), painter.pen().widthF()));
  for (std::size_t k = layout->pieceAt(from); k < layout->measuredPieces() && layout->pieceStart(k) < to; ++k) {
    // Each piece where it stands in the whole row, to the fraction of a
    // pixel, so its glyphs fall on the same pixels as the whole row's would.
    qreal left = layout->pieceStart(k) - from;
    if (layoutDirection() == Qt::RightToLeft) left = viewport()->width() - (layout->pieceEnd(k) - from);
    layout->drawPiece(painter, k, font(), left, top, lineHeight_);
  }
  return reached;
}

LongLineLayout* LineListView::longRow(std::size_t index) {
  if (LongLineLayout* kept = longRows_.object(index)) return kept;
  auto* made = new LongLineLayout(rowText(index));
  const qsizetype cost = std::max<qsizetype>(1, made->length());
  if (cost > longRows_.maxCost()) {
    // Longer than the whole cache: kept alone, until the next long row.
    longRows_.clear();
    longRows_.setMaxCost(cost);
  }
  longRows_.insert(index, made, cost);
  return made;
}

void LineListView::measureLongRowsInSight() {
  longRowsQueued_ = false;
  const auto deadline = LongLineLayout::Clock::now() + longRowStepBudget;
  const std::size_t first = firstVisibleRow();
  const std::size_t end = std::min(store_.size(), first + static_cast<std::size_t>(rowsTouched()));
  bool unfinished = false;
  int widest = contentWidth_;
  for (std::size_t index = first; index < end; ++index) {
    LongLineLayout* layout = longRows_.object(index);
    if (layout == nullptr) continue;
    if (LongLineLayout::Clock::now() < deadline) layout->measureUntil(qInf(), qInf(), font(), deadline);
    unfinished = unfinished || !layout->complete();
    widest = std::max(widest, static_cast<int>(std::ceil(layout->measuredWidth())) + 2 * textPadding);
  }
  if (widest > contentWidth_) {
    contentWidth_ = widest;
    updateRanges();
  }
  if (unfinished) {
    longRowsQueued_ = true;
    QMetaObject::invokeMethod(this, &LineListView::measureLongRowsInSight, Qt::QueuedConnection);
  }
}

void LineListView::queueRangeUpdate() {
  if (rangeUpdateQueued_) return;
  rangeUpdateQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        rangeUpdateQueued_ = false;
        updateRanges();
      },
      Qt::QueuedConnection);
}

void LineListView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  updateRanges();
}

void LineListView::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    remeasure();
    viewport()->update();
  }
}

void LineListView::keyPressEvent(QKeyEvent* event) {
  // The scroll area already moves a line with Up and Down and a page with
  // Page Up and Page Down; Home and End go to the oldest and the newest line.
  // Each goes through the bar's actions, so it counts as the user's own
  // scrolling and ends following the newest line.
  if (event->modifiers() == Qt::NoModifier && (event->key() == Qt::Key_Home || event->key() == Qt::Key_End)) {
    verticalScrollBar()->triggerAction(event->key() == Qt::Key_Home ? QAbstractSlider::SliderToMinimum
                                                                    : QAbstractSlider::SliderToMaximum);
    event->accept();
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void LineListView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
}

void LineListView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

void LineListView::paintFocusFrame(QPainter& painter) const {
  // The rows themselves are plain labels with nothing to highlight, so the
  // view shows that it holds the focus with the style's own focus frame
  // around the rows, whichever way the focus came.
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.rect = viewport()->rect();
  option.state |= QStyle::State_KeyboardFocusChange;
  option.backgroundColor = palette().color(QPalette::Window);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

void LineListView::lineAppended(std::size_t index) {
  if (store_.at(index).size() > longestBytes_) {
    longestBytes_ = store_.at(index).size();
    longestIndex_ = index;
    contentWidth_ = std::max(contentWidth_, measure(index));
  }
  updateRanges();
  // A line below the last row in sight changes only the scroll bar.
  if (index < firstVisibleRow() + static_cast<std::size_t>(rowsTouched())) viewport()->update();
  static const QMetaMethod appended = QMetaMethod::fromSignal(&LineListView::rowsAppended);
  if (!isSignalConnected(appended)) return;
  if (appendedThisTurn_) {
    appendedThisTurn_->second = index;
    return;
  }
  appendedThisTurn_.emplace(index, index);
  // Told after the rest of this turn's work, on the next pass of the loop.
  QMetaObject::invokeMethod(
      this,
      [this] {
        const auto [first, last] = *appendedThisTurn_;
        appendedThisTurn_.reset();
        emit rowsAppended(first, last);
      },
      Qt::QueuedConnection);
}

int LineListView::measure(std::size_t index) const {
  return fontMetrics().horizontalAdvance(rowText(index)) + 2 * textPadding;
}

void LineListView::remeasure() {
  longRows_.clear();
  lineHeight_ = std::max(1, fontMetrics().lineSpacing());
  longestBytes_ = 0;
  longestIndex_ = 0;
  for (std::size_t i = 0; i < store_.size(); ++i) {
    if (store_.at(i).size() > longestBytes_) {
      longestBytes_ = store_.at(i).size();
      longestIndex_ = i;
    }
  }
  contentWidth_ = store_.empty() ? 0 : measure(longestIndex_);
  updateRanges();
}

int LineListView::fullRowsInSight() const { return std::max(1, viewport()->height() / lineHeight_); }

int LineListView::rowsTouched() const { return (viewport()->height() + lineHeight_ - 1) / lineHeight_; }

void LineListView::updateRanges() {
  // The vertical bar counts lines: at its maximum the newest line stands
  // wholly in sight at the bottom edge.
  const std::size_t fullRows = static_cast<std::size_t>(fullRowsInSight());
  const std::size_t count = store_.size();
  const std::size_t lastTop = count > fullRows ? count - fullRows : 0;
  QScrollBar* vertical = verticalScrollBar();
  vertical->setPageStep(static_cast<int>(fullRows));
  const int maximum = static_cast<int>(std::min<std::size_t>(lastTop, INT_MAX));
  if (vertical->maximum() > 0 && maximum > 0 && maximum >= vertical->value()) {
    // The common case of an append: the bar stays shown and its value stays
    // put, so the scroll area has nothing to redo. Its reaction to the signal
    // is a queued event of its own, one per line, which would cost more than
    // the rest of the append together.
    const QSignalBlocker quiet(vertical);
    vertical->setRange(0, maximum);
  } else {
    vertical->setRange(0, maximum);
  }
  if (pinnedToBottom_) vertical->setValue(vertical->maximum());

  QScrollBar* horizontal = horizontalScrollBar();
  horizontal->setPageStep(viewport()->width());
  horizontal->setRange(0, std::max(0, contentWidth_ - viewport()->width()));
}
