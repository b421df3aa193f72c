"""Connections that never finish a request or stop reading the answer, and running out of
file descriptors: other clients keep being served, and idle or stalled connections are
closed after the idle time-out."""
import os
import resource
import shutil
import socket
import tempfile
import time
import unittest

from harness import Tgate, channel_world, file_lines, standin_session_text

IDLE_TIMEOUT = 3
IDLE_CONNECTIONS = 1000
VIDEO_SIZE = 64 * 1024 * 1024


def raise_own_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def is_closed_by_peer(sock):
    """True when the server has closed the connection (EOF or reset), without waiting."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def wait_all_closed(sockets, timeout, tick=None):
    """Seconds until every socket was closed by the server, or None at the deadline;
    tick() runs between checks (to trickle bytes)."""
    start = time.time()
    open_ones = list(sockets)
    while open_ones and time.time() - start < timeout:
        if tick:
            tick(open_ones)
        time.sleep(0.2)
        open_ones = [s for s in open_ones if not is_closed_by_peer(s)]
    return None if open_ones else time.time() - start


class IdleConnections(unittest.TestCase):
    def setUp(self):
        if raise_own_file_limit(IDLE_CONNECTIONS + 200) < IDLE_CONNECTIONS + 200:
            self.skipTest("not enough file descriptors for this test")
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def connect(self, port, count):
        new = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(count)]
        self.sockets += new
        return new

    def test_silent_connections_do_not_block_others_and_are_closed_after_the_time_out(self):
        with Tgate(session_text=standin_session_text(), env={"TGATE_IDLE_TIMEOUT": str(IDLE_TIMEOUT)}) as t:
            t.wait_signed_in()
            silent = self.connect(t.port, IDLE_CONNECTIONS)
            for _ in range(5):
                self.assertEqual(t.request("/login", timeout=5)[2].decode(), "已登录")
            self.assertIsNotNone(wait_all_closed(silent, IDLE_TIMEOUT + 20), "idle connections stayed open")
            self.assertEqual(t.request("/login", timeout=5)[0], 200)

    def test_a_trickled_request_is_closed_at_the_time_out_however_often_bytes_arrive(self):
        with Tgate(session_text=standin_session_text(), env={"TGATE_IDLE_TIMEOUT": str(IDLE_TIMEOUT)}) as t:
            t.wait_signed_in()
            trickling = self.connect(t.port, 50)
            request = b"GET /login HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 1000

            def one_more_byte(open_ones):
                for s in open_ones:
                    try:
                        s.setblocking(True)
                        s.send(request[:1])
                    except OSError:
                        pass

            waited = wait_all_closed(trickling, IDLE_TIMEOUT + 20, tick=one_more_byte)
            self.assertIsNotNone(waited, "trickling connections stayed open")
            self.assertEqual(t.request("/login", timeout=5)[0], 200)

    def test_a_kept_alive_connection_is_closed_after_the_time_out_between_requests(self):
        with Tgate(session_text=standin_session_text(), env={"TGATE_IDLE_TIMEOUT": str(IDLE_TIMEOUT)}) as t:
            t.wait_signed_in()
            sock, = self.connect(t.port, 1)
            sock.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"200 OK", sock.recv(4096))
            self.assertIsNotNone(wait_all_closed([sock], IDLE_TIMEOUT + 20))


class StalledReaders(unittest.TestCase):
    def test_a_client_that_stops_reading_is_closed_and_its_download_cancelled(self):
        tmp = tempfile.mkdtemp(prefix="tgate-stall-")
        self.addCleanup(shutil.rmtree, tmp, True)
        video = os.path.join(tmp, "big.mp4")
        with open(video, "wb") as f:
            f.write(os.urandom(VIDEO_SIZE))  # far more than the sockets buffer
        journal = os.path.join(tmp, "journal.txt")
        content = {"@type": "messageVideo", "video": {"@type": "video", "mime_type": "video/mp4",
                                                      "video": {"@type": "file", "path": video}}}
        world = channel_world("stall", -1005, "Stall", {1: content}, file_journal=journal)
        with Tgate(world=world, session_text=standin_session_text(),
                   env={"TGATE_IDLE_TIMEOUT": str(IDLE_TIMEOUT)}) as t:
            t.wait_signed_in()
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", t.port))
                s.sendall(b"GET /video?channelUsername=stall&id=1 HTTP/1.1\r\nHost: x\r\n\r\n")
                # Read nothing until well past the time-out, then take what is left.
                deadline = time.time() + IDLE_TIMEOUT + 20
                while time.time() < deadline and not any(l.startswith("cancelDownloadFile") for l in file_lines(journal)):
                    time.sleep(0.2)
                self.assertTrue(any(l.startswith("cancelDownloadFile") for l in file_lines(journal)), file_lines(journal))
                received = 0
                s.settimeout(10)
                try:
                    while True:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            break
                        received += len(chunk)
                except ConnectionResetError:
                    pass
                self.assertLess(received, VIDEO_SIZE)
            self.assertEqual(t.request("/login", timeout=5)[0], 200)


class OutOfDescriptors(unittest.TestCase):
    def test_the_server_recovers_when_descriptors_run_out_without_flooding_the_log(self):
        limit = 64
        with Tgate(session_text=standin_session_text(), env={"TGATE_IDLE_TIMEOUT": "60"},
                   wrapper=("prlimit", "--nofile=%d:%d" % (limit, limit), "--")) as t:
            t.wait_signed_in()
            held = [socket.create_connection(("127.0.0.1", t.port), timeout=5) for _ in range(limit * 2)]
            try:
                t.wait_stderr("HTTP accept failed")
                time.sleep(1)  # ten retries' worth of time
            finally:
                for s in held:
                    s.close()
            self.assertEqual(t.request("/login", timeout=10)[2].decode(), "已登录")
            failures = [l for l in t.stderr() if "HTTP accept failed" in l]
            self.assertLessEqual(len(failures), 10, failures)


if __name__ == "__main__":
    unittest.main()
