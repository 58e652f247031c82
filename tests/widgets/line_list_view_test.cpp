// The long-list view: rows and scroll ranges follow the store line for line,
// the horizontal range reaches the widest line, and the view moves only when
// told to.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eventlog/line_store.h"
#include "support/wait_for.h"
#include "widgets/line_list_view.h"
#include "widgets/long_line_layout.h"
#include "widgets/window_content.h"

namespace {

class LineListViewTest : public ::testing::Test {
 protected:
  LineListViewTest() {
    view = std::make_unique<LineListView>(store);
    view->resize(300, 200);
    view->show();
  }

  void appendNumbered(int count) {
    for (int i = 0; i < count; ++i) store.append("line " + std::to_string(store.size()));
  }

  int fullRows() const { return view->viewport()->height() / view->lineHeight(); }
  QScrollBar* vertical() const { return view->verticalScrollBar(); }
  QScrollBar* horizontal() const { return view->horizontalScrollBar(); }

  // Runs what a shown view does between appends: painting, queued range updates.
  void settle() {
    view->viewport()->repaint();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  LineStore store;
  std::unique_ptr<LineListView> view;
};

TEST_F(LineListViewTest, IsNamedAndOutlivesPages) {
  EXPECT_FALSE(view->objectName().isEmpty());
  EXPECT_TRUE(isLongLived(view.get()));
}

TEST_F(LineListViewTest, RowsFollowTheStoreAndTheViewStaysAtTheTop) {
  ASSERT_TRUE(waitFor([&] { return view->viewport()->height() > view->lineHeight() * 3; }));
  EXPECT_TRUE(view->visibleTexts().isEmpty());
  EXPECT_EQ(vertical()->maximum(), 0);

  appendNumbered(1000);
  // The bar counts lines: at its maximum the last line stands at the bottom.
  EXPECT_EQ(vertical()->maximum(), 1000 - fullRows());
  EXPECT_EQ(vertical()->pageStep(), fullRows());
  EXPECT_EQ(view->firstVisibleRow(), 0u);
  const QStringList rows = view->visibleTexts();
  ASSERT_GE(rows.size(), fullRows());
  EXPECT_EQ(rows.front(), "line 0");
  EXPECT_EQ(rows.at(fullRows() - 1), QString("line %1").arg(fullRows() - 1));

  appendNumbered(1);
  EXPECT_EQ(vertical()->maximum(), 1001 - fullRows());
  EXPECT_EQ(view->firstVisibleRow(), 0u) << "an append alone never moves the view";
}

// Records the vertical bar's range each time the bar is painted.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QScrollBar& bar) : bar_(bar) { bar.installEventFilter(this); }
  int paints = 0;
  int paintedMaximum = -1;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      paintedMaximum = bar_.maximum();
    }
    return false;
  }

 private:
  QScrollBar& bar_;
};

TEST_F(LineListViewTest, AppendsRepaintTheBarOnlyWhenItsPixelsChange) {
  // What a plain bar of the same size, step and value draws for `maximum`.
  const auto plainBar = [&](int maximum) {
    QScrollBar bar(Qt::Vertical);
    bar.resize(vertical()->size());
    bar.setRange(0, maximum);
    bar.setPageStep(vertical()->pageStep());
    bar.setValue(vertical()->value());
    return bar.grab().toImage();
  };
  appendNumbered(40);
  PaintWatch watch(*vertical());
  ASSERT_TRUE(waitFor([&] { return watch.paints > 0; }));
  watch.paints = 0;

  // Three lines a turn, as the log gets them at rest, while the slider
  // shrinks from a few dozen pixels to its least length.
  const int turns = 100;
  for (int turn = 0; turn < turns; ++turn) {
    appendNumbered(3);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    SCOPED_TRACE(turn);
    ASSERT_EQ(vertical()->maximum(), static_cast<int>(store.size()) - fullRows()) << "the end stays reachable";
    ASSERT_TRUE(plainBar(watch.paintedMaximum) == plainBar(vertical()->maximum())) << "the bar on screen is stale";
  }
  EXPECT_GT(watch.paints, 0);
  EXPECT_LT(watch.paints, turns / 2) << "turns that move the slider by less than a pixel repaint nothing";
}

