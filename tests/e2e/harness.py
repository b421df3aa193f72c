"""Runs the real tgate binary against the stand-in Telegram component for end-to-end tests.

A test describes a world (accounts, channels, media), starts tgate on a free port in a
temporary working directory and talks HTTP to it; standard output and standard error are
collected line by line so that tests can wait for the service's messages.
"""
import base64
import concurrent.futures
import secrets
import http.client
import json
import os
import queue
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

TGATE_BIN = os.path.abspath(os.environ.get("TGATE_BIN", os.path.join(os.path.dirname(__file__), "../../build/tgate")))
STANDIN_LIB = os.path.abspath(os.environ.get("TGATE_STANDIN_LIB", os.path.join(os.path.dirname(__file__), "../../build/libtdjson_standin.so")))
API_ID = "4242"
API_HASH = "0123456789abcdef0123456789abcdef"
SESSION_FILE = API_ID + "_session_0.txt"
DEFAULT_PHONE = "+15550000001"
# Answers are scanned for session texts up to this many bytes each.
SECRET_SCAN_LIMIT = 1 << 20
# Shorter "session texts" are test garbage, too short to find without false alarms.
MIN_SECRET_LENGTH = 16
# Called with every answer Tgate.request receives: (method, target, status, headers with
# lower-case names, body bytes). openapi_check.AnswerCheck records answers this way.
answer_observers = []


def free_port():
    """A port free now, below the kernel's range of ephemeral ports (32768 up): a port from
    that range can be taken by any client socket of the tests before tgate listens on it."""
    while True:
        port = random.randint(20000, 32767)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def standin_session_text(phone=DEFAULT_PHONE, key=None):
    """The session text tgate saves for a stand-in account signed in with this key; a key
    of its own unless one is given, since tgate refuses to run one session twice on a
    machine and tests run side by side."""
    key = key or "k-" + secrets.token_hex(8)
    binlog = "tgate-standin-binlog 1\naccount=%s\nkey=%s\n" % (phone, key)
    return "tgate1:" + base64.b64encode(binlog.encode()).decode()


