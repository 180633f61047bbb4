#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

const char* qxtestEnvironmentAtLoad(int i);

namespace {

// The libraries a test links start threads as they load, before main: they
// must already find the test's own session and, beside the audio library,
// the virtual card.
TEST(TestSession, LibrariesLoadInsideTheSession) {
  const char* session = std::getenv("QUORIX_TEST_SESSION");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(qxtestEnvironmentAtLoad(1), std::string(session));
  EXPECT_EQ(qxtestEnvironmentAtLoad(0), std::string(session) + "/run");
  EXPECT_EQ(qxtestEnvironmentAtLoad(2), std::string("virtual"));
}

}  // namespace
