// Moving between the pages with the sidebar: where each button leads, and the
// long-lived lists that every page replacement leaves intact.

#include <gtest/gtest.h>

#include <QPointer>

#include "pages/page_fixture.h"

namespace {

class Navigation : public PageFixture {
 protected:
  void SetUp() override {
    start();
    enterUsername("abc");
  }
};

TEST_F(Navigation, EveryButtonLeadsToItsPage) {
  const struct Step {
    const char* from;
    const char* button;
    const char* to;
  } walk[] = {
      {"message", "Logs", "log"},
      {"log", "Go Back", "message"},
      {"message", "View Credits", "credits"},
      {"credits", "Main Window", "message"},
      {"message", "Change Username", "username"},
  };
  for (const Step& step : walk) {
    SCOPED_TRACE(std::string(step.from) + " -> " + step.button);
    ASSERT_EQ(currentPage(), step.from);
    tap(step.button);
    EXPECT_EQ(currentPage(), step.to);
    // Each replaced page is released once the button's handler has returned.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Each page with a sidebar has its own way to the username page and the
  // log page's list of its own.
  enterUsername("abc");
  tap("Logs");
  tap("Change Username");
  EXPECT_EQ(currentPage(), "username");
  enterUsername("abc");
  tap("Logs");
  tap("View Credits");
  EXPECT_EQ(currentPage(), "credits");
}

TEST_F(Navigation, ReplacedPagesAreReleasedTheListsAreNot) {
  QPointer<QWidget> firstMessagePage(content());
  QPointer<LineListView> messages(scope.messageContainerScroll);
  QPointer<LineListView> log(scope.logContainer);
  scope.messageContainer.append("kept");

  tap("Logs");
  tap("View Credits");
  tap("Main Window");
  tap("Logs");
  tap("Change Username");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  EXPECT_TRUE(firstMessagePage.isNull());
  ASSERT_FALSE(messages.isNull());
  ASSERT_FALSE(log.isNull());
  EXPECT_EQ(messages->parentWidget(), nullptr) << "detached while no page shows it";
  EXPECT_EQ(scope.messageContainer.size(), 1u);

  enterUsername("abc");
  EXPECT_EQ(messages->parentWidget(), content());
  ASSERT_TRUE(waitFor([&] { return messages->isVisible(); }));
  EXPECT_EQ(messages->visibleTexts(), QStringList{"kept"});
}

TEST_F(Navigation, PagesWithASidebarBuildANewOneOnEveryVisit) {
  QPointer<QWidget> firstSidebar(find<QWidget>("sidebar"));
  tap("Logs");
  tap("Go Back");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(firstSidebar.isNull());
  ASSERT_NE(find<QWidget>("sidebar"), nullptr);
  EXPECT_EQ(sidebarCaptions(), (std::vector<std::string>{"Logs", "Change Username", "View Stats", "View Credits"}));
}

}  // namespace
