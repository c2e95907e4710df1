// Policy file: one rule per line, "PRINCIPAL KIND IDS", where PRINCIPAL is
// user:NAME, uid:N, group:NAME, gid:N or *, KIND is module or group, and IDS
// is * or a comma-separated list of ids and ranges A-B. '#' starts a
// comment. Anything not allowed by a rule is refused.
#include "policy.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace rareroz {

namespace {

bool ParseNumber(const std::string &s, unsigned long max, unsigned long *out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  unsigned long v = strtoul(s.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  *out = v;
  return true;
}

std::vector<std::string> SplitWords(const std::string &line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(" \t\r", pos);
    if (start == std::string::npos) break;
    size_t end = line.find_first_of(" \t\r", start);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

}  // namespace

bool Policy::Load(const std::string &path, std::string *error) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    *error = "cannot read policy file " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    if (text.size() > (1u << 20)) {
      fclose(f);
      *error = "policy file " + path + " is larger than 1 MiB";
      return false;
    }
  }
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    *error = "cannot read policy file " + path;
    return false;
  }
  return Parse(text, path, error);
}

bool Policy::Parse(const std::string &text, const std::string &name,
                   std::string *error) {
  std::vector<Rule> rules;
  bool needsGroups = false;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::vector<std::string> w = SplitWords(line);
    if (w.empty()) continue;
    auto fail = [&](const std::string &what) {
      *error = name + ":" + std::to_string(lineNo) + ": " + what;
      return false;
    };
    if (w.size() != 3) return fail("expected PRINCIPAL KIND IDS");

    Rule rule{};
    const std::string &p = w[0];
    unsigned long num = 0;
    if (p == "*") {
      rule.who = Who::kAny;
    } else if (p.compare(0, 4, "uid:") == 0) {
      if (!ParseNumber(p.substr(4), 0xFFFFFFFEul, &num))
        return fail("bad uid '" + p.substr(4) + "'");
      rule.who = Who::kUid;
      rule.number = static_cast<uint32_t>(num);
    } else if (p.compare(0, 4, "gid:") == 0) {
      if (!ParseNumber(p.substr(4), 0xFFFFFFFEul, &num))
        return fail("bad gid '" + p.substr(4) + "'");
      rule.who = Who::kGid;
      rule.number = static_cast<uint32_t>(num);
    } else if (p.compare(0, 5, "user:") == 0) {
      struct passwd pw;
      struct passwd *found = nullptr;
      char buf[4096];
      if (getpwnam_r(p.substr(5).c_str(), &pw, buf, sizeof buf, &found) != 0 ||
          found == nullptr)
        return fail("unknown user '" + p.substr(5) + "'");
      rule.who = Who::kUid;
      rule.number = found->pw_uid;
    } else if (p.compare(0, 6, "group:") == 0) {
      struct group gr;
      struct group *found = nullptr;
      char buf[4096];
      if (getgrnam_r(p.substr(6).c_str(), &gr, buf, sizeof buf, &found) != 0 ||
          found == nullptr)
        return fail("unknown group '" + p.substr(6) + "'");
      rule.who = Who::kGid;
      rule.number = found->gr_gid;
    } else {
      return fail("bad principal '" + p + "'");
    }
    if (rule.who == Who::kGid) needsGroups = true;

    if (w[1] == "module") {
      rule.module = true;
    } else if (w[1] == "group") {
      rule.module = false;
    } else {
      return fail("kind must be module or group, not '" + w[1] + "'");
    }

    // Module ids are 1..127, group ids 128..253.
    unsigned long lo = rule.module ? 1 : 128;
    unsigned long hi = rule.module ? 127 : 253;
    const std::string &ids = w[2];
    size_t ip = 0;
    while (ip <= ids.size()) {
      size_t comma = ids.find(',', ip);
      if (comma == std::string::npos) comma = ids.size();
      std::string item = ids.substr(ip, comma - ip);
      ip = comma + 1;
      unsigned long a = 0, b = 0;
      if (item == "*") {
        a = lo;
        b = hi;
      } else {
        size_t dash = item.find('-');
        std::string first = item.substr(0, dash);
        std::string last =
            dash == std::string::npos ? first : item.substr(dash + 1);
        if (!ParseNumber(first, 255, &a) || !ParseNumber(last, 255, &b) ||
            a > b || a < lo || b > hi)
          return fail("bad " + w[1] + " id or range '" + item + "' (" +
                      std::to_string(lo) + ".." + std::to_string(hi) + ")");
      }
      for (unsigned long id = a; id <= b; ++id)
        rule.ids[id / 32] |= 1u << (id % 32);
    }
    rules.push_back(rule);
  }
  rules_.swap(rules);
  needsGroups_ = needsGroups;
  enabled_ = true;
  return true;
}

bool Policy::Matches(const Rule &rule, const Credentials &cred) const {
  switch (rule.who) {
    case Who::kAny:
      return true;
    case Who::kUid:
      return cred.uid == rule.number;
    case Who::kGid:
      if (cred.gid == rule.number) return true;
      for (gid_t g : cred.groups)
        if (g == rule.number) return true;
      return false;
  }
  return false;
}

bool Policy::Allows(const Credentials &cred, bool module, uint8_t id) const {
  if (!enabled_) return true;
  for (const Rule &r : rules_) {
    if (r.module == module && (r.ids[id / 32] & (1u << (id % 32))) != 0 &&
        Matches(r, cred))
      return true;
  }
  return false;
}

bool Policy::AllowsModule(const Credentials &cred, uint8_t id) const {
  return Allows(cred, true, id);
}

bool Policy::AllowsGroup(const Credentials &cred, uint8_t id) const {
  return Allows(cred, false, id);
}

}  // namespace rareroz
