#!/usr/bin/python3
"""Every program of bench/ once on its smallest input: each must end with
status 0 and print its figures (what they say is not judged, nor how long a
run takes). Then each one's usage line: on --help, on standard output with
status 0; on an argument it cannot read, on standard error with status 2.

  smoke.py SOURCE_DIR BIN_DIR

Runs under an X server (xvfb-run) for the programs of the window; their
temporary files go into a folder of this run, removed at its end.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# A hang guard for one run; no run comes near it.
GUARD_S = 600

# name, arguments of the smallest run, patterns its standard output must
# hold (its figures), and arguments it cannot read. {fixture} is the rulebook
# sample, {stores} a folder of book stores that retrieve_bench fills first
# for the programs after it, {bin} the built programs, {url} a fake model
# server.
NUMBER = r"-?[\d.]+"
PROGRAMS = [
    ("retrieve_bench", ["--chunks", "200", "{fixture}", "{stores}"],
     [rf"20 stores: kept +{NUMBER} ms", rf"one store: terms {NUMBER} ms"],
     [["--chunks", "0"], ["--chunks", "x"], ["a", "b", "c"]]),
    ("answer_bench", ["{stores}"],
     [rf"without expansion: {NUMBER} ms", rf"with expansion: +{NUMBER} ms"],
     [["--bogus"], ["a", "b"]]),
    ("retrieve_compare.py", ["{bin}", "{stores}", "1", "1,5", "--rounds", "1", "--first-token"],
     [rf"^\| 5 \| {NUMBER} / {NUMBER} \|", rf"first token, 5 stores, warm: Tomeva {NUMBER} ms"],
     [["{bin}", "{stores}", "x"], ["{bin}", "{stores}", "1", "1,x"], ["{bin}"]]),
    ("retrieve_script.py", ["--vec", "{bin}/vec0.so", "--ollama", "{url}", "--dbs", "{stores}/book0.db",
                            "--query", "saving throw"],
     [rf"\[1\] \[(sem|FTS)\] \S+ p\.\d+ +\(dist: {NUMBER}\)"],
     [["--vec", "v", "--ollama", "u", "--dbs", "d", "--query", "q", "--top-k", "x"], ["--bogus"]]),
    ("backup_bench", ["1"],
     [rf"^backup +ours +{NUMBER} s", rf"^restore +ours +{NUMBER} s", r"restored store equal: yes"],
     [["x"], ["1MB"], ["1", "2"]]),
    ("embed_bench", [],
     [rf"embed_batch round trip .*median {NUMBER} ms", rf"embed_chunks: \d+ chunks in {NUMBER} s"],
     [["1"]]),
    ("extract_agreement", ["{fixture}"],
     [rf"^all: \d+ words, glued \d+ \({NUMBER} %\)"],
     [["--bogus"]]),
    ("extract_bench", ["{fixture}"],
     [rf"srd-sample.pdf +42 pages +{NUMBER} s", rf"pdftotext -raw on srd-sample.pdf: {NUMBER} s"],
     [["--bogus"]]),
    ("generate_bench", [],
     [rf"streamed answer: median {NUMBER} ms wall", rf"repeat guard alone: {NUMBER} ms"],
     [["1"]]),
    ("index_bench", ["--pdf", "{fixture}", "--delay-ms", "0", "--cancel-ms", "50", "--ocr-pdf", "{fixture}",
                     "--ocr-first", "1", "--ocr-pages", "1", "--ocr-dpi", "100"],
     [rf"srd-sample.pdf +0ms desktop +{NUMBER}", rf"srd-sample.pdf +0ms tomeva_index +{NUMBER}",
      r"cancel srd-sample.pdf at 50 ms: (ended \d+ ms later|finished before the cancel)",
      rf"OCR job .*: job {NUMBER} s = {NUMBER} pages/s"],
     [["--width", "x"], ["--delay-ms", "-1"], ["--pdf"], ["--bogus"]]),
    ("ocr_bench", ["--pdf", "{fixture}", "--first", "1", "--pages", "1", "--dpi", "100", "--workers", "1",
                   "--accuracy-pages", "1", "--accuracy-dpi", "100"],
     [rf"one page queue \(now\) +{NUMBER} s", rf"ours, scaled to 350 dpi \(now\) +all: CER +{NUMBER} %"],
     [["--pages", "0"], ["--dpi", "x"], ["--bogus"]]),
    ("page_tree_bench", ["--chain", "10,20", "--doubled", "4", "--ocr-pages", "10"],
     [rf"chain depth 20 +20 +20 +{NUMBER}", rf"doubled depth 4 +1 +1 +{NUMBER}",
      rf"ocr 10 pages, 1 workers: {NUMBER} s"],
     [["--chain", "1,x"], ["--chain"], ["--bogus"]]),
    ("pdf_export_bench", ["1"],
     [rf"export 1 MB \(1000000 bytes\)", rf"peak above idle: {NUMBER} MB"],
     [["x"], ["--bogus"]]),
    ("store_bench", ["{fixture}"],
     [rf"chunking: \d+ chunks in {NUMBER} s", rf"writing \d+ chunks .*: {NUMBER} s"],
     [["--bogus"], ["a", "b"]]),
    ("tagging_bench", ["{fixture}"],
     [rf"tagging .*: {NUMBER} ms, \d+ chunks flagged", rf"together: {NUMBER} ms"],
     [["--bogus"]]),
    ("page_stream.mjs", ["16", "200"],
     [rf"main thread busy: {NUMBER} %", rf"render cost per \w+: start {NUMBER} ms, end {NUMBER} ms"],
     [["x"], ["0"], ["1", "2", "3"]]),
    ("window_bench", ["1"],
     [rf"start to first paint: median {NUMBER} s", rf"idle resident memory .*: {NUMBER} MiB"],
     [["0"], ["x"]]),
    ("window_stall.mjs", ["1", "1"],
     [rf"^idle: longest main-loop gap {NUMBER} ms", rf"export of 1 MB: answered in {NUMBER} ms, ok",
      rf"backup of 1 MB: {NUMBER} s, archive {NUMBER} MiB, ok", rf"indexing \(started\): {NUMBER} s",
      rf"close while indexing .*: longest main-loop gap {NUMBER} ms"],
     [["--bogus"], ["1.5"]]),
    ("window_alloc.mjs", ["--pas", "6", "1"],
     [r"own allocator, no checker: \d+ campaign files added \(\d+ through the Open dialog",
      r"checker: 0 AddressSanitizer reports, 0 allocator panics"],
     [["--late=x"], ["--pas", "--valgrind"], ["--late"]]),
]
# Files of bench/ that are no program.
HELPERS = {"CMakeLists.txt", "args.mjs"}


def command(name, source, bin_dir):
    path = os.path.join(source, "bench", name)
    if name.endswith(".py"):
        return [path]  # by the interpreter its first line names
    if name.endswith(".mjs"):
        return ["node", path]
    return [os.path.join(bin_dir, name)]


def run(argv, env):
    """(status, standard output, standard error, seconds); a run past the
    guard is ended with its whole process group."""
    t = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, errors="replace", env=env, start_new_session=True)
    try:
        out, err = p.communicate(timeout=GUARD_S)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        err += f"\n(ended after {GUARD_S} s: a hang)"
    return p.returncode, out, err, time.monotonic() - t


def tail(text, lines=15):
    return "\n".join("    " + l for l in text.rstrip().splitlines()[-lines:])


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, bin_dir = (os.path.abspath(a) for a in sys.argv[1:])
    faults = []

    listed = {name for name, *_ in PROGRAMS}
    present = {f if not f.endswith(".cpp") else f[:-4] for f in os.listdir(os.path.join(source, "bench"))} - HELPERS
    for name in sorted(present - listed):
        faults.append(f"{name}: a program of bench/ without a row here")
    for name in sorted(listed - present):
        faults.append(f"{name}: a row without its program in bench/")
    if not os.environ.get("DISPLAY"):
        faults.append("no DISPLAY: run this under xvfb-run")

    work = tempfile.mkdtemp(prefix="tomeva-bench-smoke-")
    env = dict(os.environ, TMPDIR=work, TOMEVA_BIN_DIR=bin_dir, NO_COLOR="1")
    env.pop("TOMEVA_LOG", None)
    fake = subprocess.Popen([os.path.join(bin_dir, "fake_ollama")], stdout=subprocess.PIPE, text=True, env=env)
    url = fake.stdout.readline().strip()
    stores = os.path.join(work, "stores")
    os.mkdir(stores)
    fill = {"fixture": os.path.join(source, "tests", "fixtures", "srd-sample.pdf"), "stores": stores,
            "bin": bin_dir, "url": url}
    try:
        print(f"{'program':<22} {'status':>6} {'seconds':>8}  figures")
        for name, args, figures, bad in PROGRAMS:
            argv = command(name, source, bin_dir)
            status, out, err, secs = run(argv + [a.format(**fill) for a in args], env)
            missing = [f for f in figures if not re.search(f, out, re.M)]
            print(f"{name:<22} {status:>6} {secs:>8.1f}  {'printed' if not missing else 'MISSING'}", flush=True)
            if status != 0 or missing:
                faults.append(f"{name} {' '.join(args)}: status {status}"
                              + "".join(f"\n  no figure /{f}/" for f in missing)
                              + f"\n  standard output:\n{tail(out)}\n  standard error:\n{tail(err)}")

            usage = re.compile(rf"^usage: .*{re.escape(name)}", re.M)
            status, out, err, _ = run(argv + ["--help"], env)
            if status != 0 or not usage.search(out):
                faults.append(f"{name} --help: status {status}, usage line on standard output: "
                              f"{bool(usage.search(out))}\n{tail(out + err, 5)}")
            for wrong in bad:
                wrong = [a.format(**fill) for a in wrong]
                status, out, err, _ = run(argv + wrong, env)
                if status != 2 or not usage.search(err):
                    faults.append(f"{name} {' '.join(wrong)}: status {status} (not 2), usage line on standard "
                                  f"error: {bool(usage.search(err))}\n{tail(out + err, 5)}")
    finally:
        fake.terminate()
        fake.wait()
        shutil.rmtree(work, ignore_errors=True)

    for f in faults:
        print(f"FAIL: {f}")
    print(f"{len(PROGRAMS)} programs, {len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
