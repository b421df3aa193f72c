"""Real proxy servers for end-to-end tests: danted (SOCKS4 + SOCKS5) and tinyproxy (HTTP CONNECT).

Each server listens on 127.0.0.1 on a free port, keeps its config and log in a temp directory, and
is stopped by its PID. By default the proxies refuse every destination except 127.0.0.1 (and the
name "localhost"), yet still log each connection request. That lets a test assert that tgate's
Telegram traffic (149.154.x.x / 91.108.x.x) was sent to the proxy without any of it leaving the
machine.

    with proxies.danted() as proxy:
        run_tgate("--proxy", proxy.proxy_arg("socks5"))
        requests = proxies.wait_for_requests(proxy, lambda r: r.host != "127.0.0.1")
        assert requests

Notes on the servers as packaged in Debian 12:
- danted 1.4.2 has no SOCKS4a: a SOCKS4a request is taken as a connect to 0.0.0.x and fails.
- In a danted rule, "log:" takes the rest of its line, so each keyword goes on its own line.
- tinyproxy allows CONNECT to any port only when the config has no ConnectPort line at all.

Running this file performs a self-check of the harness (only 127.0.0.x is ever contacted).
Python 3 standard library only.
"""

import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterator, List, NamedTuple, Optional
from urllib.parse import urlsplit

DANTED = "/usr/sbin/danted"
TINYPROXY = "/usr/bin/tinyproxy"
HOST = "127.0.0.1"
LOCAL_DESTINATIONS = ("127.0.0.1", "localhost", "::1")

START_ATTEMPTS = 3          # a picked free port may be taken before the server binds it
START_TIMEOUT = 10.0        # seconds until the server must listen
STOP_TIMEOUT = 5.0          # seconds after SIGTERM before SIGKILL
POLL_INTERVAL = 0.05
KEEP_LOGS_ENV = "TGATE_KEEP_PROXY_LOGS"  # set to keep the temp directories for inspection


class ConnectRequest(NamedTuple):
    """A destination a proxy was asked to connect to."""
    host: str
    port: int


@dataclass
class ProxyServer:
    kind: str                 # "danted" or "tinyproxy"
    port: int
    pid: int
    workdir: str
    log_path: str
    process: subprocess.Popen
    host: str = HOST

    def proxy_arg(self, proxy_type: str) -> str:
        """The value for tgate's --proxy, e.g. "socks5:127.0.0.1:40123"."""
        return f"{proxy_type}:{self.host}:{self.port}"


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def log_text(server: ProxyServer) -> str:
    """The proxy's log plus whatever it printed on stdout/stderr."""
    parts = []
    for name in (server.log_path, os.path.join(server.workdir, "output.log")):
        try:
            with open(name, encoding="utf-8", errors="replace") as f:
                parts.append(f.read())
        except FileNotFoundError:
            pass
    return "".join(parts)


# ---- danted ---------------------------------------------------------------------------------

def _danted_config(port: int, log_path: str, allow_external: bool) -> str:
    allowed = "0.0.0.0/0" if allow_external else "127.0.0.1/32"
    privileges = ""
    if os.geteuid() == 0:
        privileges = "user.privileged: root\nuser.unprivileged: nobody\n"
    return (
        f"logoutput: {log_path}\n"
        f"internal: {HOST} port = {port}\n"
        f"external: {HOST}\n"
        "clientmethod: none\n"
        "socksmethod: none\n"
        f"{privileges}"
        "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
        # "connect" logs every request, relayed or refused, with its destination.
        f"socks pass {{\n  from: 127.0.0.0/8 to: {allowed}\n  log: connect error\n}}\n"
        "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n"
    )


def start_danted(workdir: Optional[str] = None, allow_external: bool = False) -> ProxyServer:
    """Starts danted accepting SOCKS4 and SOCKS5 without authentication from 127.0.0.0/8.

    Unless allow_external, it relays only to 127.0.0.1 and refuses (but logs) other destinations.
    """
    def config(port: int, log_path: str) -> str:
        return _danted_config(port, log_path, allow_external)

    return _start("danted", workdir, config,
                  lambda conf, wd: [DANTED, "-f", conf, "-p", os.path.join(wd, "danted.pid")])


_DANTED_CONNECT = re.compile(r"\b(?:pass|block)\(\d+\): tcp/connect [\[\]\-]: (?P<body>.*)$")


