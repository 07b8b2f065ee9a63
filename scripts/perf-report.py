#!/usr/bin/env python3
"""Runs the performance figures of the module and writes the report (Markdown and JSON).

Called by scripts/perf-report.sh, which builds the benchmark programs first. Every benchmark runs
in a process of its own, once per repetition; the repetitions go round all benchmarks in turn, and
inside each benchmark the contenders take turns, so that a machine whose speed drifts slows a
figure and its limit alike. Each figure is reported with its median over the repetitions, the
spread (min-max), its limit measured in the same runs, the ratio taken run by run, and its target
with a pass mark. A smoke run (--smoke) runs every benchmark once on a small size and marks
nothing: it fails only when a benchmark crashes or gives no figure.
"""

import argparse
import datetime
import json
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

# (job id, program, --benchmark_filter, extra arguments in a smoke run)
JOBS = [
    ("stream", "module_stream_bench", "^StreamPerEvent/paced:0", []),
    ("stream_paced", "module_stream_bench", "^StreamPerEvent/paced:1", []),
    ("post", "module_http_bench", "^SmallPost/", []),
    ("get", "module_http_bench", "^GetCpu/", []),
    ("http_memory", "module_http_bench", "^HttpMemoryInFlight/", []),
    ("roundtrip", "module_longconn_bench", "^RoundTrip/", []),
    ("throughput", "module_longconn_bench", "^Throughput/", []),
    ("request", "module_load_bench", "^RequestCall/", []),
    ("in_flight", "module_load_bench", "^InFlight/", []),
    ("active", "module_load_bench", "^ActiveInFlight/", []),
    ("first", "module_first_bench", "^FirstQuestion/", []),
    ("crypto", "security_bench", "VsOpenSsl/(1024|16384)$", ["--benchmark_min_time=0.01"]),
]

# A run taken while the machine's load average is above this is marked as taken on a busy machine.
BUSY_LOAD = 2.0

CURL_READER = "bare libcurl reader, same parse and hand-over"
QT_READER = "bare QNAM reader, same parse and hand-over"
RAW_POST = "raw socket POST with TCP_NODELAY"
RAW_POST_HOME = "raw socket POST, same bytes, same two hand-overs"
FLOOR = "raw TLS echo (blocking OpenSSL both ends), same size"


def row(fid, label, job, bench, value, limit, limit_label, unit, target=None, ratio="value/limit"):
    """target: (on, op, bound): on "ratio" or "value", op "<=", ">=" or "<". A label may name
    counters of the benchmark in braces ({in_flight}); the first run's values fill them in."""
    return dict(id=fid, label=label, job=job, bench=bench, value=value, limit=limit,
                limit_label=limit_label, unit=unit, target=target, ratio=ratio)


