// A table of a library's functions made from a list of names, bound when
// first asked: every entry reaches the library, or the reason names what
// is missing; either outcome is kept.
#include "platform/libraries_on_first_use.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern "C" int qx_test_defined_nowhere(int);

namespace {

#define QX_TEST_LIBC_FUNCTIONS(X) \
  X(strlen)                       \
  X(getpid)
QX_LIBRARY_FUNCTIONS(LibcFunctions, QX_TEST_LIBC_FUNCTIONS);

#define QX_TEST_MISSING_FUNCTIONS(X) \
  X(strlen)                          \
  X(qx_test_defined_nowhere)
QX_LIBRARY_FUNCTIONS(MissingFunctions, QX_TEST_MISSING_FUNCTIONS);

TEST(LibraryFunctionsOnFirstUse, EveryEntryReachesTheLibraryOnceBound) {
  qx::LibraryFunctionsOnFirstUse<LibcFunctions> library("the C library", "libc.so.6");
  EXPECT_EQ(library.loadAttempts(), 0);
  std::string error;
  const LibcFunctions* c = library.functions(&error);
  ASSERT_NE(c, nullptr) << error;
  EXPECT_EQ(c->strlen("four"), 4u);
  EXPECT_EQ(c->getpid(), ::getpid());
  EXPECT_EQ(library.functions(nullptr), c);
  EXPECT_EQ(library.loadAttempts(), 1);
  EXPECT_TRUE(library.loaded());
}

// Asked twice: null both times, the reason beginning with reason, one load.
template <class Table>
void ExpectRefused(qx::LibraryFunctionsOnFirstUse<Table>& library, const std::string& reason) {
  for (int i = 0; i < 2; ++i) {
    std::string error;
    EXPECT_EQ(library.functions(&error), nullptr);
    EXPECT_EQ(error.rfind(reason, 0), 0u) << error;
  }
  EXPECT_EQ(library.loadAttempts(), 1);
  EXPECT_FALSE(library.loaded());
}

TEST(LibraryFunctionsOnFirstUse, AFailureSaysWhyAndIsKept) {
  {
    SCOPED_TRACE("a function the file lacks");
    qx::LibraryFunctionsOnFirstUse<MissingFunctions> library("the test library", "libc.so.6");
    ExpectRefused(library, "the test library cannot be used: libc.so.6 has no qx_test_defined_nowhere");
  }
  {
    SCOPED_TRACE("no such file");
    qx::LibraryFunctionsOnFirstUse<LibcFunctions> library("the test library", "libqx-test-none.so.0");
    ExpectRefused(library, "the test library cannot be loaded: libqx-test-none.so.0");
  }
  {
    SCOPED_TRACE("bound, but refused by its check");
    qx::LibraryFunctionsOnFirstUse<LibcFunctions> library("the test library", "libc.so.6", [](const LibcFunctions& c) {
      return std::string(c.strlen("x") == 1 ? "it does not start" : "");
    });
    ExpectRefused(library, "the test library cannot be used: it does not start");
  }
}

}  // namespace
