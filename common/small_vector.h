// A growable array of trivially copyable elements, on malloc/realloc.
//
// Elements are moved with memcpy/memmove, so only trivially copyable types
// are allowed (checked at compile time). A zero-initialised SmallVector ({})
// is empty and owns nothing. Push and Reserve return false when realloc
// fails and leave the vector as it was. Copying the struct copies the
// pointer: exactly one copy may be released. Not thread-safe.
#ifndef CORVANE_COMMON_SMALL_VECTOR_H
#define CORVANE_COMMON_SMALL_VECTOR_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

template <typename T>
struct SmallVector {
  static_assert(__is_trivially_copyable(T),
                "SmallVector moves its elements with memcpy");

  T *items;
  size_t count;
  size_t capacity;

  size_t Size() const { return count; }
  bool Empty() const { return count == 0; }
  T &operator[](size_t index) { return items[index]; }
  const T &operator[](size_t index) const { return items[index]; }
  T *begin() { return items; }
  T *end() { return items + count; }
  const T *begin() const { return items; }
  const T *end() const { return items + count; }

  // Makes room for at least total elements.
  bool Reserve(size_t total) {
    if (total <= capacity) return true;
    size_t grown = capacity < 4 ? 4 : capacity;
    while (grown < total) {
      if (grown > SIZE_MAX / 2 / sizeof(T)) {
        grown = total;
        break;
      }
      grown *= 2;
    }
    if (grown > SIZE_MAX / sizeof(T)) return false;
    T *moved = static_cast<T *>(realloc(items, grown * sizeof(T)));
    if (moved == NULL) return false;
    items = moved;
    capacity = grown;
    return true;
  }

  bool Push(const T &item) {
    if (count == capacity && !Reserve(count + 1)) return false;
    memcpy(static_cast<void *>(items + count), &item, sizeof(T));
    ++count;
    return true;
  }

  // Removes the element at index (< Size()), keeping the order of the rest.
  void Erase(size_t index) {
    memmove(static_cast<void *>(items + index), items + index + 1,
            (count - index - 1) * sizeof(T));
    --count;
  }

  // Removes the element at index by moving the last one into its place.
  void EraseUnordered(size_t index) {
    if (index + 1 != count)
      memcpy(static_cast<void *>(items + index), items + count - 1, sizeof(T));
    --count;
  }

  void Clear() { count = 0; }

  void Release() {
    free(items);
    items = NULL;
    count = 0;
    capacity = 0;
  }
};

#endif
