// The event log once switched on: the form of its lines, the hand-over to the
// UI thread and what several logging threads at once leave behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "eventlog/time_stamp.h"
#include "support/core_application.h"
#include "support/stamp_pattern.h"
#include "support/wait_for.h"

namespace {

// Fixture for tests that need the log switched on. finishedInit never goes back to false, so each
// test sees lines left by earlier ones and counts only from logSlice().size() taken at its start.
class EventLog : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The application is created before the switch, so
  // every line logged afterwards has a UI thread to be handed to.
  static void SetUpTestSuite() {
    ensureCoreApplication();
    finishedInit.store(true);
  }
};

TEST(FormEventLogLine, PutsTheTextAndErrorBehindTheStampWithNothingAdded) {
  struct Case {
    std::string logString;
    MaybeError err;
    std::string line;
  };
  // The cases cover an error appended with no separator, an absent error adding nothing, an empty
  // error text that adds nothing either, and raw bytes kept as they are. The explicit lengths 7
  // and 30 keep the embedded NUL from cutting the literals short.
  const Case cases[] = {
      {"FETCH Valid", std::nullopt, "2024-03-05 09:07:02 FETCH Valid"},
      {"FETCH Error: ", makeError("No data"), "2024-03-05 09:07:02 FETCH Error: No data"},
      {"FETCH Error: ", std::nullopt, "2024-03-05 09:07:02 FETCH Error: "},
      {"", std::nullopt, "2024-03-05 09:07:02 "},
      {"", makeError(""), "2024-03-05 09:07:02 "},
      {std::string("raw \x01\0\xff", 7), makeError("x\ny"), std::string("2024-03-05 09:07:02 raw \x01\0\xffx\ny", 30)},
  };
  for (const Case& c : cases) {
    // The stamp is passed in already formed, trailing space included, so only the concatenation is
    // under test.
    EXPECT_EQ(formEventLogLine("2024-03-05 09:07:02 ", c.logString, c.err), c.line);
  }
}

TEST_F(EventLog, LineIsTheCallsLocalTimeThenTheTextThenTheErrorText) {
  const std::size_t linesBefore = logSlice().size();
  // The strings before and after bracket both calls. Their fixed-width digits sort like the times
  // they show, so plain string comparison checks that the stamp falls between them.
  const std::string before = formatLocalTimeNow('-', ' ');
  {
    // The caller's values may go away as soon as logging returns.
    std::string text = "FETCH Error: ";
    // The text and the error are changed once logging returns, yet the stored line must still read
    // "No data", so the call cannot depend on them afterwards.
    MaybeError err = makeError("No data");
    logging(text, err);
    text = "changed";
    err->text = "changed";
  }
  logging("FETCH Valid");
  const std::string after = formatLocalTimeNow('-', ' ');
  ASSERT_TRUE(waitFor([&] { return logSlice().size() >= linesBefore + 2; }));
  // Waiting for at least two lines and then requiring exactly two catches an extra or duplicated
  // line.
  ASSERT_EQ(logSlice().size(), linesBefore + 2);

  const std::string_view first = logSlice().at(linesBefore);
  EXPECT_TRUE(hasEventLogStamp(first)) << first;
  EXPECT_EQ(first.substr(stampedPrefixLength), "FETCH Error: No data");
  // The 40 bytes are 19 stamp characters and a space, 13 for "FETCH Error: " and 7 for "No data".
  EXPECT_EQ(first.size(), 40u);
  const std::string stamp(first.substr(0, 19));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(logSlice().at(linesBefore + 1).substr(stampedPrefixLength), "FETCH Valid");
}

TEST_F(EventLog, StampIsTheTimeOfTheCallEvenWhileTheUiThreadIsBusy) {
  // The UI thread (this one) is busy for over two seconds while another
  // thread logs; the line is stored only afterwards, with the time of the call.
  const std::size_t linesBefore = logSlice().size();
  std::string before;
  std::string after;
  std::thread task([&] {
    before = formatLocalTimeNow('-', ' ');
    logging("while the UI thread is busy");
    after = formatLocalTimeNow('-', ' ');
  });
  task.join();
  // Sleeping keeps this UI thread from taking the queued line. The 2.1 seconds put storedAround in
  // a later second than after, so a stamp taken at storage time would fail the EXPECT_LT below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string storedAround = formatLocalTimeNow('-', ' ');
  EXPECT_EQ(logSlice().size(), linesBefore) << "stored before the UI thread was free";
  ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
  const std::string stamp(logSlice().at(linesBefore).substr(0, 19));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_LT(stamp, storedAround);
}

