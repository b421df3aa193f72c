"""Hostile requests end to end: no request stops the service, a post cannot run script on
tgate's origin, a token that is set is never empty, tokens and targets are read as the
RFCs say, refusals are logged (rate-limited), the QR page keeps its token out of URLs,
and TGATE_LISTEN binds one address."""
import json
import os
import re
import shutil
import socket
import tempfile
import time
import unittest

from harness import Tgate, account, free_port, standin_session_text

TOKEN = "hostile-" + "0123456789abcdef" * 2
CHANNEL = "hostile"
LIMIT = 64 * 1024


def raw_exchange(port, data, host="127.0.0.1", timeout=20):
    """Sends raw bytes, reads until the server closes; returns (status, headers, body)."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {k.strip().lower().decode(): v.strip().decode() for k, _, v in (l.partition(b":") for l in lines[1:])}
    return int(lines[0].split(b" ")[1]), headers, body


def get(target, fields=b"Host: x\r\n", version=b"HTTP/1.1"):
    return b"GET " + target + b" " + version + b"\r\n" + fields + b"Connection: close\r\n\r\n"


class HeaderFieldSizes(unittest.TestCase):
    """A request with a Host, a Connection and one more field of a given size; the fields
    are over their bound from 65,502 bytes of value (each field counts its name, its value
    and 4 bytes)."""

    def test_any_field_over_the_bound_gets_431_and_the_service_goes_on(self):
        most = LIMIT - len(b"Host" + b"x") - len(b"Connection" + b"close") - len(b"X-A") - 3 * 4
        cases = [("value", most, 404), ("value", most + 1, 431)]
        for size in (65533, 65534, 70000, 200000):
            cases += [("value", size, 431), ("name", size, 431)]
        with Tgate() as t:
            for kind, size, expected in cases:
                with self.subTest(kind=kind, size=size):
                    field = b"X-A: " + b"a" * size if kind == "value" else b"X" * size + b": b"
                    status, headers, body = raw_exchange(t.port, get(b"/login", b"Host: x\r\n" + field + b"\r\n"))
                    self.assertEqual(status, expected)
                    self.assertIn("error", json.loads(body))
                    if expected == 431:
                        self.assertEqual(headers["connection"], "close")
                    self.assertIsNone(t.proc.poll(), "tgate ended")
            t.stdout_mark()
            refused = [l for l in t.stderr() if " - WARNING - Request refused with 431 from 127.0.0.1 to /login" in l]
            self.assertEqual(len(refused), len(cases) - 1, t.stderr())
            self.assertEqual(t.request("/login")[0], 404)

    def test_other_unreadable_requests_are_answered_and_the_service_goes_on(self):
        cases = [
            ("no Host in HTTP/1.1", get(b"/login", b""), 400),
            ("two Host fields", get(b"/login", b"Host: a\r\nHost: b\r\n"), 400),
            ("no Host in HTTP/1.0", get(b"/login", b"", b"HTTP/1.0"), 404),
            ("bad version", get(b"/login", version=b"HTTP/9.x"), 400),
            ("bad field", get(b"/login", b"Host: x\r\nBad Field: 1\r\n"), 400),
            ("body over its bound", b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1)
             + b"b" * (LIMIT + 1), 413),
            ("target over its bound", get(b"/login?" + b"q" * LIMIT), 414),
            ("cut short", b"GET /login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 400),
        ]
        with Tgate() as t:
            for name, request, expected in cases:
                with self.subTest(name):
                    if name == "cut short":
                        with socket.create_connection(("127.0.0.1", t.port), timeout=20) as s:
                            s.sendall(request)
                            s.shutdown(socket.SHUT_WR)
                            answer = s.recv(65536)
                        status = int(answer.split(b" ")[1])
                    else:
                        status, _, _ = raw_exchange(t.port, request)
                    self.assertEqual(status, expected)
            self.assertIsNone(t.proc.poll())
            self.assertEqual(t.request("/login")[0], 404)


def video(path, mime_type, name="clip"):
    return {"@type": "messageVideo", "video": {"@type": "video", "file_name": name, "mime_type": mime_type,
                                               "video": {"@type": "file", "path": path}}}


def document(path, mime_type):
    return {"@type": "messageDocument", "document": {"@type": "document", "file_name": "doc", "mime_type": mime_type,
                                                     "document": {"@type": "file", "path": path}}}


class ScriptInPosts(unittest.TestCase):
    PAGE = b"<html><script>document.title = 'ran:' + location.search</script><svg onload='x()'/></html>"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tgate-hostile-")
        cls.page = os.path.join(cls.tmp, "page.html")
        with open(cls.page, "wb") as f:
            f.write(cls.PAGE)
        cls.types = [("text/html", "application/octet-stream"), ("image/svg+xml", "application/octet-stream"),
                     ("application/xhtml+xml", "application/octet-stream"), ("TEXT/HTML; charset=utf-8",
                                                                            "application/octet-stream"),
                     ("video/mp4", "video/mp4"), ("audio/mpeg", "audio/mpeg"), ("image/png", "image/png")]
        messages = [{"id": i + 1, "date": 1700000000, "content": video(cls.page, mime)}
                    for i, (mime, _) in enumerate(cls.types)]
        messages.append({"id": 100, "date": 1700000000, "content": document(cls.page, "text/html")})
        world = {"accounts": [account()], "channels": [{"username": CHANNEL, "id": -1007, "title": "H",
                                                         "messages": messages}]}
        cls.t = Tgate(world=world, session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN})
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        shutil.rmtree(cls.tmp, True)

    def test_only_media_types_pass_and_every_media_answer_is_sandboxed(self):
        auth = {"Authorization": "Bearer " + TOKEN}
        for message_id, (given, sent) in enumerate(self.types, start=1):
            for headers in (auth, dict(auth, Range="bytes=0-9")):
                with self.subTest(given=given, range="Range" in headers):
                    status, answer, body = self.t.request("/video?channelUsername=%s&id=%d" % (CHANNEL, message_id),
                                                          headers=headers)
                    self.assertIn(status, (200, 206))
                    self.assertEqual(answer["content-type"], sent)
                    self.assertEqual(answer["x-content-type-options"], "nosniff")
                    self.assertEqual(answer["content-security-policy"], "sandbox")
        for target in ["/down?channelUsername=%s&id=100" % CHANNEL, "/video?channelUsername=%s&id=100" % CHANNEL,
                       "/down?channelUsername=%s" % CHANNEL, "/video?channelUsername=%s&id=1" % CHANNEL]:
            with self.subTest(target=target):
                status, answer, _ = self.t.request(target, headers=auth if "id=1" not in target else {})
                self.assertIn(status, (200, 400, 401, 404))
                self.assertEqual(answer["x-content-type-options"], "nosniff")
                self.assertEqual(answer["content-security-policy"], "sandbox")

    def test_a_browser_runs_no_script_of_a_post(self):
        from test_operations import Browser
        browser = Browser()
        try:
            for message_id in (1, 2):
                with self.subTest(message_id=message_id):
                    url = "http://127.0.0.1:%d/video?channelUsername=%s&id=%d&access_token=%s" % (
                        self.t.port, CHANNEL, message_id, TOKEN)
                    browser.open(url)
                    time.sleep(0.5)
                    self.assertFalse(browser.run("return document.title").startswith("ran:"))
        finally:
            browser.close()


class TokenSettings(unittest.TestCase):
    def test_an_empty_or_short_token_stops_the_start(self):
        for token in ["", "   ", "short"]:
            with self.subTest(token=token):
                with Tgate(env={"TGATE_ACCESS_TOKEN": token}, wait_listening=False) as t:
                    self.assertEqual(t.wait_exit(timeout=15), 1)
                    self.assertTrue(any("TGATE_ACCESS_TOKEN" in l for l in t.stderr()), t.stderr())

    def test_the_start_says_where_tgate_listens_and_whether_access_control_is_on(self):
        for env, words in [({}, "access control off"), ({"TGATE_ACCESS_TOKEN": TOKEN}, "access control on")]:
            with self.subTest(words=words):
                with Tgate(env=env) as t:
                    line = t.wait_stderr("Listening on ")
                    self.assertIn(" - INFO - Listening on 0.0.0.0:%d" % t.port, line)
                    self.assertIn(words, line)


class TokensAndTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tgate(session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN})
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()

    def test_the_bearer_scheme_is_case_insensitive(self):
        for value, expected in [("Bearer " + TOKEN, 200), ("bearer " + TOKEN, 200), ("BEARER   " + TOKEN, 200),
                                ("Basic " + TOKEN, 401), ("Bearer" + TOKEN, 401), ("bearer x" + TOKEN, 401)]:
            with self.subTest(value=value):
                self.assertEqual(self.t.request("/login/qr.json", headers={"Authorization": value})[0], expected)

    def test_absolute_form_targets_are_served(self):
        for target, expected in [(b"http://example.org/login/qr.json?access_token=" + TOKEN.encode(), 200),
                                 (b"HTTP://example.org:9999/login/qr.json?access_token=" + TOKEN.encode(), 200),
                                 (b"http://example.org/login/qr.json", 401),
                                 (b"https://[::1]/metrics?access_token=" + TOKEN.encode(), 200)]:
            with self.subTest(target=target):
                status, _, body = raw_exchange(self.t.port, get(target))
                self.assertEqual(status, expected, body)


class RefusalLog(unittest.TestCase):
    def test_each_refusal_is_logged_without_the_token_and_a_flood_is_cut(self):
        with Tgate(session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN}) as t:
            t.wait_signed_in()
            t.request("/login")
            t.request("/metrics", headers={"Authorization": "Bearer wrong-" + TOKEN})
            t.request("/video?id=1&channelUsername=c&expires=1&signature=" + "0" * 64)
            t.stdout_mark()
            lines = [l for l in t.stderr() if "Request refused" in l]
            self.assertEqual(len(lines), 3, t.stderr())
            for line, (status, route, reason) in zip(lines, [(401, "/login", "access token required"),
                                                            (401, "/metrics", "invalid access token"),
                                                            (403, "/video", "signed link")]):
                self.assertRegex(line, r" - WARNING - Request refused with %d from 127\.0\.0\.1 to %s: %s"
                                 % (status, re.escape(route), reason))
            # A flood: 30 lines in 5 s at most, then one line says that lines are dropped.
            time.sleep(5)
            before = len(t.stderr())
            for _ in range(300):
                t.request("/login")
            t.stdout_mark()
            flood = t.stderr()[before:]
            self.assertLessEqual(len([l for l in flood if "Request refused" in l]), 30 * 2, flood)
            self.assertLessEqual(len([l for l in flood if "their lines are dropped" in l]), 2, flood)
            self.assertGreaterEqual(len([l for l in flood if "their lines are dropped" in l]), 1, flood)
            time.sleep(5)
            t.request("/login")
            t.stdout_mark()
            self.assertRegex(t.stderr_text(), r"WARNING - \d+ lines of refused requests were dropped")
            self.assertFalse([l for l in t.stdout() + t.stderr() if TOKEN in l])


class QrPageToken(unittest.TestCase):
    def test_the_page_sends_its_token_in_a_header_and_drops_it_from_its_address(self):
        from test_operations import Browser
        world = {"accounts": [account()], "qr": {"account": "+15550000001", "refresh_ms": 60000}}
        browser = Browser()
        try:
            with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "40", "TGATE_ACCESS_TOKEN": TOKEN}) as t:
                t.wait_stdout("二维码链接为：")
                status, headers, _ = t.request("/login/qr?access_token=" + TOKEN)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-security-policy"], "frame-ancestors 'none'")
                self.assertEqual(headers["referrer-policy"], "no-referrer")
                browser.open("http://127.0.0.1:%d/login/qr?access_token=%s" % (t.port, TOKEN))
                self.assertEqual(browser.run("return location.href"), "http://127.0.0.1:%d/login/qr" % t.port)
                time.sleep(4.5)  # two polls of the page
                self.assertIsNotNone(browser.run("return document.querySelector('#code svg')"))
                # Every poll carried the token: none was refused.
                t.stdout_mark()
                self.assertFalse([l for l in t.stderr() if "Request refused" in l], t.stderr())
        finally:
            browser.close()


class ListenAddress(unittest.TestCase):
    def reachable(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.socket(family) as s:
            s.settimeout(2)
            return s.connect_ex((host, port)) == 0

    def test_tgate_listen_binds_one_address(self):
        cases = [(None, ["127.0.0.1", "127.0.0.2"], []), ("127.0.0.1", ["127.0.0.1"], ["127.0.0.2"])]
        if socket.has_ipv6 and self.reachable_v6():
            cases.append(("::1", ["::1"], ["127.0.0.1"]))
        for listen, open_on, closed_on in cases:
            with self.subTest(listen=listen):
                env = {"TGATE_LISTEN": listen} if listen else {}
                with Tgate(env=env, wait_listening=False) as t:
                    line = t.wait_stderr("Listening on ")
                    where = "[::1]:%d" % t.port if listen == "::1" else "%s:%d" % (listen or "0.0.0.0", t.port)
                    self.assertIn("Listening on " + where, line)
                    for host in open_on:
                        self.assertTrue(self.reachable(host, t.port), host)
                    for host in closed_on:
                        self.assertFalse(self.reachable(host, t.port), host)

    def reachable_v6(self):
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
            return True
        except OSError:
            return False

    def test_a_bad_address_stops_the_start(self):
        for value in ["localhost", "127.0.0.256", "0.0.0.0:80"]:
            with self.subTest(value=value):
                with Tgate(env={"TGATE_LISTEN": value}, wait_listening=False) as t:
                    self.assertEqual(t.wait_exit(timeout=15), 1)
                    self.assertTrue(any("TGATE_LISTEN" in l for l in t.stderr()), t.stderr())


if __name__ == "__main__":
    unittest.main()
