#!/usr/bin/env python3
"""GET /video (and GET /api/v1/file) throughput and memory, next to nginx serving the same file.

Serves one 256 MiB video through tgate and the stand-in Telegram component (downloads at
unlimited speed) and the same file through nginx (Debian's, sendfile off, loopback), and
prints figures, not verdicts:
  - a full 256 MiB download: cold (TDLib has nothing yet) and warm (downloaded already);
  - random 1 MiB ranges over 16 connections: cold and warm;
  - the same warm figures through GET /api/v1/file, which streams as /video does;
  - our throughput as a ratio of nginx's (goal: at least 0.5, for both routes);
  - tgate's peak resident memory while 100 streams of the file run at once, against its
    idle resident memory (goal: at most 48 MiB above idle).
curl does the fetching. Everything lives in a temporary directory, removed at the end.

Usage: bench_video.py [--size-mib N] (TGATE_BIN, TGATE_STANDIN_LIB as for the e2e tests)
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Tgate, account, file_lines, free_port, standin_session_text  # noqa: E402

MIB = 1024 * 1024
CHANNEL = "benchchan"
RANGE_SIZE = 1 * MIB
RANGE_COUNT = 512
RANGE_CONNECTIONS = 16
STREAMS = 100
WARM_RUNS = 3
NGINX = "/usr/sbin/nginx"

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile off;
    client_body_temp_path {dir}/nginx-body;
    proxy_temp_path {dir}/nginx-proxy;
    fastcgi_temp_path {dir}/nginx-fastcgi;
    uwsgi_temp_path {dir}/nginx-uwsgi;
    scgi_temp_path {dir}/nginx-scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
    }}
}}
"""


