// The sidebar builder, the page layout, and replacing the window's content
// from a handler inside it.

#include <gtest/gtest.h>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <memory>

#include "pages/page_fixture.h"
#include "pages/sidebar.h"
#include "widgets/window_content.h"

namespace {

// Collects the push buttons of the sidebar's column in the order its layout holds them, so the
// tests check placement from top to bottom. Items that are not buttons are skipped, and the column
// named "sidebarVBox" must exist.
std::vector<QPushButton*> buttonsOf(QWidget* sidebar) {
  std::vector<QPushButton*> buttons;
  auto* column = sidebar->findChild<QWidget*>("sidebarVBox");
  for (int i = 0; i < column->layout()->count(); ++i) {
    if (auto* button = qobject_cast<QPushButton*>(column->layout()->itemAt(i)->widget())) buttons.push_back(button);
  }
  return buttons;
}

// Four entries, two of which share a caption. taps[i] counts the runs of entry i's handler, so
// each button can be traced back to the entry it was built from.
TEST(Sidebar, SeparatorStandsLeftOfOneButtonPerEntryInOrder) {
  int taps[4] = {};
  std::unique_ptr<QWidget> sidebar(generateSidebar({
      {"First", [&] { ++taps[0]; }},
      {"Second", [&] { ++taps[1]; }},
      {"Second", [&] { ++taps[2]; }},  // same caption, own handler
      {"Last", [&] { ++taps[3]; }},
  }));

  // The sidebar's own layout is a row of exactly two items: the vertical-line separator on the
  // left, then the column of buttons.
  auto* row = qobject_cast<QHBoxLayout*>(sidebar->layout());
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->count(), 2);
  auto* separator = qobject_cast<QFrame*>(row->itemAt(0)->widget());
  ASSERT_NE(separator, nullptr);
  EXPECT_EQ(separator->frameShape(), QFrame::VLine);
  EXPECT_EQ(row->itemAt(1)->widget()->objectName(), "sidebarVBox");

  const std::vector<QPushButton*> buttons = buttonsOf(sidebar.get());
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_EQ(buttons[0]->text(), "First");
  EXPECT_EQ(buttons[1]->text(), "Second");
  EXPECT_EQ(buttons[2]->text(), "Second");
  EXPECT_EQ(buttons[3]->text(), "Last");

  // Each tap runs its own entry's handler, once.
  buttons[2]->click();
  buttons[2]->click();
  buttons[3]->click();
  // The counts should be {0, 0, 2, 1}. Entry 1 never ran although its caption equals entry 2's, so
  // each button is bound to its own entry and is not looked up by caption.
  EXPECT_EQ(taps[0], 0);
  EXPECT_EQ(taps[1], 0);
  EXPECT_EQ(taps[2], 2);
  EXPECT_EQ(taps[3], 1);
}

TEST(Sidebar, EmptyListGivesSeparatorAndEmptyColumn) {
  // Even with no entries, the separator and the column are built, and buttonsOf relies on that
  // column being there.
  std::unique_ptr<QWidget> sidebar(generateSidebar({}));
  EXPECT_NE(sidebar->findChild<QFrame*>("sidebarSeparator"), nullptr);
  EXPECT_TRUE(buttonsOf(sidebar.get()).empty());
}

TEST(Sidebar, CaptionsAreShownUnchanged) {
  // Leading and trailing blanks, an ampersand and markup-like text must come back from text()
  // exactly as given, neither trimmed nor rewritten.
  std::unique_ptr<QWidget> sidebar(generateSidebar({{"  &Odd <b>caption</b> ", [] {}}}));
  EXPECT_EQ(buttonsOf(sidebar.get()).at(0)->text(), "  &Odd <b>caption</b> ");
}

TEST(Sidebar, EntriesAreCopiedWhenBuilt) {
  int oldCalls = 0;
  int newCalls = 0;
  std::vector<sidebarStruct> items{{"Go", [&] { ++oldCalls; }}};
  std::unique_ptr<QWidget> sidebar(generateSidebar(items));
  // The caller's entry is replaced and the vector emptied after building. The click must still run
  // the first lambda, so the sidebar holds its own copies of the entries.
  items[0].function = [&] { ++newCalls; };
  items.clear();
  buttonsOf(sidebar.get()).at(0)->click();
  EXPECT_EQ(oldCalls, 1);
  EXPECT_EQ(newCalls, 0);
}

TEST(BorderLayout, SidebarRightContentCentreStripAtBottomNothingElse) {
  auto* centre = new QWidget;
  auto* right = new QWidget;
  auto* bottom = new QWidget;
  // Three widgets and two null arguments give a grid of three items, so a null position adds
  // nothing to the layout.
  std::unique_ptr<QWidget> page(borderLayout(nullptr, bottom, nullptr, right, centre));
  auto* grid = qobject_cast<QGridLayout*>(page->layout());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->count(), 3);

  page->resize(400, 200);
  page->show();
  ASSERT_TRUE(waitFor([&] { return centre->isVisible(); }));
  // Right of the centre, sharing its rows; the strip below both, full width.
  EXPECT_GE(right->geometry().left(), centre->geometry().right());
  EXPECT_GE(bottom->geometry().top(), centre->geometry().bottom());
  EXPECT_GE(bottom->geometry().top(), right->geometry().bottom());
  EXPECT_LE(bottom->geometry().left(), centre->geometry().left());
  EXPECT_GE(bottom->geometry().right(), right->geometry().right());
  // The centre takes the room that the others leave.
  EXPECT_GT(centre->width(), right->width());
}

TEST(ReplaceWindowContent, HandlerThatReplacesItsOwnPageRunsToItsEnd) {
  QMainWindow window;
  auto* longLived = new QWidget;
  // Because it is marked long-lived, the checks below expect it to be detached from the replaced
  // page with no parent, rather than deleted along with it.
  markLongLived(longLived);
  QPointer<QWidget> keep(longLived);

  QWidget* first = borderLayout(nullptr, nullptr, nullptr, nullptr, longLived);
  auto* ownButton = new QPushButton("Replace", first);
  QPointer<QWidget> firstPage(first);
  window.setCentralWidget(first);
  window.show();

  QString textAfterReplacing;
  // With ownButton as the context, the connection ends when the button is destroyed. click() runs
  // this handler at once, inside the click.
  QObject::connect(ownButton, &QPushButton::clicked, ownButton, [&] {
    replaceWindowContent(&window, new QWidget);
    // The button of this very handler is still a whole object.
    textAfterReplacing = ownButton->text();
  });
  ownButton->click();

  EXPECT_EQ(textAfterReplacing, "Replace");
  EXPECT_NE(window.centralWidget(), first);
  // The replaced page is only released by its pending deferred delete, which sending
  // DeferredDelete events runs here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(firstPage.isNull()) << "the replaced page is released once the handler has returned";
  ASSERT_FALSE(keep.isNull()) << "a long-lived widget survives the page that held it";
  EXPECT_EQ(longLived->parentWidget(), nullptr);

  // Placed again on a new page, it is shown again.
  replaceWindowContent(&window, borderLayout(nullptr, nullptr, nullptr, nullptr, longLived));
  // Qt hides a widget whose parent changes, so it only becomes visible again once the new page
  // places and shows it.
  EXPECT_TRUE(waitFor([&] { return longLived->isVisible(); }));
}

}  // namespace
