#!/usr/bin/env python3
"""The installer benchmark's table (used by scripts/bench-installer).

  installer_table.py RESULTS   prints, per tree and run kind, the median installer time, the
                               median baseline time, their ratio against the 1.3x goal, the
                               starts Wine refused (each tried again, no part of any time), and
                               the per-step costs and the process start
"""
import statistics
import sys


def rows(path):
    for line in open(path):
        parts = line.split()
        if not parts:
            continue
        tag = parts[0]
        fields = dict(p.split("=", 1) for p in parts[1:] if "=" in p)
        if tag == "machine" and len(parts) > 1:
            fields["_word"] = parts[1]
        yield tag, fields


def open_stage_line(f):
    """(run tag, [(mark, ms since the previous mark)...]) of a "stages" line."""
    start, end = float(f.pop("start")), float(f.pop("end"))
    f.pop("journal_bytes", None)
    run = f.pop("run")
    marks = []
    for key, value in f.items():
        if key in ("files", "bytes", "round", "ms", "exit"):
            continue
        try:
            marks.append((key, float(value)))
        except ValueError:
            pass
    marks.sort(key=lambda m: m[1])
    out, previous = [], start
    for name, t in marks + [("end", end)]:
        out.append((name, (t - previous) * 1000))
        previous = t
    return run, out


def main(path):
    times = {}
    stages = {}
    costs = []
    starts = []
    refused = {}
    load = {}
    for tag, f in rows(path):
        if tag == "machine":
            load[f.get("_word", "?")] = f.get("load1", "?")
            continue
        if tag == "cost":
            costs.append(f)
            continue
        if tag == "stages":
            if "files" not in f:
                continue
            parts = open_stage_line(f)
            if parts:
                key = (parts[0], int(f["files"]))
                stages.setdefault(key, []).append(parts[1])
            continue
        if tag == "process_start":
            starts.append(float(f["ms"]))
            refused[tag] = refused.get(tag, 0) + int(f.get("refused", 0))
            continue
        if "files" not in f or "ms" not in f:
            continue
        key = (tag, int(f["files"]), int(f["bytes"]))
        refused[key] = refused.get(key, 0) + int(f.get("refused", 0))
        times.setdefault(key, []).append(float(f["ms"]))

    print("| run | tree | installer (median) | baseline (median) | ratio | goal | | refused starts |")
    print("|---|---|---|---|---|---|---|---|")
    pairs = [("apply_first", "baseline_first", "--apply, first install"),
             ("apply_update", "baseline_update", "--apply, update replacing every file"),
             ("remove", "baseline_remove", "--remove")]
    trees = sorted({(k[1], k[2]) for k in times}, reverse=True)
    for files, size in trees:
        tree = (f"{files} files, {size / 1e6:.0f} MB + release files" if files
                else "release files only")
        for run, base, name in pairs:
            a = times.get((run, files, size))
            b = times.get((base, files, size))
            if not a or not b:
                continue
            ma, mb = statistics.median(a), statistics.median(b)
            ratio = ma / mb
            verdict = "met" if ratio <= 1.3 else "MISSED"
            print(f"| {name} | {tree} | {ma:.0f} ms | {mb:.0f} ms | {ratio:.2f}x | <= 1.3x | "
                  f"{verdict} | {refused.get((run, files, size), 0)} |")
    print()
    print("| step (the installer's own code) | median | p99 |")
    print("|---|---|---|")
    for c in costs:
        if "median_us" in c:
            print(f"| {c['step']} | {float(c['median_us']):.0f} us | {float(c['p99_us']):.0f} us |")
        else:
            print(f"| {c['step']} | {c.get('error')} | |")
    if starts:
        print(f"| starting a process and waiting for its end | "
              f"{statistics.median(starts) * 1000:.0f} us | |")
        print(f"| (starts Wine refused and tried again: {refused.get('process_start', 0)}) | | |")
    print()
    print("Stages of each installer run (median ms from the previous mark to this one; "
          "\"end\" is the process's end):")
    print()
    print("| run | bulk files | stages |")
    print("|---|---|---|")
    for (run, files), runs in sorted(stages.items(), key=lambda i: (-i[0][1], i[0][0])):
        names = [n for n, _ in runs[0]]
        medians = []
        for i, name in enumerate(names):
            values = [r[i][1] for r in runs if len(r) > i and r[i][0] == name]
            medians.append(f"{name} {statistics.median(values):.0f}")
        print(f"| {run} | {files} | {', '.join(medians)} |")
    print()
    print(f"machine load at the start {load.get('start', '?')}, at the end {load.get('end', '?')}")
    print(f"starts Wine refused and tried again: {sum(refused.values())} in all")
    for (tag, files, size), values in sorted(times.items()):
        print(f"raw {tag} files={files}: " + ", ".join(f"{v:.0f}" for v in values) + " ms")


if __name__ == "__main__":
    main(sys.argv[1])
