#!/usr/bin/env python3
"""Prints bench/run's table from the outputs in the directory given."""
import json
import pathlib
import re
import statistics
import sys

out = pathlib.Path(sys.argv[1])


def text(name):
    p = out / f"{name}.txt"
    return p.read_text(errors="replace") if p.exists() else ""


def failure(name):
    """Why a benchmark gave no figures, or None when it ran."""
    if (out / f"{name}.skip").exists():
        return (out / f"{name}.skip").read_text().strip()
    rc = (out / f"{name}.rc").read_text().strip() if (out / f"{name}.rc").exists() else "?"
    if rc == "0":
        return None
    if rc in ("124", "137"):
        return "failed: timed out"
    err_file = out / f"{name}.err"
    err = err_file.read_text(errors="replace").splitlines() if err_file.exists() else []
    last = next((l for l in reversed(err) if l.strip()), f"exit {rc}")
    return f"failed: {last[:60]}"


def results(name):
    """The RESULT name value unit lines of one benchmark."""
    found = {}
    for m in re.finditer(r"^RESULT (\S+) (\S+) (\S+)$", text(name), re.M):
        found[m.group(1)] = (float(m.group(2)), m.group(3))
    return found


def core_times():
    """Google Benchmark's JSON: median real time per iteration over the
    repetitions, in microseconds."""
    try:
        doc = json.loads(text("core"))
    except ValueError:
        return {}
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    return {
        b["run_name"]: b["real_time"] * scale[b["time_unit"]]
        for b in doc.get("benchmarks", [])
        if b.get("aggregate_name") == "median"
    }


def fmt(value, unit):
    if value is None:
        return "-"
    if unit == "ms" and value < 1:
        return f"{value * 1000:.1f} µs"
    if unit in ("µs", "us") and value >= 1000:
        value, unit = value / 1000, "ms"
    if unit in ("ms", "µs", "us"):
        unit = "µs" if unit == "us" else unit
        return f"{value:.1f} {unit}" if value >= 10 else f"{value:.2f} {unit}"
    if unit == "KiB":
        return f"{value / 1024:.1f} MiB"
    if unit == "%":
        return f"{value:.3f} %"
    return f"{value:g} {unit}"


rows = []


def row(what, figure, unit, target, baseline_what, baseline, met=None, why=None):
    if why:
        rows.append((what, why, target, baseline_what, "-"))
        return
    ratio = f"{figure / baseline:.2f}x" if figure is not None and baseline else "-"
    mark = "" if met is None else (" met" if met else " MISSED")
    base = f"{baseline_what}: {fmt(baseline, unit)}" if baseline is not None else baseline_what
    rows.append((what, fmt(figure, unit), target + mark, base, ratio))


# 1, 2: the core's pure logic.
core = core_times()
why = failure("core") or (None if core else "failed: no output")
for links, target in ((10000, "< 20 ms"), (100000, "-")):
    fig = core.get(f"BM_ParseSubscriptionBodyPlain/{links}")
    base = core.get(f"BM_SplitLines/{links}")
    row(f"subscription parsing, {links // 1000}k links", fig and fig / 1e3, "ms", target,
        "splitting into lines", base and base / 1e3,
        met=(fig / 1e3 < 20) if fig and links == 10000 else None, why=why)
conv = [core.get(f"BM_ConnectPreparation/{i}") for i in range(3)]
passes = [core.get(f"BM_ConvertPinPrepare/{i}") for i in range(3)]
passes_mean = statistics.mean(passes) if None not in passes and core else None
dump = [core.get(f"BM_JsonParseDumpPrepared/{i}") for i in range(3)]
conv_mean = statistics.mean(conv) if None not in conv and core else None
dump_mean = statistics.mean(dump) if None not in dump and core else None
row("conversion + pinning + preparation per link, as a connect runs it (mean of 3)", conv_mean,
    "µs", "< 50 µs", "JSON parse+dump of the result", dump_mean,
    met=conv_mean < 50 if conv_mean else None, why=why)
row("the same as three separate text passes (mean of 3)", passes_mean, "µs", "-",
    "JSON parse+dump of the result", dump_mean, why=why)

breaks = core.get("BM_MyanmarBreaksWholeTable")
row("Burmese syllable marks over the whole table, once at load", breaks and breaks / 1e3, "ms",
    "< 5 ms", "-", None, met=breaks / 1e3 < 5 if breaks else None, why=why)

