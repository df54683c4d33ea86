#!/usr/bin/python3
"""What the kernel's trace events show of a start and of a server's wake-ups,
for the figures of docs/performance.md that the bench's own timings cannot
split. Needs root (tracefs, /sys/kernel/tracing); the events it enables are
disabled again when it ends.

  bench/trace.py starts PROGRAM...
      Starts the programs as bench/turns.c does (the bench's request,
      ROUNDS rounds of 10, default 40, beside the shared build of
      request-page, which leaves the caches cold), and prints for each
      the median of a start's phases in µs: spawn to execve (the
      server's part), execve to the end of the exec (the kernel's
      loading), the run (to exit_group) and the exit; then the page
      faults and system calls of the start whose run is the median, in
      their order. Each event traced adds a little to the time it is
      in (about a µs). BUILD_DIR as for bench/run (default build/).
  bench/trace.py wakes SECONDS NAME...
      For SECONDS, while something else makes the load (bench/serving.py
      share, say), how long a process whose name starts with NAME waited
      from the kernel's waking it to its running: the median and the 90th
      percentile in µs, and how often the CPU it went to was idle.
"""

import contextlib
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from measure import BODY, ENV, OUT, SHARED_DIR  # noqa: E402

TRACE = Path("/sys/kernel/tracing")
LINE = re.compile(r"\s*(.+)-(\d+)\s+\[\d+\] \S+ +(\d+\.\d+): (\w+)[:(] ?(.*)")

START_EVENTS = ["sched/sched_process_fork", "syscalls/sys_enter_execve",
                "sched/sched_process_exec", "syscalls/sys_enter_exit_group",
                "sched/sched_process_exit", "exceptions/page_fault_user",
                "raw_syscalls/sys_enter"]
WAKE_EVENTS = ["sched/sched_waking", "sched/sched_switch"]
# The system calls a page's start makes, by number (x86-64).
CALLS = {0: "read", 1: "write", 13: "rt_sigaction", 16: "ioctl",
         20: "writev", 158: "arch_prctl", 218: "set_tid_address",
         228: "clock_gettime", 231: "exit_group"}


def write(name, value):
    (TRACE / name).write_text(value)


@contextlib.contextmanager
def tracing(events, filters=None):
    """The events on, in a fresh buffer with a clock in µs; off again after,
    and the list it gives filled with what they recorded (parsed). The
    clock and the buffer's size are set back last: setting either clears
    the buffer."""
    recorded = []
    clock = re.search(r"\[(\w+)\]", (TRACE / "trace_clock").read_text())[1]
    size = (TRACE / "buffer_size_kb").read_text().split()[0]
    write("tracing_on", "0")
    write("trace", "")
    write("buffer_size_kb", "16384")
    write("trace_clock", "mono")
    for event in events:
        if filters and event in filters:
            write(f"events/{event}/filter", filters[event])
        write(f"events/{event}/enable", "1")
    try:
        write("tracing_on", "1")
        yield recorded
    finally:
        write("tracing_on", "0")
        recorded.extend(parse())
        for event in events:
            write(f"events/{event}/enable", "0")
            if filters and event in filters:
                write(f"events/{event}/filter", "0")
        write("trace_clock", clock)
        write("buffer_size_kb", size)


def parse():
    """(process name, pid, µs, event, the rest) for each line of the trace."""
    for line in (TRACE / "trace").read_text().splitlines():
        m = LINE.match(line)
        if m:
            yield (m[1].strip(), int(m[2]), float(m[3]) * 1e6, m[4], m[5])


