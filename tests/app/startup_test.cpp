// Start-up's order, with a connection whose thread is quicker than any real
// one: the tasks run the moment they are started. The event log only ever goes
// from off to on, so this suite has an executable of its own.

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "app/startup.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "pages/startup_scope.h"
#include "support/memory_connection.h"
#include "support/stamp_pattern.h"
#include "support/wait_for.h"

namespace {

TEST(Startup, TheEventLogIsOnBeforeTheFirstRequestIsWritten) {
  ASSERT_FALSE(finishedInit.load()) << "no page may have been built in this process before";
  // The tasks keep waiting on both for the rest of the process.
  static MemoryConnection& conn = *new MemoryConnection;
  static StartupScope& scope = *new StartupScope;
  conn.setWaitForInput(true);  // the server answers nothing: the receive task waits
  conn.setRunSpawnedAtOnce(true);

  startClient(scope, &conn);

  // The poll task wrote its first request before start-up returned, and the
  // log holds it as its first line.
  ASSERT_EQ(conn.writes(), (std::vector<std::vector<std::uint8_t>>{{1, 6, 1, 0, 0, 0, 1, 0, 4}}));
  ASSERT_TRUE(waitFor([] { return !logSlice().empty(); })) << "the first request was not logged";
  EXPECT_TRUE(hasEventLogStamp(logSlice().at(0)));
  EXPECT_EQ(logSlice().at(0).substr(stampedPrefixLength), "FETCH Wrote: [1 6 1 0 0 0 1 0 4]");
  // And start-up still ends on the username page.
  EXPECT_EQ(scope.mainWindow->centralWidget()->objectName(), "usernameContainer");
}

}  // namespace
