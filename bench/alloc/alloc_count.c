/* An allocation counter for a process started with LD_PRELOAD: counts the
 * calls of malloc, calloc, realloc and the aligned allocators (word 0) and
 * of free (word 1) in a shared file named by ALLOC_COUNT_FILE, which the
 * bench reads while the process runs. The counting is relaxed atomics: the
 * bench compares counts taken far apart in time. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

static uint32_t fallback[2];
static uint32_t *counts = fallback;

__attribute__((constructor)) static void alloc_count_open(void) {
  const char *path = getenv("ALLOC_COUNT_FILE");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) counts = p;
}

static void count(int which) {
  __atomic_fetch_add(&counts[which], 1, __ATOMIC_RELAXED);
}

void *malloc(size_t n) {
  count(0);
  return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
  count(0);
  return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
  count(0);
  return __libc_realloc(p, n);
}

void *memalign(size_t align, size_t n) {
  count(0);
  return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n) {
  count(0);
  return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
  count(0);
  void *p = __libc_memalign(align, n);
  if (!p) return 12; /* ENOMEM */
  *out = p;
  return 0;
}

void free(void *p) {
  if (p) count(1);
  __libc_free(p);
}
