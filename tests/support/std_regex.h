// <regex> for the tests. g++ 12 with the sanitizers warns of std::function
// members that <regex> leaves uninitialized on paths that never read them;
// the warning is silenced for this header alone.
#ifndef CORVANE_TESTS_SUPPORT_STD_REGEX_H
#define CORVANE_TESTS_SUPPORT_STD_REGEX_H

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // CORVANE_TESTS_SUPPORT_STD_REGEX_H
