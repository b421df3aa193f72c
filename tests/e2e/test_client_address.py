"""Client addresses behind a reverse proxy. With TGATE_TRUSTED_PROXIES, refusal lines name
the client that a trusted proxy forwards for: through a real nginx on each shipped site,
with the fail2ban filter of docs/operations.md run by Debian's fail2ban-regex on tgate's
log; the forwarding fields of a peer that is not trusted are ignored; and one client's
flood of refusals does not hide another client's."""
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Tgate, free_port, standin_session_text

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
FAIL2BAN_REGEX = shutil.which("fail2ban-regex") or "/usr/bin/fail2ban-regex"
TOKEN = "client-" + "0123456789abcdef" * 2
WRONG_TOKEN = {"Authorization": "Bearer wrong-" + TOKEN}
LOOPBACK = "127.0.0.1"
# A client on loopback that is not the trusted proxy.
OTHER_LOOPBACK = "127.0.0.2"
CLIENT = "203.0.113.7"
CLIENT_V6 = "2001:db8::7"
PER_CLIENT_LINES = 30
ALL_CLIENTS_LINES = 10 * PER_CLIENT_LINES


def refusal(status, client, route):
    return " - WARNING - Request refused with %d from %s to %s:" % (status, client, route)


def refused_clients(lines):
    """The client of every refusal line, in order."""
    return [m.group(1) for m in (re.search(r" - WARNING - Request refused with \d+ from (\S+) to ", l) for l in lines)
            if m]


def documented_failregex():
    """The filter line docs/operations.md gives for fail2ban."""
    with open(os.path.join(REPO, "docs/operations.md")) as f:
        lines = [l.strip() for l in f if l.strip().startswith("failregex = ")]
    assert len(lines) == 1, lines
    return lines[0]


def fail2ban_addresses(work, log_lines):
    """The addresses Debian's fail2ban-regex finds with the documented filter in these lines
    of tgate's standard error, written to a log file as an operator's would be."""
    log = os.path.join(work, "tgate.log")
    with open(log, "w") as f:
        f.write("\n".join(log_lines) + "\n")
    filter_file = os.path.join(work, "tgate-filter.conf")
    with open(filter_file, "w") as f:
        f.write("[Definition]\n%s\n" % documented_failregex())
    found = subprocess.run([FAIL2BAN_REGEX, "--out", "ip", log, filter_file], capture_output=True, text=True,
                           timeout=120)
    assert found.returncode == 0, found.stderr
    return found.stdout.split()


def raw_request(port, data):
    """Sends raw bytes to tgate (from a thread of their own, so that answers to pipelined
    requests are read meanwhile) and reads until it closes; returns the whole answer."""
    with socket.create_connection((LOOPBACK, port), timeout=20) as s:
        sender = threading.Thread(target=s.sendall, args=(data,))
        sender.start()
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        sender.join()
    return answer


def wrong_token_request(route, fields=b"", close=False):
    return (b"GET " + route.encode() + b" HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n" + fields +
            (b"Connection: close\r\n" if close else b"") + b"\r\n")


def statuses(answer):
    return [int(s) for s in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]


