#!/usr/bin/env python3
"""Watches an installer run's journal and prints when each progress mark first appears.

  journal_marks.py JOURNAL STOP_FILE   polls JOURNAL every 5 ms until STOP_FILE exists and prints
                                       "mark name=<mark> t=<unix seconds>" for each new mark and
                                       "journal bytes=<largest size seen>" at the end

The installer writes every mark durably (a temporary file moved over txn.json), so each state the
poll reads is a whole journal. Used by scripts/bench-installer to split a run into its stages.
"""
import os
import re
import sys
import time


def main(journal, stop_file):
    seen = []
    largest = 0
    while True:
        stop = os.path.exists(stop_file)
        try:
            with open(journal, "rb") as f:
                data = f.read()
        except OSError:
            data = b""
        now = time.time()
        largest = max(largest, len(data))
        found = re.search(rb'"marks":\[([^\]]*)\]', data)
        if found:
            marks = [m.decode() for m in re.findall(rb'"([^"]*)"', found.group(1))]
            for mark in marks[len(seen):]:
                print(f"mark name={mark.split(':')[0]} t={now:.3f}", flush=True)
            seen = marks if len(marks) > len(seen) else seen
        if stop:
            break
        time.sleep(0.005)
    print(f"journal bytes={largest}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
