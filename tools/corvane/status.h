// The answer of rareroz's admin `status` request, parsed and shown. The
// answer is text lines: one "router k=v ..." line, one "module k=v ..." line
// per registered connection, then "end" (docs/admin-protocol.md). Unknown
// keys are kept and shown, a missing key reads as 0.
#ifndef CORVANE_TOOL_STATUS_H
#define CORVANE_TOOL_STATUS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct StatusRecord {
  std::vector<std::pair<std::string, std::string>> fields;  // in line order

  bool Has(const std::string &key) const;
  // The field as a number; 0 when it is missing or no number.
  uint64_t Number(const std::string &key) const;
  std::string Text(const std::string &key) const;
};

struct RouterStatus {
  StatusRecord router;
  std::vector<StatusRecord> modules;
};

// false with *error for an "error ..." answer, a missing router line, a
// malformed field or an answer without its closing "end" line.
bool ParseStatus(const std::string &text, RouterStatus *out,
                 std::string *error);

// The ids of a comma-separated list ("128,129"; empty gives none); entries
// that are no id from 0 to 255 are skipped.
std::vector<int> ParseIdList(const std::string &text);

// True when a module line carries this id.
bool StatusHasModule(const RouterStatus &status, int id);

std::string FormatStatusText(const RouterStatus &status);
std::string FormatStatusJson(const RouterStatus &status);

#endif  // CORVANE_TOOL_STATUS_H
