#!/usr/bin/env python3
"""GET /video against a Telegram with Telegram's numbers: the stand-in answers each request
that real TDLib sends to Telegram after 100 ms (latency_ms; what TDLib answers locally
comes at once) and downloads every file at 10 MiB/s in TDLib's parts (64 KiB up to 250 MiB,
4,000 parts, so one updateFile per 64 KiB). Prints ratios, not verdicts:
  - seek time to first byte: 20 random Range seeks on a cold 250 MiB video, the median time
    from sending the request to the first body byte, as a ratio of the limit (one request's
    latency plus one part at the file's speed); goal at most 1.5;
  - sequential play: a whole-file GET of a cold video, its throughput as a ratio of the
    file's speed; goal at least 0.95;
  - second viewer: a second whole-file GET right after the first (from the media cache), as
    a ratio of nginx serving the same file from disk (sendfile off) just before and after;
    goal at least 0.9;
  - stalled reader: a client opens bytes=0- of a cold video and reads nothing for 10 s; the
    bytes fetched from Telegram beyond those tgate handed to the connection (what waits in
    the socket buffers), as a ratio of the 32 MiB read-ahead; goal at most 1;
  - memory: tgate's peak resident memory while 100 streams of a cold video run at once,
    above its idle resident memory; goal at most 48 MiB;
  - CPU: tgate's user and system time per GiB streamed, for the sequential play (from
    Telegram; also without the stand-in's thread, which does what TDLib's threads would:
    goal at most 2 s) and the second viewer (from the media cache).
curl and raw sockets do the fetching, all on 127.0.0.1; everything lives in a temporary
directory, removed at the end.

Usage: bench_media.py [--size-mib N] (TGATE_BIN, TGATE_STANDIN_LIB as for the e2e tests)
"""
import argparse
import fcntl
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from harness import Tgate, account, file_lines, free_port, standin_session_text  # noqa: E402
from bench_video import NGINX, NGINX_CONF, PeakRss, curl, rss_kib, stop_process, write_video  # noqa: E402

MIB = 1024 * 1024
CHANNEL = "benchchan"
LATENCY_MS = 100
SPEED = 10 * MIB          # bytes per second of every file
MAX_PART_COUNT = 4000     # TDLib's parts per download (PartsManager.h)
READ_AHEAD = 32 * MIB     # tgate's bound on fetching ahead of a reader
SEEKS = 20
SEEK_PAUSE = 0.5          # seconds between seeks, as a player that closes and reopens
STALL_SECONDS = 10
STREAMS = 100
# Messages, each with its own (cold) copy of the video.
SEEK, SEQUENTIAL, STALLED, MEMORY = 1, 2, 3, 4


def world(copies, journal):
    messages = [{"id": message_id, "date": 1700000000 + message_id,
                 "content": {"@type": "messageVideo",
                             "video": {"@type": "video", "file_name": "bench.mp4", "mime_type": "video/mp4",
                                       "video": {"@type": "file", "path": path}}}}
                for message_id, path in copies.items()]
    return {"accounts": [account()], "file_journal": journal, "latency_ms": LATENCY_MS,
            "download_bytes_per_second": SPEED,
            "channels": [{"username": CHANNEL, "id": -1001000000999, "title": "Bench", "messages": messages}]}


