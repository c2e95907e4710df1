// The router's tests use the one process-level harness (harness/harness.h)
// under their old namespace name, rztest.
#ifndef CORVANE_TESTS_ROUTER_HARNESS_H
#define CORVANE_TESTS_ROUTER_HARNESS_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace rztest {
using namespace harness;
}  // namespace rztest

#endif  // CORVANE_TESTS_ROUTER_HARNESS_H
