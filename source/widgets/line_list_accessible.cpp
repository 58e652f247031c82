#include "widgets/line_list_accessible.h"

#include <QPointer>
#include <QScrollBar>
#include <algorithm>
#include <climits>
#include <cstdint>

#include "widgets/line_list_view.h"

namespace {

int clampedToInt(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)); }

// Qt counts children and rows in int; a list never holds 2^31 lines.
int asIndex(std::size_t row) { return static_cast<int>(std::min<std::size_t>(row, INT_MAX)); }

// One line of the list, as a screen reader reads a label: its text is its
// name. It refers to the view by row, never by a copy of the text, so it
// shows what the view shows for as long as it is kept.
class LineRowAccessible : public QAccessibleInterface {
 public:
  LineRowAccessible(LineListAccessible* list, LineListView* view, std::size_t row)
      : list_(list), view_(view), row_(row) {}

  std::size_t row() const { return row_; }

  bool isValid() const override { return view_ && row_ < view_->rowCount(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return list_->window(); }

  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override { return list_; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name && isValid() ? view_->rowText(row_) : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}

  QAccessible::Role role() const override { return QAccessible::ListItem; }

  // Where the row is drawn, or would be if scrolled into sight.
  QRect rect() const override {
    if (!isValid()) return {};
    const QWidget* viewport = view_->viewport();
    const std::int64_t fromTop = static_cast<std::int64_t>(row_) - static_cast<std::int64_t>(view_->firstVisibleRow());
    const QPoint topLeft(0, clampedToInt(fromTop * view_->lineHeight()));
    return {viewport->mapToGlobal(topLeft), QSize(viewport->width(), view_->lineHeight())};
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    state.readOnly = true;
    if (!isValid() || !view_->isVisible()) {
      state.invisible = true;
    } else {
      const QRect inSight(view_->viewport()->mapToGlobal(QPoint(0, 0)), view_->viewport()->size());
      state.offscreen = !inSight.intersects(rect());
    }
    return state;
  }

 private:
  // The list owns its rows and gives them back before it goes.
  LineListAccessible* list_;
  QPointer<LineListView> view_;
  std::size_t row_;
};

QAccessibleInterface* lineListFactory(const QString&, QObject* object) {
  auto* view = qobject_cast<LineListView*>(object);
  return view != nullptr ? new LineListAccessible(view) : nullptr;
}

}  // namespace

void installLineListAccessibility() { QAccessible::installFactory(lineListFactory); }

void LineListAccessible::announceRowsAppended(std::size_t first, std::size_t last) {
  // Without a client nothing would be delivered (Qt drops events while
  // inactive), and no child is made for the row.
  if (!QAccessible::isActive()) return;
  QAccessibleTableModelChangeEvent inserted(view(), QAccessibleTableModelChangeEvent::RowsInserted);
  inserted.setFirstRow(asIndex(first));
  inserted.setLastRow(asIndex(last));
  QAccessible::updateAccessibility(&inserted);
  // Qt 6.4's AT-SPI bridge passes the row event on to no one; a new child it
  // does announce (children-changed, with the row's index), which is what a
  // screen reader follows in a list. The newest row of the turn is the one it
  // reads out; the child joins the kept rows and leaves them as any other.
  if (QAccessibleInterface* row = child(asIndex(last))) {
    QAccessibleEvent created(row, QAccessible::ObjectCreated);
    QAccessible::updateAccessibility(&created);
  }
}

LineListAccessible::KeptRow::~KeptRow() { QAccessible::deleteAccessibleInterface(id); }

LineListAccessible::LineListAccessible(LineListView* view)
    : QAccessibleWidget(view, QAccessible::List),
      appended_(QObject::connect(view, &LineListView::rowsAppended, view,
                                 [this](std::size_t first, std::size_t last) { announceRowsAppended(first, last); })) {}

// Gives every kept row back to Qt's cache (the QCache deletes its entries).
LineListAccessible::~LineListAccessible() { QObject::disconnect(appended_); }

LineListView* LineListAccessible::view() const { return static_cast<LineListView*>(widget()); }

int LineListAccessible::childCount() const { return asIndex(view()->rowCount()); }

QAccessibleInterface* LineListAccessible::child(int index) const {
  if (index < 0 || index >= childCount()) return nullptr;
  const auto row = static_cast<std::size_t>(index);
  if (const KeptRow* kept = rows_.object(row)) return QAccessible::accessibleInterface(kept->id);
  // Qt's cache keeps every interface registered with it until it is given
  // back; registered here and given back when ours drops it, a walk over a
  // million lines leaves at most keptRows of them behind.
  auto* made = new LineRowAccessible(const_cast<LineListAccessible*>(this), view(), row);
  rows_.insert(row, new KeptRow(QAccessible::registerAccessibleInterface(made)));
  return made;
}

int LineListAccessible::indexOfChild(const QAccessibleInterface* child) const {
  const auto* row = dynamic_cast<const LineRowAccessible*>(child);
  if (row == nullptr || row->parent() != this || !row->isValid()) return -1;
  return asIndex(row->row());
}

QAccessibleInterface* LineListAccessible::childAt(int x, int y) const {
  const QWidget* viewport = view()->viewport();
  const QPoint at = viewport->mapFromGlobal(QPoint(x, y));
  if (!viewport->rect().contains(at)) return nullptr;
  const std::size_t row = view()->firstVisibleRow() + static_cast<std::size_t>(at.y() / view()->lineHeight());
  return row < view()->rowCount() ? child(asIndex(row)) : nullptr;
}

// No row is ever current or selected: the focus stays on the list itself.
QAccessibleInterface* LineListAccessible::focusChild() const { return nullptr; }

QAccessible::State LineListAccessible::state() const {
  QAccessible::State state = QAccessibleWidget::state();
  state.readOnly = true;
  return state;
}
