// The statistics window and the counters behind it.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "core/stats.h"
#include "eventlog/ui_dispatch.h"
#include "pages/page_fixture.h"
#include "pages/stats_window.h"
#include "platform/alloc_counters.h"
#include "support/sanitizers.h"

namespace {

using namespace std::chrono_literals;

// Heap in use is shown in whole megabytes of 1,000,000 bytes, rounded down: 12,999,999 gives 12,
// 999,999 gives 0, 1,000,000 gives 1, and 18446744073709551615 gives 18446744073709. The other
// figures appear in full, even at their largest values.
TEST(StatLabelTexts, CaptionsAndNumbers) {
  const struct {
    StatsRecord stats;
    std::uint64_t taskCount;
    // The six label texts come in display order: task count, heap in use, heap objects, malloc
    // count, free count, gc cycles.
    std::array<std::string, 6> texts;
  } cases[] = {
      {{12999999, 1234567, 5000000, 3765433, 0},
       4,
       {"task count 4", "heap inuse 12mb", "heap objects 1234567", "malloc count 5000000", "free count 3765433",
        "gc cycles 0"}},
      {{999999, 0, 0, 0, 0},
       1,
       {"task count 1", "heap inuse 0mb", "heap objects 0", "malloc count 0", "free count 0", "gc cycles 0"}},
      {{1000000, 1, 1, 0, 0},
       1,
       {"task count 1", "heap inuse 1mb", "heap objects 1", "malloc count 1", "free count 0", "gc cycles 0"}},
      {{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT32_MAX},
       UINT64_MAX,
       {"task count 18446744073709551615", "heap inuse 18446744073709mb", "heap objects 18446744073709551615",
        "malloc count 18446744073709551615", "free count 18446744073709551615", "gc cycles 4294967295"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statLabelTexts(c.stats, c.taskCount), c.texts);
  }
}

TEST(AllocCounters, EveryFormOfNewAndDeleteIsCounted) {
  // Called by name: a new-expression paired with its delete may be left out
  // altogether by the optimiser.
  constexpr std::size_t size = 48;
  // An alignment of 64 selects the aligned overloads, which produce blocks 4 to 7.
  constexpr auto alignment = std::align_val_t{64};
  const AllocCounts before = allocCounts();
  void* const blocks[] = {
      ::operator new(size),
      ::operator new[](size),
      ::operator new(size, std::nothrow),
      ::operator new[](size, std::nothrow),
      ::operator new(size, alignment),
      ::operator new[](size, alignment),
      ::operator new(size, alignment, std::nothrow),
      ::operator new[](size, alignment, std::nothrow),
  };
  const AllocCounts allocated = allocCounts();
  // This is a lower bound, so any other allocation the counters record between the two reads
  // cannot make it fail; the same holds for the frees below.
  EXPECT_GE(allocated.allocations - before.allocations, 8u);
  // Each block from an aligned overload must start on a multiple of 64.
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % 64, 0u) << i;

  ::operator delete(blocks[0]);
  ::operator delete(blocks[2], std::nothrow);
  ::operator delete[](blocks[3], std::nothrow);
  ::operator delete[](blocks[5], alignment);
  ::operator delete(blocks[6], alignment, std::nothrow);
#if defined(__cpp_sized_deallocation)
  ::operator delete[](blocks[1], size);
  ::operator delete(blocks[4], size, alignment);
  ::operator delete[](blocks[7], size, alignment);
#else
  ::operator delete[](blocks[1]);
  ::operator delete(blocks[4], alignment);
  ::operator delete[](blocks[7], alignment);
#endif
  // By now each block has been freed by the delete form that matches its new, using the sized
  // forms where the compiler offers sized deallocation.
  const AllocCounts freed = allocCounts();
  EXPECT_GE(freed.frees - allocated.frees, 8u);

  // Deleting nothing frees nothing.
  ::operator delete(nullptr);
  ::operator delete[](nullptr, alignment);
  EXPECT_EQ(allocCounts().frees, freed.frees);
}

TEST(AllocCounters, FailedAllocationThrowsOrReturnsNull) {
  if (sanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator ends the process on an impossible size";
  // Half the range of size_t: a request the allocator is expected to refuse.
  const std::size_t huge = static_cast<std::size_t>(-1) / 2;
  const AllocCounts before = allocCounts();
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  // The throwing form raises std::bad_alloc before delete is reached, so delete runs only if the
  // allocation succeeds.
  EXPECT_THROW(::operator delete(::operator new(huge)), std::bad_alloc);
  EXPECT_EQ(allocCounts().allocations, before.allocations);
}

TEST(ReadMemStats, LiveObjectsAreAllocationsLessFrees) {
  StatsRecord stats;
  readMemStats(stats);
  EXPECT_GT(stats.Mallocs, 0u);
  EXPECT_GE(stats.Mallocs, stats.Frees);
  // Live objects are derived rather than counted: HeapObjects is Mallocs minus Frees. NumGC stays
  // at 0.
  EXPECT_EQ(stats.HeapObjects, stats.Mallocs - stats.Frees);
  EXPECT_EQ(stats.NumGC, 0u);

  auto held = std::make_unique<int[]>(1000);
  StatsRecord later;
  readMemStats(later);
  // The held array of 1000 ints is one more allocation, so the second read must show a higher
  // Mallocs.
  EXPECT_GT(later.Mallocs, stats.Mallocs);
}

TEST(ReadMemStats, HeapInUseCountsALargeLiveBlock) {
  if (sanitizerAllocator) GTEST_SKIP() << "the sanitizer's blocks are not in the C library's figures";
  StatsRecord before;
  readMemStats(before);
  constexpr std::size_t blockSize = 20'000'000;
  auto block = std::make_unique<char[]>(blockSize);
  StatsRecord during;
  readMemStats(during);
  // The 20,000,000-byte block is live during the second read, so heap in use must have grown by at
  // least its size.
  EXPECT_GE(during.HeapInUse, before.HeapInUse + blockSize);
  // make_unique value-initialises the array, so its last byte is 0. The block is still read after
  // the figures were taken.
  EXPECT_NE(block[blockSize - 1], 1);
}

// The count rises while a RunningTask lives and falls when it is destroyed. The nested scopes give
// before+1, before+2, before+1 and then before again.
TEST(RunningTaskCount, CountsEachTaskFromItsStartToItsEnd) {
  const std::uint64_t before = runningTaskCount();
  EXPECT_GE(before, 1u) << "the UI thread is always counted";
  {
    const RunningTask receiveTask;
    EXPECT_EQ(runningTaskCount(), before + 1);
    {
      const RunningTask pollTask;
      EXPECT_EQ(runningTaskCount(), before + 2);
    }
    EXPECT_EQ(runningTaskCount(), before + 1);
  }
  EXPECT_EQ(runningTaskCount(), before);
}

class StatsWindow : public PageFixture {
 protected:
  void SetUp() override {
    start();
    enterUsername("abc");
  }

  // Opens one window through the page's "View Stats" button.
  QWidget* open() {
    // Compares the windows carrying the stats title before and after the tap, and returns the new
    // one, or null when none opened.
    const std::vector<QWidget*> before = openWindowsTitled(title);
    tap("View Stats");
    for (QWidget* w : openWindowsTitled(title)) {
      if (std::find(before.begin(), before.end(), w) == before.end()) return w;
    }
    return nullptr;
  }

  static std::vector<QLabel*> labelsOf(QWidget* window) {
    std::vector<QLabel*> labels;
    // The window's first QWidget child holds the column. Labels are taken in layout order,
    // skipping the buttons.
    QLayout* column = window->findChild<QWidget*>()->layout();
    for (int i = 0; i < column->count(); ++i) {
      if (auto* label = qobject_cast<QLabel*>(column->itemAt(i)->widget())) labels.push_back(label);
    }
    return labels;
  }

  static QPushButton* button(QWidget* window, const QString& caption) {
    for (auto* b : window->findChildren<QPushButton*>()) {
      if (b->text() == caption) return b;
    }
    return nullptr;
  }

  // True once every label has text. Labels stay empty until the first queued fill has run.
  static bool filled(const std::vector<QLabel*>& labels) {
    return std::all_of(labels.begin(), labels.end(), [](QLabel* l) { return !l->text().isEmpty(); });
  }

  const QString title = "stats for fucking NERRRDS";
};

TEST_F(StatsWindow, OpensFixedAt400By400WithSixLabelsAndTwoButtons) {
  QWidget* page = content();
  QWidget* window = open();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(content(), page) << "the main window keeps its page";
  EXPECT_TRUE(window->isWindow());
  EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_EQ(window->size(), QSize(400, 400));
  EXPECT_EQ(window->minimumSize(), QSize(400, 400));
  // Setting the minimum and maximum to the size fixes the window at 400 by 400.
  EXPECT_EQ(window->maximumSize(), QSize(400, 400));

  QLayout* column = window->findChild<QWidget*>()->layout();
  // Eight items: the six labels at 0 to 5, then the two buttons at 6 and 7.
  ASSERT_EQ(column->count(), 8);
  const std::vector<QLabel*> labels = labelsOf(window);
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_EQ(qobject_cast<QPushButton*>(column->itemAt(6)->widget())->text(), "Finished Looking?");
  EXPECT_EQ(qobject_cast<QPushButton*>(column->itemAt(7)->widget())->text(), "Update");

  // Empty until the queued first fill has run; filled without any press.
  for (QLabel* label : labels) EXPECT_TRUE(label->text().isEmpty());
  ASSERT_TRUE(waitFor([&] { return filled(labels); }));
  // Counts have no leading zeros and are at least 1, except heap in use, which rounds down to 0
  // below a megabyte, and gc cycles, which must be 0.
  const char* patterns[] = {"^task count [1-9][0-9]*$",   "^heap inuse (0|[1-9][0-9]*)mb$",
                            "^heap objects [1-9][0-9]*$", "^malloc count [1-9][0-9]*$",
                            "^free count [1-9][0-9]*$",   "^gc cycles 0$"};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_TRUE(QRegularExpression(patterns[i]).match(labels[i]->text()).hasMatch()) << labels[i]->text().toStdString();
    EXPECT_EQ(labels[i]->textFormat(), Qt::PlainText);
  }
}

TEST_F(StatsWindow, UpdateQueuesOneRefreshPerPressAndTouchesOnlyItsOwnWindow) {
  QWidget* first = open();
  QWidget* second = open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  const std::vector<QLabel*> firstLabels = labelsOf(first);
  const std::vector<QLabel*> secondLabels = labelsOf(second);
  // Both windows are filled before their labels are marked stale, so a late first fill cannot pass
  // for a refresh.
  ASSERT_TRUE(waitFor([&] { return filled(firstLabels) && filled(secondLabels); }));

  for (QLabel* label : firstLabels) label->setText("stale");
  for (QLabel* label : secondLabels) label->setText("stale");
  button(first, "Update")->click();
  EXPECT_EQ(firstLabels[0]->text(), "stale") << "the refresh runs after the handler has returned";
  ASSERT_TRUE(waitFor([&] { return filled(firstLabels) && firstLabels[0]->text() != "stale"; }));
  // drainQueue runs whatever else is due. If the second window's labels stay stale, the refresh
  // touched only the first window.
  drainQueue();
  for (QLabel* label : secondLabels) EXPECT_EQ(label->text(), "stale");

  // Several presses, several refreshes: the malloc count only grows.
  const std::uint64_t mallocsBefore = scope.stats.Mallocs;
  for (int i = 0; i < 3; ++i) button(first, "Update")->click();
  ASSERT_TRUE(waitFor([&] { return scope.stats.Mallocs > mallocsBefore; }));
  drainQueue();
  // Label 3 is the malloc count. Once the queue is drained, it must show the value that the last
  // refresh stored in scope.stats.
  EXPECT_EQ(firstLabels[3]->text(), QString("malloc count %1").arg(scope.stats.Mallocs));
}

TEST_F(StatsWindow, EveryPressOfUpdateRunsARefreshOfItsOwn) {
  QWidget* window = open();
  ASSERT_NE(window, nullptr);
  const std::vector<QLabel*> labels = labelsOf(window);
  ASSERT_TRUE(waitFor([&] { return filled(labels); }));
  drainQueue();

  // Between the presses, steps queued behind each press's refresh see
  // whether it ran, and mark the labels stale again for the next one.
  constexpr int presses = 4;
  int refreshesSeen = 0;
  labels[0]->setText("stale");
  for (int i = 0; i < presses; ++i) {
    button(window, "Update")->click();
    // This step is queued after this press's refresh, so it runs once that refresh has run. A
    // press that queued no refresh of its own would leave a step that sees "stale".
    runOnUiThread([&] {
      if (labels[0]->text() != "stale") ++refreshesSeen;
      labels[0]->setText("stale");
    });
  }
  // The wait's result is not asserted; the count is checked next, so a shortfall is reported with
  // both numbers.
  waitFor([&] { return refreshesSeen == presses; }, std::chrono::seconds(2));
  EXPECT_EQ(refreshesSeen, presses);
}

TEST_F(StatsWindow, FinishedLookingClosesOnlyItsOwnWindow) {
  QPointer<QWidget> first(open());
  QPointer<QWidget> second(open());
  // The window deletes itself on close, so it is gone once deferred deletes are sent. The other
  // stats window and the main window stay shown.
  button(first, "Finished Looking?")->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  ASSERT_FALSE(second.isNull());
  EXPECT_TRUE(second->isVisible());
  EXPECT_TRUE(scope.mainWindow->isVisible());
}

TEST_F(StatsWindow, RefreshQueuedBeforeTheWindowClosedStillRunsHarmlessly) {
  QPointer<QWidget> window(open());
  ASSERT_TRUE(waitFor([&] { return filled(labelsOf(window)); }));
  // Zeroing the record makes a later Mallocs above 0 proof that the refresh queued before closing
  // ran after the window and its labels were deleted.
  scope.stats = StatsRecord{};
  button(window, "Update")->click();
  button(window, "Finished Looking?")->click();
  // The window and its labels are gone before the refresh runs.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(window.isNull());
  ASSERT_TRUE(waitFor([&] { return scope.stats.Mallocs > 0; })) << "the queued refresh ran";
}

}  // namespace
