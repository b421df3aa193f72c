"""Security end to end: Telegram's data cannot add headers, request parameters never
reach a file path, secrets are owner-only whatever the umask, and the harness's check
that no session text leaks into output or answers does find one."""
import os
import shutil
import socket
import stat
import tempfile
import unittest

from harness import Tgate, account, standin_session_text, SESSION_FILE

CHANNEL = "sec"
SECRET_BYTES = b"root:x:0:0 this file must never be served"


def video(path, file_name, mime_type):
    return {"@type": "messageVideo", "video": {"@type": "video", "file_name": file_name, "mime_type": mime_type,
                                               "video": {"@type": "file", "path": path}}}


def raw_response_head(port, target):
    """The status line and headers exactly as sent, for a request target as given."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n\r\n", 1)[0]


class TelegramDataInHeaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tgate-sec-")
        clip = os.path.join(cls.tmp, "clip.mp4")
        with open(clip, "wb") as f:
            f.write(b"0123456789" * 100)
        hostile = [
            ("x.mp4\r\nSet-Cookie: stolen=1", "video/mp4"),
            ("clip.mp4", "video/mp4\r\nSet-Cookie: stolen=1"),
            ("clip.mp4", "video/mp4\nX-Injected: 1"),
            ("片\r\n\r\n<html>.mp4", "video/mp4\r\n\r\n<html>"),
            ('a"; filename="evil.exe', "video/mp4"),
        ]
        cls.cases = hostile
        messages = [{"id": i + 1, "date": 1700000000, "content": video(clip, name, mime)}
                    for i, (name, mime) in enumerate(hostile)]
        world = {"accounts": [account()], "channels": [{"username": CHANNEL, "id": -1009, "title": "S",
                                                         "messages": messages}]}
        cls.t = Tgate(world=world, session_text=standin_session_text())
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        shutil.rmtree(cls.tmp, True)

    def test_file_names_and_types_stay_inside_their_headers(self):
        for message_id, (name, mime) in enumerate(self.cases, start=1):
            with self.subTest(name=name, mime=mime):
                head = raw_response_head(self.t.port, b"/video?channelUsername=%s&id=%d" % (CHANNEL.encode(), message_id))
                lines = head.split(b"\r\n")
                self.assertTrue(lines[0].startswith(b"HTTP/1.1 206"), head)
                names = [line.split(b":", 1)[0].lower() for line in lines[1:]]
                self.assertNotIn(b"set-cookie", names)
                self.assertNotIn(b"x-injected", names)
                self.assertFalse(any(b"\n" in line or b"\r" in line for line in lines), head)
                self.assertEqual(len(names), len(set(names)), head)
                disposition = [l for l in lines if l.lower().startswith(b"content-disposition:")]
                self.assertEqual(len(disposition), 1, head)
                self.assertEqual(disposition[0].count(b'filename="'), 1, head)


class ParametersNeverReachFiles(unittest.TestCase):
    def test_path_like_parameters_and_targets_read_no_file(self):
        tmp = tempfile.mkdtemp(prefix="tgate-sec-")
        self.addCleanup(shutil.rmtree, tmp, True)
        secret = os.path.join(tmp, "secret.txt")
        with open(secret, "wb") as f:
            f.write(SECRET_BYTES)
        rel = os.path.relpath(secret, "/")
        traversals = ["../../../../../../" + rel, secret, "file://" + secret, "%2e%2e%2f%2e%2e%2f" + rel]
        with Tgate(session_text=standin_session_text()) as t:
            t.wait_signed_in()
            targets = []
            for value in traversals:
                quoted = value.replace("%", "%25") if value.startswith("%") else value
                targets += ["/video?channelUsername=%s&id=1" % quoted,
                            "/video?channelUsername=x&id=%s" % quoted,
                            "/down?channelUsername=%s&id=1" % quoted,
                            "/?keyword=%s&channelUsername=%s" % (quoted, quoted),
                            "/" + value, "/video/" + value, "/down/.." + "/" + value]
            for target in targets:
                with self.subTest(target=target):
                    status, _, body = t.request(target)
                    self.assertIn(status, (200, 400, 404, 500))
                    self.assertNotIn(b"root:x:0:0", body)
            self.assertIsNone(t.proc.poll())


class OwnerOnlyFiles(unittest.TestCase):
    def test_session_file_and_database_directories_ignore_a_permissive_umask(self):
        with Tgate(wrapper=("sh", "-c", 'umask 000 && exec "$@"', "sh")) as t:
            t.wait_stdout("重新授权")
            dirs = [d for d in os.listdir(t.dir) if d.startswith("tgate-td-")]
            self.assertEqual(len(dirs), 1)
            for root, subdirs, files in os.walk(os.path.join(t.dir, dirs[0])):
                with self.subTest(root=root):
                    self.assertEqual(os.stat(root).st_mode & 0o077, 0, oct(os.stat(root).st_mode))
            t.type("+15550000001")
            t.type("12345")
            t.wait_stdout("会话信息已保存")
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(t.dir, SESSION_FILE)).st_mode), 0o600)


class LeakCheck(unittest.TestCase):
    def test_the_harness_finds_a_session_text_in_output_and_answers(self):
        text = standin_session_text(key="planted")
        with Tgate(session_text=text) as t:
            t.wait_signed_in()
        self.assertEqual(t.leaked_secrets(), [])
        payload = text.split(":", 1)[1]
        for where in ("stdout_seen", "stderr_seen"):
            with self.subTest(where):
                getattr(t, where).append("... " + payload + " ...")
                self.assertEqual(t.leaked_secrets(), [payload])
                getattr(t, where).pop()
        t.answers_seen.append(b"{\"x\": \"" + payload.encode() + b"\"}")
        self.assertEqual(t.leaked_secrets(), [payload])


if __name__ == "__main__":
    unittest.main()
