// The SEND and FETCH encoders: the frames they write and the lines they log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "protocol/byte_list.h"
#include "protocol/requests.h"
#include "support/core_application.h"
#include "support/logged_lines.h"
#include "support/memory_connection.h"
#include "support/stamp_pattern.h"
#include "support/wait_for.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class RequestEncoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureCoreApplication();
    finishedInit.store(true);
  }

  // The texts (after the stamp) of the lines logged since the test began,
  // waiting until `count` have arrived.
  std::vector<std::string> newLogTexts(std::size_t count) {
    EXPECT_TRUE(waitFor([&] { return logSlice().size() >= linesBefore_ + count; }));
    for (const std::string& line : storeLines(logSlice(), linesBefore_)) EXPECT_TRUE(hasEventLogStamp(line)) << line;
    return logTextsFrom(linesBefore_);
  }

  const std::size_t linesBefore_ = logSlice().size();
  PendingRequests pending_;
};

TEST(ByteList, RendersDecimalValuesSeparatedByOneBlank) {
  EXPECT_EQ(renderByteList(Bytes{}), "[]");
  EXPECT_EQ(renderByteList(Bytes{0}), "[0]");
  EXPECT_EQ(renderByteList(Bytes{1, 5, 11, 0, 9, 10, 99, 100, 255}), "[1 5 11 0 9 10 99 100 255]");
  std::string out = "SEND Wrote: ";
  appendByteList(out, Bytes{1, 2});
  EXPECT_EQ(out, "SEND Wrote: [1 2]");
}

TEST_F(RequestEncoder, SendWritesOneFrameAndLogsItsBytes) {
  struct Case {
    std::uint16_t dataId;
    std::string data;
    Bytes frame;
  };
  const Case cases[] = {
      {1, "hi", {1, 5, 11, 0, 1, 0, 2, 104, 105, 3, 4}},
      {1, "", {1, 5, 9, 0, 1, 0, 2, 3, 4}},
      {1, "\xc3\xa9", {1, 5, 11, 0, 1, 0, 2, 195, 169, 3, 4}},  // "é": bytes, not characters
      {258, "x", {1, 5, 10, 0, 2, 1, 2, 120, 3, 4}},            // data id little-endian
      {1, std::string("a\x01\x02\0b", 5), {1, 5, 14, 0, 1, 0, 2, 97, 1, 2, 0, 98, 3, 4}},  // no escaping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(renderByteList(c.frame));
    const std::size_t linesBefore = logSlice().size();
    MemoryConnection conn;
    EXPECT_FALSE(sendRequest(c.dataId, c.data, conn, pending_));
    EXPECT_EQ(conn.writes(), std::vector<Bytes>{c.frame});
    ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
    EXPECT_EQ(logSlice().at(linesBefore).substr(stampedPrefixLength), "SEND Wrote: " + renderByteList(c.frame));
  }
  EXPECT_EQ(newLogTexts(std::size(cases)).size(), std::size(cases));
}

TEST_F(RequestEncoder, SendLogsTheExactLineOfTheExample) {
  MemoryConnection conn;
  sendRequest(1, "hi", conn, pending_);
  EXPECT_EQ(newLogTexts(1), std::vector<std::string>{"SEND Wrote: [1 5 11 0 1 0 2 104 105 3 4]"});
}

TEST_F(RequestEncoder, SendOfTheLargestDataThatCanBeFetchedBack) {
  // 65522 bytes: as one item of a FETCH answer (13 bytes of its own) it fills
  // the answer's 16-bit frame length exactly.
  EXPECT_EQ(maxSendDataLength + 13, 65535u);
  const std::string data(maxSendDataLength, 'q');
  MemoryConnection conn;
  EXPECT_FALSE(sendRequest(1, data, conn, pending_));
  const auto writes = conn.writes();
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& frame = writes.front();
  ASSERT_EQ(frame.size(), 65531u);
  EXPECT_EQ(frame[2], 251);
  EXPECT_EQ(frame[3], 255);
  EXPECT_EQ(frame[7], 'q');
  EXPECT_EQ(frame[frame.size() - 3], 'q');
  EXPECT_EQ(frame[frame.size() - 2], 3);
  EXPECT_EQ(frame.back(), 4);
  EXPECT_EQ(newLogTexts(1), std::vector<std::string>{"SEND Wrote: " + renderByteList(frame)});
}

