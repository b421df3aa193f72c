"""What operators do to a running service: hang up its terminal, close the pipe it writes
to, press Ctrl-C at a password prompt, leave a FIFO at the session path, send very long
requests, send values that would forge log lines, repeat options, scan the QR code on a
light terminal, and sign in by QR with a 2-step password and no console."""
import fcntl
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import harness
from harness import Tgate, account, channel_world, free_port, standin_session_text, SESSION_FILE

LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (INFO|WARNING|ERROR) - .*")


def td_directories(directory):
    return [d for d in os.listdir(directory) if d.startswith("tgate-td-")]


def base_env(workdir, world_path):
    return dict(os.environ, TELEGRAM_API_ID=harness.API_ID, TELEGRAM_API_HASH=harness.API_HASH,
                TDJSON_PATH=harness.STANDIN_LIB, TGATE_STANDIN_WORLD=world_path, TMPDIR=workdir)


def write_world(directory, world):
    import json
    path = os.path.join(directory, "world.json")
    with open(path, "w") as f:
        json.dump(world, f, ensure_ascii=False)
    return path


def wait_port(port, proc, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("tgate ended early with status %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("tgate did not listen")


def http_get(port, path, timeout=10):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class StopSignals(unittest.TestCase):
    def test_hang_up_and_quit_end_the_service_like_terminate(self):
        for sig in (signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM):
            with self.subTest(signal=sig.name), Tgate(session_text=standin_session_text()) as t:
                t.wait_signed_in()
                self.assertEqual(len(td_directories(t.dir)), 1)
                t.proc.send_signal(sig)
                self.assertEqual(t.wait_exit(), 128 + sig)
                # The directory holds td.binlog, the account's authorisation.
                self.assertEqual(td_directories(t.dir), [])


class ClosedOutput(unittest.TestCase):
    """A log pipe that goes away (tgate ... | head -c1) must not end the service."""

    def run_with_closed(self, stream):
        workdir = tempfile.mkdtemp(prefix="tgate-e2e-")
        world = channel_world("films", -1001, "Films", {1: {"@type": "messageText", "text": {
            "@type": "formattedText", "text": "https://pan.quark.cn/s/abc123", "entities": []}}})
        env = base_env(workdir, write_world(workdir, world))
        with open(os.path.join(workdir, SESSION_FILE), "w") as f:
            f.write(standin_session_text())
        port = free_port()
        read_end, write_end = os.pipe()
        streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: write_end}
        proc = subprocess.Popen([harness.TGATE_BIN, "--port", str(port)], cwd=workdir, env=env,
                                stdin=subprocess.DEVNULL, stdout=streams["stdout"], stderr=streams["stderr"])
        os.close(write_end)
        try:
            # The first line arrives; then the reader goes away, as head -c1 does.
            ready, _, _ = select.select([read_end], [], [], 15)
            self.assertTrue(ready, "nothing was written to " + stream)
            os.read(read_end, 1)
            os.close(read_end)
            wait_port(port, proc)
            deadline = time.time() + 15
            while http_get(port, "/login")[1].decode() != "已登录" and time.time() < deadline:
                time.sleep(0.1)
            # Each of these writes status or log lines into the closed pipe.
            for _ in range(3):
                self.assertEqual(http_get(port, "/login"), (200, "已登录".encode()))
                status, body = http_get(port, "/?keyword=abc123&channelUsername=films")
                self.assertEqual(status, 200)
                self.assertIn(b"pan.quark.cn/s/abc123", body)
            self.assertIsNone(proc.poll(), "tgate ended with status %s" % proc.returncode)
            proc.terminate()
            self.assertEqual(proc.wait(timeout=10), 128 + signal.SIGTERM)
            self.assertEqual(td_directories(workdir), [])
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            import shutil
            shutil.rmtree(workdir, ignore_errors=True)

    def test_closed_standard_output(self):
        self.run_with_closed("stdout")

    def test_closed_standard_error(self):
        self.run_with_closed("stderr")


class PtyTgate:
    """tgate on a pseudo-terminal of its own, as an operator's shell starts it."""

    def __init__(self, world):
        self.dir = tempfile.mkdtemp(prefix="tgate-e2e-")
        self.port = free_port()
        env = base_env(self.dir, write_world(self.dir, world))
        self.master, self.slave = os.openpty()

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen([harness.TGATE_BIN, "--port", str(self.port)], cwd=self.dir, env=env,
                                     stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True, preexec_fn=controlling_terminal)
        self.output = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.output += chunk

    def wait_for(self, text, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if text.encode() in self.output:
                    return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %r; output: %r" % (text, self.output))

    def type(self, data):
        os.write(self.master, data)

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


class Terminal(unittest.TestCase):
    def test_ctrl_c_at_the_password_prompt_gives_the_echo_back(self):
        t = PtyTgate({"accounts": [account(password="s3cret")]})
        try:
            t.wait_for("请输入手机号码")
            t.type(b"+15550000001\n")
            t.wait_for("请输入收到的登录验证码")
            t.type(b"12345\n")
            t.wait_for("请输入两步验证密码")
            time.sleep(0.2)
            self.assertFalse(t.echo_on())
            t.type(b"\x03")  # Ctrl-C: SIGINT from the terminal
            self.assertEqual(t.proc.wait(timeout=10), 128 + signal.SIGINT)
            self.assertTrue(t.echo_on(), "the terminal was left without echo")
            self.assertEqual(td_directories(t.dir), [])
        finally:
            t.close()


class SessionPath(unittest.TestCase):
    def test_a_fifo_at_the_session_path_ends_the_sign_in_and_the_server_keeps_serving(self):
        workdir = tempfile.mkdtemp(prefix="tgate-e2e-")
        os.mkfifo(os.path.join(workdir, SESSION_FILE), 0o600)
        with Tgate(workdir=workdir) as t:
            line = t.wait_stdout("登录失败")
            self.assertIn("not a regular file", line)
            status, _, body = t.request("/login", timeout=5)
            self.assertEqual((status, body), (404, b'{"error":"No QR login process found"}'))
            t.proc.terminate()
            self.assertEqual(t.wait_exit(timeout=10), 128 + signal.SIGTERM)
            os.unlink(os.path.join(workdir, SESSION_FILE))  # the harness reads the session file at the end
        import shutil
        shutil.rmtree(workdir, ignore_errors=True)


def raw_exchange(port, data, timeout=15):
    """Sends raw bytes and reads until the server closes; returns (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


class RequestSize(unittest.TestCase):
    NAME = "channel_name"  # 12 characters: 700 of them make a target of over 8 KiB

    def world(self):
        return channel_world(self.NAME, -1002, "C", {1: {"@type": "messageText", "text": {
            "@type": "formattedText", "text": "https://pan.quark.cn/s/abc123", "entities": []}}})

    def test_long_channel_lists_are_answered(self):
        cjk = "电影名"  # 9 bytes, 27 once percent-encoded
        cases = [(self.NAME, 700), (cjk, 300)]
        # Over the default of 500 names a request: the operator allows more.
        with Tgate(world=self.world(), session_text=standin_session_text(),
                   env={"TGATE_SEARCH_MAX_CHANNELS": "1000"}) as t:
            t.wait_signed_in()
            for name, count in cases:
                with self.subTest(name=name):
                    import urllib.parse
                    query = urllib.parse.urlencode({"keyword": "abc123", "channelUsername": ",".join([name] * count)})
                    self.assertGreater(len(query), 8192)
                    status, answer = t.get_json("/?" + query, timeout=60)
                    self.assertEqual(status, 200)
                    self.assertEqual(len(answer["results"]), count)
                    if name == self.NAME:
                        self.assertTrue(all("abc123" in r for r in answer["results"]))

    def test_heads_over_the_bounds_answer_414_and_431_with_a_json_body(self):
        limit = 64 * 1024
        big_target = "/?keyword=a&channelUsername=" + "x" * (limit + 10)
        fields = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"v" * 1000) for i in range(70))
        near_target = "/login?pad=" + "y" * (limit - 100)
        near_fields = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"v" * 1000) for i in range(60))
        cases = [
            ("target", b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % big_target.encode(), 414),
            ("header fields", b"GET /login HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n", 431),
            ("both over", b"GET %s HTTP/1.1\r\nHost: x\r\n" % big_target.encode() + fields + b"\r\n", 414),
            ("both just under", b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % near_target.encode()
             + near_fields + b"\r\n", 404),
        ]
        with Tgate() as t:
            for name, request, expected in cases:
                with self.subTest(name):
                    status, body = raw_exchange(t.port, request)
                    self.assertEqual(status, expected)
                    if expected != 404:
                        self.assertIn(b'"error"', body)
            warnings = [l for l in t.stderr() if " - WARNING - Request refused with " in l]
            self.assertEqual(len(warnings), 3, t.stderr())
            # The server goes on serving.
            self.assertEqual(t.request("/login")[0], 404)


class LogLines(unittest.TestCase):
    FORGED = "2026-01-01 00:00:00,000 - ERROR - forged"

    def test_request_values_cannot_start_a_log_line(self):
        import urllib.parse
        bad = "x\n" + self.FORGED + "\r\n" + self.FORGED
        with Tgate(session_text=standin_session_text()) as t:
            t.wait_signed_in()
            t.request("/?" + urllib.parse.urlencode({"keyword": bad, "channelUsername": "a," + bad}))
            t.request("/video?" + urllib.parse.urlencode({"id": "1", "channelUsername": bad}))
            # A Range that does not parse is logged with the error; U+0085 is a line end to some viewers.
            t.request("/video?" + urllib.parse.urlencode({"id": "1", "channelUsername": "c"}),
                      headers={"Range": "bytes=\u0085x".encode()})
            t.request("/?" + urllib.parse.urlencode({"keyword": "k", "channelUsername": "c", "count": bad}))
            t.request("/login")
            t.stdout_mark()
            lines = t.stderr()
            for line in lines:
                self.assertRegex(line, LOG_LINE)
                self.assertNotIn("\u0085", line)
            forged = [l for l in lines if "forged" in l]
            self.assertGreaterEqual(len(forged), 4, lines)
            self.assertFalse([l for l in lines if l.startswith(self.FORGED)])
            self.assertTrue(any("keyword=x\\n" + self.FORGED + "\\r\\n" in l for l in forged), forged)


class RepeatedOptions(unittest.TestCase):
    def test_the_last_value_counts(self):
        # The harness puts "--port P" first; a wrapper script appends its overrides.
        port = free_port()
        with Tgate(args=["--port", "1", "--picNone", "--picNone", "--port", str(port)], wait_listening=False) as t:
            t.port = port
            t.wait_listening()
            status, answer = t.get_json("/down?id=1&channelUsername=c")
            self.assertEqual((status, answer), (200, {"error": "不支持图片"}))


# Terminal colours as a terminal shows them: the 16 basic ones and the two of the 256-colour
# cube the code uses.
BASIC = [(0, 0, 0), (205, 0, 0), (0, 205, 0), (205, 205, 0), (0, 0, 238), (205, 0, 205), (0, 205, 205),
         (229, 229, 229), (127, 127, 127), (255, 0, 0), (0, 255, 0), (255, 255, 0), (92, 92, 255),
         (255, 0, 255), (0, 255, 255), (255, 255, 255)]
THEMES = {"light": ((0, 0, 0), (255, 255, 255)), "dark": ((204, 204, 204), (0, 0, 0))}


def colour_256(n):
    if n < 16:
        return BASIC[n]
    if n < 232:
        n -= 16
        steps = [0, 95, 135, 175, 215, 255]
        return steps[n // 36], steps[(n // 6) % 6], steps[n % 6]
    grey = 8 + 10 * (n - 232)
    return grey, grey, grey


def render_terminal(lines, theme, cell=6):
    """The lines as a terminal with this theme draws them: a binary PPM image."""
    default_fg, default_bg = THEMES[theme]
    rows = []
    for line in lines:
        fg, bg = default_fg, default_bg
        cells = []
        for token in re.findall(r"\x1b\[[0-9;]*m|.", line):
            if token.startswith("\x1b["):
                params = [int(p) if p else 0 for p in token[2:-1].split(";")]
                i = 0
                while i < len(params):
                    p = params[i]
                    if p == 0:
                        fg, bg = default_fg, default_bg
                    elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                        if p == 38:
                            fg = colour_256(params[i + 2])
                        else:
                            bg = colour_256(params[i + 2])
                        i += 2
                    elif 30 <= p <= 37:
                        fg = BASIC[p - 30]
                    elif 40 <= p <= 47:
                        bg = BASIC[p - 40]
                    elif p == 39:
                        fg = default_fg
                    elif p == 49:
                        bg = default_bg
                    i += 1
                continue
            top, bottom = {"█": (fg, fg), "▀": (fg, bg), "▄": (bg, fg)}.get(token, (bg, bg))
            cells.append((top, bottom))
        rows.append(cells)
    margin = 4
    width = max(len(r) for r in rows) + 2 * margin
    pixels = []
    blank = [default_bg] * width
    for _ in range(margin * 2):
        pixels.append(blank)
    for cells in rows:
        cells = [(default_bg, default_bg)] * margin + cells + [(default_bg, default_bg)] * (width - margin - len(cells))
        pixels.append([c[0] for c in cells])
        pixels.append([c[1] for c in cells])
    for _ in range(margin * 2):
        pixels.append(blank)
    data = bytearray()
    for row in pixels:
        line = bytearray()
        for rgb in row:
            line += bytes(rgb) * cell
        data += bytes(line) * cell
    return b"P6\n%d %d\n255\n" % (width * cell, len(pixels) * cell) + bytes(data)


class QrCode(unittest.TestCase):
    def test_the_drawn_code_scans_on_light_and_dark_terminals_within_80_columns(self):
        world = {"accounts": [account()], "qr": {"account": "+15550000001", "refresh_ms": 60000}}
        with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "30"}) as t:
            link_line = t.wait_stdout("二维码链接为：")
            link = link_line[len("二维码链接为："):]
            lines = t.stdout()
            code = lines[lines.index("重新授权") + 1:lines.index(link_line)]
            self.assertGreater(len(code), 10)
            for line in code:
                self.assertLessEqual(len(re.sub(r"\x1b\[[0-9;]*m", "", line)), 80)
            for theme in THEMES:
                with self.subTest(theme=theme), tempfile.NamedTemporaryFile(suffix=".ppm") as image:
                    image.write(render_terminal(code, theme))
                    image.flush()
                    decoded = subprocess.run(["zbarimg", "--raw", "-q", image.name], capture_output=True, timeout=30)
                    if os.environ.get("TGATE_KEEP_QR"):
                        import shutil
                        shutil.copy(image.name, "/tmp/qr-%s.ppm" % theme)
                    self.assertEqual(decoded.stdout.decode().strip(), link, decoded.stderr.decode())


class QrWithPassword(unittest.TestCase):
    def test_no_console_for_the_2_step_password_ends_the_sign_in_plainly(self):
        world = {"accounts": [account(password="pw")],
                 "qr": {"account": "+15550000001", "accept_after_ms": 300, "refresh_ms": 60000}}
        with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "5"}) as t:
            t.proc.stdin.close()
            line = t.wait_stdout("登录失败")
            self.assertIn("2-step password", line)
            self.assertIn("console", line)
            self.assertFalse([l for l in t.stdout() if l.startswith("扫码等待失败")])
            self.assertIsNone(t.session_file())
            # The sign-in has ended; the server answers with the last QR link.
            status, _, body = t.request("/login")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"tg://login?token="))
            self.assertIsNone(t.proc.poll())


if __name__ == "__main__":
    unittest.main()
