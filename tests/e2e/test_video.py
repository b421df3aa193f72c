"""GET /video end to end: ranges, headers, printed and logged lines, and streaming through
TDLib-like downloads (concurrent readers, failures, disconnects, deletion) with the stand-in."""
import glob
import http.client
import json
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

from harness import channel_world, file_lines, Tgate, account, standin_session_text

CHANNEL = "mediachan"
CHAT_ID = -1001000000777
PART_SIZE = 64 * 1024
MIB = 1024 * 1024

SMALL = bytes(i % 251 for i in range(900))
BIG = os.urandom(4 * MIB)          # two readers share its download
SLOW = os.urandom(2 * MIB)         # a player leaves while it downloads
FAILING = os.urandom(1 * MIB)      # its download fails after FAIL_AFTER bytes
FAIL_AFTER = 200000
BIG_SPEED = 1 * MIB                # bytes per second
SLOW_SPEED = 128 * 1024


def text_content(text):
    return {"@type": "messageText", "text": {"@type": "formattedText", "text": text, "entities": []}}


def video_content(path, file_name=None, mime_type=None, kind="video", **file_knobs):
    """A message content carrying a video, an animation or a document (kind), the file on disk at path."""
    content_type = {"video": "messageVideo", "animation": "messageAnimation", "document": "messageDocument"}[kind]
    media = {"@type": kind, kind: dict({"@type": "file", "path": path}, **file_knobs)}
    if file_name is not None:
        media["file_name"] = file_name
    if mime_type is not None:
        media["mime_type"] = mime_type
    return {"@type": content_type, kind: media}


def photo_content(path):
    return {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": [
        {"@type": "photoSize", "type": "x", "width": 8, "height": 8, "photo": {"@type": "file", "path": path}}]}}


def video_note_content(path):
    return {"@type": "messageVideoNote", "video_note": {"@type": "videoNote", "length": 8,
                                                         "video": {"@type": "file", "path": path}}}


def write_media(directory):
    for name, data in (("small.mp4", SMALL), ("big.mp4", BIG), ("slow.mp4", SLOW), ("failing.mp4", FAILING),
                       ("photo.jpg", b"\xff\xd8picture\xff\xd9"), ("paper.pdf", b"%PDF-1.4 tiny")):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


MESSAGES = {
    1: video_content("small.mp4", "clip.mp4", "video/mp4"),
    2: video_content("small.mp4", "loop.mp4", "video/mp4", kind="animation"),
    3: video_content("small.mp4", "doc video.webm", "video/webm", kind="document"),
    4: video_content("paper.pdf", "paper.pdf", "application/pdf", kind="document"),
    5: photo_content("photo.jpg"),
    6: text_content("just words"),
    7: video_note_content("small.mp4"),
    8: video_content("small.mp4"),  # no file name, no media type
    9: video_content("small.mp4", 'say "hi"\\\r\nX-Evil: 1.mp4', "video/mp4"),
    10: video_content("small.mp4", "电影 1.mp4", "video/mp4"),
    11: video_content("small.mp4", "head.webm", "video/webm", bytes_per_second=10 ** 9),
    12: video_content("small.mp4", "upper.mp4", "VIDEO/MP4", kind="document"),
    20: video_content("big.mp4", "big.mp4", "video/mp4", bytes_per_second=BIG_SPEED),
    21: video_content("slow.mp4", "slow.mp4", "video/mp4", bytes_per_second=SLOW_SPEED),
    22: video_content("failing.mp4", "failing.mp4", "video/mp4", fail_after=FAIL_AFTER),
}


def world(journal):
    return channel_world(CHANNEL, CHAT_ID, "Media", MESSAGES, download_part_size=PART_SIZE, file_journal=journal)


def video_path(message_id, channel=CHANNEL):
    return "/video?id=%s&channelUsername=%s" % (message_id, channel)