TEST_F(LineListViewTest, ScrollToBottomShowsTheNewestLineAndKeepsFollowingOnResize) {
  appendNumbered(500);
  view->scrollToBottom();
  EXPECT_EQ(view->firstVisibleRow(), static_cast<std::size_t>(500 - fullRows()));
  EXPECT_EQ(view->visibleTexts().back(), "line 499");

  // The receive task appends, then asks for the bottom again.
  store.append("newest");
  view->scrollToBottom();
  EXPECT_EQ(view->visibleTexts().back(), "newest");

  // Placed in a page of another height, it still shows the newest line.
  view->resize(300, 120);
  ASSERT_TRUE(waitFor([&] { return view->viewport()->height() < 120; }));
  EXPECT_EQ(vertical()->value(), vertical()->maximum());
  EXPECT_EQ(view->visibleTexts().back(), "newest");

  // Once the user scrolls away, a resize leaves the view where the user put it.
  vertical()->triggerAction(QAbstractSlider::SliderToMinimum);
  view->resize(300, 220);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(view->firstVisibleRow(), 0u);
}

TEST_F(LineListViewTest, ScrollToOriginReturnsToTheOldestLineAndTheLeadingEdge) {
  appendNumbered(300);
  store.append(std::string(400, 'W'));
  settle();
  view->scrollToBottom();
  horizontal()->setValue(horizontal()->maximum());
  ASSERT_GT(horizontal()->value(), 0);
  view->scrollToOrigin();
  EXPECT_EQ(view->firstVisibleRow(), 0u);
  EXPECT_EQ(horizontal()->value(), 0);
  // ...and appends do not make it follow.
  store.append("later");
  view->resize(300, 150);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(view->firstVisibleRow(), 0u);
}

TEST_F(LineListViewTest, HorizontalRangeReachesTheLongestLine) {
  appendNumbered(20);
  const std::string longLine = "long " + std::string(600, 'm');
  store.append(longLine);
  const int width = QFontMetrics(view->font()).horizontalAdvance(QString::fromStdString(longLine));
  EXPECT_GE(horizontal()->maximum() + view->viewport()->width(), width);
  EXPECT_GE(view->contentWidth(), width);
  // Shorter lines after it leave the range as it is.
  appendNumbered(5);
  EXPECT_GE(horizontal()->maximum() + view->viewport()->width(), width);
}

TEST_F(LineListViewTest, ALineShorterInBytesButWiderWidensTheRangeOnceInSight) {
  // 300 narrow letters, then 200 wide ones: the second is not the longest in
  // bytes, so it is measured when it is painted.
  store.append(std::string(300, 'i'));
  const std::string wide(200, 'W');
  store.append(wide);
  settle();
  const int width = QFontMetrics(view->font()).horizontalAdvance(QString::fromStdString(wide));
  EXPECT_GE(horizontal()->maximum() + view->viewport()->width(), width);
}

TEST_F(LineListViewTest, TextIsShownUnchanged) {
  const std::string odd = "&amp; <b>bold</b> \t tab & ampersand";
  store.append(odd);
  store.append("");
  store.append("caf\xc3\xa9 \xe2\x9c\x93");
  store.append("\xff\xfe not UTF-8");  // still shown, with replacement characters
  settle();
  const QStringList rows = view->visibleTexts();
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0], QString::fromStdString(odd));
  EXPECT_EQ(rows[1], "");
  EXPECT_EQ(rows[2], QString::fromUtf8("café ✓"));
  EXPECT_TRUE(rows[3].endsWith(" not UTF-8"));
}

TEST_F(LineListViewTest, LinesStoredBeforeTheViewExistAreShown) {
  LineStore earlier;
  earlier.append("a");
  earlier.append(std::string(500, 'x'));
  LineListView late(earlier);
  late.resize(200, 100);
  late.show();
  EXPECT_EQ(late.visibleTexts().front(), "a");
  EXPECT_GE(late.horizontalScrollBar()->maximum() + late.viewport()->width(),
            QFontMetrics(late.font()).horizontalAdvance(QString(500, 'x')));
}

