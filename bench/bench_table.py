#!/usr/bin/env python3
"""Turns benchmark results into the report's table (used by scripts/bench).

  bench_table.py codec CODEC.json   prints "codec name=... cpu_ms=..." lines (median aggregates)
  bench_table.py table RESULTS      prints one table from the "tag key=value ..." lines
  bench_table.py timeline STARTS REQUESTS
                                    prints when each controller request reached the last core
                                    started, counted from the moment it began to listen
"""
import json
import sys


def codec_lines(path):
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            name = b["run_name"]
            if "peak_ratio" in b:
                shape = name.split("shape:")[1].split("/")[0]
                print(f"codec_memory shape={shape} peak_mib={b['peak_bytes'] / 2**20:.2f} "
                      f"frame_mib={b['frame_bytes'] / 2**20:.2f} peak_ratio={b['peak_ratio']:.3f}")
                continue
            print(f"codec name={name} cpu_ms={b['cpu_time'] * scale[b['time_unit']]:.3f}")


def timeline(starts_path, requests_path):
    starts = [line.split() for line in open(starts_path) if line.strip()]
    if not starts:
        return
    fields = dict(p.split("=", 1) for p in starts[-1])
    pid, created, listening = fields["pid"], int(fields["created"]), int(fields["listening"])
    print(f"timeline_core pid={pid} start_to_listen_ms={(listening - created) / 1e4:.1f}")
    n = 0
    for line in open(requests_path):
        parts = line.split()
        if len(parts) >= 4 and parts[1] == f"pid={pid}":
            n += 1
            t = int(parts[0][2:])
            print(f"timeline_request n={n} method={parts[2]} path={parts[3]} "
                  f"after_listen_ms={(t - listening) / 1e4:.1f}")


