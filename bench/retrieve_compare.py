#!/usr/bin/python3
"""Questions side by side: the program against plain scripts, at 1, 5, 10
and 20 stores, as whole processes and as questions of one long-lived process.

  retrieve_compare.py BIN_DIR STORE_DIR [runs [store counts, as 1,5,10,20]]
                      [--other SCRIPT] [--busy N] [--cpus LIST] [--rounds R]
                      [--first-token]

STORE_DIR holds book0.db .. book19.db (copies of one store are fine), for
example built from the R reference manual with tomeva_index against
fake_ollama. The fake model server is started here.

The yardsticks: the plain script retrieve_script.py beside this file, and
with --other a second script of py_retrieve's shape (VEC0 in the
environment, --vector FILE of the question's embedding as a JSON list,
--repeat N printing "... median X ms ..." on standard error, stores as the
last arguments). Each side is measured in turn with the others, the order
turning from round to round.

Whole process: wall time of one `tomeva_query` run against one script run,
median of `runs` each, and the peak resident memory of the child.
Long-lived: questions one after another in one `tomeva_cmd` (query_books,
rules mode) against the script answering in one process (--repeat), each
opening its stores the way it does for a real question. Per round (R
rounds, 3 by default) a process answers 2 x `runs` questions, and its
figures are those of a process past its first `runs` ones: on Tomeva's side
the median wall time of the last `runs` (from the command written to the
answer read), and the process's CPU time (every thread) and minor page
faults over them, as the system counts them, divided by `runs`; on the
script's side the median its own timer gives, and the CPU time and faults
of that process less those of one that answered `runs` questions, divided
by `runs` (a script's counts are had only at its exit). Then the median
round. Peak memory is the long-lived process's.

--busy N runs N busy loops beside the measurements (N = the cores: every
core taken, as by a model server at work); --cpus LIST (as 0,1) pins this
program and everything it starts, the busy loops included, to those cores.
Every row gives the 1-minute load average over its measurements: other
work on the machine weighs on both sides, but not equally.

The output is one table per yardstick, each row with the goals it misses:
CPU per question at most 1.0 x the script's at one store and 0.8 x at 5 to
20; page faults per question at most 3 x; one store at most 0.8 x the
script's time long-lived and as a process; 5 to 20 stores at most 0.4 x
long-lived (0.6 x with --busy); peak memory at most 4 x. --first-token adds
the time from a question to the first streamed token of the instant fake
chat reply, warm, at 5 stores (goal 0.6 x).
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

QUESTION = "How do I fit a linear model with weights?"
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "retrieve_script.py")


class Loads:
    """The 1-minute load averages seen while one row was measured."""

    def __init__(self):
        self.seen = []

    def sample(self):
        self.seen.append(os.getloadavg()[0])

    def text(self):
        lo, hi = min(self.seen), max(self.seen)
        return f"{lo:.1f}" if f"{lo:.1f}" == f"{hi:.1f}" else f"{lo:.1f}–{hi:.1f}"


def run_child(argv, env=None, talk=None):
    """Runs a child to its end, talk(process) first speaking with it over
    its standard input and output: (wall ms, rusage, standard error)."""
    t = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE if talk else subprocess.DEVNULL,
                         stdout=subprocess.PIPE if talk else subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=env, text=True, bufsize=1)
    if talk:
        talk(p)
        p.stdin.close()
    _, status, usage = os.wait4(p.pid, 0)
    ms = (time.perf_counter() - t) * 1000
    err = p.stderr.read()
    p.stderr.close()
    if p.stdout:
        p.stdout.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: {err}")
    return ms, usage, err


def cpu_ms(usage):
    return (usage.ru_utime + usage.ru_stime) * 1000


def process_counts(pid):
    """The CPU ms (every thread, to the nanosecond) and minor faults of a
    running process so far."""
    cpu = time.clock_gettime(((~pid) << 3) | 2) * 1000  # the process's CPU-time clock
    with open(f"/proc/{pid}/stat") as f:
        faults = int(f.read().rsplit(")", 1)[1].split()[7])
    return cpu, faults


def median_after(err):
    """The median milliseconds a script prints on standard error."""
    words = err.split()
    return float(words[words.index("median") + 1]) if "median" in words else float(words[0])


class Side:
    """One side's measurements for one store count."""

    def __init__(self):
        self.process, self.process_peak = [], 0.0
        self.wall, self.cpu, self.faults, self.peak = [], [], [], 0.0

    def add_process(self, ms, usage):
        self.process.append(ms)
        self.process_peak = max(self.process_peak, usage.ru_maxrss / 1024)

    def add_round(self, wall, cpu, faults, peak):
        self.wall.append(wall)
        self.cpu.append(cpu)
        self.faults.append(faults)
        self.peak = max(self.peak, peak)

    def figures(self):
        m = statistics.median
        return {"wall": m(self.wall), "cpu": m(self.cpu), "faults": m(self.faults), "peak": self.peak,
                "process": m(self.process), "process_peak": self.process_peak}