def tdlib_part_size(size):
    """TDLib's download part size for a file (PartsManager::init), as the stand-in uses it:
    64 KiB, doubled while the file would take more than 4,000 parts, up to 512 KiB."""
    part = 64 * 1024
    while part < 512 * 1024 and -(-size // part) > MAX_PART_COUNT:
        part *= 2
    return part


def cpu_seconds(pid, without_thread=None):
    """User plus system time of a process so far, in seconds; with `without_thread`, less
    that of its threads of that name (the stand-in's "standin", which does Telegram's and
    TDLib's share of the work)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total = int(fields[11]) + int(fields[12])
    if without_thread:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                    name, rest = f.read().split("(", 1)[1].rsplit(")", 1)
            except OSError:
                continue  # a thread that has just ended
            if name == without_thread:
                fields = rest.split()
                total -= int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def first_body_byte(port, path, byte_range):
    """Seconds from sending a ranged GET to the first byte of its body."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        request = "GET %s HTTP/1.1\r\nHost: bench\r\nRange: bytes=%d-\r\n\r\n" % (path, byte_range)
        start = time.monotonic()
        s.sendall(request.encode())
        received = b""
        while b"\r\n\r\n" not in received or not received.split(b"\r\n\r\n", 1)[1]:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("the connection closed before the body: %r" % received[:200])
            received += chunk
        elapsed = time.monotonic() - start
    if not received.startswith(b"HTTP/1.1 206"):
        raise RuntimeError("unexpected answer: %r" % received[:200])
    return elapsed


def file_id_of(journal, mark):
    ids = {line.split()[1] for line in file_lines(journal)[mark:] if line.startswith("downloadFile ")}
    if len(ids) != 1:
        raise RuntimeError("expected downloads of one file, the journal has %r" % file_lines(journal)[mark:])
    return ids.pop()


def bytes_on_disk(media_dir, file_id):
    """Bytes the stand-in has written for that file (partial or finished) in the media directory."""
    total = 0
    for root, _, names in os.walk(media_dir):
        for name in names:
            if name.split(".")[0].split("_")[0] == file_id:
                total += os.stat(os.path.join(root, name)).st_blocks * 512
    return total


def send_queue(server_port, client_port):
    """Bytes tgate's side of the connection still holds in its send buffer (ss's Send-Q)."""
    out = subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d and dport = :%d )" % (
        server_port, client_port)], capture_output=True, text=True, check=True).stdout.split()
    return int(out[1]) if len(out) >= 2 else 0


