"""Faults end to end: Telegram failing or slow, and the session file under a read-only
directory or a process killed while saving. The service must keep serving, report
failures as failures and never leave a torn or lost session file."""
import base64
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Tgate, account, file_lines, standin_session_text, SESSION_FILE

PHONE = "+15550000001"
LINK = "https://pan.quark.cn/s/abc123"
OTHER_LINK = "https://pan.quark.cn/s/def456"
PICTURE_SIZE = 32 * 1024 * 1024


def text_message(text):
    return {"@type": "messageText", "text": {"@type": "formattedText", "text": text, "entities": []}}


def media_world(tmp, **knobs):
    """Two channels with a share link each, and a picture and a video in a third."""
    with open(os.path.join(tmp, "clip.mp4"), "wb") as f:
        f.write(bytes(range(256)) * 4096)  # 1 MiB
    with open(os.path.join(tmp, "pic.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff" + b"p" * 1000)
    video = {"@type": "messageVideo", "caption": {"@type": "formattedText", "text": "clip", "entities": []},
             "video": {"@type": "video", "file_name": "clip.mp4", "mime_type": "video/mp4",
                       "video": {"@type": "file", "path": os.path.join(tmp, "clip.mp4")}}}
    photo = {"@type": "messagePhoto", "caption": {"@type": "formattedText", "text": "pic", "entities": []},
             "photo": {"@type": "photo", "sizes": [{"@type": "photoSize", "type": "x", "width": 10, "height": 10,
                                                    "photo": {"@type": "file", "path": os.path.join(tmp, "pic.jpg")}}]}}
    world = {"accounts": [account()], **knobs, "channels": [
        {"username": "alpha", "id": -1001, "title": "Alpha",
         "messages": [{"id": 1, "date": 1700000001, "content": text_message("Movie " + LINK)}]},
        {"username": "beta", "id": -1002, "title": "Beta",
         "messages": [{"id": 2, "date": 1700000002, "content": text_message("Movie " + OTHER_LINK)}]},
        {"username": "media", "id": -1003, "title": "Media",
         "messages": [{"id": 3, "date": 1700000003, "content": video},
                      {"id": 4, "date": 1700000004, "content": photo}]},
    ]}
    return world


def in_a_directory_of_its_own(body):
    """body(case, tmp) as a body for harness.Background: tmp is a directory of its own,
    removed afterwards."""
    def run(case):
        tmp = tempfile.mkdtemp(prefix="tgate-faults-")
        try:
            body(case, tmp)
        finally:
            shutil.rmtree(tmp, True)
    return run


def failed_resolution_spoils_only_its_channel(case, tmp):
    """TelegramFaults' test of a resolution that fails for good: 31 s of TDLib's retries."""
    # After the first resolution, Telegram fails six in a row: TDLib waits 1, 2, 4, 8 and
    # 16 s between them and then gives up on that resolution with 429 (retry after 32).
    world = media_world(tmp, fail_requests={"searchPublicChat": {"code": 500, "message": "INTERNAL",
                                                                 "after": 1, "times": 6}})
    with Tgate(world=world, session_text=standin_session_text()) as t:
        t.wait_signed_in()
        status, body = t.get_json("/?keyword=Movie&channelUsername=alpha,beta", timeout=60)
        case.assertEqual(status, 200)
        # The searches run at once: exactly one of the two resolutions met the failures.
        case.assertEqual(sum(1 for r in body["results"] if r == ""), 1, body)
        t.wait_stderr("Too Many Requests: retry after 32")
        status, body = t.get_json("/?keyword=Movie&channelUsername=alpha,beta")
        case.assertEqual(status, 200)
        case.assertIn(LINK, body["results"][0])
        case.assertIn(OTHER_LINK, body["results"][1])


def failing_search_and_fetch_answer_as_failures(case, tmp):
    """TelegramFaults' test of a search and a message fetch that fail for good: 31 s of
    TDLib's retries."""
    # Telegram fails every search and message fetch: TDLib gives each up after about 31 s.
    world = media_world(tmp, fail_requests={"searchChatMessages": {"code": 500, "message": "SEARCH_DOWN"},
                                            "getMessage": {"code": 500, "message": "FETCH_DOWN"}})
    with Tgate(world=world, session_text=standin_session_text()) as t:
        t.wait_signed_in()
        answers = {}
        paths = ["/?keyword=Movie&channelUsername=alpha", "/video?channelUsername=media&id=3",
                 "/down?channelUsername=media&id=4"]
        threads = [threading.Thread(target=lambda p=p: answers.update({p: t.request(p, timeout=60)}))
                   for p in paths]
        for thread in threads:
            thread.start()
        time.sleep(1)
        case.assertEqual(t.request("/login")[2].decode(), "已登录")  # served meanwhile
        for thread in threads:
            thread.join(timeout=60)
        case.assertEqual(answers[paths[0]][::2], (200, b'{"results":[""]}'))
        for path in paths[1:]:
            with case.subTest(path):
                case.assertEqual(answers[path][0], 500)
        case.assertEqual(t.request("/login")[2].decode(), "已登录")


class TelegramFaults(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tgate-faults-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_a_server_error_is_retried_by_tdlib_unseen(self):
        # Telegram answers the first resolution with a server error: TDLib sends it again a
        # second later, and the search finds both channels.
        world = media_world(self.tmp, fail_requests={"searchPublicChat": {"code": 500, "message": "INTERNAL", "times": 1}})
        with Tgate(world=world, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            started = time.monotonic()
            status, body = t.get_json("/?keyword=Movie&channelUsername=alpha,beta")
            self.assertGreaterEqual(time.monotonic() - started, 1)
            self.assertEqual(status, 200)
            self.assertIn(LINK, body["results"][0])
            self.assertIn(OTHER_LINK, body["results"][1])
            self.assertNotIn("INTERNAL", t.stderr_text())

    def test_failed_resolution_spoils_only_its_channel_and_is_not_remembered(self):
        BACKGROUND.run("failed_resolution")

    def test_failing_search_and_message_fetch_answer_as_failures_and_the_server_keeps_serving(self):
        BACKGROUND.run("failing_search_and_fetch")

    def test_a_failed_download_is_not_remembered(self):
        world = media_world(self.tmp, fail_requests={"downloadFile": {"code": 400, "message": "FILE_GONE", "times": 1}})
        with Tgate(world=world, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            self.assertEqual(t.request("/down?channelUsername=media&id=4")[0], 500)
            status, _, body = t.request("/down?channelUsername=media&id=4")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"\xff\xd8\xff"))

    def test_a_slow_answer_holds_up_only_its_own_request(self):
        world = media_world(self.tmp, slow_requests={"getMessage": 4000})
        with Tgate(world=world, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            slow = {}
            thread = threading.Thread(target=lambda: slow.update(
                answer=t.request("/video?channelUsername=media&id=3", headers={"Range": "bytes=0-99"})))
            thread.start()
            time.sleep(0.3)  # let the slow request reach Telegram first
            self.assertEqual(t.request("/login")[2].decode(), "已登录")
            status, body = t.get_json("/?keyword=Movie&channelUsername=alpha")
            self.assertIn(LINK, body["results"][0])
            self.assertTrue(thread.is_alive(), "the slow request should still be waiting")
            thread.join(timeout=30)
            status, _, body = slow["answer"]
            self.assertEqual((status, body), (206, bytes(range(100))))

    def test_a_client_that_leaves_mid_picture_still_gets_the_file_deleted(self):
        journal = os.path.join(self.tmp, "journal.txt")
        world = media_world(self.tmp, file_journal=journal)
        with open(os.path.join(self.tmp, "pic.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff" + os.urandom(PICTURE_SIZE))  # more than the sockets buffer
        with Tgate(world=world, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            with socket.create_connection(("127.0.0.1", t.port), timeout=30) as s:
                s.sendall(b"GET /down?channelUsername=media&id=4 HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b"200 OK", s.recv(4096))
            deadline = time.time() + 20
            while time.time() < deadline and not any(l.startswith("deleteFile ") for l in file_lines(journal)):
                time.sleep(0.05)
            self.assertTrue(any(l.startswith("deleteFile ") for l in file_lines(journal)), file_lines(journal))
            status, _, body = t.request("/down?channelUsername=media&id=4")
            self.assertEqual((status, len(body)), (200, PICTURE_SIZE + 3))


def poll(check, timeout=20):
    """check()'s first true value within timeout seconds, else its last."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value or time.time() > deadline:
            return value
        time.sleep(0.05)


def metric(t, line_start):
    """The value of the /metrics line that starts so, or None."""
    for line in t.request("/metrics")[2].decode().splitlines():
        if line.startswith(line_start):
            return float(line.rsplit(" ", 1)[1])
    return None


class TelegramWaits(unittest.TestCase):
    """A wait on Telegram is bounded by TGATE_TELEGRAM_TIMEOUT, and ends with its client."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tgate-waits-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_a_request_telegram_does_not_answer_gets_its_failure_answer_after_the_timeout(self):
        # Telegram answers searches and message fetches only after a minute.
        world = media_world(self.tmp, search_latency_ms=60000, slow_requests={"getMessage": 60000})
        with Tgate(world=world, session_text=standin_session_text(), env={"TGATE_TELEGRAM_TIMEOUT": "2"}) as t:
            t.wait_signed_in()
            cases = [
                # (path, status, body), each answered long before Telegram would
                ("/?keyword=Movie&channelUsername=alpha", 200, b'{"results":[""]}'),
                ("/video?channelUsername=media&id=3", 500, None),
                ("/down?channelUsername=media&id=4", 500, None),
                # The API says what happened: Telegram did not answer in time.
                ("/api/v1/file?channel=media&id=3", 504, None),
            ]
            for path, expected_status, expected_body in cases:
                with self.subTest(path):
                    status, _, body = t.request(path, timeout=30)
                    self.assertEqual(status, expected_status)
                    if expected_body is not None:
                        self.assertEqual(body, expected_body)
            t.wait_stderr("Telegram did not answer searchChatMessages within 2 s")
            t.wait_stderr("Telegram did not answer getMessage within 2 s")
            self.assertGreaterEqual(
                metric(t, 'tgate_tdlib_request_errors_total{kind="timeout",type="searchChatMessages"}'), 1)

    def test_work_for_a_client_that_went_away_is_cancelled(self):
        journal = os.path.join(self.tmp, "journal.txt")
        # Searches take a minute; the picture comes at 64 KiB/s.
        world = media_world(self.tmp, search_latency_ms=60000, file_journal=journal,
                            download_bytes_per_second=64 * 1024)
        with open(os.path.join(self.tmp, "pic.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff" + os.urandom(4 * 1024 * 1024))
        with Tgate(world=world, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            for path, route in [("/?keyword=Movie&channelUsername=alpha", "/"),
                                ("/down?channelUsername=media&id=4", "/down")]:
                with self.subTest(path):
                    gone = 'tgate_http_requests_total{route="%s",status="499"}' % route
                    with socket.create_connection(("127.0.0.1", t.port), timeout=30) as s:
                        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
                        time.sleep(1)
                    self.assertEqual(poll(lambda: metric(t, gone)), 1)
            # The picture's download stopped with its client.
            self.assertTrue(poll(lambda: any(l.startswith("cancelDownloadFile ") for l in file_lines(journal))),
                            file_lines(journal))
            # The server serves on: the next search runs (and waits) as usual.
            self.assertEqual(t.request("/login")[2].decode(), "已登录")


def run_sign_in(workdir, wrapper=(), env=None):
    """Starts tgate on workdir's session file and answers the console dialogue."""
    t = Tgate(workdir=workdir, wrapper=wrapper, env=env,
              world={"accounts": [account(revoked_keys=["faults-old"])]})
    t.wait_stdout("重新授权")
    t.type(PHONE)
    t.type("12345")
    return t


def is_working_session(text):
    if not text.startswith("tgate1:"):
        return False
    binlog = base64.b64decode(text[len("tgate1:"):]).decode()
    return binlog.startswith("tgate-standin-binlog 1\n") and ("account=%s\n" % PHONE) in binlog \
        and "key=faults-old\n" not in binlog


class SessionFileFaults(unittest.TestCase):
    OLD = standin_session_text(key="faults-old")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tgate-session-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # TDLib's private directories go elsewhere: only the session file's directory is read-only.
        self.tmpdir = tempfile.mkdtemp(prefix="tgate-tdlib-")
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        with open(os.path.join(self.dir, SESSION_FILE), "w") as f:
            f.write(self.OLD)

    def read_only_wrapper(self):
        """Makes the working directory read-only for tgate alone: a read-only bind mount in
        a mount namespace of its own when running as root (root ignores permissions),
        else the directory's mode."""
        if os.geteuid() != 0:
            os.chmod(self.dir, 0o555)
            self.addCleanup(os.chmod, self.dir, 0o755)
            return ()
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
            self.skipTest("cannot make a mount namespace here")
        script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && cd "$0" && exec "$@"'
        return ("unshare", "--mount", "sh", "-c", script, self.dir)

    def test_a_read_only_directory_fails_the_save_and_keeps_the_old_file(self):
        t = run_sign_in(self.dir, wrapper=self.read_only_wrapper(), env={"TMPDIR": self.tmpdir})
        try:
            line = t.wait_stdout("登录失败")
            self.assertIn(SESSION_FILE, line)
            self.assertNotIn("会话信息已保存", "\n".join(t.stdout()))
            self.assertEqual(t.request("/login")[0], 404)  # no client was published
            self.assertEqual(t.request("/?keyword=a&channelUsername=b")[0], 200)
            self.assertIsNone(t.proc.poll())
        finally:
            t.stop()
        with open(os.path.join(self.dir, SESSION_FILE)) as f:
            self.assertEqual(f.read(), self.OLD)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["world.json", SESSION_FILE]))

    def test_a_process_killed_while_saving_leaves_the_old_or_the_new_file(self):
        new_session = None
        # Kill points spread over the sign-in, the wait for TDLib's files to settle and the
        # write (about 0.25 s after the code here); None: right after the save is reported.
        for delay in [i * 0.025 for i in range(20)] + [None]:
            with open(os.path.join(self.dir, SESSION_FILE), "w") as f:
                f.write(self.OLD)
            t = run_sign_in(self.dir, env={"TMPDIR": self.tmpdir})
            try:
                if delay is None:
                    t.wait_stdout("会话信息已保存")
                else:
                    time.sleep(delay)
                reported_saved = any(l.startswith("会话信息已保存") for l in t.stdout())
                os.kill(t.proc.pid, signal.SIGKILL)
                t.proc.wait(timeout=10)
            finally:
                t.stop()
            with open(os.path.join(self.dir, SESSION_FILE)) as f:
                content = f.read()
            with self.subTest(delay=delay):
                if reported_saved or content != self.OLD:
                    self.assertTrue(is_working_session(content), "torn or foreign session file")
                    new_session = content
        # The new file works: a fresh start is signed in without a dialogue.
        self.assertIsNotNone(new_session)
        with Tgate(session_text=new_session) as t:
            t.wait_stdout("当前登录用户: Alice")


if __name__ == "__main__":
    unittest.main()


REAL_TDJSON = os.environ.get("TGATE_REAL_TDJSON", os.path.join(os.path.dirname(__file__),
                             "../../node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so"))


def private_mounts(script, *paths):
    """A wrapper that runs tgate in a mount namespace of its own after `script` (a shell
    script given the paths as $1...) has set its mounts up."""
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        raise unittest.SkipTest("cannot make a mount namespace here (unshare --mount)")
    return ("unshare", "--mount", "sh", "-c", script + ' && shift %d && exec "$@"' % len(paths), "sh") + paths


class LocalDiskFaults(unittest.TestCase):
    """A disk tgate cannot write is reported as such and ends the process with status 1;
    it is never taken for a session that no longer works."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tgate-disk-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def full_tmpdir(self):
        """TMPDIR on a tmpfs that is full from the start."""
        full = tempfile.mkdtemp(prefix="full-", dir=self.dir)
        script = 'mount -t tmpfs -o size=256k tmpfs "$1" && { dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null; true; }'
        return private_mounts(script, full), {"TMPDIR": full}

    def read_only_database(self, session):
        """A data directory whose database belongs to the session but is mounted read-only."""
        data = tempfile.mkdtemp(prefix="data-", dir=self.dir)
        os.mkdir(os.path.join(data, "td"))
        with open(os.path.join(data, "session.sha256"), "w") as f:
            f.write(hashlib.sha256(session.encode()).hexdigest())
        with open(os.path.join(data, "td", "td.binlog"), "wb") as f:
            f.write(base64.b64decode(session.split(":", 1)[1]))
        script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"'
        return private_mounts(script, os.path.join(data, "td")), {"TGATE_DATA_DIR": data}

    def test_a_disk_that_cannot_be_written_ends_the_start_and_keeps_the_session_file(self):
        cases = [
            # (name, mounts, TDLib, what the log names)
            ("full TMPDIR", self.full_tmpdir, None, "No space left on device"),
            ("read-only database, stand-in", self.read_only_database, None, "TDLib cannot use its database"),
            ("read-only database, real TDLib", self.read_only_database, REAL_TDJSON, "TDLib cannot use its database"),
        ]
        for name, mounts, tdjson, cause in cases:
            with self.subTest(name):
                if name.endswith("real TDLib") and not (tdjson and os.path.exists(tdjson)):
                    self.skipTest("the real libtdjson is not at TGATE_REAL_TDJSON")
                session = standin_session_text()
                wrapper, env = mounts(session) if mounts == self.read_only_database else mounts()
                workdir = tempfile.mkdtemp(prefix="tgate-disk-work-")
                self.addCleanup(shutil.rmtree, workdir, True)
                t = Tgate(workdir=workdir, session_text=session, args=["--qr"], wrapper=wrapper, env=env,
                          tdjson=tdjson, wait_listening=False)
                try:
                    self.assertEqual(t.wait_exit(timeout=60), 1, t.stderr_text())
                    log = t.stderr_text()
                    self.assertIn("Cannot start the Telegram client on this machine's disk", log)
                    self.assertIn(cause, log)
                    said = "\n".join(t.stdout())
                    for sign_in_line in ["会话失效或无效", "重新授权", "二维码链接"]:
                        self.assertNotIn(sign_in_line, said)
                    with open(os.path.join(workdir, SESSION_FILE)) as f:
                        self.assertEqual(f.read(), session)
                finally:
                    t.stop()


class SessionEndedElsewhere(unittest.TestCase):
    """Telegram ends the session while tgate runs (terminated under Settings → Devices, or
    revoked): tgate says so, ends its streams, removes the dead session's keys and exits
    with status 1 for its supervisor to start it into a fresh sign-in."""

    def test_the_end_of_the_session_ends_tgate_with_status_1_and_removes_its_keys(self):
        tmp = tempfile.mkdtemp(prefix="tgate-ended-")
        self.addCleanup(shutil.rmtree, tmp, True)
        data = os.path.join(tmp, "data")
        # 1 MiB at 64 KiB/s: the stream is still running when the session ends.
        world = media_world(tmp, session_ends_after_ms=2500, download_bytes_per_second=64 * 1024)
        session = standin_session_text()
        with Tgate(world=world, session_text=session, env={"TGATE_DATA_DIR": data}) as t:
            t.wait_signed_in()
            self.assertTrue(os.path.isdir(os.path.join(data, "td")))
            connection = socket.create_connection(("127.0.0.1", t.port), timeout=30)
            self.addCleanup(connection.close)
            connection.sendall(b"GET /video?channelUsername=media&id=3 HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(connection.recv(100).startswith(b"HTTP/1.1 200"))
            self.assertEqual(t.wait_exit(timeout=30), 1)
            # The stream ended with the process, well before its stall limit.
            connection.settimeout(5)
            while connection.recv(65536):
                pass
            log = t.stderr_text()
            self.assertIn("ERROR - The Telegram session was ended elsewhere", log)
            self.assertNotIn(session.split(":", 1)[1], log + "\n".join(t.stdout()))
            self.assertEqual(sorted(os.listdir(data)), [])
            self.assertEqual([d for d in os.listdir(t.dir) if d.startswith("tgate-td-")], [])
            # The session file goes too: its keys are dead, and the next start signs in afresh.
            self.assertIsNone(t.session_file())
            self.assertIn("and removes the session file " + SESSION_FILE, log)

    def test_a_session_ended_while_tgate_was_down_is_noticed_after_a_restore_from_a_kept_database(self):
        # TDLib restores a signed-in database as Ready and answers getMe from it; only the first
        # reply of Telegram (latency_ms later) tells it that the session is gone.
        tmp = tempfile.mkdtemp(prefix="tgate-revoked-")
        self.addCleanup(shutil.rmtree, tmp, True)
        data = os.path.join(tmp, "data")
        session = standin_session_text(key="ended-while-down")
        with Tgate(workdir=tmp, session_text=session, env={"TGATE_DATA_DIR": data}) as t:
            t.wait_signed_in()
        # Meanwhile the session was terminated from another device.
        world = {"accounts": [account(revoked_keys=["ended-while-down"])], "latency_ms": 500}
        with Tgate(workdir=tmp, world=world, env={"TGATE_DATA_DIR": data}, wait_listening=False) as t:
            self.assertEqual(t.wait_exit(timeout=30), 1, t.stderr_text())
            self.assertIn("当前登录用户: Alice", t.stdout())
            self.assertIn("ERROR - The Telegram session was ended elsewhere", t.stderr_text())
            self.assertIsNone(t.session_file())
            self.assertEqual(sorted(os.listdir(data)), [])

    def test_a_session_ended_while_the_new_one_is_saved_is_not_missed(self):
        # The session ends 100 ms after the sign-in, while tgate waits for TDLib's files to
        # settle before it saves them.
        world = {"accounts": [account()], "session_ends_after_ms": 100}
        with Tgate(world=world) as t:
            t.wait_stdout("重新授权")
            t.type(PHONE)
            t.type("12345")
            self.assertEqual(t.wait_exit(timeout=30), 1, t.stderr_text())
            self.assertIn("ERROR - The Telegram session was ended elsewhere", t.stderr_text())
            self.assertIsNone(t.session_file())


def fresh_sign_in_after_a_slow_close(case):
    """DataDirectoryReuse's test, most of which is the wait for TDLib's slow close."""
    tmp = tempfile.mkdtemp(prefix="tgate-reuse-")
    try:
        # A session of a number Telegram does not know: the restore fails, and TDLib takes
        # 25 s to close that client: longer than tgate's 10 s of patience for a close and
        # TDLib's 10 s of tries for the lock of the next client together.
        world = {"accounts": [account()], "slow_requests": {"close": 25000}}
        with Tgate(workdir=tmp, world=world, session_text=standin_session_text(phone="+19990000000"),
                   env={"TGATE_DATA_DIR": os.path.join(tmp, "data")}) as t:
            t.wait_stdout("会话失效或无效")
            t.wait_stderr("TDLib has not closed its client of", timeout=20)
            t.wait_stdout("重新授权", timeout=40)
            t.type(PHONE)
            t.type("12345")
            t.wait_stdout("会话信息已保存")
            case.assertIsNone(t.proc.poll())
            case.assertNotIn("Cannot start the Telegram client", t.stderr_text())
    finally:
        shutil.rmtree(tmp, True)


def setUpModule():
    """The tests that mostly wait (on TDLib's retries of failing requests, on its slow
    close of a client) start now and run beside the others; TelegramFaults and
    DataDirectoryReuse collect their outcomes."""
    global BACKGROUND
    BACKGROUND = harness.Background({
        "failed_resolution": in_a_directory_of_its_own(failed_resolution_spoils_only_its_channel),
        "failing_search_and_fetch": in_a_directory_of_its_own(failing_search_and_fetch_answer_as_failures),
        "slow_close": fresh_sign_in_after_a_slow_close,
    })


def tearDownModule():
    BACKGROUND.wait_all()


class DataDirectoryReuse(unittest.TestCase):
    """After a restore that failed, the fresh sign-in reuses the data directory's database
    only once TDLib has closed the earlier client, which holds its lock."""

    def test_the_fresh_sign_in_waits_for_tdlib_to_close_the_restored_client(self):
        BACKGROUND.run("slow_close")


class KilledProcesses(unittest.TestCase):
    def test_key_directories_of_killed_processes_go_and_those_of_live_ones_stay(self):
        import fcntl
        workdir = tempfile.mkdtemp(prefix="tgate-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        # A SIGKILLed tgate leaves its database directory, keys and all.
        with Tgate(workdir=workdir, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            t.proc.kill()
            t.proc.wait()
        left = [d for d in os.listdir(workdir) if d.startswith("tgate-td-")]
        self.assertEqual(len(left), 1)
        self.assertTrue(os.path.exists(os.path.join(workdir, left[0], "td.binlog")))
        # One another process holds (a live tgate holds its own so).
        held = os.path.join(workdir, "tgate-td-held")
        os.mkdir(held, 0o700)
        holder = os.open(held, os.O_RDONLY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        with Tgate(workdir=workdir, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            mine = [d for d in os.listdir(workdir) if d.startswith("tgate-td-") and d not in (left[0], "tgate-td-held")]
            self.assertFalse(os.path.exists(os.path.join(workdir, left[0])))
            self.assertTrue(os.path.isdir(held))
            self.assertEqual(len(mine), 1)
            t.wait_stderr("Removing %s, left in TMPDIR by an earlier process" % os.path.join(workdir, left[0]))
