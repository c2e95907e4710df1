/*
 * Counts heap blocks and makes one chosen allocation fail. The linker's wrap option sends calls of
 * malloc, calloc, realloc and free to the __wrap_ functions here; the allocating ones ask
 * ShouldFail first and then go on to the __real_ functions. The counters are atomic because
 * allocations may come from several threads.
 */
#include "alloc_fail.h"

#include <stddef.h>

#include <atomic>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
void __real_free(void *block);
}

namespace {

// -1: disarmed; otherwise the number of allocations still to let through.
std::atomic<int> countdown{-1};
std::atomic<bool> injected{false};
std::atomic<long> live{0};

// Takes one number off the countdown per allocation. FailAfter(2) lets 2 and 1 pass and fails at
// 0, which leaves -1, so later allocations succeed. When the exchange fails, left is reloaded and
// tested again, so two threads cannot use up the same number.
bool ShouldFail() {
  int left = countdown.load();
  while (left >= 0) {
    if (countdown.compare_exchange_weak(left, left - 1)) {
      if (left == 0) {
        injected.store(true);
        return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

namespace alloc_fail {

void FailAfter(int skip) {
  // Cleared before arming; the other order could erase a failure that another thread meets at
  // once.
  injected.store(false);
  countdown.store(skip);
}

void Disarm() {
  countdown.store(-1);
}

bool Injected() {
  return injected.load();
}

long LiveBlocks() {
  return live.load();
}

}  // namespace alloc_fail

extern "C" {

void *__wrap_malloc(size_t size) {
  if (ShouldFail()) return nullptr;
  void *block = __real_malloc(size);
  if (block != nullptr) ++live;
  return block;
}

void *__wrap_calloc(size_t count, size_t size) {
  if (ShouldFail()) return nullptr;
  void *block = __real_calloc(count, size);
  if (block != nullptr) ++live;
  return block;
}

void *__wrap_realloc(void *block, size_t size) {
  if (ShouldFail()) return nullptr;
  void *moved = __real_realloc(block, size);
  // Only a realloc from null creates a block; resizing an existing one leaves the count as it is.
  if (block == nullptr && moved != nullptr) ++live;
  return moved;
}

void __wrap_free(void *block) {
  if (block != nullptr) --live;
  __real_free(block);
}
}
