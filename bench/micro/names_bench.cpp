// Id and command name look-ups: the message trace line does two module
// look-ups and one command look-up per frame.
#include <benchmark/benchmark.h>

#include "corvane.h"

static void BM_ModuleName(benchmark::State &state) {
  int id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getStringIpcModule(id));
    id = (id + 37) & 0xFF;
  }
}
BENCHMARK(BM_ModuleName);

static void BM_CommandName(benchmark::State &state) {
  int code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getStringIpcCmd(code));
    code = (code + 37) & 0xFF;
  }
}
BENCHMARK(BM_CommandName);