// What a screen reader is told of goes through rowsAppended: a burst of lines
// must reach it as one range per turn, not line by line.
TEST_F(LineListViewTest, RowsAppendedInOneTurnAreToldOnceAsOneRange) {
  appendNumbered(10);
  std::vector<std::pair<std::size_t, std::size_t>> told;
  QObject::connect(view.get(), &LineListView::rowsAppended, view.get(),
                   [&](std::size_t first, std::size_t last) { told.emplace_back(first, last); });
  const std::size_t bursts[] = {1, 500, 3};
  for (const std::size_t lines : bursts) {
    SCOPED_TRACE(lines);
    told.clear();
    const std::size_t first = store.size();
    appendNumbered(static_cast<int>(lines));
    EXPECT_TRUE(told.empty()) << "told while the turn still runs";
    ASSERT_TRUE(waitFor([&] { return !told.empty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_pair(first, store.size() - 1));
  }
}

TEST_F(LineListViewTest, StoreOutlivingItsViewKeepsAppending) {
  QPointer<LineListView> gone(view.get());
  view.reset();
  EXPECT_TRUE(gone.isNull());
  store.append("after the view");
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(LineListViewTest, FontChangeKeepsTheRowsAndRangesInStep) {
  appendNumbered(200);
  QFont bigger = view->font();
  bigger.setPointSize(bigger.pointSize() * 2);
  view->setFont(bigger);
  EXPECT_EQ(view->lineHeight(), QFontMetrics(bigger).lineSpacing());
  EXPECT_EQ(vertical()->maximum(), 200 - fullRows());
}

TEST_F(LineListViewTest, KeysScrollAsInAScrollAreaOfLabels) {
  appendNumbered(1000);
  const int page = fullRows();
  const int last = 1000 - page;
  const struct {
    Qt::Key key;
    int firstRow;
  } steps[] = {
      {Qt::Key_Down, 1},
      {Qt::Key_Down, 2},
      {Qt::Key_Up, 1},
      {Qt::Key_PageDown, 1 + page},
      {Qt::Key_PageUp, 1},
      {Qt::Key_PageUp, 0},
      {Qt::Key_Up, 0},
      {Qt::Key_End, last},
      {Qt::Key_Down, last},
      {Qt::Key_PageDown, last},
      {Qt::Key_PageUp, last - page},
      {Qt::Key_Home, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
    QKeyEvent press(QEvent::KeyPress, step.key, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &press);
    EXPECT_TRUE(press.isAccepted());
    EXPECT_EQ(view->firstVisibleRow(), static_cast<std::size_t>(step.firstRow));
  }
}

TEST_F(LineListViewTest, HomeIsTheUsersOwnScrollingAndEndsFollowing) {
  appendNumbered(300);
  view->scrollToBottom();
  QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
  QApplication::sendEvent(view.get(), &home);
  store.append("newest");
  view->resize(300, 150);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(view->firstVisibleRow(), 0u) << "after Home the view no longer follows the newest line";
}

// The event-log line of a 60 KB message, some 210,000 characters, with a few
// characters of two, three and four bytes and a few bytes that are not UTF-8
// at all (each shown as a replacement character) spread through it, so that
// pieces of the row begin and end next to them.
std::string longLogLine(int seed) {
  std::string line = "2026-01-01 12:00:0" + std::to_string(seed) + " SEND Wrote: [";
  const char* odd[] = {"caf\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9d\x84\x9e", "\xff", "\xe2\x82", "\x80\x80", "To AV Wa"};
  for (int i = 0; line.size() < 210'000; ++i) {
    line += std::to_string((i * 37 + seed) % 256) + ' ';
    if (i % 997 == 0) line += odd[(i / 997) % std::size(odd)];
  }
  return line + "]";
}

// Long rows and short ones, in sight together.
class LongRowsTest : public LineListViewTest {
 protected:
  LongRowsTest() {
    view->resize(500, 160);
    // Without the focus frame the rows stand on a plain background.
    view->setFocusPolicy(Qt::NoFocus);
    for (int i = 0; i < 8; ++i) store.append(i % 3 == 1 ? "short " + std::to_string(i) : longLogLine(i));
  }

  // The rows in sight drawn each as a whole, by QPainter alone, at the view's
  // horizontal position: what the view must show.
  QImage wholeRows() const {
    QWidget* viewport = view->viewport();
    QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(viewport->palette().color(QPalette::Window));
    QPainter painter(&image);
    painter.setFont(view->font());
    painter.setPen(view->palette().color(QPalette::WindowText));
    const int lineHeight = view->lineHeight();
    const QStringList rows = view->visibleTexts();
    for (int row = 0; row < rows.size(); ++row) {
      const QRectF rect(LineListView::textPadding - horizontal()->value(), row * lineHeight, 1e8, lineHeight);
      painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, rows[row]);
    }
    return image;
  }

  QImage shown() const {
    return view->viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
};

TEST_F(LongRowsTest, ScrolledSidewaysTheyShowWhatTheWholeRowsWouldThere) {
  settle();
  // The range reaches the end of the widest row once it has been in sight.
  const int widest = QFontMetrics(view->font()).horizontalAdvance(view->rowText(0));
  ASSERT_TRUE(waitFor([&] { return horizontal()->maximum() + view->viewport()->width() >= widest; }));

  const double places[] = {0, 0.013, 0.25, 0.5, 0.77, 0.999, 1};
  for (const double place : places) {
    SCOPED_TRACE(place);
    horizontal()->setValue(static_cast<int>(place * horizontal()->maximum()));
    const QImage expected = wholeRows();
    // Rows far out are laid out over a few paints; each must come right.
    EXPECT_TRUE(waitFor([&] { return shown() == expected; }))
        << "at " << horizontal()->value() << " of " << horizontal()->maximum();
  }
}

// Records the text every paint hands to the paint engine.
class TextRecorder : public QPaintDevice {
 public:
  explicit TextRecorder(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  const QStringList& texts() const { return engine_.texts; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmDepth:
        return 32;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      default:
        return QPaintDevice::metric(metric);
    }
  }

 private:
  class Engine : public QPaintEngine {
   public:
    Engine() : QPaintEngine(AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts.append(item.text()); }
    Type type() const override { return User; }
    QStringList texts;
  };
  QSize size_;
  mutable Engine engine_;
};

TEST_F(LongRowsTest, APaintHandsOnOnlyThePartOfEachRowInSight) {
  settle();
  horizontal()->setValue(horizontal()->maximum() / 2);
  settle();
  TextRecorder recorder(view->viewport()->size());
  view->viewport()->render(&recorder);

  const QStringList rows = view->visibleTexts();
  qsizetype drawn = 0;
  for (const QString& text : recorder.texts()) {
    drawn += text.size();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const QString& row) { return row.contains(text); }))
        << "drawn text that no row in sight holds: " << text.left(40).toStdString();
  }
  EXPECT_FALSE(recorder.texts().isEmpty());
  // Enough for every row to cover the view from one piece's seam on, and
  // nothing like the 210,000 characters of a whole row.
  EXPECT_LE(drawn, rows.size() * 3 * LongLineLayout::pieceLength);
}

TEST(LineListViewFocus, TabReachesTheListAndTheListShowsItHasTheFocus) {
  LineStore store;
  for (int i = 0; i < 50; ++i) store.append("line " + std::to_string(i));
  QWidget window;
  auto* entry = new QLineEdit;
  auto* list = new LineListView(store);
  auto* column = new QVBoxLayout(&window);
  column->addWidget(entry);
  column->addWidget(list);
  window.resize(300, 300);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(waitFor([&] { return window.isActiveWindow(); }));
  entry->setFocus();
  ASSERT_TRUE(waitFor([&] { return entry->hasFocus(); }));
  const QImage without = list->grab().toImage();

  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(entry, &tab);
  ASSERT_TRUE(waitFor([&] { return list->hasFocus(); })) << "Tab moves the focus from the entry to the list";
  const QImage with = list->grab().toImage();
  EXPECT_NE(with, without) << "the focused list looks different";

  // ...and the same once the focus has left again.
  entry->setFocus();
  ASSERT_TRUE(waitFor([&] { return entry->hasFocus(); }));
  EXPECT_EQ(list->grab().toImage(), without);
}

}  // namespace