def stalled_reader(tgate, path, journal, media_dir):
    """(fetched, waiting in the socket buffers) after a reader of bytes=0- read nothing for a while."""
    mark = len(file_lines(journal))
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.connect(("127.0.0.1", tgate.port))
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: bench\r\nRange: bytes=0-\r\n\r\n" % path).encode())
        time.sleep(STALL_SECONDS)
        fetched = bytes_on_disk(media_dir, file_id_of(journal, mark))
        waiting = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
        waiting += send_queue(tgate.port, s.getsockname()[1])
    finally:
        s.close()
    return fetched, waiting


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size-mib", type=int, default=250)
    options = parser.parse_args()
    size = options.size_mib * MIB
    part_size = tdlib_part_size(size)

    directory = tempfile.mkdtemp(prefix="tgate-bench-media-")
    nginx = tgate = None
    try:
        os.makedirs(os.path.join(directory, "www"))
        original = os.path.join(directory, "www", "video.bin")
        print("writing a %d MiB video ..." % options.size_mib)
        write_video(original, size)
        # Hard links: one file on disk, a cold copy in Telegram for each message.
        copies = {}
        for message_id in (SEEK, SEQUENTIAL, STALLED, MEMORY):
            copies[message_id] = os.path.join(directory, "video-%d.bin" % message_id)
            os.link(original, copies[message_id])
        journal = os.path.join(directory, "journal.txt")
        media_dir = os.path.join(directory, "media")

        nginx_port = free_port()
        with open(os.path.join(directory, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=directory, port=nginx_port))
        nginx = subprocess.Popen([NGINX, "-p", directory, "-c", os.path.join(directory, "nginx.conf"),
                                  "-e", os.path.join(directory, "nginx-error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nginx_url = "http://127.0.0.1:%d/video.bin" % nginx_port

        tgate = Tgate(world(copies, journal), workdir=directory, session_text=standin_session_text(),
                      env={"TGATE_MEDIA_DIR": media_dir})
        tgate.wait_signed_in()

        def path(message_id):
            return "/video?id=%d&channelUsername=%s" % (message_id, CHANNEL)

        def url(message_id):
            return "http://127.0.0.1:%d%s" % (tgate.port, path(message_id))

        for _ in range(100):
            try:
                curl([(nginx_url, (0, 0))], 1)
                break
            except subprocess.CalledProcessError:
                time.sleep(0.05)

        print("Telegram: %d ms per request, %.0f MiB/s per file, %d KiB parts; video %d MiB" % (
            LATENCY_MS, SPEED / MIB, part_size // 1024, options.size_mib))

        limit = LATENCY_MS / 1000 + part_size / SPEED
        rng = random.Random(1)
        seeks = []
        for _ in range(SEEKS):
            seeks.append(first_body_byte(tgate.port, path(SEEK), rng.randrange(0, size - MIB)))
            time.sleep(SEEK_PAUSE)
        median = statistics.median(seeks)
        print("  seek time to first byte    median %6.0f ms (min %.0f, max %.0f) / limit %.0f ms"
              "   ratio %.2f (goal <= 1.5)" % (median * 1000, min(seeks) * 1000, max(seeks) * 1000, limit * 1000,
                                               median / limit))

        cpu = cpu_seconds(tgate.proc.pid)
        own_cpu = cpu_seconds(tgate.proc.pid, "standin")
        seconds, received, codes = curl([(url(SEQUENTIAL), None)], 1)
        cold_cpu = (cpu_seconds(tgate.proc.pid) - cpu) / (received / (1024 * MIB))
        cold_own_cpu = (cpu_seconds(tgate.proc.pid, "standin") - own_cpu) / (received / (1024 * MIB))
        ours = received / seconds
        print("  sequential play            %6.2f MiB/s / file speed %.2f MiB/s      ratio %.2f (goal >= 0.95)%s" % (
            ours / MIB, SPEED / MIB, ours / SPEED, "" if received == size else "  (%d bytes missing)" % (size - received)))

        # nginx just before and just after, so that a machine whose speed drifts compares
        # like with like.
        before = size / curl([(nginx_url, None)], 1)[0]
        cpu = cpu_seconds(tgate.proc.pid)
        seconds, received, codes = curl([(url(SEQUENTIAL), None)], 1)
        warm_cpu = (cpu_seconds(tgate.proc.pid) - cpu) / (received / (1024 * MIB))
        second = received / seconds
        theirs = (before + size / curl([(nginx_url, None)], 1)[0]) / 2
        print("  second viewer              %6.0f MiB/s / nginx %.0f MiB/s            ratio %.2f (goal >= 0.9)%s" % (
            second / MIB, theirs / MIB, second / theirs, "" if received == size else "  (%d bytes missing)" % (
                size - received)))

        print("  tgate CPU per streamed GiB  %.2f s from Telegram (sequential play; %.2f s without the stand-in's "
              "thread, goal <= 2), %.2f s from the media cache" % (cold_cpu, cold_own_cpu, warm_cpu))

        fetched, waiting = stalled_reader(tgate, path(STALLED), journal, media_dir)
        beyond = fetched - waiting
        print("  stalled reader (%d s)      fetched %.1f MiB, %.1f MiB in socket buffers, %.1f MiB beyond / "
              "read-ahead %d MiB   ratio %.2f (goal <= 1)" % (STALL_SECONDS, fetched / MIB, waiting / MIB, beyond / MIB,
                                                             READ_AHEAD // MIB, beyond / READ_AHEAD))

        time.sleep(4)  # the stalled reader's download has wound down
        idle = rss_kib(tgate.proc.pid)
        sampler = PeakRss(tgate.proc.pid)
        sampler.start()
        seconds, received, codes = curl([(url(MEMORY), None)] * STREAMS, STREAMS)
        peak = sampler.stop()
        print("  %d streams of a cold video  %.1f s, statuses %s, %s; RSS idle %.1f MiB, peak %.1f MiB, "
              "above idle %.1f MiB (goal <= 48)" % (
                  STREAMS, seconds, codes, "all bytes" if received == STREAMS * size else "%d bytes missing" % (
                      STREAMS * size - received), idle / 1024, peak / 1024, (peak - idle) / 1024))
    finally:
        if tgate:
            tgate.stop()
        stop_process(nginx)
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
