// Allocation-failure seam for tests. A test executable linked with
//   -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free
// routes every allocation of the objects linked into it (the library's
// included) through these counters, so a test can make the n-th allocation
// from now fail and can see whether a call left blocks behind.
#ifndef CORVANE_TESTS_ALLOC_FAIL_H
#define CORVANE_TESTS_ALLOC_FAIL_H

namespace alloc_fail {

// The allocation after `skip` further successful ones fails (0: the next).
// Only one failure is injected; later allocations succeed again.
void FailAfter(int skip);
// Cancels a failure that has not happened yet.
void Disarm();
// True once the armed failure has been injected.
bool Injected();
// Blocks allocated and not yet freed through the wrapped functions.
long LiveBlocks();

// Arms FailAfter(skip) for its lifetime; disarms on exit.
class Scope {
 public:
  explicit Scope(int skip) { FailAfter(skip); }
  ~Scope() { Disarm(); }
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;
};

}  // namespace alloc_fail

#endif  // CORVANE_TESTS_ALLOC_FAIL_H
