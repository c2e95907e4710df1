# Turns the RESULT lines of bench/run.sh into one markdown table and one JSON
# line per figure. A line is "RESULT <bus> <scenario> <figure> <value>".
# A figure measured more than once (the timed scenarios repeat) is given as
# the median of its values.
$1 == "RESULT" { k = $2 SUBSEP $3 SUBSEP $4; n[k]++; all[k, n[k]] = $5 + 0; have[k] = 1 }

function median(k,    i, j, m, t, x) {
  m = n[k]
  for (i = 1; i <= m; i++) x[i] = all[k, i]
  for (i = 2; i <= m; i++)
    for (j = i; j > 1 && x[j - 1] > x[j]; j--) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
  return m % 2 ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2
}

function fmt(x) {
  if (x == "") return "–"
  if (x >= 100000) return sprintf("%.0f k", x / 1000)
  if (x >= 1000) return sprintf("%.0f", x)
  if (x >= 10) return sprintf("%.1f", x)
  return sprintf("%.3g", x)
}
function get(bus, sc, fig) { return ((bus, sc, fig) in have) ? median(bus SUBSEP sc SUBSEP fig) : "" }
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "" : a / b }
function js(x) { return x == "" ? "null" : sprintf("%.6g", x) }

# One figure of scenario sc for each bus. With rsc, corvane's figure of sc
# stands beside the relay's of scenario rsc (and D-Bus has none).
function row(label, sc, fig, target, rsc,    c, r, d, cr, cd) {
  c = get("corvane", sc, fig)
  if (rsc == "") { r = get("relay", sc, fig); d = get("dbus", sc, fig) }
  else { r = get("relay", rsc, fig); d = "" }
  if (c == "" && r == "" && d == "") return
  cr = ratio(c, r); cd = ratio(c, d)
  printf "| %s | %s | %s | %s | %s | %s | %s |\n", label, fmt(c), fmt(r), fmt(d),
    cr == "" ? "–" : sprintf("%.2f×", cr), cd == "" ? "–" : sprintf("%.2f×", cd), target
  json[++njson] = sprintf("{\"figure\":\"%s.%s\",\"label\":\"%s\",\"corvane\":%s,\"relay\":%s,\"dbus\":%s,\"corvane_per_relay\":%s,\"corvane_per_dbus\":%s,\"target\":\"%s\"}",
    sc, fig, label, js(c), js(r), js(d), js(cr), js(cd), target)
}

