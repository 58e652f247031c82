// The event log before the username page switches it on. finishedInit only
// ever goes from false to true, so this suite has an executable of its own.

#include <gtest/gtest.h>

#include <thread>

#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "protocol/requests.h"
#include "support/core_application.h"
#include "support/memory_connection.h"
#include "support/stamp_pattern.h"
#include "support/wait_for.h"

namespace {

TEST(EventLogOff, CallsWhileOffLeaveNoTraceNowOrAfterTheSwitch) {
  ASSERT_FALSE(finishedInit.load());

  // Before the application exists there is nothing to hand a line to; the call
  // must not try.
  logging("before the application", makeError("lost"));

  ensureCoreApplication();
  logging("while off");
  std::thread([] { logging("while off, from another thread", makeError("lost")); }).join();

  // The frames go out all the same; only their lines are dropped.
  MemoryConnection conn;
  PendingRequests pending;
  fetchRequest(1, 0, 1, conn, pending);
  EXPECT_FALSE(sendRequest(1, "hi", conn, pending));
  EXPECT_EQ(conn.writes().size(), 2u);

  finishedInit.store(true);
  logging("first line");
  // The UI thread's queue keeps order: anything queued while off would stand
  // before this line.
  ASSERT_TRUE(waitFor([] { return !logSlice().empty(); }));
  ASSERT_EQ(logSlice().size(), 1u);
  EXPECT_TRUE(hasEventLogStamp(logSlice().at(0)));
  EXPECT_EQ(logSlice().at(0).substr(stampedPrefixLength), "first line");
}

}  // namespace
