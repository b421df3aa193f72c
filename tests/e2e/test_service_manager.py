"""What the operator's service manager and tools see of tgate: the sd_notify protocol of
the Type=notify unit (READY=1 once it listens, STATUS= lines with the sign-in state, the
watchdog fed from the event loop) against a notify socket of the test's own, read by the
real libsystemd in tgate; `tgate --version` and the one version it shares with the
package, /api/v1/status and /openapi.json; the settings file named when a setting stops
the start; and a first run while Telegram cannot be reached, which the QR page and
/api/v1/status name from the start (the real TDLib, offline)."""
import datetime
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Tgate, account, standin_session_text

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
REAL_TDJSON = os.environ.get("TGATE_REAL_TDJSON", os.path.join(REPO, "node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so"))


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"^project\(tgate VERSION (\S+) ", f.read(), re.M).group(1)


class NotifySocket:
    """A datagram socket standing for systemd's notify socket: collects what tgate sends."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait_for(self, predicate, timeout=30):
        """The first message (one assignment per line) that predicate accepts."""
        deadline = time.time() + timeout
        for message in self.messages:
            if predicate(message):
                return message
        while time.time() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                message = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            self.messages.append(message)
            if predicate(message):
                return message
        raise AssertionError("no such notification; got %r" % self.messages)

    def close(self):
        self.sock.close()
        self.dir.cleanup()


class Notify(unittest.TestCase):
    def setUp(self):
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)

    def test_ready_once_listening_then_status_lines_of_the_sign_in(self):
        world = {"accounts": [account(first_name="Ann", username="ann")]}
        with Tgate(world=world, session_text=standin_session_text(), env={"NOTIFY_SOCKET": self.notify.path},
                   wait_listening=False) as t:
            self.notify.wait_for(lambda m: "READY=1" in m.splitlines())
            # READY=1 comes after the socket listens: a connection now is accepted.
            with socket.create_connection(("127.0.0.1", t.port), timeout=5):
                pass
            self.notify.wait_for(lambda m: m == "STATUS=Signed in as Ann @ann")
            t.wait_signed_in()

    def test_a_qr_sign_in_says_it_waits_for_the_scan(self):
        world = {"accounts": [account()], "qr": {"account": harness.DEFAULT_PHONE, "refresh_ms": 60000}}
        with Tgate(world=world, args=["--qr"], env={"NOTIFY_SOCKET": self.notify.path}) as t:
            t.wait_stdout("二维码链接为：")
            self.notify.wait_for(lambda m: m == "STATUS=Waiting for a QR scan (the page /login/qr)")

    def test_the_watchdog_is_fed_only_when_systemd_asks_for_it(self):
        # WATCHDOG_USEC is what systemd sets for WatchdogSec=; tgate answers at half of it.
        with Tgate(session_text=standin_session_text(),
                   env={"NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": "400000"}) as t:
            t.wait_signed_in()
            for _ in range(3):  # the loop keeps feeding it
                self.notify.messages = [m for m in self.notify.messages if m != "WATCHDOG=1"]
                self.notify.wait_for(lambda m: m == "WATCHDOG=1")
        quiet = NotifySocket()
        self.addCleanup(quiet.close)
        with Tgate(session_text=standin_session_text(), env={"NOTIFY_SOCKET": quiet.path}) as t:
            t.wait_signed_in()
            quiet.wait_for(lambda m: m.startswith("STATUS=Signed in"))
            self.assertNotIn("WATCHDOG=1", quiet.messages)


class Version(unittest.TestCase):
    def test_one_version_everywhere(self):
        version = project_version()
        printed = subprocess.run([harness.TGATE_BIN, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual((printed.returncode, printed.stdout, printed.stderr), (0, "tgate %s\n" % version, ""))
        with open(os.path.join(REPO, "deploy/debian/changelog")) as f:
            self.assertEqual(re.match(r"tgate \(([^)]+)\)", f.readline()).group(1), version)
        with Tgate() as t:
            self.assertEqual(t.get_json("/api/v1/status")[1]["version"], version)
            self.assertEqual(t.get_json("/openapi.json")[1]["info"]["version"], version)


class SettingsFile(unittest.TestCase):
    def test_a_setting_that_stops_the_start_names_the_file_to_edit(self):
        cases = [("no id", {"TELEGRAM_API_ID": ""}, "TELEGRAM_API_ID is not set"),
                 ("bad listen address", {"TGATE_LISTEN": "nowhere"}, "TGATE_LISTEN")]
        for name, env, error in cases:
            with self.subTest(name):
                with Tgate(env=dict(env, TGATE_SETTINGS_FILE="/etc/tgate/b.env"), wait_listening=False) as t:
                    self.assertEqual(t.wait_exit(), 1)
                    lines = t.stderr()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(error, lines[0])
                self.assertTrue(lines[0].startswith("tgate: error: "), lines[0])
                self.assertTrue(lines[0].endswith(" (edit /etc/tgate/b.env)"), lines[0])


class FirstRunOffline(unittest.TestCase):
    """The real TDLib in a network namespace without a route: Telegram is out of reach."""

    def test_status_and_qr_page_say_connecting_and_since_when_from_the_start(self):
        started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        notify = NotifySocket()
        self.addCleanup(notify.close)
        with Tgate(tdjson=REAL_TDJSON, args=["--qr"], env={"NOTIFY_SOCKET": notify.path}) as t:
            status = t.get_json("/api/v1/status")[1]
            self.assertIn(status["state"], ("starting", "signing_in", "qr"))
            self.assertIsNone(status["qr_link"])
            since = datetime.datetime.strptime(status["telegram_unreachable_since"], "%Y-%m-%dT%H:%M:%SZ")
            self.assertGreaterEqual(since.replace(tzinfo=datetime.timezone.utc), started)
            page = t.request("/login/qr")[2].decode()
            self.assertIn("Connecting to Telegram (since %s)" % status["telegram_unreachable_since"], page)
            self.assertNotIn("Scan the code", page.split('<p id="state">', 1)[1].split("</p>", 1)[0])
            notify.wait_for(lambda m: "; Telegram unreachable since " in m)
            # Once TDLib has said how it stands, the status names that state, as /metrics does.
            line = t.wait_stderr(" - INFO - Telegram connection: ")
            state = {"connecting": "connecting", "waiting for the network": "waiting_for_network"}[
                line.split("Telegram connection: ", 1)[1]]
            status = t.get_json("/api/v1/status")[1]
            self.assertEqual(status["telegram_connection"], state)
            self.assertEqual(status["telegram_unreachable_since"], since.strftime("%Y-%m-%dT%H:%M:%SZ"))
            self.assertIn('tgate_telegram_connection_state{state="%s"} 1' % state, t.request("/metrics")[2].decode())


if __name__ == "__main__":
    unittest.main()
