#!/usr/bin/python3
"""The plain-script yardstick for question retrieval.

Per store: open it, load the vector extension, the vector top k joined to
`chunks`, the phrase full-text search with its term fallback; then the same
merge as the program (per-store share, nearest leftovers, full-text hits
last). No term scoring. Prints the passages like tomeva_query does.

  retrieve_script.py --vec PATH --ollama URL --dbs A.db B.db ... --query TEXT
                     [--top-k N] [--repeat N [--first-token 1]]

--repeat answers the question N times in this one process, opening the
stores again for each question, and prints the median time of one question
in milliseconds on standard error; with --first-token, each question goes on
to the streamed chat request and ends at its first piece.
"""
import argparse
import json
import socket
import math
import sqlite3
import statistics
import struct
import sys
import time

STOP = {"what", "does", "do", "for", "an", "a", "the", "is", "are", "how", "why", "when", "where", "who",
        "in", "of", "to", "and", "give", "me", "my", "can", "you", "tell", "find", "show", "list"}

VECTOR_SQL = """SELECT c.id, c.page, c.text, c.word_count, ce.distance
FROM chunk_embeddings ce JOIN chunks c ON c.id = ce.chunk_id
WHERE embedding MATCH ?1 AND k = ?2 ORDER BY ce.distance"""
FTS_SQL = """SELECT c.id, c.page, c.text, c.word_count
FROM chunks_fts f JOIN chunks c ON c.id = f.rowid
WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT 3"""


def parse(argv):
    """The options; --help prints the usage line, an argument that does not
    read prints it on standard error and ends with status 2."""
    p = argparse.ArgumentParser(prog="retrieve_script.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--vec", required=True, metavar="PATH")
    p.add_argument("--ollama", required=True, metavar="URL")
    p.add_argument("--dbs", required=True, nargs="+", metavar="DB")
    p.add_argument("--query", required=True, metavar="TEXT")
    p.add_argument("--top-k", type=int, default=8, metavar="N")
    p.add_argument("--repeat", type=int, default=0, metavar="N")
    p.add_argument("--first-token", type=int, default=0, choices=(0, 1))
    return vars(p.parse_args(argv))


def post(url, path, body, first_line=False):
    """One HTTP/1.0 POST over a bare socket (lighter to load than urllib):
    the reply body, or only its first JSON line (chunk sizes skipped)."""
    host, port = url.split("//", 1)[1].rstrip("/").split(":")
    with socket.create_connection((host, int(port))) as s:
        s.sendall(f"POST {path} HTTP/1.0\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        data = b""
        while piece := s.recv(65536):
            data += piece
            if first_line and b"\r\n\r\n" in data:
                lines = data.split(b"\r\n\r\n", 1)[1].split(b"\n")
                done = [l for l in lines[:-1] if l.startswith(b"{")]
                if done:
                    return done[0]
        return data.split(b"\r\n\r\n", 1)[1]


def embed(url, text):
    body = json.dumps({"model": "nomic-embed-text", "input": [text]}).encode()
    return json.loads(post(url, "/api/embed", body))["embeddings"][0]


def vector_blob(url, text):
    return struct.pack(f"<{len(v)}f", *v) if (v := embed(url, text)) else b""


def first_token(url, question, passages):
    """Sends the streamed chat request and reads its first piece."""
    context = "\n\n".join(f"[{p[2]} p.{p[3]}]\n{p[4]}" for p in passages)
    body = json.dumps({"model": "qwen3:latest", "stream": True, "messages": [
        {"role": "system", "content": "Answer from the excerpts.\n\n" + context},
        {"role": "user", "content": question}]}).encode()
    return json.loads(post(url, "/api/chat", body, first_line=True))["message"]["content"]


def terms(question):
    out = []
    for tok in question.split():
        if tok.lower() in STOP or len(tok.encode()) < 3:
            continue
        out.append('"' + tok.replace('"', '""') + '"')
    return " AND ".join(out) if out else None


def fts(conn, expr):
    try:
        return conn.execute(FTS_SQL, (expr,)).fetchall()
    except sqlite3.Error:
        return []


def dist_key(p):
    d = p[5]
    return (1, 0.0) if math.isnan(d) else (0, d)


def retrieve(vec_path, dbs, question, blob, top_k):
    phrase = '"' + question.replace('"', '""') + '"'
    fallback = terms(question)
    per_store, fts_hits, fts_keys = [], [], set()
    for path in dbs:
        try:
            conn = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
            conn.enable_load_extension(True)
            conn.load_extension(vec_path)
            source = conn.execute("SELECT value FROM meta WHERE key='source'").fetchone()[0]
        except (sqlite3.Error, TypeError):
            continue
        if conn.execute("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='chunks_fts'").fetchone()[0]:
            rows = fts(conn, phrase)
            if not rows and fallback:
                rows = fts(conn, fallback)
            for cid, page, text, words in rows:
                if (path, cid) not in fts_keys:
                    fts_keys.add((path, cid))
                    fts_hits.append((path, cid, source, page, text, 0.0, "FTS"))
        rows = conn.execute(VECTOR_SQL, (blob, top_k)).fetchall()
        per_store.append([(path, cid, source, page, text, d, "sem") for cid, page, text, words, d in rows])
        conn.close()
    if not per_store:
        return []
    quota = max(1, top_k // len(per_store))
    result, merged, leftovers = [], set(), []
    for lst in per_store:
        for i, p in enumerate(lst):
            if i < quota:
                if (p[0], p[1]) not in merged:
                    merged.add((p[0], p[1]))
                    result.append(p)
            else:
                leftovers.append(p)
    leftovers.sort(key=dist_key)
    for p in leftovers:
        if len(result) >= top_k:
            break
        if (p[0], p[1]) not in merged:
            merged.add((p[0], p[1]))
            result.append(p)
    result.sort(key=dist_key)
    for p in fts_hits:
        if (p[0], p[1]) in merged:
            continue
        if len(result) >= top_k:
            break
        result.append(p)
    return result


def main():
    o = parse(sys.argv[1:])
    question = o["query"]
    if o["repeat"]:
        times = []
        for _ in range(o["repeat"]):
            t = time.perf_counter()
            got = retrieve(o["vec"], o["dbs"], question, vector_blob(o["ollama"], question), o["top_k"])
            if o["first_token"]:
                first_token(o["ollama"], question, got)
            times.append((time.perf_counter() - t) * 1000)
        print(f"{statistics.median(times):.1f}", file=sys.stderr)
        return
    blob = vector_blob(o["ollama"], question)
    for n, p in enumerate(retrieve(o["vec"], o["dbs"], question, blob, o["top_k"]), 1):
        print(f"  [{n}] [{p[6]}] {p[2]} p.{p[3]}  (dist: {p[5]:.4f})")


if __name__ == "__main__":
    main()