class Journal:
    """The stand-in's file journal: downloadFile, cancelDownloadFile, deleteFile lines."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        return file_lines(self.path)

    def mark(self):
        return len(self.lines())

    def since(self, mark):
        return self.lines()[mark:]

    def wait_for(self, line, mark, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if line in self.since(mark):
                return
            time.sleep(0.05)
        raise AssertionError("journal never showed %r; it has %r" % (line, self.since(mark)))


def download_windows(lines, file_id):
    """(offset, limit) of every downloadFile of that file, in order."""
    windows = []
    for line in lines:
        words = line.split()
        if words[:2] == ["downloadFile", str(file_id)]:
            windows.append((int(words[2]), int(words[3])))
    return windows


def file_ids(lines):
    return {line.split()[1] for line in lines if line.startswith("downloadFile ")}


class VideoService(unittest.TestCase):
    """One signed-in tgate for the class, with the settings in `env`."""
    env = {}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tgate-video-")
        write_media(cls.dir)
        cls.journal = Journal(os.path.join(cls.dir, "journal.txt"))
        cls.tgate = Tgate(world(cls.journal.path), workdir=cls.dir, session_text=standin_session_text(), env=cls.env)
        cls.tgate.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.tgate.stop()
        assert not cls.tgate.leaked_secrets(), "a session text appeared in tgate's output or answers"
        shutil.rmtree(cls.dir, ignore_errors=True)

    def get(self, message_id, range_value=None, method="GET", channel=CHANNEL):
        headers = {} if range_value is None else {"Range": range_value}
        return self.tgate.request(video_path(message_id, channel), method=method, headers=headers)

    def files_of(self, file_id):
        """Files TDLib's files directory holds for that file id (partial or finished)."""
        found = []
        for files_dir in glob.glob(os.path.join(self.dir, "tgate-td-*", "files")):
            for root, _, names in os.walk(files_dir):
                found += [os.path.join(root, n) for n in names if n.split(".")[0].split("_")[0] == str(file_id)]
        return found