TEST_F(EventLog, CallOnTheUiThreadIsAddedOnlyAfterTheCurrentWorkReturns) {
  const std::size_t linesBefore = logSlice().size();
  // Logged from the UI thread itself, the line is still queued rather than appended during the
  // call.
  logging("queued");
  EXPECT_EQ(logSlice().size(), linesBefore);
  ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
  EXPECT_EQ(logSlice().at(linesBefore).substr(stampedPrefixLength), "queued");
}

TEST_F(EventLog, LinesFromAnotherThreadAreStoredOnTheUiThread) {
  const auto uiThread = std::this_thread::get_id();
  std::vector<std::pair<std::size_t, bool>> appended;  // index, stored on the UI thread
  // Records each appended index and whether the append ran on the UI thread.
  logSlice().setAppendListener(
      [&](std::size_t index) { appended.emplace_back(index, std::this_thread::get_id() == uiThread); });
  const std::size_t linesBefore = logSlice().size();
  std::thread([] { logging("from the receive task"); }).join();
  EXPECT_TRUE(waitFor([&] { return !appended.empty(); }));
  // The listener is cleared before the asserts, because a later append would otherwise write into
  // the local vector after this test has returned.
  logSlice().setAppendListener(nullptr);
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0].first, linesBefore);
  EXPECT_TRUE(appended[0].second);
}

TEST_F(EventLog, ManyThreadsAtOnceGiveEveryLineWholeOnceInEachThreadsOrder) {
  constexpr int threadCount = 6;
  constexpr int linesPerThread = 400;
  const std::size_t linesBefore = logSlice().size();

  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // The ready counter is a start barrier: no thread logs until all six have arrived.
    threads.emplace_back([t, &ready] {
      ready.fetch_add(1);
      // Start together, so the hand-overs really overlap.
      while (ready.load() < threadCount) std::this_thread::yield();
      for (int i = 0; i < linesPerThread; ++i) {
        // The error text's length, i % 50, is also encoded in each line, so a torn or mixed line
        // fails the check on its tail.
        logging("thread " + std::to_string(t) + " line " + std::to_string(i) + ": ",
                makeError(std::string(static_cast<std::size_t>(i % 50), 'e')));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // 6 threads times 400 lines gives 2400 lines.
  const std::size_t expected = static_cast<std::size_t>(threadCount) * linesPerThread;
  ASSERT_TRUE(waitFor([&] { return logSlice().size() >= linesBefore + expected; }));
  ASSERT_EQ(logSlice().size(), linesBefore + expected);

  // Entries start at 0 through operator[].
  std::map<int, int> nextLine;  // per thread: the line number its next line must carry
  for (std::size_t i = linesBefore; i < logSlice().size(); ++i) {
    const std::string_view line = logSlice().at(i);
    ASSERT_TRUE(hasEventLogStamp(line)) << line;
    int t = -1;
    int n = -1;
    int consumed = 0;
    const std::string text(line.substr(stampedPrefixLength));
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d: %n", &t, &n, &consumed), 2) << text;
    // Lines of different threads may interleave, but within one thread the numbers must run 0, 1,
    // 2 and so on. A reorder or a duplicate breaks this.
    ASSERT_EQ(n, nextLine[t]) << "thread " << t << " out of order or duplicated";
    EXPECT_EQ(text.substr(static_cast<std::size_t>(consumed)), std::string(static_cast<std::size_t>(n % 50), 'e'));
    ++nextLine[t];
  }
  // Each thread reaching 400 shows that no line was lost.
  for (int t = 0; t < threadCount; ++t) EXPECT_EQ(nextLine[t], linesPerThread) << "thread " << t;
}

}  // namespace