# 3: the controller with 10,000 servers.
c = results("controller")
why = failure("controller") or (None if c else "failed: no output")
g = lambda d, k: d[k][0] if k in d else None
sfp = g(c, "servers_for_protocol_10k")
row("serversForProtocol, 10k servers", sfp, "ms", "< 1 ms", "copying the server vector",
    g(c, "copy_servers_10k"), met=sfp < 1 if sfp is not None else None, why=why)
imp = g(c, "import_10k")
row("import of 10k servers (call to notification)", imp, "ms", "< 100 ms",
    "parseSubscriptionBody, same body", g(c, "parse_body_10k"),
    met=imp < 100 if imp is not None else None, why=why)

# 4: the pipe's status round trip, a fresh connection per request.
p = results("pipe")
why = failure("pipe") or (None if p else "failed: no output")
p50, e50 = g(p, "status_p50"), g(p, "echo_p50")
p99, e99 = g(p, "status_p99"), g(p, "echo_p99")
row("pipe status round trip p50", p50, "µs", "<= 3x echo", "bare socket echo p50", e50,
    met=p50 <= 3 * e50 if p50 and e50 else None, why=why)
row("pipe status round trip p99", p99, "µs", "<= 3x echo, < 1 ms", "bare socket echo p99", e99,
    met=p99 <= 3 * e99 and p99 < 1000 if p99 and e99 else None, why=why)
s99 = g(p, "status_p99_silent50")
row("pipe status round trip p99, 50 silent connections held", s99, "µs", "<= 1.5x idle",
    "the same, idle", p99, met=s99 <= 1.5 * p99 if s99 and p99 else None, why=why)

# 5, 6: the service's connect and Stats, in namespaces.
k = results("connect")
why = failure("connect") or (None if k else "failed: no output")
over = g(k, "connect_overhead")
row("service connect overhead beyond core start (median)", over, "ms", "< 150 ms",
    "core's own start", g(k, "core_start"), met=over < 150 if over is not None else None, why=why)
slow, slow_core = g(k, "connect_overhead_slow_core"), g(k, "core_start_slow")
row("the same with a core that starts 0.5 s late (median of 5)", slow, "ms", "< 1.5x core",
    "that core's own start", slow_core,
    met=slow < 1.5 * slow_core if slow is not None and slow_core else None, why=why)
rec = g(k, "gateway_recovery")
row("traffic to the server again after a gateway change (median of 10)", rec, "ms", "< 3 s",
    "slowest of the 10", g(k, "gateway_recovery_max"), met=rec < 3000 if rec is not None else None,
    why=why)
idle = g(k, "idle_cpu_tunnel")
row("tunnel and gateway watch CPU, connected and idle 60 s (% of one core)", idle, "%",
    "< 0.1 %", "engine CPU, connected and idle", g(results("cpu_connected"), "idle_cpu_connected"),
    met=idle < 0.1 if idle is not None else None, why=why)
checks = g(k, "port_checks")
row("the core's port checks per connect: free before, the core's own after (median)", checks,
    "ms", "-", "one ip command", g(k, "ip_command"), why=why)
stats = g(k, "stats_call")
row("Stats per call while connected (median)", stats, "ms", "-",
    "status round trip p50", p50 / 1000 if p50 else None,
    why=why or (None if p50 else "baseline missing"))

for key, what in (("firewall_engage", "kill switch block set (nft -f, median)"),
                  ("firewall_lift", "kill switch block lifted (median)")):
    fw = g(k, key)
    row(what, fw, "ms", "< 20 ms", "one ip command", g(k, "ip_command"),
        met=fw < 20 if fw else None, why=why)

# The app log: what 10,000 lines cost the thread that logs them.
lg = results("app_log")
why = failure("app_log") or (None if lg else "failed: no output")
caller = g(lg, "log_10k_caller")
row("app log, 10,000 lines: time on the calling (UI) thread (median)", caller, "ms", "< 50 ms",
    "redacted and written on the calling thread, each line flushed", g(lg, "log_10k_sync"),
    met=caller < 50 if caller is not None else None, why=why)
row("app log, 10,000 lines: until all are on disk (median)", g(lg, "log_10k_written"), "ms", "-",
    "redacted and written on the calling thread, each line flushed", g(lg, "log_10k_sync"), why=why)

