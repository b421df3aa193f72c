#!/usr/bin/env python3
"""Load on tgate with wrk, against the stand-in Telegram component, on loopback.

Scenarios (each a wrk run with 2 threads, by default 30 s at 64 and at 256 connections):
  - search: GET /?keyword=...&channelUsername=a,b,c,... over several channels whose posts
    hold share links; every response must be 200 and the sampled bodies must equal the
    expected JSON (bench/load/search.lua);
  - video: GET /video with a random closed Range per request on a 64 MiB file whose 8-byte
    words encode their own index, so the Lua script checks length and content
    (bench/load/video.lua).
For each run it prints requests/s, p50/p99 latency, errors (socket errors, timeouts,
unexpected statuses), wrong bodies, and tgate's resident memory (VmRSS, sampled every
0.5 s) as peak and mean over the first and over the second half of the run.

Then idle connections, on a tgate started with TGATE_IDLE_TIMEOUT: 1,000 connections that
send nothing, and 100 that send one byte of a request line every few seconds; while they
are open, 20 GET /login from a fresh client are timed; then how long until tgate closes
the idle connections.

Figures, not verdicts. Ends with a Markdown table of the figures.

Usage: bench_load.py [--duration S] [--connections 64,256] [--scenarios search,video,idle] ...
(TGATE_BIN and TGATE_STANDIN_LIB choose the binaries, as for the e2e tests; default build/.)
"""
import argparse
import datetime
import http.client
import json
import os
import queue
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Tgate, account, standin_session_text  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOAD_DIR = os.path.join(HERE, "load")
MIB = 1024 * 1024
KEYWORD = "负载片"
VIDEO_CHANNEL = "loadvideo"
VIDEO_ID = 1
LOGIN_PROBES = 20
SAMPLE_SECONDS = 0.5
LORIS_REQUEST = b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n"


# ---------------------------------------------------------------- worlds and files

def search_channel(number, posts):
    """A channel whose posts hold the keyword and one share link each, except every fifth,
    an announcement without either."""
    messages = []
    for i in range(1, posts + 1):
        if i % 5 == 0:
            text = "频道公告 %d：本周更新" % i
        else:
            text = "名称：%s%d-%d 描述：第%d集 https://pan.quark.cn/s/L%02dx%03d" % (KEYWORD, number, i, i, number, i)
        messages.append({"id": i, "date": 1700000000 + i, "content": {
            "@type": "messageText", "text": {"@type": "formattedText", "text": text, "entities": []}}})
    return {"username": "load%02d" % number, "id": -1003000000000 - number, "title": "Load %d" % number,
            "messages": messages}


def expected_search_body(channels, posts, count):
    """The JSON tgate answers: per channel, the newest `count` matching posts' links."""
    results = []
    for number in channels:
        matching = [i for i in range(posts, 0, -1) if i % 5 != 0][:count]
        entries = ["https://pan.quark.cn/s/L%02dx%03d$$%s%d-%d" % (number, i, KEYWORD, number, i) for i in matching]
        results.append("load%02d$$$" % number + "##".join(entries))
    return json.dumps({"results": results}, ensure_ascii=False, separators=(",", ":"))


