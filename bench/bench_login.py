#!/usr/bin/env python3
"""GET /login under load against nginx serving a 200-byte file, side by side in one run:
wrk with 2 threads and 64 connections for --seconds each, nginx first, then tgate signed
in on the stand-in (whose getMe answers at once, as TDLib answers it from its database),
then nginx again. Prints both rates and their ratio (goal: tgate at least 0.8 of nginx)
and tgate's CPU time per 10,000 answers. With --perf, records tgate's profile meanwhile
into perf.data of the working directory.

Usage: bench_login.py [--seconds N] [--connections N] [--perf]
(TGATE_BIN, TGATE_STANDIN_LIB as for the e2e tests)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from harness import Tgate, account, free_port, standin_session_text  # noqa: E402
from bench_media import cpu_seconds  # noqa: E402
from bench_video import NGINX, NGINX_CONF, stop_process  # noqa: E402

# The size of tgate's answer to /login when signed in, about.
BODY_BYTES = 200


def wrk_rate(url, seconds, connections):
    """Requests per second wrk reached, and how many answers were not 200."""
    done = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", "%ds" % seconds, url],
                          capture_output=True, text=True, timeout=seconds + 60, check=True)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", done.stdout).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", done.stdout)
    return rate, int(bad.group(1)) if bad else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--perf", action="store_true")
    options = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="tgate-bench-login-")
    nginx = tgate = perf = None
    try:
        os.makedirs(os.path.join(directory, "www"))
        with open(os.path.join(directory, "www", "login"), "w") as f:
            f.write("x" * BODY_BYTES)
        nginx_port = free_port()
        with open(os.path.join(directory, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=directory, port=nginx_port))
        nginx = subprocess.Popen([NGINX, "-p", directory, "-c", os.path.join(directory, "nginx.conf"),
                                  "-e", os.path.join(directory, "nginx-error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tgate = Tgate({"accounts": [account()]}, workdir=directory, session_text=standin_session_text())
        tgate.wait_signed_in()
        nginx_url = "http://127.0.0.1:%d/login" % nginx_port
        for _ in range(100):
            if subprocess.run(["curl", "-sf", "-o", "/dev/null", nginx_url]).returncode == 0:
                break
            time.sleep(0.05)

        before, _ = wrk_rate(nginx_url, options.seconds, options.connections)
        if options.perf:
            perf = subprocess.Popen(["perf", "record", "-g", "-o", "perf.data", "-p", str(tgate.proc.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cpu = cpu_seconds(tgate.proc.pid)
        ours, bad = wrk_rate("http://127.0.0.1:%d/login" % tgate.port, options.seconds, options.connections)
        cpu = cpu_seconds(tgate.proc.pid) - cpu
        if perf:
            perf.send_signal(2)
            perf.wait()
        after, _ = wrk_rate(nginx_url, options.seconds, options.connections)
        theirs = (before + after) / 2
        print("GET /login, %d connections, %d s each: tgate %.0f/s (%d not 200), nginx %.0f/s (%.0f before, %.0f "
              "after)   ratio %.2f (goal >= 0.8)" % (options.connections, options.seconds, ours, bad, theirs, before,
                                                     after, ours / theirs))
        print("  tgate CPU per 10,000 answers: %.2f s" % (cpu / (ours * options.seconds) * 10000))
    finally:
        if tgate:
            tgate.stop()
        stop_process(nginx)
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
