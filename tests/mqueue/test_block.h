// Blocks for tests of a ring bound in bytes: a block says how many bytes it
// counts for and which put it came from; the memory behind a large one is
// never touched.
#ifndef CORVANE_TESTS_MQUEUE_TEST_BLOCK_H
#define CORVANE_TESTS_MQUEUE_TEST_BLOCK_H

#include <stdlib.h>
#include <string.h>

struct TestBlock {
  size_t size;
  int id;
};

inline size_t TestBlockSize(const void *block) {
  return static_cast<const TestBlock *>(block)->size;
}

inline void *MakeBlock(size_t size, int id) {
  void *p = malloc(size > sizeof(TestBlock) ? size : sizeof(TestBlock));
  TestBlock header = {size, id};
  memcpy(p, &header, sizeof header);
  return p;
}

#endif  // CORVANE_TESTS_MQUEUE_TEST_BLOCK_H