def _danted_requests(text: str) -> List[ConnectRequest]:
    # The addresses of a line are "client internal -> external destination" (as host.port),
    # with "0" placeholders in closing lines and a ": reason" after them on failures.
    found, seen = [], set()
    for line in text.splitlines():
        match = _DANTED_CONNECT.search(line)
        if not match:
            continue
        addresses = match.group("body").split(": ", 1)[0]
        tokens = [t.rstrip(",") for t in addresses.split() if t.rstrip(",") not in ("->", "0")]
        if len(tokens) < 4:
            continue  # e.g. a refused IPv6 request, logged without its destination
        client, destination = tokens[0], tokens[3]
        host, _, port = destination.rpartition(".")
        if not port.isdigit() or (client, destination) in seen:
            continue
        seen.add((client, destination))
        found.append(ConnectRequest(host, int(port)))
    return found


# ---- tinyproxy ------------------------------------------------------------------------------

def _tinyproxy_config(port: int, log_path: str, filter_path: Optional[str]) -> str:
    lines = [
        f"Port {port}",
        f"Listen {HOST}",
        "Timeout 600",
        f'LogFile "{log_path}"',
        "LogLevel Connect",  # logs each request line, including "CONNECT host:port"
        "MaxClients 100",
        f"Allow {HOST}",
        "DisableViaHeader Yes",
        # No ConnectPort line: CONNECT is allowed to every port.
    ]
    if filter_path:
        lines += [f'Filter "{filter_path}"', "FilterType ere", "FilterDefaultDeny Yes"]
    return "\n".join(lines) + "\n"


def start_tinyproxy(workdir: Optional[str] = None, allow_external: bool = False) -> ProxyServer:
    """Starts tinyproxy as an HTTP proxy allowing CONNECT to any port, for clients on 127.0.0.1.

    Unless allow_external, it connects only to 127.0.0.1/localhost and refuses (but logs) others.
    """
    def config(port: int, log_path: str) -> str:
        filter_path = None
        if not allow_external:
            filter_path = os.path.join(os.path.dirname(log_path), "allowed-hosts")
            with open(filter_path, "w", encoding="utf-8") as f:
                f.write("^127\\.0\\.0\\.1$\n^localhost$\n")
        return _tinyproxy_config(port, log_path, filter_path)

    return _start("tinyproxy", workdir, config, lambda conf, wd: [TINYPROXY, "-d", "-c", conf])


_TINYPROXY_REQUEST = re.compile(r"Request \(file descriptor \d+\): (?P<method>\S+) (?P<target>\S+) HTTP/")


def _tinyproxy_requests(text: str) -> List[ConnectRequest]:
    found = []
    for line in text.splitlines():
        match = _TINYPROXY_REQUEST.search(line)
        if not match:
            continue
        target = match.group("target")
        if match.group("method") == "CONNECT":
            host, _, port = target.rpartition(":")
        else:  # a plain proxied request names an absolute URL
            url = urlsplit(target)
            host, port = url.hostname or "", str(url.port or 80)
        if port.isdigit():
            found.append(ConnectRequest(host.strip("[]"), int(port)))
    return found


# ---- common ---------------------------------------------------------------------------------

def _die_with_parent() -> None:
    # Runs in the child before exec: the proxy gets SIGTERM if the test process dies, so a
    # crashed or killed test run leaves nothing behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _listening(port: int) -> bool:
    try:
        with socket.create_connection((HOST, port), timeout=1.0):
            return True
    except OSError:
        return False


def _start(kind: str, workdir: Optional[str], make_config, make_command) -> ProxyServer:
    if workdir is None:
        workdir = tempfile.mkdtemp(prefix=f"tgate-{kind}-")
    log_path = os.path.join(workdir, f"{kind}.log")
    conf_path = os.path.join(workdir, f"{kind}.conf")
    failures = []
    for _ in range(START_ATTEMPTS):
        port = free_port()
        with open(conf_path, "w", encoding="utf-8") as f:
            f.write(make_config(port, log_path))
        with open(os.path.join(workdir, "output.log"), "wb") as output:
            process = subprocess.Popen(make_command(conf_path, workdir), stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=subprocess.STDOUT,
                                       preexec_fn=_die_with_parent)
        server = ProxyServer(kind, port, process.pid, workdir, log_path, process)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if process.poll() is not None:
                failures.append(f"{kind} exited with {process.returncode}:\n{log_text(server)}")
                break
            if _listening(port):
                return server
            time.sleep(POLL_INTERVAL)
        else:
            failures.append(f"{kind} did not listen on {HOST}:{port} within {START_TIMEOUT}s:\n"
                            f"{log_text(server)}")
            stop(server)
    raise RuntimeError(f"could not start {kind} (config in {workdir}):\n" + "\n".join(failures))