def parse(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            fields = {}
            for p in parts[1:]:
                if "=" in p:
                    k, v = p.split("=", 1)
                    fields[k] = v
            rows.append((parts[0], fields))
    return rows


def find(rows, tag, **match):
    for t, f in rows:
        if t == tag and all(f.get(k) == v for k, v in match.items()):
            return f
    return None


def find_all(rows, tag):
    return [f for t, f in rows if t == tag]


def num(f, key):
    try:
        return float(f[key])
    except (TypeError, KeyError, ValueError):
        return None


def table(path):
    rows = parse(path)
    out = []  # benchmark, figure, service, baseline, ratio, goal, verdict

    def add(bench, figure, service, baseline, unit, goal, ok, ratio=None):
        def fmt(v):
            return "n/a" if v is None else f"{v:.1f} {unit}".strip()
        if ratio is None and service is not None and baseline:
            ratio = service / baseline
        out.append((bench, figure, fmt(service), fmt(baseline),
                    "n/a" if ratio is None else f"{ratio:.2f}x", goal,
                    "n/a" if ok is None else ("met" if ok else "MISSED")))

    for request in ("capabilities", "status"):
        s = find(rows, "latency", target="service", request=request)
        b = find(rows, "latency", target="baseline", request=request)
        for key, label in (("median_us", "median"), ("p99_us", "p99")):
            sv, bv = num(s, key), num(b, key)
            r = sv / bv if sv and bv else None
            add(f"round trip {request}", f"{label} of {s['count'] if s else '?'}", sv, bv, "us",
                "<= 1.3x echo", None if r is None else r <= 1.3)

        i = find(rows, "latency", target="identity_baseline", request=request)
        if i:
            sv, iv = num(s, "median_us"), num(i, "median_us")
            r = sv / iv if sv and iv else None
            add(f"round trip {request}", "median, echo identifying its client", sv, iv, "us",
                "<= 1.3x echo", None if r is None else r <= 1.3)

    s = find(rows, "throughput", target="service")
    b = find(rows, "throughput", target="baseline")
    sv, bv = num(s, "rps"), num(b, "rps")
    r = sv / bv if sv and bv else None
    add("concurrency status, 15 clients", "requests/s", sv, bv, "/s", ">= 0.8x echo",
        None if r is None else r >= 0.8)
    i = find(rows, "throughput", target="identity_baseline")
    if i:
        iv = num(i, "rps")
        r = sv / iv if sv and iv else None
        add("concurrency status, 15 clients", "requests/s, echo identifying its client", sv, iv,
            "/s", ">= 0.8x echo", None if r is None else r >= 0.8)
    if s:
        add("concurrency status, 15 clients", "median latency", num(s, "median_us"),
            num(b, "median_us"), "us", "", None)

    for nodes in ("2", "1024"):
        a = find(rows, "apply_summary", nodes=nodes, mode="from_stopped")
        apply_ms, core_ms = num(a, "apply_ms_median"), num(a, "core_start_ms_median")
        over = num(a, "overhead_ms_median")
        add(f"apply to ready, {nodes} nodes", "median apply vs core start", apply_ms, core_ms,
            "ms", "added <= 150 ms", None if over is None else over <= 150)
        add(f"apply to ready, {nodes} nodes", "added by the service (median)", over, None, "ms",
            "<= 150 ms", None if over is None else over <= 150, ratio=None)
        add(f"apply to ready, {nodes} nodes", "  before launch / after listening",
            num(a, "before_launch_ms_median"), num(a, "after_listen_ms_median"), "ms", "", None)
    a = find(rows, "apply_summary", nodes="2", mode="replace")
    add("apply replacing a ready core, 2 nodes", "median apply vs core start",
        num(a, "apply_ms_median"), num(a, "core_start_ms_median"), "ms", "", None)

    i = find(rows, "idle")
    bi = find(rows, "baseline_idle")
    cpu, bcpu = num(i, "cpu_percent"), num(bi, "cpu_percent")
    add("idle, ready core", "CPU % of one core", cpu, bcpu, "%", "< 0.5 %",
        None if cpu is None else cpu < 0.5, ratio=None)
    mib = lambda f: None if num(f, "private_bytes") is None else num(f, "private_bytes") / 1048576
    add("idle, ready core", "private MiB", mib(i), mib(bi), "MiB", "< 8 MiB",
        None if mib(i) is None else mib(i) < 8)
    add("idle, ready core", "handles", num(i, "handles"), num(bi, "handles"), "", "", None)
    w = find(rows, "idle_wineserver")
    if w:
        add("idle, ready core", "wineserver CPU % meanwhile", num(w, "cpu_percent"), None, "%", "",
            None, ratio=None)

    for t in find_all(rows, "timeline_request"):
        add("  readiness timeline", f"{t['method']} {t['path']} after listening", num(t, "after_listen_ms"),
            None, "ms", "", None)
    steps = (("identify_pipe_client", "identify a pipe client (whole check)"),
             ("trusted_walk_client", "  trusted walk of the client executable"),
             ("verify_process_image", "  the walk and the image comparison"),
             ("trusted_walk_data_file", "trusted walk of a data file"),
             ("read_core", "read the core executable"),
             ("sha256_core", "SHA-256 of the core executable"))
    for step, label in steps:
        c = find(rows, "check_cost", step=step)
        add("the service's checks", f"{label}, median", num(c, "median_us"), None, "us", "", None)
    for c in ("owner_pid_all", "basic_all"):
        t = find(rows, "tcp_table", **{"class": c})
        add("TCP table read under Wine", f"{c} ({t['rows'] if t else '?'} rows), median", num(t, "median_ms"),
            None, "ms", "", None)

    codec = {f["name"]: num(f, "cpu_ms") for t, f in rows if t == "codec"}
    for name, base, label in (
            ("BM_DecodeApplyManaged_Strict", "BM_DecodeApplyManaged_NlohmannParse",
             "strict decode, 1024-node apply (8 MiB)"),
            ("BM_DecodeApplyManaged_NestingAndStrict", "BM_DecodeApplyManaged_NlohmannParse",
             "nesting + strict decode"),
            ("BM_EncodeReadNodes_Bounded", "BM_EncodeReadNodes_NlohmannDump",
             "bounded encode, read_nodes (2 MiB)"),
            ("BM_EncodeReadNodes_BoundedAndNesting", "BM_EncodeReadNodes_NlohmannDump",
             "bounded encode + nesting")):
        sv, bv = codec.get(name), codec.get(base)
        r = sv / bv if sv and bv else None
        add("native codec", label, sv, bv, "ms", "<= 1.5x nlohmann", None if r is None else r <= 1.5)
    memory = {f["shape"]: f for t, f in rows if t == "codec_memory"}
    for shape, label in (("0", "[0,0,...]"), ("1", "[[],[],...]"), ("2", "{\"\":0,...}"),
                         ("3", "one string"), ("4", "4 million levels deep (nesting check refuses)"),
                         ("5", "1024-node apply")):
        m = memory.get(shape)
        r = num(m, "peak_ratio")
        add("decode memory, 8 MiB frame", f"peak held, {label}", num(m, "peak_mib"),
            num(m, "frame_mib"), "MiB", "<= 2x frame", None if r is None else r <= 2, ratio=r)

    machine = find_all(rows, "machine")
    loads = " / ".join(m.get("load1", "?") for m in machine)
    cpus = machine[0].get("cpus", "?") if machine else "?"
    svc = find(rows, "service")
    running = "yes" if svc and svc.get("still_running") == "1" else "NO"
    print(f"machine load (1 min) at start / end: {loads} on {cpus} CPUs; "
          f"service still running at the end: {running}")
    headers = ("benchmark", "figure", "service", "baseline", "ratio", "goal", "")
    widths = [max(len(str(r[c])) for r in out + [headers]) for c in range(len(headers))]
    line = lambda r: "| " + " | ".join(str(v).ljust(w) for v, w in zip(r, widths)) + " |"
    print(line(headers))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in out:
        print(line(r))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "codec":
        codec_lines(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "timeline":
        timeline(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
