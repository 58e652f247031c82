// The log page and the log file: the event log's own view in the centre, the
// file a save writes into the working folder, and the error window of a save
// that fails.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "eventlog/line_store.h"
#include "pages/page_fixture.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Written with the C library's own formatting, apart from the code under test.
std::string nameFor(std::time_t when) {
  // Converts the second to local time and formats it as year-month-day-hour:minute:second, 19
  // characters plus the terminator, which fits the 32-byte buffer, then appends the fixed suffix
  // the save's file name ends in.
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H:%M:%S", &local);
  return std::string(stamp) + "-quorvel-log.txt";
}

std::set<std::string> namesBetween(std::time_t from, std::time_t to) {
  std::set<std::string> names;
  // Both ends are included, so a save whose clock reading fell between two calls to time() is
  // covered: from 100 to 101 gives two names, and equal ends give one.
  for (std::time_t t = from; t <= to; ++t) names.insert(nameFor(t));
  return names;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps every byte as written. A path that cannot be opened leaves the stream
  // failed, which yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes past `bytes` into any file fail with EFBIG, as on a full disk, until
// this goes. The process survives them only by the program's own start-up
// setting (platform::failWritesPastFileSizeLimit, which the process test
// checks in the program itself); this sets nothing of its own.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The old limits are kept for the destructor, and only the soft limit is lowered. A value
    // above the hard limit makes setrlimit fail, and the expectation reports errno.
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0) << std::strerror(errno);
  }
  // Copying is deleted so that the old limit is restored exactly once, by the one object that
  // lowered it.
  ~FileSizeLimit() { EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &previous_), 0) << std::strerror(errno); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
};

std::size_t openDescriptors() {
  // Counts the entries of /proc/self/fd on Linux. The iterator's own descriptor is counted every
  // time, so two counts taken the same way can be compared.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class LogPage : public PageFixture {
 protected:
  void SetUp() override {
    // The save writes into the working folder, so each test moves into a fresh temporary folder
    // and moves back afterwards.
    previousFolder = fs::current_path();
    char pattern[] = "/tmp/quorvel-log-page-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    fs::current_path(folder);
    // The umask is set before start() so that a created file's mode is predictable: 0666 less 027
    // is 0640.
    previousUmask = umask(027);
    start();
    enterUsername("abc");
    tap("Logs");
    ASSERT_EQ(currentPage(), "log");
  }

  void TearDown() override {
    // Leaves the folder before deleting it, since it is still the current directory.
    umask(previousUmask);
    fs::current_path(previousFolder);
    fs::remove_all(folder);
  }

  // Taps "Download Logs"; returns the names the save may have used.
  std::set<std::string> save() {
    // The save's own second lies between the two clock readings, so the returned set holds its
    // name among one or more candidates.
    const std::time_t before = std::time(nullptr);
    tap("Download Logs");
    return namesBetween(before, std::time(nullptr));
  }

  std::vector<fs::path> files() const {
    std::vector<fs::path> found;
    // Entries come in no set order, so callers index into this only after checking that it holds a
    // single file.
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }

  // Every entry of the folder: a file's size and a hash of its bytes, a
  // symbolic link's target.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> entries;
    // The recursive iterator does not follow symbolic links by default, so a link is recorded by
    // its target and the target's folder is listed on its own.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = fs::relative(entry.path(), folder).string();
      if (entry.is_symlink()) {
        entries[name] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        const std::string content = readAll(entry.path());
        entries[name] =
            std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
      } else {
        entries[name] = "(folder)";
      }
    }
    return entries;
  }

  void removeFiles() {
    for (const fs::path& path : files()) fs::remove_all(path);
  }

  // Whatever holds a save's name from now on for a few seconds.
  template <typename Make>
  void occupyNextNames(Make make) {
    // Covers the five seconds from now to now+4 inclusive. A save made within that window lands on
    // a name that already exists.
    const std::time_t now = std::time(nullptr);
    for (const std::string& name : namesBetween(now, now + 4)) make(folder / name);
  }

  static std::string expectedContent() {
    std::string content;
    // Every line, the last included, ends in one line feed. An empty log gives an empty string.
    for (std::size_t i = 0; i < logSlice().size(); ++i) {
      content += logSlice().at(i);
      content += '\n';
    }
    return content;
  }

  fs::path previousFolder;
  fs::path folder;
  mode_t previousUmask = 0;
};