def goals_missed(n, t, s, busy):
    """The goals that Tomeva's figures t miss against the script's s."""
    missed = []

    def check(name, a, b, limit):
        if b > 0 and a / b > limit:
            missed.append(f"{name} {a / b:.2f} > {limit}")

    check("CPU", t["cpu"], s["cpu"], 1.0 if n == 1 else 0.8)
    check("faults", t["faults"], s["faults"], 3.0)
    if n == 1:
        check("long-lived", t["wall"], s["wall"], 0.8)
        check("process", t["process"], s["process"], 0.8)
    else:
        check("long-lived", t["wall"], s["wall"], 0.6 if busy else 0.4)
    check("peak", max(t["peak"], t["process_peak"]), max(s["peak"], s["process_peak"]), 4.0)
    return ", ".join(missed) or "all met"


def table(title, rows, busy):
    out = [f"Tomeva / {title} (÷: Tomeva ÷ the script; load: 1-minute load average while the row was measured)",
           "",
           "| stores | long-lived ms | ÷ | CPU ms per question | ÷ | process ms | ÷ | faults per question | "
           "peak MiB, long-lived | peak MiB, process | load | goals |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for n, t, s, load in rows:
        def pair(key, digits=1):
            return f"{t[key]:.{digits}f} / {s[key]:.{digits}f}"

        def ratio(key):
            return f"{t[key] / s[key]:.2f}" if s[key] > 0 else "-"

        out.append(f"| {n} | {pair('wall')} | {ratio('wall')} | {pair('cpu')} | {ratio('cpu')} | "
                   f"{pair('process', 0)} | {ratio('process')} | {pair('faults', 0)} | {pair('peak', 0)} | "
                   f"{pair('process_peak', 0)} | {load} | {goals_missed(n, t, s, busy)} |")
    return "\n".join(out)


def count_list(text):
    """Store counts as 1,5,10,20."""
    try:
        counts = [int(n) for n in text.split(",")]
    except ValueError:
        counts = []
    if not counts or min(counts) < 1 or max(counts) > 20:
        raise argparse.ArgumentTypeError(f"store counts from 1 to 20 separated by commas, not {text!r}")
    return counts


def cpu_list(text):
    try:
        return {int(c) for c in text.split(",")}
    except ValueError:
        raise argparse.ArgumentTypeError(f"core numbers separated by commas, not {text!r}") from None


def parse(argv):
    """The options; --help prints the usage line, an argument that does not
    read prints it on standard error and ends with status 2."""
    p = argparse.ArgumentParser(prog="retrieve_compare.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("bin_dir", metavar="BIN_DIR")
    p.add_argument("store_dir", metavar="STORE_DIR")
    p.add_argument("runs", type=int, nargs="?", default=11)
    p.add_argument("counts", type=count_list, nargs="?", default=[1, 5, 10, 20], metavar="store counts")
    p.add_argument("--other", type=os.path.abspath, metavar="SCRIPT")
    p.add_argument("--busy", type=int, default=0, metavar="N")
    p.add_argument("--cpus", type=cpu_list, metavar="LIST")
    p.add_argument("--rounds", type=int, default=3, metavar="R")
    p.add_argument("--first-token", action="store_true")
    opts = vars(p.parse_args(argv))
    if opts["runs"] < 1 or opts["rounds"] < 1 or opts["busy"] < 0:
        p.error("runs and rounds must be at least 1, --busy at least 0")
    return opts


def main():
    # Stopped from outside, the busy loops and the server still go with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    o = parse(sys.argv[1:])
    bin_dir, runs, rounds = o["bin_dir"], o["runs"], o["rounds"]
    if o["cpus"]:
        os.sched_setaffinity(0, o["cpus"])  # everything started from here on inherits it
    busy = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(o["busy"])]
    server = subprocess.Popen([os.path.join(bin_dir, "fake_ollama")], stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()
    vec = os.path.join(bin_dir, "vec0.so")
    vector_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    if o["other"]:
        import urllib.request
        body = json.dumps({"model": "nomic-embed-text", "input": [QUESTION]}).encode()
        reply = urllib.request.urlopen(urllib.request.Request(url + "/api/embed", body,
                                                              {"Content-Type": "application/json"}))
        json.dump(json.load(reply)["embeddings"][0], vector_file)
    vector_file.close()
    other_env = dict(os.environ, VEC0=os.path.splitext(vec)[0])

    def request(dbs, rules):
        return {"db_paths": dbs, "db_names": [os.path.basename(d) for d in dbs], "query": QUESTION, "top_k": 8,
                "use_hyde": False, "llm_model": "qwen3:latest", "embed_model": "nomic-embed-text",
                "ollama_url": url, "personality": "helpful", "rules_mode": rules}

    def tomeva_questions(dbs, count, first_token=False):
        """A tomeva_cmd answering `count` questions in turn: (ms of each,
        the CPU ms and faults per question of the second half of them,
        rusage)."""
        line = json.dumps({"cmd": "query_books", "args": {"req": request(dbs, not first_token)}}) + "\n"
        times, counts = [], []

        def ask(p):
            for i in range(count):
                if i == count // 2:
                    counts.append(process_counts(p.pid))
                t = time.perf_counter()
                p.stdin.write(line)
                p.stdin.flush()
                got = None
                while True:
                    out = json.loads(p.stdout.readline())
                    if got is None and first_token and out.get("event") == "generation_token":
                        got = time.perf_counter()
                    if "ok" in out or "err" in out:
                        if "err" in out:
                            sys.exit(f"query_books failed: {out['err']}")
                        break
                times.append(((got or time.perf_counter()) - t) * 1000)
            counts.append(process_counts(p.pid))

        with tempfile.TemporaryDirectory() as data:
            _, usage, _ = run_child([os.path.join(bin_dir, "tomeva_cmd"), "--data-dir", data], talk=ask)
        half = count - count // 2
        return times, ((counts[1][0] - counts[0][0]) / half, (counts[1][1] - counts[0][1]) / half), usage

    def script_argv(dbs, *more):
        return ["/usr/bin/python3", SCRIPT, "--vec", vec, "--ollama", url, "--dbs", *dbs, "--query", QUESTION,
                *more]

    def other_argv(dbs, *more):
        return ["/usr/bin/python3", o["other"], *more, "--vector", vector_file.name, "--query", QUESTION, *dbs]

    # Each side: (name, whole-process run, long-lived round -> (median ms, CPU ms and faults per question, peak
    # MiB)), the figures of a process past its first `runs` questions.
    def tomeva_round(dbs):
        times, (cpu, faults), usage = tomeva_questions(dbs, 2 * runs)
        return statistics.median(times[runs:]), cpu, faults, usage.ru_maxrss / 1024

    def script_round(argv, env):
        def go(dbs):
            _, one, _ = run_child(argv(dbs, "--repeat", str(runs)), env=env)
            _, many, err = run_child(argv(dbs, "--repeat", str(2 * runs)), env=env)
            return (median_after(err), (cpu_ms(many) - cpu_ms(one)) / runs, (many.ru_minflt - one.ru_minflt) / runs,
                    many.ru_maxrss / 1024)
        return go

    sides = [("Tomeva", lambda dbs: run_child([os.path.join(bin_dir, "tomeva_query"), "--ollama", url, "--dbs",
                                                *dbs, "--query", QUESTION]), tomeva_round),
             ("retrieve_script.py", lambda dbs: run_child(script_argv(dbs)), script_round(script_argv, None))]
    if o["other"]:
        sides.append((os.path.basename(o["other"]), lambda dbs: run_child(other_argv(dbs, "--repeat", "1"),
                                                                           env=other_env),
                      script_round(other_argv, other_env)))

    try:
        if busy:
            time.sleep(1)
        cores = len(os.sched_getaffinity(0))
        print(f"question: {QUESTION}; top_k 8; {runs} questions a round, {rounds} rounds; "
              f"{cores} of {os.cpu_count()} cores"
              + (f" (pinned to {','.join(map(str, sorted(o['cpus'])))})" if o["cpus"] else "")
              + (f"; {len(busy)} busy loops beside" if busy else "; no busy loops"), flush=True)
        rows = {name: [] for name, _, _ in sides[1:]}
        for n in o["counts"]:
            dbs = [os.path.join(o["store_dir"], f"book{i}.db") for i in range(n)]
            load = Loads()
            got = [Side() for _ in sides]
            for r in range(runs):
                for k in range(len(sides)):
                    j = (k + r) % len(sides)
                    ms, usage, _ = sides[j][1](dbs)
                    got[j].add_process(ms, usage)
                    load.sample()
            for r in range(rounds):
                for k in range(len(sides)):
                    j = (k + r) % len(sides)
                    got[j].add_round(*sides[j][2](dbs))
                    load.sample()
            t = got[0].figures()
            for (name, _, _), side in zip(sides[1:], got[1:]):
                rows[name].append((n, t, side.figures(), load.text()))
            print(f"  {n} stores measured, load {load.text()}", file=sys.stderr, flush=True)
        for name, _, _ in sides[1:]:
            print()
            print(table(name, rows[name], bool(busy)))
        if o["first_token"]:
            dbs = [os.path.join(o["store_dir"], f"book{i}.db") for i in range(5)]
            load = Loads()
            ft, st = [], []
            for _ in range(rounds):
                ft.append(statistics.median(tomeva_questions(dbs, 1 + runs, True)[0][1:]))
                st.append(median_after(run_child(script_argv(dbs, "--repeat", str(runs), "--first-token", "1"))[2]))
                load.sample()
            f, s = statistics.median(ft), statistics.median(st)
            print(f"\nfirst token, 5 stores, warm: Tomeva {f:.1f} ms, retrieve_script.py {s:.1f} ms "
                  f"({f / s:.2f}; goal 0.6), load {load.text()}")
    finally:
        os.unlink(vector_file.name)
        server.terminate()
        server.wait()
        for b in busy:
            b.terminate()
            b.wait()


if __name__ == "__main__":
    main()
