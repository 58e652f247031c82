// The long list as assistive technology sees it, through Qt's accessibility
// API: a read-only list of its lines, made lazily, kept bounded, and told
// about every append.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPointer>
#include <memory>
#include <string>

#include "eventlog/line_store.h"
#include "widgets/line_list_accessible.h"
#include "widgets/line_list_view.h"

namespace {

class LineListAccessibleTest : public ::testing::Test {
 protected:
  LineListAccessibleTest() {
    installLineListAccessibility();
    view = std::make_unique<LineListView>(store);
    view->setAccessibleName(QStringLiteral("Test lines"));
    view->resize(300, 200);
    view->show();
  }

  void appendNumbered(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) store.append("line " + std::to_string(store.size()));
  }

  QAccessibleInterface* list() const { return QAccessible::queryAccessibleInterface(view.get()); }
  LineListAccessible* ours() const { return dynamic_cast<LineListAccessible*>(list()); }
  QString nameOfChild(int index) const {
    QAccessibleInterface* child = list()->child(index);
    return child != nullptr ? child->text(QAccessible::Name) : QStringLiteral("<no child %1>").arg(index);
  }

  LineStore store;
  std::unique_ptr<LineListView> view;
};

TEST_F(LineListAccessibleTest, IsANamedReadOnlyListThatTakesFocus) {
  QAccessibleInterface* iface = list();
  ASSERT_NE(iface, nullptr);
  ASSERT_NE(ours(), nullptr) << "the view must not read as a plain scroll area";
  EXPECT_EQ(iface->role(), QAccessible::List);
  EXPECT_EQ(iface->text(QAccessible::Name), "Test lines");
  EXPECT_TRUE(iface->state().readOnly);
  EXPECT_TRUE(iface->state().focusable);
  EXPECT_FALSE(iface->state().invisible);
  EXPECT_EQ(iface->childCount(), 0) << "an empty list has no children, not its scroll bars";
  EXPECT_EQ(iface->child(0), nullptr);
}

TEST_F(LineListAccessibleTest, ChildrenAreTheLinesInOrderWithTheirText) {
  appendNumbered(500);
  store.append("caf\xc3\xa9 \xe2\x9c\x93 Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac");  // non-ASCII
  store.append("\xff not UTF-8");  // replacement character, as painted
  store.append("");
  appendNumbered(497);
  QAccessibleInterface* iface = list();
  ASSERT_EQ(iface->childCount(), 1000);

  const struct {
    int index;
    QString name;
  } rows[] = {
      {0, "line 0"},
      {499, "line 499"},
      {500, QString::fromUtf8("café ✓ Grüße 日本")},
      {501, QString(QChar::ReplacementCharacter) + " not UTF-8"},
      {502, ""},
      {503, "line 503"},
      {999, "line 999"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    QAccessibleInterface* child = iface->child(row.index);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->isValid());
    EXPECT_EQ(child->text(QAccessible::Name), row.name);
    EXPECT_EQ(child->role(), QAccessible::ListItem);
    EXPECT_TRUE(child->state().readOnly);
    EXPECT_EQ(child->parent(), iface);
    EXPECT_EQ(iface->indexOfChild(child), row.index);
    EXPECT_EQ(child->childCount(), 0);
  }
  EXPECT_EQ(iface->child(1000), nullptr);
  EXPECT_EQ(iface->child(-1), nullptr);
  EXPECT_EQ(iface->indexOfChild(iface), -1);
}

TEST_F(LineListAccessibleTest, RowsInSightAreShownAndTheRestAreOffscreenWhereTheViewDrawsThem) {
  appendNumbered(1000);
  QAccessibleInterface* iface = list();
  QAccessibleInterface* first = iface->child(0);
  QAccessibleInterface* far = iface->child(900);
  EXPECT_FALSE(first->state().offscreen);
  EXPECT_TRUE(far->state().offscreen);
  EXPECT_EQ(first->rect().height(), view->lineHeight());
  EXPECT_TRUE(iface->rect().contains(first->rect().center()));
  // A point on a row finds that row.
  EXPECT_EQ(iface->childAt(first->rect().center().x(), first->rect().center().y()), first);
  QAccessibleInterface* second = iface->child(1);
  EXPECT_EQ(iface->childAt(second->rect().center().x(), second->rect().center().y()), second);

  view->scrollToBottom();
  EXPECT_TRUE(first->state().offscreen);
  EXPECT_FALSE(iface->child(999)->state().offscreen);
  EXPECT_EQ(iface->child(999)->text(QAccessible::Name), "line 999");
}

TEST_F(LineListAccessibleTest, AWalkOverManyLinesKeepsOnlyABoundedNumberOfChildren) {
  appendNumbered(1'000'000);
  ASSERT_NE(ours(), nullptr);
  EXPECT_EQ(list()->childCount(), 1'000'000);
  EXPECT_EQ(ours()->keptRowCount(), 0) << "counting the lines makes no child";

  QAccessibleInterface* firstChild = list()->child(0);
  const QAccessible::Id firstId = QAccessible::uniqueId(firstChild);
  ASSERT_EQ(QAccessible::accessibleInterface(firstId), firstChild);

  // A screen reader reading line after line, the whole list through.
  const int count = list()->childCount();
  for (int i = 0; i < count; i += 97) ASSERT_EQ(nameOfChild(i), QString("line %1").arg(i));
  EXPECT_EQ(nameOfChild(count - 1), "line 999999");
  EXPECT_LE(ours()->keptRowCount(), LineListAccessible::keptRows);
  // The first child was given back to Qt's own cache too, not only dropped
  // from ours: its id no longer finds anything.
  EXPECT_EQ(QAccessible::accessibleInterface(firstId), nullptr);
  // Asked for again, the line is made anew.
  EXPECT_EQ(nameOfChild(0), "line 0");

  // The view goes, and takes its children with it.
  QAccessibleInterface* last = list()->child(count - 1);
  const QAccessible::Id lastId = QAccessible::uniqueId(last);
  view.reset();
  EXPECT_EQ(QAccessible::accessibleInterface(lastId), nullptr);
}

// Qt delivers accessibility events only while a client is active, which the
// offscreen platform never is; the announcement itself is checked through a
// real AT-SPI client (tests/a11y/atspi-check). Here: without a client, an
// append makes no child and the list still has the row.
TEST_F(LineListAccessibleTest, AppendWithoutAClientMakesNoChildAndTheRowIsThere) {
  ASSERT_FALSE(QAccessible::isActive());
  ASSERT_NE(ours(), nullptr);
  appendNumbered(3);
  store.append("newest");
  EXPECT_EQ(ours()->keptRowCount(), 0);
  EXPECT_EQ(list()->childCount(), 4);
  EXPECT_EQ(nameOfChild(3), "newest");
}

}  // namespace