TEST_F(LogPage, SaveWritesEveryLineFollowedByOneLineFeedIntoANewFile) {
  // Relies on being first because the event log persists across the tests of one process.
  ASSERT_TRUE(logSlice().empty()) << "this test must be the first of its process to fill the event log";

  // An empty log gives an empty file, created with 0666 less the umask.
  std::set<std::string> names = save();
  ASSERT_EQ(files().size(), 1u);
  const fs::path first = files()[0];
  EXPECT_TRUE(names.count(first.filename().string())) << first;
  EXPECT_EQ(fs::file_size(first), 0u);
  struct stat info {};
  ASSERT_EQ(stat(first.c_str(), &info), 0);
  // 0666 with the 027 umask removed is 0640; only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~027u);
  EXPECT_TRUE(openWindowsTitled("ERROR").empty());

  removeFiles();
  logSlice().append("2024-03-05 09:07:02 FETCH Valid");
  logSlice().append("2024-03-05 21:40:09 FETCH Error: No data");
  names = save();
  ASSERT_EQ(files().size(), 1u);
  EXPECT_TRUE(names.count(files()[0].filename().string()));
  EXPECT_EQ(readAll(files()[0]), "2024-03-05 09:07:02 FETCH Valid\n2024-03-05 21:40:09 FETCH Error: No data\n");
  // 73 is 31 characters plus a line feed for the first line and 40 plus a line feed for the
  // second.
  EXPECT_EQ(fs::file_size(files()[0]), 73u);

  // Bytes pass unchanged: a line feed inside a line, bytes outside ASCII, no
  // carriage returns added.
  removeFiles();
  logSlice().append("two\nlines");
  logSlice().append("caf\xc3\xa9 \xff\xfe");
  save();
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(
      readAll(files()[0]),
      "2024-03-05 09:07:02 FETCH Valid\n2024-03-05 21:40:09 FETCH Error: No data\ntwo\nlines\ncaf\xc3\xa9 \xff\xfe\n");

  // Saving removes nothing from the log and leaves the page as it is.
  EXPECT_EQ(logSlice().size(), 4u);
  EXPECT_EQ(currentPage(), "log");
  EXPECT_TRUE(openWindowsTitled("ERROR").empty());
}

TEST_F(LogPage, ShowsTheEventLogsOwnViewInTheCentreAndFiveButtons) {
  EXPECT_EQ(scope.logContainer->parentWidget(), content());
  EXPECT_EQ(sidebarCaptions(),
            (std::vector<std::string>{"Go Back", "Change Username", "View Stats", "Download Logs", "View Credits"}));
  QWidget* page = content();
  tap("View Stats");
  EXPECT_EQ(content(), page);
  EXPECT_EQ(openWindowsTitled("stats for fucking NERRRDS").size(), 1u);
}

TEST_F(LogPage, OpensAtTheOldestLineAndDoesNotFollowNewOnes) {
  // 200 lines, more than the view shows at once, so the view has somewhere to scroll.
  for (int i = 0; i < 200; ++i) logSlice().append("filler " + std::to_string(i));
  LineListView* view = scope.logContainer;
  // The visible rows only mean something once the view is shown and laid out.
  ASSERT_TRUE(waitFor([&] { return view->isVisible(); }));
  EXPECT_EQ(view->firstVisibleRow(), 0u);
  EXPECT_EQ(view->visibleTexts().front().toStdString(), std::string(logSlice().at(0)));

  logSlice().append("while shown");
  EXPECT_EQ(view->firstVisibleRow(), 0u);
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  EXPECT_EQ(view->visibleTexts().back(), "while shown");

  // A later visit shows the same view, every line, from the top again.
  tap("Go Back");
  tap("Logs");
  EXPECT_EQ(scope.logContainer, view);
  EXPECT_EQ(view->parentWidget(), content());
  EXPECT_EQ(view->firstVisibleRow(), 0u);
  // The scroll bar moves one step per row: its maximum plus one page equals the number of lines,
  // 201 here.
  EXPECT_EQ(view->verticalScrollBar()->maximum() + view->verticalScrollBar()->pageStep(),
            static_cast<int>(logSlice().size()));
}

