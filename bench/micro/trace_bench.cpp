// AppTrace: a line whose type the mask filters out (what every disabled
// debug line of a module costs), and a line formatted to an open trace file.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "corvane.h"

static void BM_TraceFiltered(benchmark::State &state) {
  InitTrace("bench");
  SetTraceOpt(TRACE_ERR, TRACE_OUT_NONE, nullptr);
  int i = 0;
  for (auto _ : state) AppTrace(TRACE_DBG, "frame %d from %s\n", i++, "voip");
}
BENCHMARK(BM_TraceFiltered);

static void BM_TraceToFile(benchmark::State &state) {
  char path[] = "/tmp/trace-bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  InitTrace("bench");
  SetTraceOpt(TRACE_INFO, TRACE_OUT_FILE, path);
  // The open stream keeps the file; its blocks go when the sink closes it.
  unlink(path);
  int i = 0;
  for (auto _ : state) AppTrace(TRACE_INFO, "frame %d from %s\n", i++, "voip");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
}
BENCHMARK(BM_TraceToFile);