def stop(server: ProxyServer) -> None:
    """Stops the server by its PID: SIGTERM, then SIGKILL if it lingers."""
    if server.process.poll() is not None:
        return
    server.process.send_signal(signal.SIGTERM)
    try:
        server.process.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        server.process.kill()
        server.process.wait()


@contextlib.contextmanager
def _running(start, workdir: Optional[str], allow_external: bool) -> Iterator[ProxyServer]:
    own_dir = workdir is None
    if own_dir:
        workdir = tempfile.mkdtemp(prefix="tgate-proxy-")
    try:
        server = start(workdir, allow_external)
        try:
            yield server
        finally:
            stop(server)
    finally:
        if own_dir and not os.environ.get(KEEP_LOGS_ENV):
            shutil.rmtree(workdir, ignore_errors=True)


def danted(workdir: Optional[str] = None, allow_external: bool = False):
    """Context manager: a running danted (see start_danted), stopped and cleaned up on exit."""
    return _running(start_danted, workdir, allow_external)


def tinyproxy(workdir: Optional[str] = None, allow_external: bool = False):
    """Context manager: a running tinyproxy (see start_tinyproxy), stopped and cleaned up on exit."""
    return _running(start_tinyproxy, workdir, allow_external)


def connect_requests(server: ProxyServer) -> List[ConnectRequest]:
    """Destinations the proxy was asked to connect to so far, in log order (refused ones too)."""
    parse = _danted_requests if server.kind == "danted" else _tinyproxy_requests
    return parse(log_text(server))


def requests_elsewhere(server: ProxyServer,
                       local: tuple = LOCAL_DESTINATIONS) -> List[ConnectRequest]:
    """Connection requests for destinations other than this machine's own address."""
    return [r for r in connect_requests(server) if r.host not in local]


def wait_for_requests(server: ProxyServer,
                      predicate: Optional[Callable[[ConnectRequest], bool]] = None,
                      timeout: float = 30.0) -> List[ConnectRequest]:
    """Polls the log until a request matching predicate (any request if None) shows up.

    Returns the matching requests, or an empty list when none showed up within timeout.
    """
    deadline = time.monotonic() + timeout
    while True:
        matching = [r for r in connect_requests(server) if predicate is None or predicate(r)]
        if matching or time.monotonic() >= deadline:
            return matching
        time.sleep(POLL_INTERVAL)


# ---- self-check -----------------------------------------------------------------------------

SELF_CHECK_TIMEOUT = 10.0
REFUSED_ELSEWHERE = ("127.0.0.2", 443)  # loopback, but not an allowed destination


class _EchoServer:
    """Echoes a bounded number of connections on 127.0.0.1, in a background thread."""

    def __init__(self, connections: int):
        self.socket = socket.create_server((HOST, 0))
        self.socket.settimeout(SELF_CHECK_TIMEOUT)
        self.port = self.socket.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, args=(connections,), daemon=True)
        self.thread.start()

    def _serve(self, connections: int) -> None:
        for _ in range(connections):
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(SELF_CHECK_TIMEOUT)
                with contextlib.suppress(OSError):
                    data = conn.recv(1024)
                    conn.sendall(data)

    def close(self) -> None:
        self.socket.close()
        self.thread.join(SELF_CHECK_TIMEOUT)