class VideoTest(VideoService):
    """With the media cache on (the default)."""

    def test_ranges(self):
        cases = [
            # Range value, status, Content-Range, body
            ("bytes=0-", 206, "bytes 0-899/900", SMALL),
            ("bytes=100-199", 206, "bytes 100-199/900", SMALL[100:200]),
            ("bytes=800-950", 206, "bytes 800-899/900", SMALL[800:]),
            ("bytes=899-899", 206, "bytes 899-899/900", SMALL[899:]),
            ("bytes= 5 - 9 ", 206, "bytes 5-9/900", SMALL[5:10]),
            ("bytes=10-20-junk", 206, "bytes 10-20/900", SMALL[10:21]),
            ("bytes=0-99999999999999999999999", 206, "bytes 0-899/900", SMALL),
            (None, 200, None, SMALL),
            ("", 200, None, SMALL),
        ]
        for range_value, status, content_range, body in cases:
            with self.subTest(range=range_value):
                got_status, headers, got_body = self.get(1, range_value)
                self.assertEqual(got_status, status)
                self.assertEqual(headers.get("content-range"), content_range)
                # Whole answers say so too, so that a player knows it can seek.
                self.assertEqual(headers.get("accept-ranges"), "bytes")
                self.assertEqual(headers["content-length"], str(len(body)))
                self.assertEqual(got_body, body)

    def test_ranges_outside_the_video_answer_416(self):
        for range_value in ("bytes=900-", "bytes=5000-6000", "bytes=200-100", "bytes=99999999999999999999-"):
            with self.subTest(range=range_value):
                status, headers, _ = self.get(1, range_value)
                self.assertEqual(status, 416)
                self.assertEqual(headers["content-range"], "bytes */900")

    def test_requests_that_fail_answer_500(self):
        cases = [
            ("/video?channelUsername=" + CHANNEL, None),
            ("/video?id=abc&channelUsername=" + CHANNEL, None),
            ("/video?id=1", None),                                   # no channel
            ("/video?id=1&channelUsername=no_such_channel", None),
        ] + [(video_path(1), bad) for bad in (
            "bytes=-500", "Bytes=0-", "bytes=0-99,200-299", "bytes=0-x", "bytes=5", "items=0-1", "bytes=")]
        for path, range_value in cases:
            with self.subTest(path=path, range=range_value):
                headers = {} if range_value is None else {"Range": range_value}
                status, _, body = self.tgate.request(path, headers=headers)
                self.assertEqual(status, 500)
                self.assertNotIn(b"No video", body)

    def test_messages_without_a_video_answer_404(self):
        for message_id in (3, 4, 5, 6, 7, 12, 99, -3):
            with self.subTest(message=message_id):
                mark = self.tgate.stderr_mark()
                status, _, body = self.get(message_id)
                self.assertEqual((status, body), (404, b"No video found"))
                self.wait_new_line(self.tgate.stderr, mark, lambda line: line.endswith(" - WARNING - No video found."))

    def test_video_kinds_and_their_headers(self):
        cases = [
            (1, "video/mp4", 'inline; filename="clip.mp4"'),
            (2, "video/mp4", 'inline; filename="loop.mp4"'),
            (8, "application/octet-stream", 'inline; filename="video_8.mp4"'),
            (9, "video/mp4", 'inline; filename="say \\"hi\\"\\\\__X-Evil: 1.mp4"'),
            (10, "video/mp4", "inline; filename=\"__ 1.mp4\"; filename*=UTF-8''%E7%94%B5%E5%BD%B1%201.mp4"),
        ]
        for message_id, media_type, disposition in cases:
            with self.subTest(message=message_id):
                status, headers, body = self.get(message_id)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], media_type)
                self.assertEqual(headers["content-disposition"], disposition)
                self.assertNotIn("x-evil", headers)
                self.assertEqual(body, SMALL)

    def test_what_counts_as_a_video_on_both_routes(self):
        photo = b"\xff\xd8picture\xff\xd9"
        cases = [
            # message, what it is, /video answers the video, /down status and body
            (1, "video", True, 404, None),
            (2, "animation", True, 404, None),
            (3, "document with a video/ type", False, 200, SMALL),
            (12, "document with VIDEO/MP4", False, 200, SMALL),
            (4, "pdf document", False, 200, b"%PDF-1.4 tiny"),
            (7, "round video note", False, 200, SMALL),
            (5, "photo", False, 200, photo),
        ]
        for message_id, what, is_video, down_status, down_body in cases:
            with self.subTest(message=message_id, what=what):
                status, _, body = self.get(message_id)
                self.assertEqual((status, body), (200, SMALL) if is_video else (404, b"No video found"))
                status, headers, body = self.tgate.request("/down?id=%d&channelUsername=%s" % (message_id, CHANNEL))
                self.assertEqual(status, down_status)
                if down_body is None:
                    self.assertEqual(json.loads(body), {"error": "Message not found or is video"})
                else:
                    self.assertEqual((headers["content-type"], body), ("image/jpeg", down_body))

    def new_lines(self, getter, mark, count, timeout=15):
        """The `count` lines after `mark`, waiting for them to be read from the process."""
        deadline = time.time() + timeout
        while len(getter()) < mark + count and time.time() < deadline:
            time.sleep(0.05)
        return getter()[mark:mark + count]

    def wait_new_line(self, getter, mark, predicate, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(predicate(line) for line in getter()[mark:]):
                return
            time.sleep(0.05)
        self.fail("no such line after line %d: %r" % (mark, getter()[mark:]))

    def test_printed_and_logged_lines(self):
        out_mark, err_mark = self.tgate.stdout_mark(), self.tgate.stderr_mark()
        self.get(1, "bytes=100-199")
        self.get(1)
        self.assertEqual(self.new_lines(self.tgate.stdout, out_mark, 4), ["100 200", "100", "0 900", "900"])
        self.wait_new_line(self.tgate.stderr, err_mark, lambda line: "Streaming full video" in line)
        logged = [line.split(" - ", 2)[1:] for line in self.tgate.stderr()[err_mark:]
                  if "Fetching" in line or "Range" in line or "Streaming" in line]
        self.assertEqual(logged, [
            ["INFO", "Fetching message 1 from channel %s." % CHANNEL],
            ["INFO", "Range requested: bytes=100-199, adjusting to start: 100, end: 200."],
            ["INFO", "Fetching message 1 from channel %s." % CHANNEL],
            ["INFO", "Streaming full video, size: 900 bytes."],
        ])

    def test_head_answers_headers_and_starts_no_download(self):
        for range_value, status, length in ((None, 200, "900"), ("bytes=100-199", 206, "100")):
            with self.subTest(range=range_value):
                mark, out_mark = self.journal.mark(), self.tgate.stdout_mark()
                got_status, headers, body = self.get(11, range_value, method="HEAD")
                self.assertEqual((got_status, body), (status, b""))
                self.assertEqual(headers["content-length"], length)
                self.assertEqual(headers["content-type"], "video/webm")
                # A GET of one byte afterwards: the stand-in handles requests in order, so a
                # download the HEAD had started would be in the journal by now, and its lines
                # would come before the GET's.
                self.assertEqual(self.get(1, "bytes=0-0")[2], SMALL[:1])
                self.assertEqual(self.new_lines(self.tgate.stdout, out_mark, 2), ["0 1", "1"])
                for line in self.journal.since(mark):
                    if line.startswith("downloadFile "):
                        self.assertRegex(line, r"^downloadFile \d+ 0 1$")

    def test_two_far_apart_readers_get_exactly_their_bytes(self):
        first, second = (0, 3 * MIB // 2), (5 * MIB // 2, 4 * MIB)
        mark = self.journal.mark()
        conn = http.client.HTTPConnection("127.0.0.1", self.tgate.port, timeout=60)
        conn.request("GET", video_path(20), headers={"Range": "bytes=%d-%d" % (first[0], first[1] - 1)})
        resp = conn.getresponse()
        # The first reader's download runs: now the second joins at a far offset.
        head = resp.read(PART_SIZE)
        results = {}

        def read_second():
            results["second"] = self.get(20, "bytes=%d-" % second[0])

        reader = threading.Thread(target=read_second)
        reader.start()
        rest = resp.read()
        reader.join(timeout=120)
        conn.close()
        self.assertEqual(resp.status, 206)
        self.assertEqual(head + rest, BIG[first[0]:first[1]])
        status, headers, body = results["second"]
        self.assertEqual(status, 206)
        self.assertEqual(headers["content-range"], "bytes %d-%d/%d" % (second[0], second[1] - 1, len(BIG)))
        self.assertEqual(body, BIG[second[0]:second[1]])
        # The windows took turns: the first reader's area was fetched again after the second's.
        file_id = file_ids(self.journal.since(mark)).pop()
        offsets = [offset for offset, _ in download_windows(self.journal.since(mark), file_id)]
        first_far = next(i for i, offset in enumerate(offsets) if offset >= second[0])
        self.assertTrue(any(offset < first[1] for offset in offsets[first_far:]), offsets)

    def test_failure_mid_stream_cuts_the_body_and_the_service_goes_on(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.tgate.port, timeout=60)
        conn.request("GET", video_path(22))
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Length"), str(len(FAILING)))
        with self.assertRaises(http.client.IncompleteRead) as cut:
            resp.read()
        conn.close()
        received = cut.exception.partial
        # Every whole part before the failure arrives, nothing after it.
        self.assertEqual(received, FAILING[:FAIL_AFTER // PART_SIZE * PART_SIZE])
        self.assertEqual(self.get(1, "bytes=0-9")[2], SMALL[:10])


class VideoWithoutCacheTest(VideoService):
    """TGATE_MEDIA_CACHE_MB=0: every copy goes once its last reader has gone."""
    env = {"TGATE_MEDIA_CACHE_MB": "0"}

    def test_a_player_that_leaves_cancels_its_download_and_the_file_is_deleted(self):
        mark = self.journal.mark()
        with socket.create_connection(("127.0.0.1", self.tgate.port), timeout=30) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % video_path(21)).encode())
            received = b""
            while b"\r\n\r\n" not in received or len(received.split(b"\r\n\r\n", 1)[1]) == 0:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the connection closed early")
                received += chunk
        file_id = file_ids(self.journal.since(mark)).pop()
        self.journal.wait_for("cancelDownloadFile %s" % file_id, mark)
        self.journal.wait_for("deleteFile %s" % file_id, mark)
        self.assertEqual(self.files_of(file_id), [])
        self.assertNotIn("download failed %s" % file_id, self.journal.since(mark))

    def test_streamed_files_are_deleted_afterwards(self):
        mark = self.journal.mark()
        self.assertEqual(self.get(2)[2], SMALL)
        file_id = file_ids(self.journal.since(mark)).pop()
        self.journal.wait_for("deleteFile %s" % file_id, mark)
        self.assertEqual(self.files_of(file_id), [])


class VideoBeforeSignInTest(unittest.TestCase):
    def test_answers_500_until_the_client_is_published(self):
        with Tgate({"accounts": [account()]}) as tgate:
            status, _, _ = tgate.request(video_path(1))
            self.assertEqual(status, 500)
            tgate.wait_stderr("Fetching message 1 from channel %s." % CHANNEL)


if __name__ == "__main__":
    unittest.main()
