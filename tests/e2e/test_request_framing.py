"""Requests an attacker writes, end to end: framing that could smuggle a second request, a
connection kept for token after token, tokens as written in a query, values that would
reorder a log line, and the token left in the process's environment."""
import re
import socket
import unittest

from harness import Tgate, standin_session_text

# "+" is one of a token's characters (RFC 6750's token68).
TOKEN = "frame+token/" + "0123456789abcdef" * 2
SMUGGLED = b"GET /nonexistent HTTP/1.1\r\nHost: x\r\n\r\n"


def exchange(port, data, timeout=20):
    """Sends raw bytes and reads every answer until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def statuses(answer):
    """The status of every answer in a stream of answers (no body here holds a status line)."""
    return [int(status) for status in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]


class Framing(unittest.TestCase):
    """A body whose end tgate cannot know is not read as the next request: the request is
    refused and its connection closed (RFC 9112, 6.1 and 6.3)."""

    def test_a_request_with_a_transfer_coding_tgate_cannot_frame_is_refused_and_nothing_follows(self):
        def request(fields, body=SMUGGLED, version=b"HTTP/1.1"):
            return b"GET /login " + version + b"\r\nHost: x\r\n" + fields + b"\r\n" + body

        cases = [
            ("last coding gzip", request(b"Transfer-Encoding: gzip\r\n"), 400),
            ("chunked then identity", request(b"Transfer-Encoding: chunked, identity\r\n"), 400),
            ("xchunked", request(b"Transfer-Encoding: xchunked\r\n"), 400),
            ("unknown coding with a length",
             request(b"Transfer-Encoding: foo\r\nContent-Length: %d\r\n" % len(SMUGGLED)), 400),
            ("chunked twice", request(b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n" + SMUGGLED), 400),
            ("empty coding", request(b"Transfer-Encoding: \r\n"), 400),
            ("in HTTP/1.0", request(b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n" + SMUGGLED, b"HTTP/1.0"), 400),
            ("a coding tgate does not decode", request(b"Transfer-Encoding: gzip, chunked\r\n",
                                                       b"0\r\n\r\n" + SMUGGLED), 501),
            ("two fields, the last chunked",
             request(b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + SMUGGLED), 501),
        ]
        with Tgate() as t:
            for name, data, expected in cases:
                with self.subTest(name):
                    answer = exchange(t.port, data)
                    self.assertEqual(statuses(answer), [expected], answer)
                    self.assertIn(b"Connection: close", answer)
            # Chunked alone is framed: both requests are answered.
            answer = exchange(t.port, b"GET /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      b"3\r\nabc\r\n0\r\n\r\n" + SMUGGLED.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
            self.assertEqual(statuses(answer)[1:], [404], answer)
            t.stderr_mark()
            refused = [l for l in t.stderr() if "WARNING - Request refused with" in l and "Transfer-Encoding" in l]
            self.assertEqual(len(refused), len(cases), t.stderr())
            self.assertFalse([l for l in t.stderr() if " - ERROR - " in l], t.stderr())


class Tokens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tgate(session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN})
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()

    def test_a_refused_request_ends_its_connection(self):
        wrong = b"GET /login HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong-%s\r\n\r\n" % TOKEN.encode()
        cases = [("wrong token", wrong, 401), ("no token", b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 401),
                 ("bad signature", b"GET /video?id=1&channelUsername=c&expires=99999999999&signature=" + b"0" * 64 +
                  b" HTTP/1.1\r\nHost: x\r\n\r\n", 403)]
        for name, request, expected in cases:
            with self.subTest(name):
                # Ten tries on one connection: only the first is answered.
                answer = exchange(self.t.port, request * 10)
                self.assertEqual(statuses(answer), [expected], answer)
                self.assertIn(b"Connection: close", answer)
        # A request that passes keeps its connection.
        good = b"GET /login HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n" % TOKEN.encode()
        self.assertEqual(statuses(exchange(self.t.port, good * 2 + good.replace(b"\r\n\r\n",
                                                                              b"\r\nConnection: close\r\n\r\n"))),
                         [200, 200, 200])

    def test_a_token_in_the_query_is_read_as_written(self):
        cases = [(TOKEN, 200), (TOKEN.replace("+", "%2B").replace("/", "%2F"), 200),
                 (TOKEN.replace("+", "%20"), 401), (TOKEN.replace("+", " "), 401)]
        for written, expected in cases:
            with self.subTest(written):
                if " " in written:
                    answer = exchange(self.t.port, b"GET /login?access_token=" + written.encode() +
                                      b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    # A blank in the target is no request at all.
                    self.assertEqual(statuses(answer), [400], answer)
                    continue
                self.assertEqual(self.t.request("/login?access_token=" + written)[0], expected)

    def test_the_token_is_not_left_in_the_environment(self):
        with open("/proc/%d/environ" % self.t.proc.pid, "rb") as f:
            environment = f.read()
        self.assertIn(b"TELEGRAM_API_ID=", environment)
        self.assertNotIn(TOKEN.encode(), environment)
        self.assertNotIn(TOKEN.split("+")[1].encode(), environment)
        # And it still guards every route.
        self.assertEqual(self.t.request("/login")[0], 401)
        self.assertEqual(self.t.request("/login", headers={"Authorization": "Bearer " + TOKEN})[0], 200)


class LogLines(unittest.TestCase):
    def test_bidirectional_controls_and_bytes_that_are_not_utf8_are_escaped(self):
        with Tgate(session_text=standin_session_text()) as t:
            t.wait_signed_in()
            # U+202E would show the rest of the line backwards; \xff is no character at all.
            t.request("/?keyword=k&channelUsername=evil%E2%80%AEgpj.exe%FFend")
            line = t.wait_stderr("channelUsernames=evil")
            self.assertIn("channelUsernames=evil\\u202egpj.exe\\xffend, keyword=k", line)
            t.stderr_mark()
            for line in t.stderr():
                self.assertNotIn("\u202e", line)
                self.assertNotIn("\ufffd", line)


if __name__ == "__main__":
    unittest.main()
