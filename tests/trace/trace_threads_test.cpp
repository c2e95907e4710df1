// Several threads tracing at once to one trace file: every line arrives
// whole, none is mixed with another (each output gets one formatted write).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "support/std_regex.h"
#include "trace/trace_internal.h"

// The filler makes every line about 250 characters long, so a line written in several pieces would
// very likely be cut by another thread's output.
TEST(TraceThreads, LinesStayWhole) {
  char path[] = "/tmp/corvane-trace-threads-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; SetTraceOpt gets the path and the trace code writes through
  // traceFile.
  close(fd);
  InitTrace("threads");
  SetTraceOpt(TRACE_INFO | TRACE_DBG, TRACE_OUT_FILE, path);
  ASSERT_NE(traceFile, nullptr);

  constexpr int kThreads = 4, kLines = 300;
  const std::string filler(200, 'f');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i)
        AppTrace(i % 2 ? TRACE_INFO : TRACE_DBG, "thread %d line %d %s\n", t, i,
                 filler.c_str());
    });
  for (std::thread &th : threads) th.join();
  // Lines may still sit in the stdio buffer, and the second FILE opened below would not see them.
  fflush(traceFile);

  FILE *f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  const std::regex line(R"( \d{1,2}:\d\d:\d\d\.\d{3} \[threads\] )"
                        R"((\[INFO\]|\[DBG\]) thread [0-3] line \d+ f{200})");
  char buf[512];
  int count = 0, bad = 0;
  while (fgets(buf, sizeof buf, f) != nullptr) {
    std::string text(buf);
    ++count;
    if (text.empty() || text.back() != '\n' ||
        !std::regex_match(text.substr(0, text.size() - 1), line))
      ++bad;
  }
  fclose(f);
  unlink(path);
  // The count, 4 * 300 = 1200, shows lost lines; bad shows mixed ones.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(bad, 0);
}
