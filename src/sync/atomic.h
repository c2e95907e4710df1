// Atomic variables of the library, on the compiler's __atomic builtins: the
// library builds from the C library's headers alone, so it has no <atomic>.
//
// Every operation names its memory order; there are no operators, so no
// access is atomic by accident or stronger than its caller says. The
// builtins are what ThreadSanitizer instruments, so it sees each of them.
// For integers, pointers (no arithmetic on them) and enumerations: types
// whose values the processor loads and stores whole.
#ifndef CORVANE_SYNC_ATOMIC_H
#define CORVANE_SYNC_ATOMIC_H

enum class MemoryOrder : int {
  kRelaxed = __ATOMIC_RELAXED,
  kAcquire = __ATOMIC_ACQUIRE,
  kRelease = __ATOMIC_RELEASE,
  kAcqRel = __ATOMIC_ACQ_REL,
  kSeqCst = __ATOMIC_SEQ_CST,
};

template <typename T>
class Atomic {
  static_assert(__is_trivially_copyable(T), "an atomic holds plain values");
  static_assert(__atomic_always_lock_free(sizeof(T), 0),
                "an atomic needs no lock and no runtime library");

 public:
  // Constant: an atomic with static storage is set before any code runs,
  // without a constructor of its own.
  constexpr explicit Atomic(T initial) : value(initial) {}
  // Zero, for an atomic member of a structure with static storage.
  constexpr Atomic() : value() {}
  Atomic(const Atomic &) = delete;
  Atomic &operator=(const Atomic &) = delete;

  T Load(MemoryOrder order) const {
    return __atomic_load_n(&value, static_cast<int>(order));
  }
  void Store(T desired, MemoryOrder order) {
    __atomic_store_n(&value, desired, static_cast<int>(order));
  }
  T Exchange(T desired, MemoryOrder order) {
    return __atomic_exchange_n(&value, desired, static_cast<int>(order));
  }
  // The strong form: fails only when the value is not *expected, and then
  // stores the value it found in *expected.
  bool CompareExchange(T *expected, T desired, MemoryOrder success,
                       MemoryOrder failure) {
    return __atomic_compare_exchange_n(&value, expected, desired, false,
                                       static_cast<int>(success),
                                       static_cast<int>(failure));
  }
  // Integers only; both return the value before the change, which wraps.
  T FetchAdd(T delta, MemoryOrder order) {
    return __atomic_fetch_add(&value, delta, static_cast<int>(order));
  }
  T FetchSub(T delta, MemoryOrder order) {
    return __atomic_fetch_sub(&value, delta, static_cast<int>(order));
  }

  // The word itself, for a futex call on its address.
  T *Word() { return &value; }

 private:
  T value;
};

#endif  // CORVANE_SYNC_ATOMIC_H
