#pragma once
// What assistive technology (a screen reader, through Qt's accessibility
// bridge) sees of a LineListView: a read-only list whose children are its
// lines, in order, each named with the line's text as the view shows it.
//
// A list holds up to millions of lines, so its children are made only when
// asked for and only the most recently asked for are kept; the rows appended
// in one turn of the event loop are told to assistive technology as one
// insertion, at a cost that does not depend on the list's length.

#include <QAccessibleWidget>
#include <QCache>
#include <cstddef>

class LineListView;

// Makes Qt answer every LineListView with a LineListAccessible. Called once,
// where the client is assembled, before its views are made; a program that
// shows a view without it shows an anonymous scroll area.
void installLineListAccessibility();

class LineListAccessible : public QAccessibleWidget {
 public:
  // How many line children stay made at once; the oldest asked for goes first.
  static constexpr int keptRows = 256;

  explicit LineListAccessible(LineListView* view);
  ~LineListAccessible() override;

  LineListAccessible(const LineListAccessible&) = delete;
  LineListAccessible& operator=(const LineListAccessible&) = delete;

  QAccessibleInterface* child(int index) const override;
  int childCount() const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QAccessibleInterface* focusChild() const override;
  QAccessible::State state() const override;

  // Line children made and not yet given back, for the tests.
  int keptRowCount() const { return rows_.size(); }

 private:
  // A made child, registered with Qt's cache of interfaces; given back to that
  // cache when it is dropped from ours.
  struct KeptRow {
    explicit KeptRow(QAccessible::Id id) : id(id) {}
    ~KeptRow();
    KeptRow(const KeptRow&) = delete;
    KeptRow& operator=(const KeptRow&) = delete;
    QAccessible::Id id;
  };

  LineListView* view() const;
  void announceRowsAppended(std::size_t first, std::size_t last);

  QMetaObject::Connection appended_;

  // Most recently asked for first; child() is const in Qt's interface.
  mutable QCache<std::size_t, KeptRow> rows_{keptRows};
};
