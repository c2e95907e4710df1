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

#include "text.h"

namespace rareroz {

namespace {

// Checked after each block is appended, so the text held in memory can pass this by less than one
// 4096-byte block before the load is given up.
constexpr size_t kMaxPolicyBytes = 1u << 20;

// The span is not NUL-terminated, so it is copied first; text too long for digits is refused,
// which leaves ample room for the ten digits of the largest uid. *out is written only on success.
bool ParseId(TextSpan text, unsigned long max, unsigned long *out) {
  char digits[16];
  if (!text.CopyTo(digits, sizeof digits)) return false;
  uint64_t v = 0;
  if (!ParseUnsigned(digits, max, &v)) return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

// Lines are split at the line feed alone, so counting the carriage return as blank lets a file
// with CRLF line ends parse too.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Splits a line into at most max words; returns how many it has (max + 1
// when there are more).
size_t SplitWords(TextSpan line, TextSpan *words, size_t max) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < line.length) {
    while (pos < line.length && IsBlank(line.data[pos])) ++pos;
    if (pos == line.length) break;
    size_t start = pos;
    while (pos < line.length && !IsBlank(line.data[pos])) ++pos;
    // A word beyond max ends the scan before anything is stored past the array: "* module 1 2"
    // with max 3 gives 4, which the caller rejects as not being 3.
    if (count == max) return max + 1;
    words[count].data = line.data + start;
    words[count].length = pos - start;
    ++count;
  }
  return count;
}

// The text after prefix, as a C string in out; false if it does not fit.
bool After(TextSpan word, size_t prefix, char *out, size_t size) {
  // The caller must have checked the prefix with HasPrefix; on a shorter word the unsigned length
  // would wrap around.
  TextSpan rest = {word.data + prefix, word.length - prefix};
  return rest.CopyTo(out, size);
}

bool HasPrefix(TextSpan word, const char *prefix) {
  size_t n = strlen(prefix);
  return word.length >= n && memcmp(word.data, prefix, n) == 0;
}

}  // namespace

// Collects the whole file in memory and hands it to ParseText, which alone changes the policy, so
// a read that fails leaves the rules in force untouched.
bool Policy::Load(const char *path, ByteBuffer *error) {
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    error->AppendFormat("cannot read policy file %s: %s", path,
                        strerror(errno));
    return false;
  }
  ByteBuffer text = {};
  char buf[4096];
  size_t n;
  bool tooLarge = false;
  bool noMemory = false;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    if (!text.Append(buf, n)) {
      noMemory = true;
      break;
    }
    if (text.length > kMaxPolicyBytes) {
      tooLarge = true;
      break;
    }
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // it has to be asked before fclose.
  bool failed = ferror(f) != 0;
  fclose(f);
  bool parsed = false;
  if (tooLarge) {
    error->AppendFormat("policy file %s is larger than 1 MiB", path);
  } else if (noMemory) {
    error->AppendFormat("out of memory reading policy file %s", path);
  } else if (failed) {
    error->AppendFormat("cannot read policy file %s", path);
  } else {
    parsed = ParseText(text.String(), text.length, path, error);
  }
  // The rules hold numbers and bit sets, no pointers into the text, so it can go once parsing is
  // over.
  text.Release();
  return parsed;
}

bool Policy::Parse(const char *text, const char *name, ByteBuffer *error) {
  return ParseText(text, strlen(text), name, error);
}