ROWS = [
    row("stream_off", "HTTPS stream, whole at once (64 KiB writes), callback on a second thread, "
        "log off", "stream", "StreamPerEvent/paced:0", "module_off_us", "curl_us", CURL_READER,
        "µs/event", ("ratio", "<=", 1.5)),
    row("stream_off_qnam", "same, beside the Qt reader", "stream", "StreamPerEvent/paced:0",
        "module_off_us", "qnam_us", QT_READER, "µs/event"),
    row("stream_info", "same, default info level, log and usage-event files", "stream",
        "StreamPerEvent/paced:0", "module_info_us", "curl_us", CURL_READER, "µs/event",
        ("ratio", "<=", 2.0)),
    row("stream_v5_off", "same, enable_v5 (AES-GCM), log off", "stream", "StreamPerEvent/paced:0",
        "module_v5_off_us", "curl_us", CURL_READER, "µs/event", ("ratio", "<=", 2.0)),
    row("stream_v5_info", "same, enable_v5, info level with the files", "stream",
        "StreamPerEvent/paced:0", "module_v5_info_us", "curl_us", CURL_READER, "µs/event"),
    row("stream_off_qt", "same, log off, through Qt's transport", "stream",
        "StreamPerEvent/paced:0", "module_off_qt_us", "qnam_us", QT_READER, "µs/event"),
    row("paced_off", "HTTPS stream, paced (an event every 1 ms), callback on a second thread, "
        "log off", "stream_paced", "StreamPerEvent/paced:1", "module_off_us", "curl_us",
        CURL_READER, "µs/event", ("ratio", "<=", 1.5)),
    row("paced_off_qnam", "same, beside the Qt reader", "stream_paced", "StreamPerEvent/paced:1",
        "module_off_us", "qnam_us", QT_READER, "µs/event"),
    row("paced_info", "same, default info level, log and usage-event files", "stream_paced",
        "StreamPerEvent/paced:1", "module_info_us", "curl_us", CURL_READER, "µs/event",
        ("ratio", "<=", 2.0)),
    row("paced_v5_off", "same, enable_v5 (AES-GCM), log off", "stream_paced",
        "StreamPerEvent/paced:1", "module_v5_off_us", "curl_us", CURL_READER, "µs/event",
        ("ratio", "<=", 2.0)),
    row("post_http", "small POST to the first result, lightest (plain body, application thread, "
        "log off): HTTP", "post", "SmallPost/tls:0", "module_us", "raw_us", RAW_POST, "µs",
        ("ratio", "<=", 2.5)),
    row("post_https", "same over HTTPS", "post", "SmallPost/tls:1", "module_us", "raw_us",
        RAW_POST + " (TLS)", "µs", ("ratio", "<=", 2.5)),
    row("post_default_http", "small POST to the first result, default configuration (CBC body, "
        "signed, callback thread, usage file): HTTP", "post", "SmallPost/tls:0",
        "module_default_us", "raw_us", RAW_POST, "µs", ("ratio", "<=", 2.5)),
    row("post_default_https", "same over HTTPS", "post", "SmallPost/tls:1", "module_default_us",
        "raw_us", RAW_POST + " (TLS)", "µs", ("ratio", "<=", 2.5)),
    row("post_default_http_home", "default configuration, HTTP, beside the same thread layout",
        "post", "SmallPost/tls:0", "module_default_us", "raw_home_us", RAW_POST_HOME, "µs"),
    row("post_default_https_home", "same over HTTPS", "post", "SmallPost/tls:1",
        "module_default_us", "raw_home_us", RAW_POST_HOME + " (TLS)", "µs"),
    row("post_http_qt", "small POST through Qt's transport (lightest): HTTP", "post",
        "SmallPost/tls:0", "module_qt_us", "raw_us", RAW_POST, "µs"),
    row("post_https_qt", "same over HTTPS", "post", "SmallPost/tls:1", "module_qt_us", "raw_us",
        RAW_POST + " (TLS)", "µs"),
    row("get_off", "GET over HTTPS, CPU per request, log off", "get", "GetCpu", "module_off_us",
        "qnam_us", "stock QNAM GET, same URL and headers", "µs"),
    row("get_info", "same, info level with the log and usage-event files", "get", "GetCpu",
        "module_info_us", "qnam_us", "stock QNAM GET, same URL and headers", "µs"),
    row("get_qt", "same, log off, through Qt's transport", "get", "GetCpu", "module_qt_us",
        "qnam_us", "stock QNAM GET, same URL and headers", "µs"),
    row("lc_added", "long connection round trip, µs added over the plug-in alone (client on CPU "
        "{client_cpu}, service on CPU {service_cpu})", "roundtrip", "RoundTrip", "module_added_us",
        None, "the plug-in alone, same connection, subtracted", "µs", ("value", "<=", 20)),
    row("lc_roundtrip", "long connection round trip through the module", "roundtrip",
        "RoundTrip", "module_us", "plugin_us", "push SDK plug-in alone, same connection", "µs"),
    row("lc_roundtrip_floor", "same, beside the floor of a loopback TLS round trip", "roundtrip",
        "RoundTrip", "module_us", "echo_us", FLOOR, "µs"),
    row("lc_plugin_floor", "the plug-in alone, beside the floor", "roundtrip", "RoundTrip",
        "plugin_us", "echo_us", FLOOR, "µs"),
    row("lc_throughput", "long connection throughput, {in_flight} in flight (pinned as above)",
        "throughput", "Throughput", "module_msgs_per_s", "plugin_msgs_per_s",
        "push SDK plug-in alone", "msg/s", ("ratio", ">=", 0.8)),
    row("http_memory", "memory per HTTP request in flight ({in_flight}, replies held open)",
        "http_memory", "HttpMemoryInFlight", "module_bytes", "qnam_bytes",
        "bare QNAM POST, same headers and body", "bytes"),
    row("http_memory_curl", "same, against the transport it uses (libcurl)", "http_memory",
        "HttpMemoryInFlight", "module_bytes", "curl_bytes",
        "bare libcurl transfer, same headers and body", "bytes", ("ratio", "<=", 1.0)),
    row("http_memory_qt", "same, through Qt's transport", "http_memory", "HttpMemoryInFlight",
        "module_qt_bytes", "qnam_bytes", "bare QNAM POST, same headers and body", "bytes",
        ("ratio", "<=", 1.0)),
    row("lc_memory", "memory per long-connection request in flight ({in_flight})", "in_flight",
        "InFlight", "longconn_bytes", None, "beyond the connected, empty engine", "bytes",
        ("value", "<", 4096)),
    row("per_event_load", "HTTPS stream per event with {in_flight} idle long-connection requests "
        "in flight", "in_flight", "InFlight", "many_us", "one_us", "the same with one in flight",
        "µs/event", ("ratio", "<=", 1.3)),
    row("per_event_active", "HTTPS streams of {events_per_request} events, per event, "
        "{in_flight} active at once", "active", "ActiveInFlight", "many_us", "one_us",
        "the same streams one at a time", "µs/event", ("ratio", "<=", 1.3)),
    row("request_longconn", "request() on the application thread, long connection, batches of "
        "calls", "request", "RequestCall", "longconn_request_us", None, "", "µs",
        ("value", "<=", 30)),
    row("request_longconn_single", "same, one call on an idle connection", "request",
        "RequestCall", "longconn_single_us", None, "", "µs", ("value", "<=", 30)),
    row("request_http", "request() on the application thread, HTTP (CBC body, signed), batches "
        "of calls", "request", "RequestCall", "http_request_us", None, "", "µs",
        ("value", "<=", 40)),
    row("request_http_single", "same, one call on an idle kept-alive connection", "request",
        "RequestCall", "http_single_us", None, "", "µs", ("value", "<=", 40)),
    row("request_http_v5_single", "same, enable_v5 (GCM body, RSA-wrapped key)", "request",
        "RequestCall", "http_v5_single_us", None, "", "µs", ("value", "<=", 40)),
    row("first_https", "the first question of a process to its first result: HTTPS (CBC, "
        "signed)", "first", "FirstQuestion", "https_us", "curl_us",
        "bare libcurl HTTPS POST on a new connection, fresh process", "µs", ("ratio", "<=", 2.0)),
    row("first_https_system", "same, beside a bare POST with the module's trust", "first",
        "FirstQuestion", "https_us", "curl_system_us",
        "the same bare POST, trusting the system's store and the test CA", "µs"),
    row("first_v5", "same, enable_v5 (the key fetched first)", "first", "FirstQuestion", "v5_us",
        "curl_us", "bare libcurl HTTPS POST on a new connection, fresh process", "µs",
        ("ratio", "<=", 2.0)),
    row("first_longconn", "same, long connection (plug-in loaded, user registered)", "first",
        "FirstQuestion", "longconn_us", "curl_us",
        "bare libcurl HTTPS POST on a new connection, fresh process", "µs", ("ratio", "<=", 2.0)),
]
for _op, _name in (("GcmEncrypt", "GCM encrypt"), ("GcmDecrypt", "GCM decrypt"),
                   ("CbcEncrypt", "CBC encrypt"), ("CbcDecrypt", "CBC decrypt")):
    for _size, _text in ((1024, "1 KiB"), (16384, "16 KiB")):
        ROWS.append(row(f"crypto_{_op.lower()}_{_size}", f"{_name}, {_text} (speed vs OpenSSL)",
                        "crypto", f"{_op}VsOpenSsl/{_size}", "ours_ns", "openssl_ns",
                        "OpenSSL EVP, key set once", "ns", ("ratio", ">=", 0.9),
                        ratio="limit/value"))