class ShippedSite:
    """A shipped nginx site run by a real nginx on loopback in front of one tgate: every
    upstream and per-instance location leads to it."""

    def __init__(self, name, work, tgate_port):
        self.name = name
        self.port = free_port()
        self.tls = name == "tgate-tls.conf"
        with open(os.path.join(REPO, "deploy/nginx", name)) as f:
            site = f.read()
        access_log = os.path.join(work, "access.log")
        if self.tls:
            self.cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
            made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=tgate.test",
                                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", self.cert],
                                  capture_output=True, text=True, timeout=60)
            assert made.returncode == 0, made.stderr
            edits = [("server 127.0.0.1:9999;", "server 127.0.0.1:%d;" % tgate_port),
                     ("    listen 443 ssl http2;\n", "    listen 127.0.0.1:%d ssl http2;\n" % self.port),
                     ("    listen [::]:443 ssl http2;\n", ""),
                     ("/etc/ssl/tgate/fullchain.pem", self.cert), ("/etc/ssl/tgate/privkey.pem", key)]
        else:
            edits = [("127.0.0.1:9001", "127.0.0.1:%d" % tgate_port), ("127.0.0.1:9002", "127.0.0.1:%d" % tgate_port),
                     ("listen 8080;", "listen 127.0.0.1:%d;" % self.port)]
        for old, new in edits + [("/var/log/nginx/tgate.access.log", access_log)]:
            assert old in site, (name, old)
            site = site.replace(old, new)
        temp_paths = "".join("%s_temp_path %s/%s;\n" % (kind, work, kind)
                             for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 64; }\nhttp {\n%s%s\n}\n" % (work, work, temp_paths, site))
        self.proc = subprocess.Popen([NGINX, "-p", work, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            self.wait_listening()
        except BaseException:
            self.stop()
            raise

    def wait_listening(self):
        deadline = time.time() + 15
        while True:
            assert self.proc.poll() is None, "nginx ended with status %s" % self.proc.returncode
            try:
                socket.create_connection((LOOPBACK, self.port), timeout=1).close()
                return
            except OSError:
                assert time.time() < deadline, "nginx did not listen"
                time.sleep(0.1)

    def get(self, target, headers, source):
        """The status of a GET through nginx from the address `source`."""
        if self.tls:
            context = ssl.create_default_context(cafile=self.cert)
            connection = http.client.HTTPSConnection(LOOPBACK, self.port, timeout=30, context=context,
                                                     source_address=(source, 0))
        else:
            connection = http.client.HTTPConnection(LOOPBACK, self.port, timeout=30, source_address=(source, 0))
        try:
            connection.request("GET", target, headers=headers)
            answer = connection.getresponse()
            answer.read()
            return answer.status
        finally:
            connection.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)


# Each shipped site: a target through each of its locations, and the route tgate sees.
SITE_TARGETS = {
    "tgate.conf": [("/?keyword=k&channelUsername=c", "/"), ("/video?id=1&channelUsername=c", "/video"),
                   ("/down?id=1&channelUsername=c", "/down"), ("/sign?target=/video", "/sign"),
                   ("/a/login", "/login"), ("/b/metrics", "/metrics")],
    "tgate-tls.conf": [("/login", "/login"), ("/video?id=1&channelUsername=c", "/video")],
}
# Requests through nginx: the client's own address, the X-Forwarded-For it sends, and the
# client tgate names when it trusts nginx. nginx adds the address it sees: a client that is
# not the trusted 127.0.0.1 is named by that address, whatever it sends.
FORWARDED = [(LOOPBACK, CLIENT, CLIENT), (LOOPBACK, CLIENT_V6, CLIENT_V6),
             (OTHER_LOOPBACK, "198.51.100.1", OTHER_LOOPBACK)]


class BehindNginx(unittest.TestCase):
    def test_refusals_through_each_shipped_site_name_the_forwarded_client(self):
        # With nginx trusted, the client is the rightmost address not nginx's; without,
        # every client is nginx.
        for site_name, targets in SITE_TARGETS.items():
            for trusted in (LOOPBACK, None):
                with self.subTest(site=site_name, trusted=trusted):
                    self.check_site(site_name, targets, trusted)

    def check_site(self, site_name, targets, trusted):
        work = tempfile.mkdtemp(prefix="tgate-client-")
        self.addCleanup(shutil.rmtree, work, True)
        env = {"TGATE_ACCESS_TOKEN": TOKEN}
        if trusted:
            env["TGATE_TRUSTED_PROXIES"] = trusted
        with Tgate(session_text=standin_session_text(), env=env) as t:
            site = ShippedSite(site_name, work, t.port)
            try:
                expected = []
                for source, forwarded, named in FORWARDED:
                    for target, route in targets:
                        status = site.get(target, dict(WRONG_TOKEN, **{"X-Forwarded-For": forwarded}), source)
                        self.assertEqual(status, 401, target)
                        expected.append((route, named if trusted else LOOPBACK))
            finally:
                site.stop()
            t.stderr_mark()
            lines = t.stderr()
            refused = [l for l in lines if "Request refused" in l]
            self.assertEqual(len(refused), len(expected), lines)
            for line, (route, client) in zip(refused, expected):
                self.assertIn(refusal(401, client, route), line)
            self.assertEqual(fail2ban_addresses(work, lines), [client for _, client in expected])
            self.assertFalse([l for l in lines if TOKEN in l])


class DirectClients(unittest.TestCase):
    def test_only_a_trusted_peer_names_the_client(self):
        forged = b"X-Forwarded-For: 198.51.100.1, " + CLIENT.encode() + b"\r\n"
        no_host = b"GET /login HTTP/1.1\r\nX-Forwarded-For: " + CLIENT.encode() + b"\r\nConnection: close\r\n\r\n"
        cases = [
            # name, TGATE_TRUSTED_PROXIES, request, status, client logged
            ("nobody trusted", None, wrong_token_request("/login", forged, close=True), 401, LOOPBACK),
            ("the peer not trusted", "127.0.0.2, 10.0.0.0/8", wrong_token_request("/login", forged, close=True), 401,
             LOOPBACK),
            ("X-Forwarded-For", LOOPBACK, wrong_token_request("/login", forged, close=True), 401, CLIENT),
            ("Forwarded", "::1 127.0.0.0/8",
             wrong_token_request("/login", b'Forwarded: for="[2001:db8::7]:4711"\r\n', close=True), 401, CLIENT_V6),
            ("no address", LOOPBACK, wrong_token_request("/login", b"X-Forwarded-For: client.example\r\n", close=True),
             401, LOOPBACK),
            # A request tgate cannot serve is logged with the forwarded client too.
            ("unreadable", LOOPBACK, no_host, 400, CLIENT),
        ]
        for name, trusted, request, status, client in cases:
            with self.subTest(name):
                env = {"TGATE_ACCESS_TOKEN": TOKEN}
                if trusted:
                    env["TGATE_TRUSTED_PROXIES"] = trusted
                with Tgate(env=env) as t:
                    self.assertEqual(statuses(raw_request(t.port, request)), [status])
                    t.stderr_mark()
                    refused = [l for l in t.stderr() if "Request refused" in l]
                    self.assertEqual(len(refused), 1, t.stderr())
                    self.assertIn(refusal(status, client, "/login"), refused[0])

    def test_the_start_names_the_trusted_proxies_and_refuses_what_is_none(self):
        with Tgate(env={"TGATE_TRUSTED_PROXIES": "127.0.0.1,::1 10.0.0.0/8"}) as t:
            line = t.wait_stderr("TGATE_TRUSTED_PROXIES")
            self.assertIn(" - INFO - ", line)
            self.assertIn("127.0.0.1/32, 10.0.0.0/8, ::1/128", line)
        for value in ["localhost", "10.0.0.0/33", "10.0.0.1/8", "127.0.0.1:80"]:
            with self.subTest(value=value):
                with Tgate(env={"TGATE_TRUSTED_PROXIES": value}, wait_listening=False) as t:
                    self.assertEqual(t.wait_exit(timeout=15), 1)
                    self.assertTrue(any("TGATE_TRUSTED_PROXIES" in l and value in l for l in t.stderr()), t.stderr())


class RefusalLinesPerClient(unittest.TestCase):
    """Requests sent many at once (a refused request ends its connection: one connection
    each), so that each flood falls within one window of the refusal lines' limit."""

    def flood(self, t, clients):
        """One refused request from each client (repeat a client to flood)."""
        import concurrent.futures
        requests = [wrong_token_request("/login", b"X-Forwarded-For: %s\r\n" % c.encode()) for c in clients]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answers = list(pool.map(lambda request: raw_request(t.port, request), requests))
        self.assertEqual([statuses(answer) for answer in answers], [[401]] * len(clients))
        t.stderr_mark()
        return t.stderr()

    def test_a_flood_from_one_client_does_not_hide_another(self):
        flooder, other = "198.51.100.1", "198.51.100.2"
        with Tgate(env={"TGATE_ACCESS_TOKEN": TOKEN, "TGATE_TRUSTED_PROXIES": LOOPBACK}) as t:
            lines = self.flood(t, [flooder] * 300 + [other])
            clients = refused_clients(lines)
            self.assertIn(other, clients)
            self.assertLessEqual(clients.count(flooder), 2 * PER_CLIENT_LINES)
            self.assertTrue([l for l in lines if "More than %d requests from %s refused" % (PER_CLIENT_LINES, flooder)
                             in l and "their lines are dropped" in l], lines)
            self.assertFalse([l for l in lines if "requests from %s refused" % other in l])

    def test_a_crowd_of_clients_is_cut_all_the_same(self):
        crowd = ["198.51.%d.%d" % (i // 200, 1 + i % 200) for i in range(2 * ALL_CLIENTS_LINES)]
        with Tgate(env={"TGATE_ACCESS_TOKEN": TOKEN, "TGATE_TRUSTED_PROXIES": LOOPBACK}) as t:
            lines = self.flood(t, crowd)
            self.assertLessEqual(len(refused_clients(lines)), 2 * ALL_CLIENTS_LINES)
            self.assertTrue([l for l in lines if "More than %d requests refused" % ALL_CLIENTS_LINES in l
                             and "their lines are dropped" in l], lines)


if __name__ == "__main__":
    unittest.main()
