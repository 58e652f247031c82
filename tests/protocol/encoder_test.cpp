// The SEND and FETCH encoders: the frames they write and the lines they log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/core_application.h"
#include "main/byte_list.h"
#include "main/event_log.h"
#include "main/line_store.h"
#include "main/requests.h"
#include "support/stamp_pattern.h"
#include "support/memory_connection.h"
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
    std::vector<std::string> texts;
    for (std::size_t i = linesBefore_; i < logSlice().size(); ++i) {
      const std::string_view line = logSlice().at(i);
      EXPECT_TRUE(hasEventLogStamp(line)) << line;
      texts.emplace_back(line.substr(stampedPrefixLength));
    }
    return texts;
  }

  const std::size_t linesBefore_ = logSlice().size();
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
      {1, std::string("a\x04\x03\0b", 5), {1, 5, 14, 0, 1, 0, 2, 97, 4, 3, 0, 98, 3, 4}},  // no escaping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(renderByteList(c.frame));
    const std::size_t linesBefore = logSlice().size();
    MemoryConnection conn;
    EXPECT_FALSE(sendRequest(c.dataId, c.data, conn));
    EXPECT_EQ(conn.writes(), std::vector<Bytes>{c.frame});
    ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
    EXPECT_EQ(logSlice().at(linesBefore).substr(stampedPrefixLength), "SEND Wrote: " + renderByteList(c.frame));
  }
  EXPECT_EQ(newLogTexts(std::size(cases)).size(), std::size(cases));
}

TEST_F(RequestEncoder, SendLogsTheExactLineOfTheExample) {
  MemoryConnection conn;
  sendRequest(1, "hi", conn);
  EXPECT_EQ(newLogTexts(1), std::vector<std::string>{"SEND Wrote: [1 5 11 0 1 0 2 104 105 3 4]"});
}

TEST_F(RequestEncoder, SendOfTheLargestDataFillsTheFrameLength) {
  const std::string data(maxSendDataLength, 'q');
  MemoryConnection conn;
  EXPECT_FALSE(sendRequest(1, data, conn));
  const auto writes = conn.writes();
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& frame = writes.front();
  ASSERT_EQ(frame.size(), 65535u);
  EXPECT_EQ(frame[2], 255);
  EXPECT_EQ(frame[3], 255);
  EXPECT_EQ(frame[7], 'q');
  EXPECT_EQ(frame[frame.size() - 3], 'q');
  EXPECT_EQ(frame[frame.size() - 2], 3);
  EXPECT_EQ(frame.back(), 4);
  EXPECT_EQ(newLogTexts(1), std::vector<std::string>{"SEND Wrote: " + renderByteList(frame)});
}

TEST_F(RequestEncoder, SendRefusesDataTheFrameLengthCannotHold) {
  for (const std::size_t size : {maxSendDataLength + 1, std::size_t{65536 - 9 + 20}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::size_t linesBefore = logSlice().size();
    MemoryConnection conn;
    const MaybeError err = sendRequest(1, std::string(size, 'x'), conn);
    const std::string expected = "message of " + std::to_string(size) + " bytes exceeds the limit of " +
                                 std::to_string(maxSendDataLength) + " bytes";
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, expected);
    EXPECT_TRUE(conn.writes().empty());
    ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
    EXPECT_EQ(logSlice().at(linesBefore).substr(stampedPrefixLength), "SEND Error: " + expected);
    EXPECT_EQ(logSlice().size(), linesBefore + 1);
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
    fetchRequest(c.dataId, c.after, c.limit, conn);
    EXPECT_EQ(conn.writes(), std::vector<Bytes>{c.frame});
    expectedTexts.push_back("FETCH Wrote: " + renderByteList(c.frame));
  }
  EXPECT_EQ(newLogTexts(std::size(cases)), expectedTexts);
  EXPECT_EQ(expectedTexts.front(), "FETCH Wrote: [1 6 1 0 0 0 1 0 4]");
}

TEST_F(RequestEncoder, WriteOnAClosedConnectionIsReportedNowhereButLogged) {
  MemoryConnection conn;
  conn.close();
  fetchRequest(1, 0, 1, conn);
  EXPECT_FALSE(sendRequest(1, "hi", conn));
  EXPECT_EQ(newLogTexts(2),
            (std::vector<std::string>{"FETCH Wrote: [1 6 1 0 0 0 1 0 4]", "SEND Wrote: [1 5 11 0 1 0 2 104 105 3 4]"}));
}

}  // namespace