def fill_label(label, runs):
    """Each {counter} of the label with that counter of the first run that has it."""
    def value(match):
        name = match.group(1)
        found = next((c[name] for c in runs if c.get(name) is not None), None)
        if found is None:
            return "N"
        found = int(found)
        return "none (not pinned)" if found < 0 else f"{found:,}"
    return re.sub(r"\{([a-z_]+)\}", value, label)


def bench_key(name):
    """"SmallPost/tls:0/iterations:1/real_time" -> "SmallPost/tls:0"."""
    parts = [p for p in name.split("/")
             if not p.startswith("iterations:") and p not in ("real_time", "manual_time")]
    return "/".join(parts)


def run_job(job, program, bench_filter, extra, args, rep):
    exe = Path(args.bin) / program
    raw = Path(args.out) / "raw"
    raw.mkdir(parents=True, exist_ok=True)
    json_out = raw / f"{job}-{rep}.json"
    log_out = raw / f"{job}-{rep}.log"
    if json_out.exists():
        json_out.unlink()
    env = dict(os.environ)
    for name in ("ZOAI_HTTP_TRANSPORT", "ZOAI_LOG_LEVEL", "QT_LOGGING_RULES", "QT_FATAL_WARNINGS"):
        env.pop(name, None)
    env["ZOAI_HOST_PROFILE"] = ""
    env["QT_QPA_PLATFORM"] = "offscreen"
    if args.smoke:
        env["ZOAI_PERF_SMOKE"] = "1"
    else:
        env.pop("ZOAI_PERF_SMOKE", None)
    command = [str(exe), f"--benchmark_filter={bench_filter}",
               f"--benchmark_out={json_out}", "--benchmark_out_format=json"]
    if args.smoke:
        command += extra
    started = time.monotonic()
    failure = None
    try:
        with open(log_out, "w") as log:
            done = subprocess.run(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                  timeout=args.timeout)
        if done.returncode < 0:
            failure = f"killed by signal {signal.Signals(-done.returncode).name}"
        elif done.returncode != 0:
            failure = f"exit status {done.returncode}"
    except subprocess.TimeoutExpired:
        failure = f"no end within {args.timeout} s"
    except OSError as e:
        failure = f"cannot run {exe}: {e}"
    seconds = time.monotonic() - started
    results = {}
    if json_out.exists():
        try:
            data = json.loads(json_out.read_text())
        except ValueError:
            data = {}
            failure = failure or "its JSON output is unreadable"
        for b in data.get("benchmarks", []):
            key = bench_key(b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                failure = failure or f"{key}: {b.get('error_message', 'error')}"
                continue
            results[key] = {k: v for k, v in b.items() if isinstance(v, (int, float))}
    elif failure is None:
        failure = "no JSON output"
    return results, failure, seconds, log_out


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return dict(median=statistics.median(values), min=min(values), max=max(values), runs=values)


def scale(value, unit):
    """The divisor and unit text that show value best."""
    if unit == "bytes":
        return 1024, "KiB"
    if unit == "msg/s":
        return 1000, "k msg/s"
    if unit == "µs" and value >= 10000:
        return 1000, "ms"
    return 1, unit


def number(x):
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def fmt(value, unit):
    if value is None:
        return "—"
    divisor, text = scale(value, unit)
    return f"{number(value / divisor)} {text}"


def fmt_spread(s, unit, ratio=False):
    if s is None:
        return "—"
    if ratio:
        return f"{s['median']:.2f}× ({s['min']:.2f}–{s['max']:.2f})"
    divisor, text = scale(s["median"], unit)
    return (f"{number(s['median'] / divisor)} {text} "
            f"({number(s['min'] / divisor)}–{number(s['max'] / divisor)})")


def target_text(target, unit):
    if not target:
        return "—"
    on, op, bound = target
    sign = {"<=": "≤", ">=": "≥", "<": "<"}[op]
    if on == "ratio":
        return f"{sign} {bound:g}×"
    return f"{sign} {fmt(bound, unit)}"


def judge(target, value, ratio):
    if not target:
        return None
    on, op, bound = target
    x = (ratio if on == "ratio" else value)
    if x is None:
        return None
    x = x["median"]
    if op == "<=":
        return "pass" if x <= bound else "above"
    if op == "<":
        return "pass" if x < bound else "above"
    return "pass" if x >= bound else "below"


def machine():
    model = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return dict(cpu=model, cores=os.cpu_count(), system=platform.platform())


def loadavg():
    try:
        return [float(x) for x in Path("/proc/loadavg").read_text().split()[:3]]
    except (OSError, ValueError):
        return []


def git_commit():
    try:
        here = Path(__file__).resolve().parent.parent
        out = subprocess.run(["git", "-C", str(here), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10)
        dirty = subprocess.run(["git", "-C", str(here), "status", "--porcelain"],
                               capture_output=True, text=True, timeout=10)
        return out.stdout.strip() + (" (with changes)" if dirty.stdout.strip() else "")
    except (OSError, subprocess.SubprocessError):
        return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the build tree's bin/ folder")
    parser.add_argument("--out", required=True, help="folder of report.md, report.json, raw/")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--timeout", type=int, default=0, help="seconds per benchmark run")
    parser.add_argument("--build-type", default="")
    args = parser.parse_args()
    if args.smoke:
        args.reps = 1
    if args.timeout <= 0:
        args.timeout = 300 if args.smoke else 1200
    Path(args.out).mkdir(parents=True, exist_ok=True)

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = loadavg()
    clock = time.monotonic()
    runs = {job: [] for job, *_ in JOBS}  # job -> [results of each repetition]
    failures = []
    for rep in range(1, args.reps + 1):
        for job, program, bench_filter, extra in JOBS:
            results, failure, seconds, log = run_job(job, program, bench_filter, extra, args, rep)
            status = "ok" if failure is None else f"FAILED: {failure}"
            print(f"perf: [{rep}/{args.reps}] {job}: {seconds:.1f} s, {status}", flush=True)
            if failure:
                failures.append(dict(job=job, repetition=rep, reason=failure, log=str(log)))
            runs[job].append(results)
    total = time.monotonic() - clock
    load_after = loadavg()

    figures = []
    for r in ROWS:
        values, limits, ratios, counts = [], [], [], []
        for results in runs[r["job"]]:
            counters = results.get(r["bench"], {})
            v = counters.get(r["value"])
            lim = counters.get(r["limit"]) if r["limit"] else None
            values.append(v)
            limits.append(lim)
            counts.append(counters)
            if v is not None and lim:
                ratios.append(v / lim if r["ratio"] == "value/limit" else lim / v if v else None)
        value, limit, ratio = spread(values), spread(limits), spread(ratios)
        label = fill_label(r["label"], counts)
        if value is None or (r["limit"] and limit is None):
            failures.append(dict(job=r["job"], repetition=None,
                                 reason=f"no figure for {r['id']} ({r['bench']} {r['value']})"))
        figures.append(dict(
            id=r["id"], label=label, unit=r["unit"], value=value,
            limit=dict(label=r["limit_label"], **(limit or {})) if r["limit"] else
            dict(label=r["limit_label"]),
            ratio=ratio, ratio_of=r["ratio"] if r["limit"] else None,
            target=dict(on=r["target"][0], op=r["target"][1], bound=r["target"][2],
                        text=target_text(r["target"], r["unit"])) if r["target"] else None,
            mark=None if args.smoke else judge(r["target"], value, ratio)))

    busy = any(load and load[0] > BUSY_LOAD for load in (load_before, load_after))
    report = dict(
        mode="smoke" if args.smoke else "full", repetitions=args.reps, started=started.isoformat(),
        seconds=round(total, 1), commit=git_commit(), build_type=args.build_type,
        machine=dict(machine(), load_before=load_before, load_after=load_after, busy=busy,
                     busy_above=BUSY_LOAD),
        figures=figures, failures=failures)
    out = Path(args.out)
    (out / "report.json").write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
    (out / "report.md").write_text(markdown(report))
    print(f"perf: {out / 'report.md'}, {out / 'report.json'} ({total:.0f} s)")
    if failures:
        for f in failures:
            print(f"perf: FAILED {f['job']}: {f['reason']}", file=sys.stderr)
        return 1
    return 0


def markdown(report):
    m = report["machine"]
    busy = m.get("busy")
    lines = [
        f"# Performance report ({report['mode']}"
        f"{', taken on a busy machine' if busy else ''})",
        "",
        f"- started {report['started']}, {report['seconds']:.0f} s; commit {report['commit']}; "
        f"build {report['build_type'] or 'unknown'}",
        f"- machine: {m['cpu']}, {m['cores']} cores, {m['system']}; load average (1, 5, 15 min) "
        f"{' '.join(f'{x:g}' for x in m['load_before'])} before, "
        f"{' '.join(f'{x:g}' for x in m['load_after'])} after",
        f"- **busy machine**: the 1-minute load average was above {m['busy_above']:g} before "
        "or after the run (other work shared the cores), so absolute times are inflated and noisy; "
        "the ratios, taken within each run, hold better." if busy else
        f"- quiet machine: the 1-minute load average stayed at or below {m['busy_above']:g}.",
        f"- {report['repetitions']} repetition(s), each benchmark in a process of its own, the "
        "contenders of a figure taking turns inside it; median (min–max) over the repetitions; "
        "the ratio is taken run by run.",
    ]
    if report["mode"] == "smoke":
        lines.append("- smoke run: small sizes, once; the values mean nothing and nothing is "
                     "marked.")
    lines += [
        "",
        "| figure | value | limit | limit value | ratio | target | mark |",
        "|---|---|---|---|---|---|---|",
    ]
    for f in report["figures"]:
        unit = f["unit"]
        limit_value = fmt_spread(f["limit"], unit) if "median" in f["limit"] else "—"
        ratio = fmt_spread(f["ratio"], unit, ratio=True)
        target = f["target"]["text"] if f["target"] else "—"
        lines.append(f"| {f['label']} | {fmt_spread(f['value'], unit)} | {f['limit']['label'] or '—'}"
                     f" | {limit_value} | {ratio} | {target} | {f['mark'] or '—'} |")
    lines += [
        "",
        "Ratios are the figure over its limit (time, memory: lower is better; throughput: higher is "
        "better); for the ciphers OpenSSL's time over ours, so 1.0 is as fast as OpenSSL.",
    ]
    if report["failures"]:
        lines += ["", "## Failures", ""]
        for f in report["failures"]:
            where = f" (repetition {f['repetition']}, log {f['log']})" if f.get("log") else ""
            lines.append(f"- {f['job']}: {f['reason']}{where}")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