// Builds the new rules in a local list and installs them only after the last line has parsed. Each
// failing return releases that list and leaves the members as they were.
bool Policy::ParseText(const char *text, size_t length, const char *name,
                       ByteBuffer *error) {
  SmallVector<Rule> rules = {};
  bool needsGroups = false;
  int lineNo = 0;
  TextSpan rest = {text, length};
  TextSpan line;
  // A text that ends in a line feed has no last, empty line to number.
  while (rest.length > 0 && SplitNext(&rest, '\n', &line)) {
    // Blank and comment lines count too, so the number in a message matches what an editor shows.
    ++lineNo;
    const char *hash =
        static_cast<const char *>(memchr(line.data, '#', line.length));
    if (hash != nullptr) line.length = static_cast<size_t>(hash - line.data);
    TextSpan w[3];
    size_t count = SplitWords(line, w, 3);
    if (count == 0) continue;

    // Every failure below names the file and the line.
    if (count != 3) {
      error->AppendFormat("%s:%d: expected PRINCIPAL KIND IDS", name, lineNo);
      rules.Release();
      return false;
    }
    char field[256];
    // The bit set has to start at zero, because the ids below are only ever OR-ed in.
    Rule rule = {};
    TextSpan p = w[0];
    unsigned long num = 0;
    if (p.Equals("*")) {
      rule.who = Who::kAny;
    } else if (HasPrefix(p, "uid:") || HasPrefix(p, "gid:")) {
      bool uid = HasPrefix(p, "uid:");
      TextSpan digits = {p.data + 4, p.length - 4};
      // The limit leaves out 4294967295, the value -1 that Credentials holds for an id that was
      // never filled in, so no rule can name it.
      if (!ParseId(digits, 0xFFFFFFFEul, &num)) {
        error->AppendFormat("%s:%d: bad %s '%.*s'", name, lineNo,
                            uid ? "uid" : "gid",
                            static_cast<int>(digits.length), digits.data);
        rules.Release();
        return false;
      }
      rule.who = uid ? Who::kUid : Who::kGid;
      rule.number = static_cast<uint32_t>(num);
    } else if (HasPrefix(p, "user:")) {
      struct passwd pw;
      struct passwd *found = nullptr;
      char buf[4096];
      if (!After(p, 5, field, sizeof field) ||
          getpwnam_r(field, &pw, buf, sizeof buf, &found) != 0 ||
          found == nullptr) {
        error->AppendFormat("%s:%d: unknown user '%.*s'", name, lineNo,
                            static_cast<int>(p.length - 5), p.data + 5);
        rules.Release();
        return false;
      }
      rule.who = Who::kUid;
      // The name is resolved once, here: the rule keeps the number, and later changes to the user
      // database count only after another load.
      rule.number = found->pw_uid;
    } else if (HasPrefix(p, "group:")) {
      struct group gr;
      struct group *found = nullptr;
      char buf[4096];
      if (!After(p, 6, field, sizeof field) ||
          getgrnam_r(field, &gr, buf, sizeof buf, &found) != 0 ||
          found == nullptr) {
        error->AppendFormat("%s:%d: unknown group '%.*s'", name, lineNo,
                            static_cast<int>(p.length - 6), p.data + 6);
        rules.Release();
        return false;
      }
      rule.who = Who::kGid;
      rule.number = found->gr_gid;
    } else {
      error->AppendFormat("%s:%d: bad principal '%.*s'", name, lineNo,
                          static_cast<int>(p.length), p.data);
      rules.Release();
      return false;
    }
    if (rule.who == Who::kGid) needsGroups = true;

    if (w[1].Equals("module")) {
      rule.module = true;
    } else if (w[1].Equals("group")) {
      rule.module = false;
    } else {
      error->AppendFormat("%s:%d: kind must be module or group, not '%.*s'",
                          name, lineNo, static_cast<int>(w[1].length),
                          w[1].data);
      rules.Release();
      return false;
    }

    // Module ids are 1..127, group ids 128..253.
    unsigned long lo = rule.module ? 1 : 128;
    unsigned long hi = rule.module ? 127 : 253;
    TextSpan ids = w[2];
    TextSpan item;
    while (SplitNext(&ids, ',', &item)) {
      unsigned long a = 0, b = 0;
      if (item.Equals("*")) {
        a = lo;
        b = hi;
      } else {
        const char *dash =
            static_cast<const char *>(memchr(item.data, '-', item.length));
        // Without a dash both ends stay the whole item, so "5" becomes the range 5..5. For "10-20"
        // the dash is at offset 2: first gets length 2, last gets 5 - 2 - 1 = 2.
        TextSpan first = item;
        TextSpan last = item;
        if (dash != nullptr) {
          first.length = static_cast<size_t>(dash - item.data);
          last.data = dash + 1;
          last.length = item.length - first.length - 1;
        }
        // Reversed ranges are refused, and so are those that leave the kind's ids: "100-130" fails
        // for module, as 130 is above 127.
        if (!ParseId(first, 255, &a) || !ParseId(last, 255, &b) || a > b ||
            a < lo || b > hi) {
          error->AppendFormat("%s:%d: bad %.*s id or range '%.*s' (%lu..%lu)",
                              name, lineNo, static_cast<int>(w[1].length),
                              w[1].data, static_cast<int>(item.length),
                              item.data, lo, hi);
          rules.Release();
          return false;
        }
      }
      // Id 130 sets bit 2 of word 4. With b at most 253 the index stays within the eight words,
      // and overlapping items just set a bit again.
      for (unsigned long id = a; id <= b; ++id)
        rule.ids[id / 32] |= 1u << (id % 32);
    }
    if (!rules.Push(rule)) {
      error->AppendFormat("%s:%d: out of memory", name, lineNo);
      rules.Release();
      return false;
    }
  }
  // The old list goes only now that nothing can fail any more. The new one passes to rules_, which
  // the destructor releases, so it is not released here.
  rules_.Release();
  rules_ = rules;
  needsGroups_ = needsGroups;
  // Set even when the text held no rule at all: an empty policy refuses everything, unlike having
  // none.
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
      // Supplementary groups that could not be learnt are simply not in the list, so the rule then
      // applies through the effective gid alone.
      for (gid_t g : cred.groups)
        if (g == rule.number) return true;
      return false;
  }
  return false;
}

// Rules only grant, so their order does not matter and one match is enough. The kind and id are
// tested before Matches, which may have to walk the groups.
bool Policy::Allows(const Credentials &cred, bool module, uint8_t id) const {
  if (!enabled_) return true;
  for (const Rule &r : rules_) {
    if (r.module == module && (r.ids[id / 32] & (1u << (id % 32))) != 0 &&
        Matches(r, cred))
      return true;
  }
  return false;
}

// Parsing sets only bits 1..127 in module rules, so with a policy loaded any other id is refused,
// even to a "*" rule.
bool Policy::AllowsModule(const Credentials &cred, uint8_t id) const {
  return Allows(cred, true, id);
}

bool Policy::AllowsGroup(const Credentials &cred, uint8_t id) const {
  return Allows(cred, false, id);
}

}  // namespace rareroz
