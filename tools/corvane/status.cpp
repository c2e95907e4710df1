#include "status.h"

#include <stdio.h>
#include <stdlib.h>

#include "corvane.h"
#include "idnames.h"
#include "text.h"

namespace {

bool IsNumber(const std::string &s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ParseFields(const std::string &line, size_t from, StatusRecord *record,
                 std::string *error) {
  size_t pos = from;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    std::string item = line.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "malformed field '" + EscapeText(item) + "' in the status";
      return false;
    }
    record->fields.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return true;
}

// Counters that the text form shows in its own words.
const char *const kRouterMain[] = {"pid",       "uptime_ms",     "connections",
                                   "modules",   "frames_routed", "bytes_routed",
                                   "full_queue"};
const char *const kModuleMain[] = {"id",         "pid",       "uid",
                                   "groups",     "frames_in", "bytes_in",
                                   "frames_out", "bytes_out", "queued_bytes"};

template <size_t N>
bool IsMain(const char *const (&keys)[N], const std::string &key) {
  for (const char *k : keys)
    if (key == k) return true;
  return false;
}

std::string GroupLabels(const std::string &list) {
  std::string s;
  for (int id : ParseIdList(list)) {
    if (!s.empty()) s += ',';
    s += ModuleLabel(id);
  }
  return s.empty() ? "-" : s;
}

std::string JsonValue(const std::string &value) {
  return IsNumber(value) ? value : JsonString(value);
}

}  // namespace

bool StatusRecord::Has(const std::string &key) const {
  for (const auto &f : fields)
    if (f.first == key) return true;
  return false;
}

uint64_t StatusRecord::Number(const std::string &key) const {
  for (const auto &f : fields)
    if (f.first == key)
      return IsNumber(f.second) ? strtoull(f.second.c_str(), nullptr, 10) : 0;
  return 0;
}

std::string StatusRecord::Text(const std::string &key) const {
  for (const auto &f : fields)
    if (f.first == key) return f.second;
  return "";
}

bool ParseStatus(const std::string &text, RouterStatus *out,
                 std::string *error) {
  RouterStatus status;
  bool have_router = false;
  bool ended = false;
  size_t pos = 0;
  while (pos < text.size() && !ended) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // an unfinished last line
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "end") {
      ended = true;
    } else if (line.compare(0, 6, "error ") == 0 || line == "error") {
      *error = "the router answered: " + EscapeText(line);
      return false;
    } else if (line.compare(0, 7, "router ") == 0) {
      if (!ParseFields(line, 7, &status.router, error)) return false;
      have_router = true;
    } else if (line.compare(0, 7, "module ") == 0) {
      StatusRecord record;
      if (!ParseFields(line, 7, &record, error)) return false;
      status.modules.push_back(std::move(record));
    }
    // Other record kinds may come with later routers; they are skipped.
  }
  if (!have_router) {
    *error = "the router's status has no router line";
    return false;
  }
  if (!ended) {
    *error = "the router's status ended early";
    return false;
  }
  *out = std::move(status);
  return true;
}

std::vector<int> ParseIdList(const std::string &text) {
  std::vector<int> ids;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    if (IsNumber(item) && item.size() <= 3) {
      int v = atoi(item.c_str());
      if (v <= 255) ids.push_back(v);
    }
    pos = end + 1;
  }
  return ids;
}

bool StatusHasModule(const RouterStatus &status, int id) {
  for (const StatusRecord &m : status.modules)
    if (m.Has("id") && m.Number("id") == static_cast<uint64_t>(id)) return true;
  return false;
}

std::string FormatStatusText(const RouterStatus &status) {
  const StatusRecord &r = status.router;
  char line[512];
  std::string out;
  snprintf(line, sizeof line,
           "router: pid %llu, up %.1f s, connections %llu, modules %llu\n"
           "routed: %llu frames, %llu bytes\n",
           static_cast<unsigned long long>(r.Number("pid")),
           static_cast<double>(r.Number("uptime_ms")) / 1000.0,
           static_cast<unsigned long long>(r.Number("connections")),
           static_cast<unsigned long long>(r.Number("modules")),
           static_cast<unsigned long long>(r.Number("frames_routed")),
           static_cast<unsigned long long>(r.Number("bytes_routed")));
  out += line;
  if (r.Has("full_queue")) {
    out.insert(out.find('\n'),
               ", full queues " + EscapeText(r.Text("full_queue")));
  }
  std::string events;
  for (const auto &f : r.fields) {
    if (IsMain(kRouterMain, f.first) || f.second == "0") continue;
    events += " " + EscapeText(f.first) + "=" + EscapeText(f.second);
  }
  out += "events:" + (events.empty() ? std::string(" none") : events) + "\n";
  if (status.modules.empty()) {
    out += "no modules registered\n";
    return out;
  }
  snprintf(line, sizeof line, "%-24s %7s %6s %10s %12s %10s %12s %7s %9s %s\n",
           "MODULE", "PID", "UID", "FRAMES_IN", "BYTES_IN", "FRAMES_OUT",
           "BYTES_OUT", "DROPS", "QUEUED", "GROUPS");
  out += line;
  for (const StatusRecord &m : status.modules) {
    // DROPS: copies for this module that the router could not queue. The
    // counters without a column of their own (its own frames dropped, by
    // reason, among them) follow on an indented line when not 0.
    uint64_t drops = 0;
    std::string extra;
    for (const auto &f : m.fields) {
      if (f.first == "drop_queue_full" || f.first == "drop_disconnected")
        drops += m.Number(f.first);
      if (!IsMain(kModuleMain, f.first) && f.second != "0")
        extra += " " + EscapeText(f.first) + "=" + EscapeText(f.second);
    }
    snprintf(line, sizeof line,
             "%-24s %7llu %6llu %10llu %12llu %10llu %12llu %7llu %9llu ",
             ModuleLabel(static_cast<int>(m.Number("id") & 0xFF)).c_str(),
             static_cast<unsigned long long>(m.Number("pid")),
             static_cast<unsigned long long>(m.Number("uid")),
             static_cast<unsigned long long>(m.Number("frames_in")),
             static_cast<unsigned long long>(m.Number("bytes_in")),
             static_cast<unsigned long long>(m.Number("frames_out")),
             static_cast<unsigned long long>(m.Number("bytes_out")),
             static_cast<unsigned long long>(drops),
             static_cast<unsigned long long>(m.Number("queued_bytes")));
    out += line + GroupLabels(m.Text("groups")) + "\n";
    if (!extra.empty()) out += "   " + extra + "\n";
  }
  return out;
}

std::string FormatStatusJson(const RouterStatus &status) {
  std::string s = "{\"router\":{";
  bool first = true;
  for (const auto &f : status.router.fields) {
    s += first ? "" : ",";
    first = false;
    s += JsonString(f.first) + ":" + JsonValue(f.second);
  }
  s += "},\"modules\":[";
  for (size_t i = 0; i < status.modules.size(); ++i) {
    const StatusRecord &m = status.modules[i];
    s += i ? ",{" : "{";
    int id = static_cast<int>(m.Number("id") & 0xFF);
    s += "\"name\":" + JsonString(getStringIpcModule(id));
    for (const auto &f : m.fields) {
      s += "," + JsonString(f.first) + ":";
      if (f.first == "groups") {
        s += "[";
        std::vector<int> ids = ParseIdList(f.second);
        for (size_t g = 0; g < ids.size(); ++g)
          s += (g ? "," : "") + std::to_string(ids[g]);
        s += "]";
      } else {
        s += JsonValue(f.second);
      }
    }
    s += "}";
  }
  s += "]}\n";
  return s;
}