END {
  if (smoke) print "Smoke run: tiny sizes, the figures say nothing about speed.\n"
  else if (repeats > 1) printf "rtt, thru and fanout: the median of %d runs, the buses taking turns.\n\n", repeats
  print "| figure | corvane | bare relay | D-Bus | corvane ÷ relay | corvane ÷ D-Bus | target |"
  print "|---|---|---|---|---|---|---|"
  row("rtt 16 B p50 (µs)", "rtt16", "p50_us", "≤ 1.3× relay")
  row("rtt 16 B p99 (µs)", "rtt16", "p99_us", "≤ 2× relay")
  row("rtt 1024 B p50 (µs)", "rtt1024", "p50_us", "≤ 1.3× relay")
  row("rtt 1024 B p99 (µs)", "rtt1024", "p99_us", "≤ 2× relay")
  row("rtt 16 B round trips lost", "rtt16", "lost", "0")
  row("rtt 16 B router CPU (s)", "rtt16", "router_cpu_s", "")
  row("rtt 16 B router peak RSS (KiB)", "rtt16", "router_peak_rss_kb", "")
  row("thru flat out (frames/s)", "thru", "flat_per_s", "")
  row("thru flat out lost (%)", "thru", "flat_lost_pct", "0")
  row("thru lossless (frames/s)", "thru", "lossless_per_s", "≥ 0.8× relay, ≥ 3× D-Bus")
  row("thru router CPU (s)", "thru", "router_cpu_s", "")
  row("thru receiver CPU per delivery (ns)", "thru", "receiver_cpu_ns_per_delivery", "≤ 1.3× relay")
  row("thru router peak RSS (KiB)", "thru", "router_peak_rss_kb", "")
  row("fanout flat out (deliveries/s)", "fanout", "flat_per_s", "")
  row("fanout flat out lost (%)", "fanout", "flat_lost_pct", "")
  row("fanout lossless (deliveries/s)", "fanout", "lossless_per_s", "≥ 0.8× relay, ≥ 8× D-Bus")
  row("fanout flat out, bare clients through rareroz (deliveries/s)", "fanout_bare_clients", "flat_per_s", "", "fanout")
  row("fanout router CPU (s)", "fanout", "router_cpu_s", "")
  row("fanout receivers' CPU per delivery (ns)", "fanout", "receiver_cpu_ns_per_delivery", "≤ 1.3× relay")
  row("fanout receivers' CPU per delivery, bare clients through rareroz (ns)", "fanout_bare_clients", "receiver_cpu_ns_per_delivery", "", "fanout")
  row("fanout router peak RSS (KiB)", "fanout", "router_peak_rss_kb", "")
  row("thru 4 KiB flat out (MB/s of payload)", "thru4k", "flat_mb_per_s", "")
  row("thru 4 KiB lossless (MB/s)", "thru4k", "lossless_mb_per_s", "≥ 0.9× relay")
  row("thru 4 KiB receiver CPU per delivery (ns)", "thru4k", "receiver_cpu_ns_per_delivery", "")
  row("thru 64 KiB flat out (MB/s of payload)", "thru64k", "flat_mb_per_s", "")
  row("thru 64 KiB lossless (MB/s)", "thru64k", "lossless_mb_per_s", "≥ 0.9× relay")
  row("thru 64 KiB receiver CPU per delivery (ns)", "thru64k", "receiver_cpu_ns_per_delivery", "")
  for (bi = 0; bi < 3; bi++) {
    bm = bi == 0 ? 8 : bi == 1 ? 32 : 127
    row(sprintf("broadcast to 254, %d modules (deliveries/s)", bm), "broadcast" bm, "flat_per_s", "")
    row(sprintf("broadcast to 254, %d modules, lost (%%)", bm), "broadcast" bm, "flat_lost_pct", "")
    row(sprintf("broadcast to 254, %d modules, router CPU per delivery (ns)", bm), "broadcast" bm, "router_cpu_ns_per_delivery", "flat in the modules")
  }
  row("first answer, module asks at once after its start (ms)", "firstanswer", "self_ask_ms", "")
  row("first answer, module asked at once after its start (ms)", "firstanswer", "asked_ms", "")
  row("first answer, a whole run of corvane call (ms)", "toolanswer", "call_ms", "")
  row("first answer, a whole run of corvane send --timeout (ms)", "toolanswer", "send_wait_ms", "as call")
  row("router syscalls per frame, rtt", "rtt16", "syscalls_router_per_frame", "≤ 3")
  row("client syscalls per round trip, rtt", "rtt16", "syscalls_client_per_roundtrip", "")
  row("server syscalls per round trip, rtt", "rtt16", "syscalls_server_per_roundtrip", "")
  row("router syscalls per frame, thru", "thru", "syscalls_router_per_frame", "well under 1")
  row("sender syscalls per frame, thru", "thru", "syscalls_sender_per_frame", "")
  row("receiver syscalls per frame, thru", "thru", "syscalls_receiver_per_frame", "")
  row("router syscalls per frame sent, fanout", "fanout", "syscalls_router_per_frame", "")
  row("router allocations per frame, rtt", "alloc_rtt", "router_allocs_per_frame", "0")
  row("router allocations per frame, thru", "alloc_thru", "router_allocs_per_frame", "0")
  row("stripped libcorvane.so (KiB)", "size", "stripped_kb", "≤ 32")
  row("stripped router (KiB)", "size", "router_stripped_kb", "")
  row("stripped corvane tool (KiB)", "size", "tool_stripped_kb", "")
  row("module RSS before connecting (KiB)", "idle", "module_rss_before_kb", "")
  row("module RSS added by connecting (KiB)", "idle", "module_rss_added_kb", "≤ 64 + reader stack")
  row("router private RSS idle (KiB)", "idle", "router_private_idle_kb", "")
  row("router private RSS, modules idle (KiB)", "idle", "router_private_modules_kb", "≤ 1536 with 64")
  row("router private RSS, 127 modules idle (KiB)", "idle_all", "router_private_modules_kb", "")
  row("router peak RSS, 127 modules idle (KiB)", "idle_all", "router_peak_rss_modules_kb", "")
  nm = 0
  for (k in have) {
    split(k, part, SUBSEP)
    if (part[1] == "micro") names[++nm] = part[2]
  }
  if (nm > 0) {
    for (i = 2; i <= nm; i++) {  # insertion sort: stable output
      x = names[i]
      for (j = i - 1; j >= 1 && names[j] > x; j--) names[j + 1] = names[j]
      names[j + 1] = x
    }
    print "\n| micro-benchmark | ns per operation |"
    print "|---|---|"
    for (i = 1; i <= nm; i++) {
      printf "| %s | %s |\n", names[i], fmt(get("micro", names[i], "ns_per_op"))
      json[++njson] = sprintf("{\"figure\":\"micro.%s\",\"ns_per_op\":%s}", names[i],
        js(get("micro", names[i], "ns_per_op")))
    }
  }
  print ""
  for (i = 1; i <= njson; i++) print json[i]
}