def file_lines(path):
    """A text file's lines; none while it does not exist (the stand-in's journal, say)."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def account(phone=DEFAULT_PHONE, code="12345", first_name="Alice", **extra):
    return dict(phone=phone, code=code, first_name=first_name, **extra)


def channel_world(username, chat_id, title, messages, **knobs):
    """A world with the default account and one channel; messages maps channel message ids
    to TDLib message contents; knobs are further world keys."""
    world = {"accounts": [account()], **knobs}
    world["channels"] = [{"username": username, "id": chat_id, "title": title,
                          "messages": [{"id": i, "date": 1700000000 + i, "content": c} for i, c in messages.items()]}]
    return world


class Background:
    """Tests whose time goes into waiting (on a timeout, a slow close, a minute of outage)
    started on threads of their own when the module starts, so that their waits overlap
    the module's other tests. A test method calls run(name) to wait for its own and to
    raise what it raised, assertion failures included; wait_all() (tearDownModule) waits
    for the ones no test collected, so none outlives its module."""

    def __init__(self, bodies):
        """bodies: name -> a function of a TestCase, whose assert methods it uses."""
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(bodies)))
        self.futures = {name: self.pool.submit(body, unittest.TestCase()) for name, body in bodies.items()}

    def run(self, name):
        return self.futures[name].result()

    def wait_all(self):
        self.pool.shutdown(wait=True)


class Tgate:
    """A running tgate process. Use as a context manager; it is stopped (by PID) on exit."""

    def __init__(self, world=None, args=(), env=None, session_text=None, workdir=None, tdjson=None,
                 wait_listening=True, wrapper=()):
        """wrapper: a command that execs tgate (given as its trailing arguments) in the
        same process, e.g. to change its limits or mounts."""
        self.dir = workdir or tempfile.mkdtemp(prefix="tgate-e2e-")
        self.own_dir = workdir is None
        self.port = free_port()
        self.world_path = os.path.join(self.dir, "world.json")
        with open(self.world_path, "w") as f:
            json.dump(world if world is not None else {"accounts": [account()]}, f, ensure_ascii=False)
        if session_text is not None:
            with open(os.path.join(self.dir, SESSION_FILE), "w") as f:
                f.write(session_text)
        full_env = dict(os.environ)
        full_env.update({
            "TELEGRAM_API_ID": API_ID,
            "TELEGRAM_API_HASH": API_HASH,
            "TDJSON_PATH": tdjson or STANDIN_LIB,
            "TGATE_STANDIN_WORLD": self.world_path,
            "TMPDIR": self.dir,
        })
        full_env.update(env or {})
        self.args = ["--port", str(self.port)] + list(args)
        # Session texts this process knows; none may ever show in its output or answers.
        self.secrets = [session_text] if session_text else []
        for i, arg in enumerate(self.args):
            if arg.startswith("--auth="):
                self.secrets.append(arg.split("=", 1)[1])
            elif arg == "--auth" and i + 1 < len(self.args):
                self.secrets.append(self.args[i + 1])
        self.answers_seen = []
        self.stdout_lines = queue.Queue()
        self.stderr_lines = queue.Queue()
        self.stdout_seen = []
        self.stderr_seen = []
        self.proc = subprocess.Popen(list(wrapper) + [TGATE_BIN] + self.args, cwd=self.dir, env=full_env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True)]
        for r in self._readers:
            r.start()
        if wait_listening:
            self.wait_listening()

    @staticmethod
    def _pump(stream, q):
        for raw in iter(stream.readline, b""):
            q.put(raw.decode("utf-8", "replace").rstrip("\n"))
        q.put(None)

    def wait_listening(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self._finish_reading()
                raise AssertionError("tgate ended early with status %s; stderr: %s" % (self.proc.returncode, self.stderr_text()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("tgate did not listen on port %d" % self.port)

    def _drain(self, q, seen):
        while True:
            try:
                line = q.get_nowait()
            except queue.Empty:
                return
            if line is not None:
                seen.append(line)

    def stdout(self):
        self._drain(self.stdout_lines, self.stdout_seen)
        return list(self.stdout_seen)

    def stderr(self):
        self._drain(self.stderr_lines, self.stderr_seen)
        return list(self.stderr_seen)

    def _settled(self, getter, quiet=0.3, timeout=10):
        """How many lines there are once the stream has been quiet for `quiet` seconds, so
        that lines printed by earlier requests are not taken for later ones."""
        deadline = time.time() + timeout
        count = len(getter())
        while time.time() < deadline:
            time.sleep(quiet)
            now = len(getter())
            if now == count:
                break
            count = now
        return count

    def stdout_mark(self):
        return self._settled(self.stdout)

    def stderr_mark(self):
        return self._settled(self.stderr)

    def stderr_text(self):
        return "\n".join(self.stderr())

    def _wait(self, getter, predicate, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = getter()
            for line in lines:
                if predicate(line):
                    return line
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; stdout: %r; stderr: %r" % (what, self.stdout(), self.stderr()))

    def wait_stdout(self, text, timeout=15):
        """Waits for a line of standard output containing text; returns the line."""
        return self._wait(self.stdout, lambda l: text in l, timeout, repr(text))

    def wait_stderr(self, text, timeout=15):
        return self._wait(self.stderr, lambda l: text in l, timeout, repr(text))

    def wait_signed_in(self, timeout=15):
        """Waits until the client is published: the restore printed the user, or the session was saved."""
        return self._wait(self.stdout, lambda l: l.startswith("当前登录用户") or l.startswith("会话信息已保存"),
                          timeout, "sign-in")

    def session_file(self):
        """The session file's content, or None when there is none."""
        path = os.path.join(self.dir, SESSION_FILE)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def type(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def request(self, path, method="GET", headers=None, timeout=30):
        """Returns (status, headers as a dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, headers=headers or {})
            resp = conn.getresponse()
            body = resp.read()
            self.answers_seen.append(b"".join(b"%s: %s\n" % (k.encode(), v.encode()) for k, v in resp.getheaders()) +
                                     body[:SECRET_SCAN_LIMIT])
            headers = {k.lower(): v for k, v in resp.getheaders()}
            for observe in answer_observers:
                observe(method, path, resp.status, headers, body)
            return resp.status, headers, body
        finally:
            conn.close()

    def get_json(self, path, **kw):
        status, headers, body = self.request(path, **kw)
        return status, json.loads(body.decode("utf-8"))

    def wait_exit(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        self._finish_reading()
        return status

    def _finish_reading(self):
        """After the process has ended: its last lines are read once the readers reach the
        end of its output (a busy machine may run them well after the exit)."""
        for reader in self._readers:
            reader.join(timeout=5)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self._readers:
            reader.join(timeout=5)
        self.stdout()
        self.stderr()
        self.saved_session = self.session_file()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def leaked_secrets(self):
        """The known session texts (also the saved one) that appear in standard output,
        standard error or an HTTP answer this harness read. Call after stop()."""
        saved = self.saved_session
        secrets = set(self.secrets + ([saved.strip()] if saved else []))
        # The base64 part alone is the credential; a prefix on its own is not a leak.
        payloads = {s.split(":", 1)[-1] for s in secrets if len(s.split(":", 1)[-1]) >= MIN_SECRET_LENGTH}
        texts = ["\n".join(self.stdout_seen), "\n".join(self.stderr_seen)]
        answers = [a.decode("utf-8", "replace") for a in self.answers_seen]
        return sorted(p for p in payloads if any(p in t for t in texts + answers))

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        self.stop()
        if exc_type is None:
            leaked = self.leaked_secrets()
            if leaked:
                raise AssertionError("a session text appeared in tgate's output or answers")