TEST_F(RequestEncoder, SendRefusesDataThatCouldNeverBeFetchedBack) {
  struct Case {
    std::string data;
    std::string error;
  };
  const auto tooLong = [](std::size_t size) {
    return Case{std::string(size, 'x'),
                "message of " + std::to_string(size) + " bytes exceeds the limit of 65522 bytes"};
  };
  const Case cases[] = {
      tooLong(65523),  // fits a SEND frame, but no FETCH answer could carry it
      tooLong(65526),  // the largest a SEND frame holds
      tooLong(65536 - 9 + 20),
      tooLong(70000),
      {"alice: a\x03"
       "b",
       "message holds the byte 3 (ETX) at byte offset 8 of the SEND data, which no FETCH answer can carry back"},
      {"\x04",
       "message holds the byte 4 (EOT) at byte offset 0 of the SEND data, which no FETCH answer can carry back"},
      {std::string("x\0y\x04z\x03", 6),
       "message holds the byte 4 (EOT) at byte offset 3 of the SEND data, which no FETCH answer can carry back"},
      // Named before the length, which the message page relies on.
      {std::string(70000, 'x') + "\x03",
       "message holds the byte 3 (ETX) at byte offset 70000 of the SEND data, which no FETCH answer can carry "
       "back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::size_t linesBefore = logSlice().size();
    MemoryConnection conn;
    const MaybeError err = sendRequest(1, c.data, conn, pending_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, c.error);
    EXPECT_TRUE(conn.writes().empty());
    ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
    EXPECT_EQ(logSlice().at(linesBefore).substr(stampedPrefixLength), "SEND Error: " + c.error);
    EXPECT_EQ(logSlice().size(), linesBefore + 1);
    // Nothing went out, so no answer is waited for.
    EXPECT_FALSE(pending_.take(PendingRequests::Kind::send, 0));
  }
}

TEST_F(RequestEncoder, FetchWritesOneNineByteFrameAndLogsIt) {
  struct Case {
    std::uint16_t dataId, after, limit;
    Bytes frame;
  };
  const Case cases[] = {
      {1, 0, 1, {1, 6, 1, 0, 0, 0, 1, 0, 4}},
      {1, 300, 1, {1, 6, 1, 0, 44, 1, 1, 0, 4}},
      {1, 65535, 1, {1, 6, 1, 0, 255, 255, 1, 0, 4}},
      {258, 2, 513, {1, 6, 2, 1, 2, 0, 1, 2, 4}},
  };
  std::vector<std::string> expectedTexts;
  for (const Case& c : cases) {
    SCOPED_TRACE(renderByteList(c.frame));
    MemoryConnection conn;
    fetchRequest(c.dataId, c.after, c.limit, conn, pending_);
    EXPECT_EQ(conn.writes(), std::vector<Bytes>{c.frame});
    expectedTexts.push_back("FETCH Wrote: " + renderByteList(c.frame));
  }
  EXPECT_EQ(newLogTexts(std::size(cases)), expectedTexts);
  EXPECT_EQ(expectedTexts.front(), "FETCH Wrote: [1 6 1 0 0 0 1 0 4]");
}

TEST_F(RequestEncoder, ClosedConnectionRefusesTheMessageButNotThePoll) {
  MemoryConnection conn;
  conn.close();
  // The poller's request is lost without a word: the receive side has
  // reported the end of the connection already.
  fetchRequest(1, 0, 1, conn, pending_);
  // A message would be lost: the user is told, and the entry keeps it.
  const MaybeError err = sendRequest(1, "hi", conn, pending_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, MemoryConnection::connectionClosed);
  EXPECT_EQ(newLogTexts(2),
            (std::vector<std::string>{"FETCH Wrote: [1 6 1 0 0 0 1 0 4]",
                                      "SEND Error: " + std::string(MemoryConnection::connectionClosed)}));
  EXPECT_FALSE(pending_.take(PendingRequests::Kind::send, 0));
}

TEST_F(RequestEncoder, EachRequestWrittenIsCountedAsOutstanding) {
  MemoryConnection conn;
  conn.feed({9, 9, 9});  // bytes received before the requests: no answer to them
  fetchRequest(1, 0, 1, conn, pending_);
  sendRequest(1, "a", conn, pending_);
  sendRequest(1, "b", conn, pending_);
  using K = PendingRequests::Kind;
  // An answer that began before its request was queued cannot be its answer.
  EXPECT_FALSE(pending_.take(K::fetch, 2));
  EXPECT_TRUE(pending_.take(K::fetch, 3));
  EXPECT_FALSE(pending_.take(K::fetch, 3));
  EXPECT_TRUE(pending_.take(K::send, 10));
  EXPECT_TRUE(pending_.take(K::send, 10));
  EXPECT_FALSE(pending_.take(K::send, 10));
}

}  // namespace
