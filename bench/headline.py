"""The headline of a bench run: a few ratios from its measures, with the
date and the command, written at the head of bench/results.md and, for a
run that writes bench/results.md, into docs/performance.md between the
two markers below, the same bytes in both (the test docs.headline checks
that they are). bench/measure.py calls it; nobody edits the block by hand.
"""

import os
import re
import time
from pathlib import Path

BEGIN = "<!-- headline: written by bench/run, as at the head of " \
        "bench/results.md -->"
END = "<!-- end of headline -->"
# What bench/run and the scripts it runs take from the environment, as the
# command is given; where the build goes does not change a figure.
KNOBS = ["ROUNDS", "PER", "PEER_ROUNDS", "PEER_PER", "WRK_SECONDS",
         "WRK_ROUNDS", "SERVE_ROUNDS", "SERVE_SECONDS", "SHARE_PAIRS",
         "SERVE_REQUESTS",
         "UPSTREAM_PAGES", "ONLY", "PARTS", "GO_ROUNDS", "GO_SECONDS",
         "GO_MAXPROCS"]


def command():
    return " ".join([f"{k}={os.environ[k]}" for k in KNOBS
                     if k in os.environ] + ["bench/run"])


def span(figures):
    """'1.04× (name-form) to 1.10× (greeting-page)' for {name: ratio}."""
    lo = min(figures, key=figures.get)
    hi = max(figures, key=figures.get)
    if figures[lo] == figures[hi] or len(figures) == 1:
        return f"{figures[hi]:.2f}×"
    return f"{figures[lo]:.2f}× ({lo}) to {figures[hi]:.2f}× ({hi})"


def block(raw, loads, peered, request_pages):
    """The headline's lines, markers included. raw is what results.json
    holds; loads the load average when the run started and ended."""
    lines = [BEGIN,
             f"The headline of `{command()}` on {time.strftime('%Y-%m-%d')} "
             f"({os.cpu_count()} CPUs; load average {loads[0]:.1f} when it "
             f"started and {loads[1]:.1f} when it ended, on a machine shared "
             "with other work, which inflates wall times and spreads "
             "requests/s). Each ratio is the median of the ratios of rounds "
             "in which the programs or setups took turns.", "",
             "| what | ratio |", "|---|---|"]
    rows = raw.get("pages")
    if rows:
        nine = {p: rows[p]["ours"]["x_bare"] for p in peered if p in rows}
        if nine:
            lines.append(f"| a CGI start ÷ the bare exec, the {len(nine)} "
                         f"page{'s' if len(nine) > 1 else ''} with script "
                         f"peers | {span(nine)} |")
        for p in request_pages:
            if p in rows:
                lines.append(f"| a CGI start ÷ the bare exec, {p} "
                             f"| {rows[p]['ours']['x_bare']:.2f}× |")
        served = raw["server"]
        lines.append("| requests/s through lighttpd mod_cgi ÷ the bare "
                     "exec's, every page | " + span(
                         {p: s["ours_x_bare"] for p, s in served.items()})
                     + " |")
    servers = raw.get("servers")
    if servers:
        rates = servers["rates"]
        for key, what in [("nginx/return",
                           "nginx fastcgi_pass ÷ nginx return 200"),
                          ("fastcgi/cgi", "lighttpd mod_fastcgi ÷ mod_cgi")]:
            for conns in sorted({c for r in rates.values() for c in r}):
                got = {p: r[conns][key] for p, r in rates.items()
                       if key in r[conns]}
                if got:
                    lines.append(f"| {what}, {conns} connection"
                                 f"{'s' if int(conns) > 1 else ''}, every "
                                 f"page | {span(got)} |")
        growth = max(m["late"] - m["early"]
                     for m in servers["memory"].values())
        asked = int(os.environ.get("SERVE_REQUESTS", "100000"))
        lines.append(f"| a responder's growth over {asked:,} requests, the "
                     f"most of any page | {growth:+,} KiB |")
    go = raw.get("go")
    if go:
        names = {"go-fcgi": "Go net/http/fcgi behind the same nginx",
                 "go-proxy": "Go net/http behind the same nginx's proxy_pass",
                 "go-http": "Go net/http alone"}
        for setup, name in names.items():
            for conns, r in go["rates"].items():
                lines.append(
                    f"| request-data: ours (nginx fastcgi_pass) ÷ {name}, "
                    f"{conns} connection{'s' if int(conns) > 1 else ''} "
                    f"| {r['ratio'][setup]:.2f}× ({r['rps']['ours']:,.0f} "
                    f"against {r['rps'][setup]:,.0f} requests/s) |")
    return lines + [END]


def between(text):
    """The block of text, markers included, or None."""
    m = re.search(re.escape(BEGIN) + r".*?" + re.escape(END), text, re.S)
    return m.group(0) if m else None


def write(doc, lines):
    """Puts the block in place of the one in doc (a Markdown file that
    holds the two markers)."""
    text = Path(doc).read_text()
    old = between(text)
    if old is None:
        raise SystemExit(f"bench: {doc} has no headline block to replace")
    Path(doc).write_text(text.replace(old, "\n".join(lines)))