# 7: the headless app.
a = results("app_start")
why = failure("app_start") or (None if a else "failed: no output")
row("headless app cold start, 50 keys (median)", g(a, "app_cold_start"), "ms", "-",
    "bare QCoreApplication, exec to exit", g(a, "bare_start"), why=why)
row("headless app resident memory (VmRSS)", g(a, "app_rss"), "KiB", "-",
    "bare QCoreApplication VmRSS", g(a, "bare_rss"), why=why)
row("headless app peak memory (VmHWM)", g(a, "app_hwm"), "KiB", "-",
    "bare QCoreApplication VmRSS", g(a, "bare_rss"), why=why)
dead = g(a, "app_usable_dead_hosts")
cut = g(a, "app_usable_dead_hosts_timeout")
row("start to a usable server list, every subscription host silent (median)", dead, "ms",
    "< 300 ms", "bare QCoreApplication, exec to exit", g(a, "bare_start"),
    met=dead < 300 if dead is not None else None,
    why=why or (f"failed: no list within {cut:g} s" if cut is not None and dead is None else None))
# 8: the app's window, drawn offscreen.
w = results("app_window")
why = failure("app_window") or (None if w else "failed: no output")
ff, bff = g(w, "window_first_frame"), g(w, "bare_window_first_frame")
row("app window cold start to first frame, 100 keys (median)", ff, "ms", "< 500 ms, <= 3x bare",
    "bare QGuiApplication, empty window", bff,
    met=ff < 500 and ff <= 3 * bff if ff is not None and bff else None, why=why)
rss, brss = g(w, "window_rss"), g(w, "bare_window_rss")
row("app window resident memory, 100 keys on screen (VmRSS)", rss, "KiB", "< 80 MB, <= 2x bare",
    "bare QGuiApplication VmRSS", brss,
    met=rss < 80 * 1024 and rss <= 2 * brss if rss is not None and brss else None, why=why)
# The same against an earlier build, in alternating rounds, each with its own bare window.
wc = results("window_compare")
why_c = failure("window_compare") or (None if wc else "failed: no output")
cbf, cbr = g(wc, "compare_bare_first_frame"), g(wc, "compare_bare_rss")
for build, key in (("this build", "compare"), ("earlier build", "compare_earlier")):
    cff, crss = g(wc, f"{key}_first_frame"), g(wc, f"{key}_rss")
    row(f"app window first frame, {build} (median of 8 alternating rounds)", cff, "ms",
        "<= 3x bare", "bare window, same rounds", cbf,
        met=cff <= 3 * cbf if cff is not None and cbf and key == "compare" else None, why=why_c)
    row(f"app window VmRSS, {build} (median of 8 alternating rounds)", crss, "KiB",
        "<= 2x bare", "bare window, same rounds", cbr,
        met=crss <= 2 * cbr if crss is not None and cbr and key == "compare" else None, why=why_c)
wcpu = g(w, "window_connected_cpu")
row("app window CPU while connected, clock ticking (% of one core)", wcpu, "%", "< 1 %",
    "engine CPU, connected and idle", g(results("cpu_connected"), "idle_cpu_connected"),
    met=wcpu < 1 if wcpu is not None else None, why=why)
cc, ci = results("cpu_connected"), results("cpu_idle")
why = failure("cpu_connected") or (None if cc else "failed: no output")
cpu = g(cc, "idle_cpu_connected")
row("engine CPU, connected and idle (% of one core)", cpu, "%", "< 1 %",
    "same process, not connected", g(ci, "idle_cpu_disconnected"),
    met=cpu < 1 if cpu is not None else None, why=why)

hc = results("health_check")
why = failure("health_check") or (None if hc else "failed: no output")
share = g(hc, "health_check_share")
row("tunnel health check while connected, one per 10 s (% of one core)", share, "%", "< 0.1 %",
    "-", None, met=share < 0.1 if share is not None else None, why=why)
row("CPU of one health check (mean of 300)", g(hc, "health_check_cpu"), "ms", "-", "-", None,
    why=why)

heads = ("what", "figure", "target", "baseline (same run)", "ratio")
widths = [max(len(r[i]) for r in rows + [heads]) for i in range(5)]
line = lambda r: "| " + " | ".join(v.ljust(w) for v, w in zip(r, widths)) + " |"
print(line(heads))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
