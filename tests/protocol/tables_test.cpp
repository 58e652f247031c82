// The compiled-in tables where the client's behaviour hangs on them: the
// address it dials and the status bands the receive loop acts on.

#include <gtest/gtest.h>

#include "protocol/config.h"

namespace {

TEST(ProtocolTables, AddressIsTheHostNameAColonAndThePort) {
  EXPECT_EQ(config::addressPortCombo(), std::string(config::NetworkValues.Address) + ":8090");
}

TEST(ProtocolTables, StatusBandsHaveFixedInclusiveBounds) {
  struct Case {
    std::uint16_t status;
    bool error, fatal;
  };
  const Case cases[] = {
      {0, false, false},  {499, false, false}, {500, false, false}, {501, false, false}, {599, false, false},
      {600, true, false}, {604, true, false},  {650, true, false},  {699, true, false},  {700, false, true},
      {702, false, true}, {750, false, true},  {799, false, true},  {800, false, false}, {65535, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(config::isErrorStatus(c.status), c.error);
    EXPECT_EQ(config::isFatalStatus(c.status), c.fatal);
  }
  EXPECT_EQ(config::StatusCodes.VALID_OK, 500);
}

}  // namespace