TEST_F(LogPage, SaveTruncatesAFileOfTheSameNameAndKeepsItsMode) {
  logSlice().append("a line of this test");
  occupyNextNames([](const fs::path& path) {
    // Every candidate name holds 100000 'z' bytes with mode 0604. A file the save rewrote must
    // hold no 'z', which proves it was truncated and not overwritten in place, and it must still
    // have 0604.
    std::ofstream(path, std::ios::binary) << std::string(100000, 'z');
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  });
  const std::set<std::string> names = save();
  const std::string expected = expectedContent();
  bool found = false;
  for (const std::string& name : names) {
    const std::string content = readAll(folder / name);
    if (content.find('z') == std::string::npos) {
      EXPECT_EQ(content, expected);
      struct stat info {};
      ASSERT_EQ(stat((folder / name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0604u);
      found = true;
    }
  }
  EXPECT_TRUE(found) << "no file was rewritten";
  EXPECT_TRUE(openWindowsTitled("ERROR").empty());
}

TEST_F(LogPage, SaveCutShortLeavesTheFolderAsItWasAndOpensAnErrorWindow) {
  // Well past the limit below, so that the file is cut short part way.
  for (int i = 0; i < 400; ++i)
    logSlice().append("2024-03-05 09:07:02 FETCH Wrote: [1 6 1 0 " + std::to_string(i) + "]");
  // Above three times the 4096-byte limit set below, so the write fails part way through the file.
  ASSERT_GT(expectedContent().size(), 3 * 4096u);
  // As the program's start-up does before anything writes a file.
  platform::failWritesPastFileSizeLimit();

  struct Case {
    const char* what;
    bool earlierFile;
  };
  for (const Case& c : {Case{"no file of that name before", false}, Case{"an earlier save of that name", true}}) {
    SCOPED_TRACE(c.what);
    removeFiles();
    if (c.earlierFile) {
      occupyNextNames([](const fs::path& path) { std::ofstream(path, std::ios::binary) << "an earlier save\n"; });
    }
    // The folder's state and the descriptor count are taken before the save, so the checks below
    // see only what the save changed.
    const std::map<std::string, std::string> before = snapshot();
    const std::size_t descriptors = openDescriptors();
    std::set<std::string> names;
    {
      // The braces restore the old limit before the checks and before the second save, which must
      // write the file whole.
      const FileSizeLimit limit(4096);
      names = save();
    }

    // In the earlier-file case the earlier save's bytes must remain; in the other case no new file
    // may remain.
    EXPECT_EQ(snapshot(), before) << "a save cut short changed the folder";
    const std::vector<QWidget*> windows = openWindowsTitled("ERROR");
    ASSERT_EQ(windows.size(), 1u);
    const std::string text = windows[0]->findChild<QLabel*>()->text().toStdString();
    bool matched = false;
    for (const std::string& name : names) {
      // The window text is "write", the file name, then strerror(EFBIG); one candidate name has to
      // match.
      matched |= text == "There has been an error: write " + name + ": " + std::strerror(EFBIG);
    }
    EXPECT_TRUE(matched) << text;
    EXPECT_EQ(openDescriptors(), descriptors);
    windows[0]->close();
    // The window deletes itself on close through a posted event. Flushing that event here removes
    // it before the next case counts ERROR windows.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Once there is room again the same log is saved whole.
    removeFiles();
    save();
    ASSERT_EQ(files().size(), 1u);
    // EXPECT_TRUE on == keeps a failure from printing both large strings.
    EXPECT_TRUE(readAll(files()[0]) == expectedContent()) << "the saved log differs from the lines logged";
  }
}

TEST_F(LogPage, SaveWritesThroughALinkOfTheSameNameAndLeavesTheLinkInPlace) {
  logSlice().append("a line for a linked file");
  struct Case {
    const char* what;
    // A plain function pointer; the lambdas below capture nothing, so they convert to it.
    void (*link)(const fs::path& target, const fs::path& name);
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& target, const fs::path& name) { fs::create_symlink(target, name); }},
      {"hard link", [](const fs::path& target, const fs::path& name) { fs::create_hard_link(target, name); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeFiles();
    // Recreated for each case because removeFiles() deletes it along with everything else.
    fs::create_directory(folder / "elsewhere");
    occupyNextNames([&](const fs::path& path) {
      // The real file sits under elsewhere with the same file name, and the link takes that name
      // in the working folder.
      const fs::path target = folder / "elsewhere" / path.filename();
      std::ofstream(target, std::ios::binary) << "before";
      c.link(target, path);
    });
    const std::set<std::string> names = save();
    const std::string expected = expectedContent();
    int rewritten = 0;
    for (const std::string& name : names) {
      // A target counts as rewritten when it holds exactly the log's text; exactly one of them
      // must.
      if (readAll(folder / "elsewhere" / name) != expected) continue;
      ++rewritten;
      const fs::path path = folder / name;
      if (std::string(c.what) == "symbolic link") {
        EXPECT_TRUE(fs::is_symlink(path));
      } else {
        // A link count of 2 means both names still share one inode, so the save opened the
        // existing file and did not replace it.
        EXPECT_EQ(fs::hard_link_count(path), 2u);
      }
    }
    EXPECT_EQ(rewritten, 1);
    EXPECT_TRUE(openWindowsTitled("ERROR").empty());
  }
}

TEST_F(LogPage, FailedCreateOpensOneErrorWindowPerSave) {
  // A directory at each candidate name makes opening the file fail with EISDIR.
  occupyNextNames([](const fs::path& path) { fs::create_directory(path); });
  const std::size_t descriptors = openDescriptors();

  const std::set<std::string> names = save();
  std::vector<QWidget*> windows = openWindowsTitled("ERROR");
  ASSERT_EQ(windows.size(), 1u);
  QWidget* window = windows[0];
  EXPECT_TRUE(window->isWindow());
  EXPECT_NE(window, scope.mainWindow);
  // The window deletes itself on close, has no buttons and has one plain-text label, so the file
  // name shows literally.
  EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_TRUE(window->findChildren<QPushButton*>().empty());
  const QList<QLabel*> labels = window->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
  bool matched = false;
  for (const std::string& name : names) {
    matched |=
        labels[0]->text().toStdString() == "There has been an error: open " + name + ": " + std::strerror(EISDIR);
  }
  EXPECT_TRUE(matched) << labels[0]->text().toStdString();
  EXPECT_EQ(currentPage(), "log");
  // The failed open must leave no descriptor behind.
  EXPECT_EQ(openDescriptors(), descriptors);

  // A second failure opens a second window; closing one leaves the other.
  save();
  windows = openWindowsTitled("ERROR");
  ASSERT_EQ(windows.size(), 2u);
  // A QPointer becomes null when its object is deleted, which lets the test see that one window
  // went and the other stayed.
  QPointer<QWidget> closed(windows[0]);
  QPointer<QWidget> kept(windows[1]);
  closed->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(closed.isNull());
  ASSERT_FALSE(kept.isNull());
  EXPECT_TRUE(kept->isVisible());
  EXPECT_TRUE(scope.mainWindow->isVisible());
}

TEST_F(LogPage, FailedWriteOpensAnErrorWindowAndStillClosesTheFile) {
  logSlice().append("nowhere to go");
  // Opening /dev/full succeeds but writing to it fails with ENOSPC. The failure therefore happens
  // at the write, and the descriptor count shows the file was closed anyway.
  occupyNextNames([](const fs::path& path) { fs::create_symlink("/dev/full", path); });
  const std::size_t descriptors = openDescriptors();

  const std::set<std::string> names = save();
  const std::vector<QWidget*> windows = openWindowsTitled("ERROR");
  ASSERT_EQ(windows.size(), 1u);
  const QString text = windows[0]->findChild<QLabel*>()->text();
  bool matched = false;
  for (const std::string& name : names) {
    matched |= text.toStdString() == "There has been an error: write " + name + ": " + std::strerror(ENOSPC);
  }
  EXPECT_TRUE(matched) << text.toStdString();
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(LogPage, SaveOfALogOfManyCompressedChunksEqualsItsTextsByteForByte) {
  // What the log held before, read while it is still one plain chunk.
  std::string expected = expectedContent();
  // The expected text was read while the log was one plain chunk, before anything was sealed.
  ASSERT_EQ(logSlice().sealedChunks(), 0u);
  // Log lines as the client writes them at rest and during a catch-up, some
  // with a line feed inside, until several chunks are sealed.
  for (std::size_t i = 0; logSlice().sealedChunks() < 4; ++i) {
    // The minute is 10 plus i/12000 modulo 50, so it always has two digits (10 to 59); i=24000
    // gives 12.
    const std::string stamp = "2026-12-13 12:" + std::to_string(10 + i / 12000 % 50) + ":00 ";
    std::string line;
    // i modulo 4 picks one of four line forms; the last form has a line feed inside the line.
    switch (i % 4) {
      case 0:
        line = stamp + "FETCH Wrote: [1 6 1 0 " + std::to_string(i % 256) + " 0 1 0 4]";
        break;
      case 1:
        line = stamp + "FETCH Error: No data";
        break;
      case 2:
        line = stamp + "FETCH Status: 604";
        break;
      default:
        line = stamp + "entry " + std::to_string(i) + "\nand its second line";
        break;
    }
    logSlice().append(line);
    expected += line;
    expected += '\n';
  }
  removeFiles();
  const std::set<std::string> names = save();
  ASSERT_EQ(files().size(), 1u);
  EXPECT_TRUE(names.count(files()[0].filename().string()));
  const std::string saved = readAll(files()[0]);
  // Comparing the sizes first gives a short report when the lengths differ.
  EXPECT_EQ(saved.size(), expected.size());
  EXPECT_TRUE(saved == expected) << "the saved log differs from the lines logged";
  EXPECT_TRUE(openWindowsTitled("ERROR").empty());
}

}  // namespace