def write_video(path, size):
    """Word i (8 bytes) of the file is "%07x\\n" % i: any offset's bytes are known."""
    assert size % 8 == 0 and size // 8 < 1 << 28
    words_per_chunk = 1 << 20
    with open(path, "wb") as f:
        for first in range(0, size // 8, words_per_chunk):
            last = min(first + words_per_chunk, size // 8)
            f.write(b"".join(b"%07x\n" % w for w in range(first, last)))


def video_channel(path):
    content = {"@type": "messageVideo", "video": {"@type": "video", "file_name": "load.mp4", "mime_type": "video/mp4",
                                                   "video": {"@type": "file", "path": path}}}
    return {"username": VIDEO_CHANNEL, "id": -1003000000999, "title": "Load video",
            "messages": [{"id": VIDEO_ID, "date": 1700000000, "content": content}]}


# ---------------------------------------------------------------- tgate process helpers

def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class LogDiscarder(threading.Thread):
    """Empties the harness's output queues now and then: under load tgate logs every
    request, and keeping those lines would grow this process for nothing. Counts the
    ERROR and WARNING lines, which are worth a look."""

    def __init__(self, tgate):
        super().__init__(daemon=True)
        self.tgate, self.running = tgate, True
        self.errors, self.warnings, self.first_errors = 0, 0, []

    def run(self):
        while self.running:
            self.drain()
            time.sleep(0.2)

    def drain(self):
        for q in (self.tgate.stdout_lines, self.tgate.stderr_lines):
            for _ in range(1_000_000):
                try:
                    line = q.get_nowait()
                except queue.Empty:
                    break
                if line and " - ERROR - " in line:
                    self.errors += 1
                    if len(self.first_errors) < 5:
                        self.first_errors.append(line[:300])
                elif line and " - WARNING - " in line:
                    self.warnings += 1

    def stop(self):
        self.running = False
        self.join(timeout=5)
        self.drain()


class RssSampler(threading.Thread):
    """VmRSS of a process every SAMPLE_SECONDS, as (seconds since start, KiB)."""

    def __init__(self, pid, limit_seconds):
        super().__init__(daemon=True)
        self.pid, self.samples, self.running = pid, [], True
        self.limit = limit_seconds

    def run(self):
        start = time.monotonic()
        while self.running and time.monotonic() - start < self.limit:
            self.samples.append((time.monotonic() - start, rss_kib(self.pid)))
            time.sleep(SAMPLE_SECONDS)

    def stop(self):
        self.running = False
        self.join(timeout=5)
        return self.samples


def halves(samples, duration):
    """(peak, mean) in MiB of the first and of the second half of the run."""
    out = []
    for half in ([k for t, k in samples if t < duration / 2], [k for t, k in samples if duration / 2 <= t <= duration]):
        out.append((max(half) / 1024, statistics.mean(half) / 1024) if half else (float("nan"), float("nan")))
    return out


def start_tgate(directory, world, env=None):
    os.makedirs(directory, exist_ok=True)
    t = Tgate(world, workdir=directory, session_text=standin_session_text(), env=env)
    try:
        t.wait_signed_in(timeout=60)
    except BaseException:
        t.stop()
        raise
    # Only now: the sign-in line must reach the harness first.
    logs = LogDiscarder(t)
    logs.start()
    return t, logs


def stop_tgate(t, logs):
    logs.stop()
    t.stop()


# ---------------------------------------------------------------- wrk runs

def wrk_command(script, url, args, connections, options, wrong_dir):
    """The wrk command line; the script gets `args` and then the directory for wrong bodies."""
    os.makedirs(wrong_dir, exist_ok=True)
    command = ["wrk", "-t", str(options.threads), "-c", str(connections), "-d", "%ds" % options.duration,
               "--timeout", "%ds" % options.wrk_timeout, "--latency", "-s", script, url, "--"] + \
              [str(a) for a in args] + [wrong_dir]
    return command


def wrk_figures(command, pid, duration):
    """Runs wrk while sampling the RSS of `pid`; returns the LOAD_RESULT figures."""
    sampler = RssSampler(pid, duration + 30)
    sampler.start()
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=duration + 90)
    finally:
        samples = sampler.stop()
    lines = [line for line in done.stdout.splitlines() if line.startswith("LOAD_RESULT ")]
    if done.returncode != 0 or not lines:
        raise RuntimeError("wrk failed (status %s): %s %s" % (done.returncode, done.stdout[-2000:], done.stderr[-2000:]))
    figures = json.loads(lines[-1][len("LOAD_RESULT "):])
    figures["rss"] = halves(samples, duration)
    return figures


def wrong_samples(wrong_dir):
    out = []
    for name in sorted(os.listdir(wrong_dir)) if os.path.isdir(wrong_dir) else []:
        with open(os.path.join(wrong_dir, name), "rb") as f:
            out.append(f.read(400))
    return out


def report_run(name, connections, f, logs, wrong_dir):
    seconds = f["duration_us"] / 1e6
    socket_errors = f["connect"] + f["read"] + f["write"]
    f.update(name=name, connections=connections, rps=f["requests"] / seconds,
             errors=socket_errors + f["timeout"] + f["bad_status"])
    (p1, m1), (p2, m2) = f["rss"]
    print("  %-6s %4d conns: %8.0f req/s  %7.1f MiB/s  p50 %7.1f ms  p90 %7.1f ms  p99 %7.1f ms  max %7.1f ms" % (
        name, connections, f["rps"], f["bytes"] / MIB / seconds, f["p50_us"] / 1000, f["p90_us"] / 1000,
        f["p99_us"] / 1000, f["max_us"] / 1000))
    print("      requests %d, responses seen by Lua %d; errors: connect %d, read %d, write %d, timeout %d, "
          "unexpected status %d (wrk's >=400 count %d)" % (
              f["requests"], f["seen"], f["connect"], f["read"], f["write"], f["timeout"], f["bad_status"],
              f["status"]))
    print("      bodies checked %d, wrong %d (of which Content-Range not asked for %d)" % (
        f["checked"], f["wrong"], f["unrequested"]))
    print("      tgate RSS first half: peak %.1f MiB, mean %.1f MiB; second half: peak %.1f MiB, mean %.1f MiB" % (
        p1, m1, p2, m2))
    print("      tgate log lines so far: %d ERROR, %d WARNING" % (logs.errors, logs.warnings))
    for sample in wrong_samples(wrong_dir):
        print("      a wrong body: %r" % sample[:300])


def search_scenario(directory, options, results):
    numbers = list(range(1, options.channels + 1))
    world = {"accounts": [account()], "latency_ms": options.latency_ms,
             "search_latency_ms": options.search_latency_ms,
             "channels": [search_channel(n, options.posts) for n in numbers]}
    expected = expected_search_body(numbers, options.posts, 4)
    expected_path = os.path.join(directory, "expected-search.json")
    with open(expected_path, "w", encoding="utf-8") as f:
        f.write(expected)
    t, logs = start_tgate(os.path.join(directory, "search"), world)
    try:
        path = "/?" + urllib.parse.urlencode({"keyword": KEYWORD,
                                               "channelUsername": ",".join("load%02d" % n for n in numbers)})
        url = "http://127.0.0.1:%d%s" % (t.port, path)
        # One request first: resolves the names (cached afterwards) and checks the expectation.
        status, _, body = t.request(path, timeout=30)
        same = body.decode("utf-8", "replace") == expected
        print("search: %d channels x %d posts, stand-in latency %d ms + %d ms per search; "
              "first answer %d, %s the expected body (%d bytes)" % (
                  options.channels, options.posts, options.latency_ms, options.search_latency_ms, status,
                  "equals" if same else "DIFFERS FROM", len(expected)))
        if not same:
            print("  got:      %r\n  expected: %r" % (body[:400], expected.encode()[:400]))
        print("  tgate RSS before the runs: %.1f MiB" % (rss_kib(t.proc.pid) / 1024))
        for connections in options.connections:
            wrong_dir = os.path.join(directory, "wrong-search-%d" % connections)
            command = wrk_command(os.path.join(LOAD_DIR, "search.lua"), url, [expected_path, options.sample],
                              connections, options, wrong_dir)
            f = wrk_figures(command, t.proc.pid, options.duration)
            report_run("search", connections, f, logs, wrong_dir)
            results.append(f)
            time.sleep(2)
        print("  tgate RSS after the runs (2 s idle): %.1f MiB" % (rss_kib(t.proc.pid) / 1024))
        for line in logs.first_errors:
            print("  tgate error line: %s" % line)
    finally:
        stop_tgate(t, logs)


def video_scenario(directory, options, results):
    size = options.video_mib * MIB
    video = os.path.join(directory, "video.bin")
    write_video(video, size)
    world = {"accounts": [account()], "latency_ms": options.latency_ms, "channels": [video_channel(video)]}
    t, logs = start_tgate(os.path.join(directory, "video"), world)
    try:
        path = "/video?" + urllib.parse.urlencode({"channelUsername": VIDEO_CHANNEL, "id": VIDEO_ID})
        url = "http://127.0.0.1:%d%s" % (t.port, path)
        print("video: %d MiB file, random closed ranges of 1 byte to %d KiB, stand-in latency %d ms" % (
            options.video_mib, options.range_max_kib, options.latency_ms))
        print("  tgate RSS before the runs: %.1f MiB" % (rss_kib(t.proc.pid) / 1024))
        for connections in options.connections:
            # A whole read first, so the runs measure serving a file TDLib holds already
            # (tgate keeps the local copy while it is read, and a few seconds after).
            start = time.monotonic()
            status, _, body = t.request(path, timeout=120)
            print("  warm-up: whole file, status %d, %d bytes, %.2f s" % (status, len(body), time.monotonic() - start))
            del body
            wrong_dir = os.path.join(directory, "wrong-video-%d" % connections)
            command = wrk_command(os.path.join(LOAD_DIR, "video.lua"), url,
                              [size, options.range_max_kib * 1024, options.sample], connections, options, wrong_dir)
            f = wrk_figures(command, t.proc.pid, options.duration)
            report_run("video", connections, f, logs, wrong_dir)
            results.append(f)
        time.sleep(5)
        print("  tgate RSS after the runs (5 s idle): %.1f MiB" % (rss_kib(t.proc.pid) / 1024))
        for line in logs.first_errors:
            print("  tgate error line: %s" % line)
    finally:
        stop_tgate(t, logs)


# ---------------------------------------------------------------- idle connections

def raise_nofile(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def login_probes(port):
    """LOGIN_PROBES GET /login, each on a new connection; (successes, latencies in ms, failures)."""
    latencies, failures = [], []
    for _ in range(LOGIN_PROBES):
        start = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("GET", "/login")
            resp = conn.getresponse()
            resp.read()
            if resp.status == 200:
                latencies.append((time.perf_counter() - start) * 1000)
            else:
                failures.append("status %d" % resp.status)
        except OSError as error:
            failures.append(repr(error))
        finally:
            conn.close()
    return latencies, failures


def idle_variant(t, count, loris, options):
    """Opens `count` connections (slow-loris ones when `loris`), times the /login probes
    meanwhile, then waits (bounded) for tgate to close them. Returns a dict of figures."""
    sel = selectors.DefaultSelector()
    opened, closed, how, sent = {}, {}, {}, {}
    rss_before = rss_kib(t.proc.pid)
    refused = 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", t.port), timeout=5)
        except OSError:
            refused += 1
            continue
        s.setblocking(False)
        opened[s] = time.monotonic()
        sent[s] = 0
        sel.register(s, selectors.EVENT_READ)
    answered = 0

    def close(s, reason):
        closed[s] = time.monotonic() - opened[s]
        how[s] = reason
        sel.unregister(s)
        s.close()

    def send_byte(s):
        if sent[s] >= len(LORIS_REQUEST):
            return
        try:
            s.send(LORIS_REQUEST[sent[s]:sent[s] + 1])
            sent[s] += 1
        except (BrokenPipeError, ConnectionResetError):
            close(s, "reset")
        except BlockingIOError:
            pass

    if loris:
        for s in list(opened):
            send_byte(s)
    next_send = time.monotonic() + options.loris_interval
    time.sleep(0.2)
    rss_open = rss_kib(t.proc.pid)
    latencies, failures = login_probes(t.port)
    deadline = time.monotonic() + options.idle_wait
    while len(closed) < len(opened) and time.monotonic() < deadline:
        wait = max(0.0, min(deadline, next_send if loris else deadline) - time.monotonic())
        for key, _ in sel.select(timeout=wait):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                close(s, "reset")
                continue
            except BlockingIOError:
                continue
            if data:
                answered += 1  # an answer to a completed slow request; keep reading to EOF
            else:
                close(s, "eof")
        if loris and time.monotonic() >= next_send:
            for s in [s for s in opened if s not in closed]:
                send_byte(s)
            next_send = time.monotonic() + options.loris_interval
    still_open = [s for s in opened if s not in closed]
    for s in still_open:
        sel.unregister(s)
        s.close()
    sel.close()
    times = sorted(closed.values())
    return {"name": "slow-loris" if loris else "idle", "count": count, "opened": len(opened), "refused": refused,
            "probe_ok": len(latencies), "probe_failures": failures, "probe_ms": latencies,
            "closed": len(times), "eof": sum(1 for r in how.values() if r == "eof"),
            "reset": sum(1 for r in how.values() if r == "reset"), "still_open": len(still_open),
            "close_s": times, "answered": answered, "rss_before": rss_before / 1024, "rss_open": rss_open / 1024,
            "bytes_sent_max": max(sent.values()) if sent else 0}


def idle_scenario(directory, options, idle_results):
    limit = raise_nofile(options.idle_connections + options.loris_connections + 512)
    world = {"accounts": [account()], "latency_ms": options.latency_ms}
    t, logs = start_tgate(os.path.join(directory, "idle"), world,
                          env={"TGATE_IDLE_TIMEOUT": str(options.idle_timeout)})
    try:
        print("idle connections: tgate with TGATE_IDLE_TIMEOUT=%d, open-file limit %d, waiting at most %d s" % (
            options.idle_timeout, limit, options.idle_wait))
        for count, loris in ((options.idle_connections, False), (options.loris_connections, True)):
            if count <= 0:
                continue
            r = idle_variant(t, count, loris, options)
            idle_results.append(r)
            probes = r["probe_ms"]
            print("  %s: %d connections open (%d refused); tgate RSS %.1f MiB before, %.1f MiB with them open" % (
                r["name"], r["opened"], r["refused"], r["rss_before"], r["rss_open"]))
            if probes:
                print("    %d GET /login meanwhile: %d ok, latency min %.2f / median %.2f / max %.2f ms" % (
                    LOGIN_PROBES, r["probe_ok"], min(probes), statistics.median(probes), max(probes)))
            else:
                print("    %d GET /login meanwhile: none succeeded" % LOGIN_PROBES)
            for failure in r["probe_failures"][:5]:
                print("    /login failure: %s" % failure)
            if r["close_s"]:
                c = r["close_s"]
                print("    closed by tgate: %d (EOF %d, reset %d) after min %.2f / median %.2f / max %.2f s "
                      "from connecting; still open at the end of the wait: %d" % (
                          r["closed"], r["eof"], r["reset"], c[0], statistics.median(c), c[-1], r["still_open"]))
            else:
                print("    closed by tgate: none within %d s; still open: %d" % (options.idle_wait, r["still_open"]))
            if loris:
                print("    request bytes sent per connection: at most %d of %d; answers received: %d" % (
                    r["bytes_sent_max"], len(LORIS_REQUEST), r["answered"]))
        print("  tgate RSS afterwards: %.1f MiB" % (rss_kib(t.proc.pid) / 1024))
    finally:
        stop_tgate(t, logs)


# ---------------------------------------------------------------- summary

def markdown(results, idle_results, options):
    lines = ["", "Figures of %s (wrk %d threads, %d s per run; TGATE_BIN=%s):" % (
        datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), options.threads, options.duration,
        os.environ.get("TGATE_BIN", "build/tgate")), ""]
    if results:
        lines += ["| scenario | conns | req/s | p50 ms | p99 ms | errors | wrong / checked bodies "
                  "| RSS 1st half peak / mean MiB | RSS 2nd half peak / mean MiB |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for f in results:
            (p1, m1), (p2, m2) = f["rss"]
            lines.append("| %s | %d | %.0f | %.1f | %.1f | %d | %d / %d | %.1f / %.1f | %.1f / %.1f |" % (
                f["name"], f["connections"], f["rps"], f["p50_us"] / 1000, f["p99_us"] / 1000, f["errors"],
                f["wrong"], f["checked"], p1, m1, p2, m2))
        lines.append("")
    if idle_results:
        lines += ["| idle variant (TGATE_IDLE_TIMEOUT=%d) | conns | /login ok | /login median / max ms "
                  "| closed by tgate | closed after min / median / max s | RSS with them open MiB |" % options.idle_timeout,
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for r in idle_results:
            p, c = r["probe_ms"], r["close_s"]
            lines.append("| %s | %d | %d / %d | %s | %d | %s | %.1f |" % (
                r["name"], r["opened"], r["probe_ok"], LOGIN_PROBES,
                "%.2f / %.2f" % (statistics.median(p), max(p)) if p else "-", r["closed"],
                "%.1f / %.1f / %.1f" % (c[0], statistics.median(c), c[-1]) if c else
                "none within %d s" % options.idle_wait, r["rss_open"]))
        lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--duration", type=int, default=30, help="seconds per wrk run (default 30)")
    parser.add_argument("--connections", default="64,256", help="wrk connection counts, comma-separated")
    parser.add_argument("--threads", type=int, default=2, help="wrk threads (default 2)")
    parser.add_argument("--wrk-timeout", type=int, default=10, help="wrk's per-request time-out in seconds")
    parser.add_argument("--scenarios", default="search,video,idle", help="any of search,video,idle")
    parser.add_argument("--channels", type=int, default=8, help="channels per search request")
    parser.add_argument("--posts", type=int, default=40, help="posts per channel")
    parser.add_argument("--latency-ms", type=int, default=2, help="stand-in delay of every Telegram call")
    parser.add_argument("--search-latency-ms", type=int, default=10, help="stand-in extra delay of each search")
    parser.add_argument("--video-mib", type=int, default=64)
    parser.add_argument("--range-max-kib", type=int, default=256, help="largest random range")
    parser.add_argument("--sample", type=int, default=1, help="check every N-th body (default every one)")
    parser.add_argument("--idle-connections", type=int, default=1000)
    parser.add_argument("--loris-connections", type=int, default=100)
    parser.add_argument("--loris-interval", type=float, default=2.0, help="seconds between slow-loris bytes")
    parser.add_argument("--idle-timeout", type=int, default=5, help="TGATE_IDLE_TIMEOUT given to tgate")
    parser.add_argument("--idle-wait", type=int, default=0,
                        help="longest wait for tgate to close idle connections (default 2 x time-out + 20 s)")
    options = parser.parse_args()
    options.connections = [int(c) for c in options.connections.split(",") if c]
    options.idle_wait = options.idle_wait or 2 * options.idle_timeout + 20
    scenarios = set(options.scenarios.split(","))
    if shutil.which("wrk") is None and scenarios & {"search", "video"}:
        sys.exit("wrk is not installed (apt-get install wrk, or bash scripts/setup.sh)")
    raise_nofile(max(options.connections + [0]) + 512)

    results, idle_results = [], []
    directory = tempfile.mkdtemp(prefix="tgate-bench-load-")
    try:
        if "search" in scenarios:
            search_scenario(directory, options, results)
        if "video" in scenarios:
            video_scenario(directory, options, results)
        if "idle" in scenarios:
            idle_scenario(directory, options, idle_results)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print(markdown(results, idle_results, options))


if __name__ == "__main__":
    main()