def write_video(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = min(left, 8 * MIB)
            f.write(os.urandom(chunk))
            left -= chunk


def world(video_path, journal):
    content = {"@type": "messageVideo", "video": {"@type": "video", "file_name": "bench.mp4", "mime_type": "video/mp4",
                                                   "video": {"@type": "file", "path": video_path}}}
    return {"accounts": [account()], "file_journal": journal,
            "channels": [{"username": CHANNEL, "id": -1001000000999, "title": "Bench",
                          "messages": [{"id": 1, "date": 1700000000, "content": content}]}]}


def curl(transfers, parallel):
    """Runs curl over (url, range or None) transfers; returns (seconds, bytes, statuses)."""
    args = ["curl", "--parallel", "--parallel-max", str(parallel), "-s"]
    for i, (url, byte_range) in enumerate(transfers):
        if i:
            args.append("--next")
        args += ["-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}\\n"]
        if byte_range:
            args += ["-r", "%d-%d" % byte_range]
        args.append(url)
    start = time.monotonic()
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    seconds = time.monotonic() - start
    results = [line.split() for line in out.splitlines() if line.strip()]
    return seconds, sum(int(size) for _, size in results), sorted({code for code, _ in results})


def throughput(transfers, parallel, expected_bytes):
    seconds, size, codes = curl(transfers, parallel)
    if size != expected_bytes:
        print("    warning: %d bytes arrived, %d expected (statuses %s)" % (size, expected_bytes, codes))
    return size / MIB / seconds


def random_ranges(size, seed):
    rng = random.Random(seed)
    starts = [rng.randrange(0, size - RANGE_SIZE) for _ in range(RANGE_COUNT)]
    return [(s, s + RANGE_SIZE - 1) for s in starts]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PeakRss(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.join()
        return self.peak


def wait_journal(journal, prefix, mark, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if any(entry.startswith(prefix) for entry in file_lines(journal)[mark:]):
            return
        time.sleep(0.1)
    raise RuntimeError("the stand-in never logged %r" % prefix)


def journal_length(journal):
    return len(file_lines(journal))


def start_tgate(directory, journal, video):
    # Without the media cache, so that "cold" means TDLib has nothing of the file: its copy
    # is deleted once nobody reads it. bench_media.py measures the cache.
    tgate = Tgate(world(video, journal), workdir=directory, session_text=standin_session_text(),
                  env={"TGATE_MEDIA_CACHE_MB": "0"})
    tgate.wait_signed_in()
    return tgate


def stop_process(proc):
    """Ends a process the benchmark started (terminate, then kill after 10 s); None is fine."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def ratio_line(what, ours, theirs):
    print("  %-34s tgate %8.1f MiB/s   nginx %8.1f MiB/s   ratio %.2f" % (what, ours, theirs, ours / theirs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size-mib", type=int, default=256)
    options = parser.parse_args()
    size = options.size_mib * MIB

    directory = tempfile.mkdtemp(prefix="tgate-bench-video-")
    nginx = tgate = None
    try:
        os.makedirs(os.path.join(directory, "www"))
        video = os.path.join(directory, "www", "video.bin")
        journal = os.path.join(directory, "journal.txt")
        print("writing a %d MiB video ..." % options.size_mib)
        write_video(video, size)

        nginx_port = free_port()
        with open(os.path.join(directory, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=directory, port=nginx_port))
        nginx = subprocess.Popen([NGINX, "-p", directory, "-c", os.path.join(directory, "nginx.conf"),
                                  "-e", os.path.join(directory, "nginx-error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nginx_url = "http://127.0.0.1:%d/video.bin" % nginx_port

        tgate = start_tgate(directory, journal, video)
        ours_url = "http://127.0.0.1:%d/video?id=1&channelUsername=%s" % (tgate.port, CHANNEL)
        api_url = "http://127.0.0.1:%d/api/v1/file?id=1&channel=%s" % (tgate.port, CHANNEL)
        for _ in range(100):
            try:
                curl([(nginx_url, (0, 0))], 1)
                break
            except subprocess.CalledProcessError:
                time.sleep(0.05)

        print("full %d MiB download, one connection:" % options.size_mib)
        theirs = max(throughput([(nginx_url, None)], 1, size) for _ in range(WARM_RUNS))
        mark = journal_length(journal)
        ratio_line("cold (TDLib downloads meanwhile)", throughput([(ours_url, None)], 1, size), theirs)
        ratio_line("warm (downloaded already)",
                   max(throughput([(ours_url, None)], 1, size) for _ in range(WARM_RUNS)), theirs)
        ratio_line("warm, through /api/v1/file",
                   max(throughput([(api_url, None)], 1, size) for _ in range(WARM_RUNS)), theirs)

        print("%d random 1 MiB ranges, %d connections:" % (RANGE_COUNT, RANGE_CONNECTIONS))
        ranges = random_ranges(size, seed=1)
        expected = RANGE_COUNT * RANGE_SIZE
        theirs = max(throughput([(nginx_url, r) for r in ranges], RANGE_CONNECTIONS, expected)
                     for _ in range(WARM_RUNS))
        # Wait until the local copy is deleted, so the first pass starts from nothing.
        wait_journal(journal, "deleteFile", mark)
        ratio_line("cold (TDLib downloads meanwhile)",
                   throughput([(ours_url, r) for r in ranges], RANGE_CONNECTIONS, expected), theirs)
        ratio_line("warm (downloaded already)",
                   max(throughput([(ours_url, r) for r in random_ranges(size, seed=run)], RANGE_CONNECTIONS, expected)
                       for run in range(2, 2 + WARM_RUNS)), theirs)
        ratio_line("warm, through /api/v1/file",
                   max(throughput([(api_url, r) for r in random_ranges(size, seed=run)], RANGE_CONNECTIONS, expected)
                       for run in range(2, 2 + WARM_RUNS)), theirs)
        tgate.stop()

        print("memory, %d streams of the whole video at once (fresh tgate, cold):" % STREAMS)
        tgate = start_tgate(directory, journal, video)
        ours_url = "http://127.0.0.1:%d/video?id=1&channelUsername=%s" % (tgate.port, CHANNEL)
        curl([(ours_url, (0, 0))], 1)
        time.sleep(1)
        idle = rss_kib(tgate.proc.pid)
        sampler = PeakRss(tgate.proc.pid)
        sampler.start()
        seconds, received, codes = curl([(ours_url, None)] * STREAMS, STREAMS)
        peak = sampler.stop()
        print("  %d streams: %.1f s, %.1f MiB/s in all, statuses %s, %s" % (
            STREAMS, seconds, received / MIB / seconds, codes,
            "all bytes" if received == STREAMS * size else "%d bytes missing" % (STREAMS * size - received)))
        print("  tgate RSS idle %.1f MiB, peak %.1f MiB, above idle %.1f MiB (goal <= 48)" % (
            idle / 1024, peak / 1024, (peak - idle) / 1024))
    finally:
        if tgate:
            tgate.stop()
        stop_process(nginx)
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
