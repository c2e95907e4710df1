// The tests that the ring's futex wait changes: the ring's own, cancelled
// takes and concurrent takers on the link. A --gtest_filter given on the
// command line (as ctest gives one per test) replaces this one.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
  testing::GTEST_FLAG(filter) =
      "Ring*:Futex*:Link.ACancelledTake*:*TakeWaits.ACancelled*:"
      "Link.ConcurrentTakers*:Link.StopDoesNotWaitForATake*";
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
