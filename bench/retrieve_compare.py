#!/usr/bin/python3
"""Questions side by side: the program against the plain script
(retrieve_script.py), at 1, 5, 10 and 20 stores, measured two ways.

  retrieve_compare.py BIN_DIR STORE_DIR [runs [store counts, as 1,5,10,20]] [--other SCRIPT]

STORE_DIR holds book0.db .. book19.db (copies of one store are fine), for
example built from the R reference manual with tomeva_index against
fake_ollama. The fake model server is started here.

Whole processes: wall time of one `tomeva_query` run and of one script run,
the two taken in turn, median of `runs` each, with the peak resident memory
of the child.
Long-lived: questions one after another in one `tomeva_cmd` (query_books,
rules mode) against the script answering in one process (--repeat), each
opening its stores the way it does for a real question; three rounds taken
in turn, each the median of `runs` questions; the median round, and the
process's peak memory.
First token: 5 stores, question to the first streamed token of the instant
fake chat reply, warm process, both sides, in rounds likewise.
--other names a second yardstick script of the same shape as py_retrieve
(VEC0 in the environment, --vector FILE of the question's embedding as a JSON
list, --repeat N printing "... median X ms ..." on standard error, stores as
the last arguments); it is measured in turn with the other two.
Each row gives the load average (1 minute) when it was measured: other work
on the machine weighs on both sides, but not equally.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

QUESTION = "How do I fit a linear model with weights?"
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "retrieve_script.py")


def child_run(argv):
    """Wall ms and peak memory (MiB) of one child process."""
    t = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    ms = (time.perf_counter() - t) * 1000
    err = p.stderr.read().decode()
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: {err}")
    return ms, usage.ru_maxrss / 1024, err


def request(url, dbs, rules):
    return {"db_paths": dbs, "db_names": [os.path.basename(d) for d in dbs], "query": QUESTION, "top_k": 8,
            "use_hyde": False, "llm_model": "qwen3:latest", "embed_model": "nomic-embed-text", "ollama_url": url,
            "personality": "helpful", "rules_mode": rules}


def cmd_questions(bin_dir, url, dbs, runs, first_token):
    """Median ms of one question in a long-lived tomeva_cmd, and its peak MiB."""
    with tempfile.TemporaryDirectory() as data:
        p = subprocess.Popen([os.path.join(bin_dir, "tomeva_cmd"), "--data-dir", data], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        line = json.dumps({"cmd": "query_books", "args": {"req": request(url, dbs, not first_token)}}) + "\n"
        times = []
        for i in range(runs + 1):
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
            if i:  # the first question warms the process
                times.append(((got or time.perf_counter()) - t) * 1000)
        with open(f"/proc/{p.pid}/status") as f:
            peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024
        p.stdin.close()
        p.wait()
        return statistics.median(times), peak


ROUNDS = 3


def load():
    return f"{os.getloadavg()[0]:.1f}"


def other_median(err):
    """The median milliseconds an outside script prints on standard error."""
    words = err.split()
    return float(words[words.index("median") + 1])


def main():
    args = sys.argv[1:]
    other = None
    if "--other" in args:
        at = args.index("--other")
        other = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    bin_dir, store_dir = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 11
    counts = [int(n) for n in args[3].split(",")] if len(args) > 3 else [1, 5, 10, 20]
    server = subprocess.Popen([os.path.join(bin_dir, "fake_ollama")], stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()
    vec = os.path.join(bin_dir, "vec0.so")
    vector_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    if other:
        import urllib.request
        body = json.dumps({"model": "nomic-embed-text", "input": [QUESTION]}).encode()
        reply = urllib.request.urlopen(urllib.request.Request(url + "/api/embed", body,
                                                              {"Content-Type": "application/json"}))
        json.dump(json.load(reply)["embeddings"][0], vector_file)
    vector_file.close()
    other_env = dict(os.environ, VEC0=os.path.splitext(vec)[0])

    def script(dbs, *more):
        return child_run(["/usr/bin/python3", SCRIPT, "--vec", vec, "--ollama", url, "--dbs", *dbs, "--query",
                          QUESTION, *more])

    def other_run(dbs, *more):
        argv = ["/usr/bin/python3", other, *more, "--vector", vector_file.name, "--query", QUESTION, *dbs]
        t = time.perf_counter()
        p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=other_env, text=True)
        if p.returncode != 0:
            sys.exit(f"{other} failed: {p.stderr}")
        return (time.perf_counter() - t) * 1000, p.stderr

    def ratio(a, b):
        return f"{a / b:.2f}" if b else "-"

    try:
        print(f"question: {QUESTION}; top_k 8; median of {runs}; {os.cpu_count()} cores")
        print("| stores | way | Tomeva per question | script | Tomeva / script | Tomeva peak | script peak | "
              "other script | Tomeva / other | load |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for n in counts:
            dbs = [os.path.join(store_dir, f"book{i}.db") for i in range(n)]
            tq, sq, oq = [], [], []
            for _ in range(runs):
                tq.append(child_run([os.path.join(bin_dir, "tomeva_query"), "--ollama", url, "--dbs", *dbs,
                                     "--query", QUESTION]))
                sq.append(script(dbs))
                if other:
                    oq.append(other_run(dbs)[0])
            t, s = statistics.median(r[0] for r in tq), statistics.median(r[0] for r in sq)
            o = statistics.median(oq) if oq else 0.0
            tm, sm = max(r[1] for r in tq), max(r[1] for r in sq)
            print(f"| {n} | process | {t:.0f} ms | {s:.0f} ms | {t / s:.2f} | {tm:.0f} MiB | {sm:.0f} MiB | "
                  f"{o:.0f} ms | {ratio(t, o)} | {load()} |")
            ct, st, ot, cm, spm = [], [], [], 0.0, 0.0
            for _ in range(ROUNDS):
                c, m = cmd_questions(bin_dir, url, dbs, runs, False)
                _, p, err = script(dbs, "--repeat", str(runs))
                ct.append(c)
                st.append(float(err.split()[0]))
                cm, spm = max(cm, m), max(spm, p)
                if other:
                    ot.append(other_median(other_run(dbs, "--repeat", str(runs))[1]))
            c, s = statistics.median(ct), statistics.median(st)
            o = statistics.median(ot) if ot else 0.0
            print(f"| {n} | long-lived | {c:.1f} ms | {s:.1f} ms | {c / s:.2f} | {cm:.0f} MiB | {spm:.0f} MiB | "
                  f"{o:.1f} ms | {ratio(c, o)} | {load()} |")
        dbs = [os.path.join(store_dir, f"book{i}.db") for i in range(5)]
        ft, st = [], []
        for _ in range(ROUNDS):
            ft.append(cmd_questions(bin_dir, url, dbs, runs, True)[0])
            st.append(float(script(dbs, "--repeat", str(runs), "--first-token", "1")[2].split()[0]))
        f, s = statistics.median(ft), statistics.median(st)
        print(f"first token, 5 stores, warm: Tomeva {f:.1f} ms, script {s:.1f} ms ({f / s:.2f}), load {load()}")
        print("goals (against each script): one store <= 0.8 x long-lived and as a process; 5, 10 and 20 stores "
              "<= 0.4 x long-lived; peak <= 4 x script; first token <= 0.6 x script")
    finally:
        os.unlink(vector_file.name)
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