def _recv_exact(conn: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError(f"connection closed after {len(data)} of {size} bytes")
        data += chunk
    return data


def _socks5_connect(proxy_port: int, host: str, port: int) -> tuple:
    """A SOCKS5 CONNECT without authentication; returns (reply code, socket)."""
    conn = socket.create_connection((HOST, proxy_port), timeout=SELF_CHECK_TIMEOUT)
    conn.sendall(b"\x05\x01\x00")
    if _recv_exact(conn, 2) != b"\x05\x00":
        raise AssertionError("danted did not accept the no-auth method")
    conn.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
    reply = _recv_exact(conn, 10)
    return reply[1], conn


def _socks4_connect(proxy_port: int, host: str, port: int) -> tuple:
    """A SOCKS4 CONNECT with an empty user id; returns (reply code, socket)."""
    conn = socket.create_connection((HOST, proxy_port), timeout=SELF_CHECK_TIMEOUT)
    conn.sendall(struct.pack(">BBH", 4, 1, port) + socket.inet_aton(host) + b"\x00")
    reply = _recv_exact(conn, 8)
    return reply[1], conn


def _http_connect(proxy_port: int, host: str, port: int) -> tuple:
    """An HTTP CONNECT; returns (status code, socket positioned after the response head)."""
    conn = socket.create_connection((HOST, proxy_port), timeout=SELF_CHECK_TIMEOUT)
    conn.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 65536:
        chunk = conn.recv(1)
        if not chunk:
            break
        head += chunk
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, conn


def _expect(condition: bool, message: str) -> None:
    if not condition:
        raise AssertionError(message)


def _check_relay(name: str, connect, proxy_port: int, echo: _EchoServer, success_code: int) -> None:
    code, conn = connect(proxy_port, HOST, echo.port)
    with conn:
        _expect(code == success_code, f"{name} to the echo server: got {code}")
        conn.sendall(b"ping")
        _expect(_recv_exact(conn, 4) == b"ping", f"{name}: echo mismatch")


def _check_requests_logged(server: ProxyServer, expected: list) -> None:
    wanted = set(expected)
    logged = wait_for_requests(server, lambda r: r in wanted, SELF_CHECK_TIMEOUT)
    missing = wanted - set(logged)
    _expect(not missing, f"{server.kind} log lacks {sorted(missing)}; parsed "
                         f"{connect_requests(server)} from:\n{log_text(server)}")
    _expect(ConnectRequest(*REFUSED_ELSEWHERE) in requests_elsewhere(server),
            f"{server.kind}: requests_elsewhere misses {REFUSED_ELSEWHERE}")
    _expect(all(r.host != HOST for r in requests_elsewhere(server)),
            f"{server.kind}: requests_elsewhere includes {HOST}")


def _check_stopped(server: ProxyServer) -> None:
    _expect(server.process.poll() is not None, f"{server.kind} still running after stop")
    _expect(not _listening(server.port), f"{server.kind} port still open after stop")


def self_check() -> None:
    """Starts each proxy, drives it with raw sockets, and checks relaying and log parsing."""
    closed = free_port()  # nothing listens there
    echo = _EchoServer(connections=3)
    try:
        with danted() as proxy:
            code, conn = _socks5_connect(proxy.port, HOST, closed)
            conn.close()
            _expect(code != 0, f"SOCKS5 CONNECT to closed port {closed} succeeded")
            code, conn = _socks5_connect(proxy.port, *REFUSED_ELSEWHERE)
            conn.close()
            _expect(code != 0, f"danted relayed to {REFUSED_ELSEWHERE}, which it must refuse")
            _check_relay("SOCKS5", _socks5_connect, proxy.port, echo, 0x00)
            _check_relay("SOCKS4", _socks4_connect, proxy.port, echo, 0x5A)
            _check_requests_logged(proxy, [ConnectRequest(HOST, closed), ConnectRequest(HOST, echo.port),
                                           ConnectRequest(*REFUSED_ELSEWHERE)])
        _check_stopped(proxy)

        with tinyproxy() as proxy:
            code, conn = _http_connect(proxy.port, HOST, 1)
            conn.close()
            _expect(code >= 400, f"HTTP CONNECT to {HOST}:1 answered {code}")
            code, conn = _http_connect(proxy.port, *REFUSED_ELSEWHERE)
            conn.close()
            _expect(code == 403, f"tinyproxy answered {code} for {REFUSED_ELSEWHERE}, expected 403")
            _check_relay("HTTP CONNECT", _http_connect, proxy.port, echo, 200)
            _check_requests_logged(proxy, [ConnectRequest(HOST, 1), ConnectRequest(HOST, echo.port),
                                           ConnectRequest(*REFUSED_ELSEWHERE)])
        _check_stopped(proxy)
    finally:
        echo.close()


if __name__ == "__main__":
    self_check()
    print("proxies.py self-check: danted and tinyproxy OK")
    sys.exit(0)