def starts(programs):
    rounds = os.environ.get("ROUNDS", "40")
    programs = [str(Path(p).resolve()) for p in programs]
    with tracing(START_EVENTS) as recorded:
        subprocess.run([str(OUT / "turns"), rounds, "10", str(BODY),
                        *programs, str(SHARED_DIR / "request-page.cgi")],
                       env=ENV, stdout=subprocess.DEVNULL, check=True)
    seen, name, steps = {}, {}, {}
    for _, pid, at, event, rest in recorded:
        if event == "sched_process_fork":
            pid = int(re.search(r"child_pid=(\d+)", rest)[1])
        elif event == "sched_process_exec":
            name[pid] = re.search(r"filename=(\S+)", rest)[1]
            steps[pid] = []
        elif pid in steps and event == "sys_enter":
            number = int(re.search(r"NR (\d+)", rest)[1])
            call = CALLS.get(number, f"system call {number}")
            steps[pid].append((at, call))
            continue
        elif pid in steps and event == "page_fault_user":
            address, code = re.search(r"address=(\S+).*error_code=(\S+)",
                                      rest).groups()
            kind = ("code" if int(code, 16) & 0x10 else
                    "write" if int(code, 16) & 0x2 else "read")
            steps[pid].append((at, f"page fault ({kind}) at {address}"))
            continue
        seen.setdefault(pid, {}).setdefault(event, at)
    phases = [("spawn to execve", "sched_process_fork", "sys_execve"),
              ("execve to its end", "sys_execve", "sched_process_exec"),
              ("run", "sched_process_exec", "sys_exit_group"),
              ("exit", "sys_exit_group", "sched_process_exit")]

    def took(p, a, b):
        return seen[p][b] - seen[p][a]

    for program in programs:
        mine = [p for p in seen if name.get(p) == program and
                all(a in seen[p] and b in seen[p] for _, a, b in phases)]
        if not mine:
            sys.exit(f"trace: no whole start of {program} in the trace")
        print(f"{program}: {len(mine)} starts, median µs:")
        for label, a, b in phases:
            median = statistics.median(took(p, a, b) for p in mine)
            print(f"  {label:18s} {median:6.1f}")
        middle = sorted(mine, key=lambda p: took(
            p, "sched_process_exec", "sys_exit_group"))[len(mine) // 2]
        begin = seen[middle]["sched_process_exec"]
        print("  the start of the median run, µs from the end of its exec:")
        for at, what in steps[middle]:
            print(f"  {at - begin:6.1f}  {what}")


def wakes(seconds, names):
    names = [n.replace('"', "") for n in names]
    waking = " || ".join(f'comm ~ "{n}*"' for n in names)
    switch = " || ".join(f'next_comm ~ "{n}*"' for n in names)
    with tracing(WAKE_EVENTS, {"sched/sched_waking": waking,
                               "sched/sched_switch": switch}) as recorded:
        time.sleep(seconds)
    woken, waits = {}, {n: [] for n in names}
    for _, _, at, event, rest in recorded:
        fields = dict(re.findall(r"(\w+)=(\S+)", rest))
        if event == "sched_waking":
            woken[fields["pid"]] = at
        elif event == "sched_switch" and fields.get("next_pid") in woken:
            since = woken.pop(fields["next_pid"])
            idle = fields["prev_comm"].startswith("swapper")
            for n in names:
                if fields["next_comm"].startswith(n):
                    waits[n].append((at - since, idle))
    for n, w in waits.items():
        if not w:
            print(f"{n}: no wake-ups")
            continue
        times = sorted(t for t, _ in w)
        idle = sum(1 for _, i in w if i) / len(w)
        print(f"{n}: {len(w)} wake-ups, median "
              f"{statistics.median(times):.1f} µs, 90th percentile "
              f"{times[len(times) * 9 // 10]:.1f} µs, {idle:.0%} onto an "
              "idle CPU")


if __name__ == "__main__":
    if sys.argv[1:2] == ["starts"] and len(sys.argv) > 2:
        starts(sys.argv[2:])
    elif sys.argv[1:2] == ["wakes"] and len(sys.argv) > 3:
        wakes(float(sys.argv[2]), sys.argv[3:])
    else:
        sys.exit(__doc__)
