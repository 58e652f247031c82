// The credits page: six fixed plain labels and three sidebar buttons.

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include "pages/page_fixture.h"

namespace {

class CreditsPage : public PageFixture {
 protected:
  // Each test begins on the credits page, reached by entering a username and then tapping the
  // page's button. The ASSERT stops the test if the page never changed.
  void SetUp() override {
    start();
    enterUsername("abc");
    tap("View Credits");
    ASSERT_EQ(currentPage(), "credits");
  }

  // Collects the column's labels in layout order. Spacers give a null widget and other widgets
  // fail the qobject_cast, so only labels count.
  std::vector<QLabel*> labels() const {
    std::vector<QLabel*> found;
    QLayout* column = find<QWidget>("creditContainer")->layout();
    for (int i = 0; i < column->count(); ++i) {
      if (auto* label = qobject_cast<QLabel*>(column->itemAt(i)->widget())) found.push_back(label);
    }
    return found;
  }
};

TEST_F(CreditsPage, SixPlainLabelsTopToBottom) {
  const std::vector<QLabel*> column = labels();
  ASSERT_EQ(column.size(), 6u);
  EXPECT_TRUE(column[0]->text().contains("MIT License")) << column[0]->text().toStdString();
  EXPECT_EQ(column[1]->text(), "See the LICENSE file for more information");
  EXPECT_TRUE(column[2]->text().startsWith("View the source of this project here: https://"));
  EXPECT_TRUE(column[3]->text().startsWith("View the website for this program here: https://"));
  EXPECT_EQ(column[4]->text(), "Authors: ");
  const QString author = column[5]->text();
  // Requiring an index above 0 means a non-empty name must come before the sentence. A missing
  // sentence (-1) or one at the very start (0) both fail.
  const qsizetype name = author.indexOf(", you probably know me.. My website is https://");
  EXPECT_GT(name, 0) << "a given name stands before the sentence: " << author.toStdString();
  EXPECT_FALSE(author.endsWith(' '));

  for (QLabel* label : column) {
    SCOPED_TRACE(label->text().toStdString());
    // Plain text with no link opening and no interaction means any URL shows as text only, never
    // as a clickable link.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->wordWrap());
    EXPECT_FALSE(label->openExternalLinks());
    EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_TRUE(label->alignment() & Qt::AlignLeading);
  }
}

TEST_F(CreditsPage, SidebarLeadsToTheMessagePageTheUsernamePageAndStatistics) {
  EXPECT_EQ(sidebarCaptions(), (std::vector<std::string>{"Main Window", "Change Username", "View Stats"}));
  // The sidebar sits inside the content widget, so it belongs to the page.
  EXPECT_EQ(find<QWidget>("sidebar")->parentWidget(), content());

  QWidget* page = content();
  tap("View Stats");
  // The content widget is unchanged because statistics open a separate window, and exactly one
  // window with that title must exist.
  EXPECT_EQ(content(), page) << "statistics open in a window of their own";
  EXPECT_EQ(openWindowsTitled("stats for fucking NERRRDS").size(), 1u);

  tap("Main Window");
  EXPECT_EQ(currentPage(), "message");
  // Returning to the credits page first means Change Username is tapped from this page's own
  // sidebar.
  tap("View Credits");
  tap("Change Username");
  EXPECT_EQ(currentPage(), "username");
}

// Leaving and coming back must give the same label texts, in the same order.
TEST_F(CreditsPage, ComingBackShowsTheSameTexts) {
  QStringList first;
  for (QLabel* label : labels()) first.append(label->text());
  tap("Main Window");
  tap("View Credits");
  QStringList second;
  for (QLabel* label : labels()) second.append(label->text());
  EXPECT_EQ(first, second);
}

}  // namespace
