"""GET /api/v1/file through the real binary and the stand-in: every kind of media with its
name and type, RFC 9110 ranges (suffix, several as multipart/byteranges, 416), HEAD without
a download, validators, failures as problems with their codes, and a <video crossorigin>
of another site that seeks through it in Chromium."""
import email.parser
import email.policy
import http.client
import json
import os
import shutil
import tempfile
import unittest
import urllib.parse
import wave

import openapi_check
from harness import Tgate, account, file_lines, standin_session_text

# Every answer of /api/v1/file these tests receive is checked against docs/openapi.json.
answers = openapi_check.AnswerCheck("/api/v1/")
setUpModule = answers.start
tearDownModule = answers.finish

CHANNEL = "files"
DATA = bytes(i * 7 % 256 for i in range(10000))  # every file of the class holds these bytes
PICTURE_SMALL = b"\xff\xd8small\xff\xd9"
TOKEN = "file-api-token-0123456789"


def file_(name, **knobs):
    return dict({"@type": "file", "path": name}, **knobs)


def media(content_type, field, file_field, name, **extra):
    return {"@type": content_type, field: dict({"@type": field, file_field: file_(name)}, **extra)}


def photo(small, large):
    return {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": [
        {"@type": "photoSize", "type": "s", "width": 90, "height": 60, "photo": file_(small)},
        {"@type": "photoSize", "type": "y", "width": 1280, "height": 720, "photo": file_(large)},
    ]}}


def text(value):
    return {"@type": "messageText", "text": {"@type": "formattedText", "text": value, "entities": []}}


# (message id, content, Content-Type, Content-Disposition)
KINDS = [
    (1, media("messageVideo", "video", "video", "data.bin", file_name="clip.mp4", mime_type="video/mp4"),
     "video/mp4", 'inline; filename="clip.mp4"'),
    (2, media("messageAnimation", "animation", "animation", "data.bin", file_name="loop.mp4", mime_type="video/mp4"),
     "video/mp4", 'inline; filename="loop.mp4"'),
    (3, media("messageDocument", "document", "document", "data.bin", file_name="paper.pdf",
              mime_type="application/pdf"),
     "application/pdf", 'attachment; filename="paper.pdf"'),
    # A post's page would run its script as tgate's: it is only ever saved.
    (4, media("messageDocument", "document", "document", "data.bin", file_name="page.html", mime_type="text/html"),
     "application/octet-stream", 'attachment; filename="page.html"'),
    (5, photo("small.jpg", "data.bin"), "image/jpeg", 'inline; filename="photo_5.jpg"'),
    (6, media("messageAudio", "audio", "audio", "data.bin", file_name="歌.mp3", mime_type="audio/mpeg"),
     "audio/mpeg", "inline; filename=\"_.mp3\"; filename*=UTF-8''%E6%AD%8C.mp3"),
    (7, media("messageVoiceNote", "voice_note", "voice", "data.bin", mime_type="audio/ogg"),
     "audio/ogg", 'inline; filename="voice_note_7.ogg"'),
    (8, media("messageVideoNote", "video_note", "video", "data.bin", length=240), "video/mp4",
     'inline; filename="video_note_8.mp4"'),
    (9, media("messageSticker", "sticker", "sticker", "data.bin", format={"@type": "stickerFormatWebp"}),
     "image/webp", 'inline; filename="sticker_9.webp"'),
]
NO_MEDIA = 20
FAILING = 21      # its download fails at once
SLOW = 22         # 2 MiB at 256 KiB/s: ranges are served while it downloads
SLOW_DATA = os.urandom(2 * 1024 * 1024)


def in_directory(value, directory):
    """Makes the path of every file in a message content absolute."""
    if isinstance(value, dict):
        if value.get("@type") == "file":
            value["path"] = os.path.join(directory, value["path"])
        for child in value.values():
            in_directory(child, directory)
    elif isinstance(value, list):
        for child in value:
            in_directory(child, directory)


def world(directory, journal):
    messages = [{"id": i, "date": 1700000000 + i, "content": json.loads(json.dumps(content))}
                for i, content, _, _ in KINDS]
    messages += [
        {"id": NO_MEDIA, "date": 1700000020, "content": text("no file here")},
        {"id": FAILING, "date": 1700000021, "content": media("messageVideo", "video", "video", "fail.bin",
                                                              mime_type="video/mp4")},
        {"id": SLOW, "date": 1700000022, "edit_date": 1700000999,
         "content": media("messageVideo", "video", "video", "slow.bin", mime_type="video/mp4")},
    ]
    messages[-2]["content"]["video"]["video"]["fail_after"] = 0
    messages[-1]["content"]["video"]["video"]["bytes_per_second"] = 256 * 1024
    in_directory(messages, directory)
    return {"accounts": [account()], "file_journal": journal, "download_part_size": 64 * 1024,
            "channels": [{"username": CHANNEL, "id": -1004, "title": "Files", "messages": messages}]}


def file_path(message_id, channel=CHANNEL):
    return "/api/v1/file?" + urllib.parse.urlencode({"channel": channel, "id": message_id})


def multipart_parts(content_type, body):
    """(Content-Range, bytes) of each part of a multipart/byteranges body."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    return [(part["Content-Range"], part.get_payload(decode=True)) for part in message.iter_parts()]


class FileService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tgate-api-file-")
        for name, data in (("data.bin", DATA), ("small.jpg", PICTURE_SMALL), ("fail.bin", DATA),
                           ("slow.bin", SLOW_DATA)):
            with open(os.path.join(cls.dir, name), "wb") as f:
                f.write(data)
        cls.journal = os.path.join(cls.dir, "journal.txt")
        cls.t = Tgate(world=world(cls.dir, cls.journal), session_text=standin_session_text())
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        shutil.rmtree(cls.dir, True)

    def downloads_since(self, mark):
        return [line for line in file_lines(self.journal)[mark:] if line.startswith("downloadFile ")]

    def problem(self, path, status, code, headers=None):
        answer_status, answer_headers, body = self.t.request(path, headers=headers)
        self.assertEqual(answer_status, status, body)
        self.assertEqual(answer_headers["content-type"], "application/problem+json")
        problem = json.loads(body)
        self.assertEqual((problem["status"], problem["code"]), (status, code))
        return answer_headers, problem


class ApiFileKinds(FileService):
    def test_every_kind_of_media_comes_whole_with_its_name_and_type(self):
        for message_id, _, content_type, disposition in KINDS:
            with self.subTest(message_id):
                status, headers, body = self.t.request(file_path(message_id))
                self.assertEqual(status, 200)
                self.assertEqual(body, DATA)
                self.assertEqual(headers["content-type"], content_type)
                self.assertEqual(headers["content-disposition"], disposition)
                self.assertEqual(headers["content-length"], str(len(DATA)))
                self.assertEqual(headers["accept-ranges"], "bytes")
                self.assertEqual(headers["cache-control"], "private")
                self.assertEqual(headers["content-security-policy"], "sandbox")
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertTrue(headers["etag"].startswith('"'))
                self.assertIn("last-modified", headers)

    def test_head_describes_the_file_and_downloads_nothing(self):
        mark = len(file_lines(self.journal))
        for headers in ({}, {"Range": "bytes=0-9"}):  # a HEAD has no ranges
            with self.subTest(headers):
                status, answer, body = self.t.request(file_path(1), method="HEAD", headers=headers)
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(answer["content-length"], str(len(DATA)))
                self.assertEqual(answer["accept-ranges"], "bytes")
                self.assertEqual(answer["content-type"], "video/mp4")
        self.assertEqual(self.downloads_since(mark), [])

    def test_a_known_version_is_not_modified_and_nothing_is_downloaded(self):
        _, headers, _ = self.t.request(file_path(3))
        mark = len(file_lines(self.journal))
        for condition in ({"If-None-Match": headers["etag"]}, {"If-Modified-Since": headers["last-modified"]}):
            with self.subTest(condition):
                status, answer, body = self.t.request(file_path(3), headers=condition)
                self.assertEqual((status, body), (304, b""))
                self.assertEqual(answer["etag"], headers["etag"])
                self.assertNotIn("content-length", answer)
        self.assertEqual(self.downloads_since(mark), [])


class ApiFileRanges(FileService):
    SIZE = len(DATA)

    def test_single_ranges(self):
        n = self.SIZE
        cases = [
            # (Range, Content-Range, the bytes)
            ("bytes=10-19", "bytes 10-19/%d" % n, DATA[10:20]),
            ("bytes=-100", "bytes %d-%d/%d" % (n - 100, n - 1, n), DATA[-100:]),
            ("bytes=9990-", "bytes 9990-%d/%d" % (n - 1, n), DATA[9990:]),
            ("bytes=0-99999999", "bytes 0-%d/%d" % (n - 1, n), DATA),
            ("bytes=-99999", "bytes 0-%d/%d" % (n - 1, n), DATA),
            # Overlapping and adjacent ranges are one part.
            ("bytes=0-9, 5-19,20-29", "bytes 0-29/%d" % n, DATA[:30]),
            # A range past the end is left out when another lies within the file.
            ("bytes=100-109,20000-30000", "bytes 100-109/%d" % n, DATA[100:110]),
        ]
        for value, content_range, data in cases:
            with self.subTest(value):
                status, headers, body = self.t.request(file_path(1), headers={"Range": value})
                self.assertEqual(status, 206)
                self.assertEqual(headers["content-range"], content_range)
                self.assertEqual(headers["content-length"], str(len(data)))
                self.assertEqual(headers["content-type"], "video/mp4")
                self.assertEqual(body, data)

    def test_several_ranges_come_as_multipart_byteranges(self):
        n = self.SIZE
        status, headers, body = self.t.request(file_path(3), headers={"Range": "bytes=9000-9009,0-4,-3"})
        self.assertEqual(status, 206)
        self.assertTrue(headers["content-type"].startswith("multipart/byteranges; boundary="), headers)
        self.assertNotIn("content-range", headers)
        self.assertEqual(int(headers["content-length"]), len(body))
        # In the order asked for.
        self.assertEqual(multipart_parts(headers["content-type"], body), [
            ("bytes 9000-9009/%d" % n, DATA[9000:9010]),
            ("bytes 0-4/%d" % n, DATA[:5]),
            ("bytes %d-%d/%d" % (n - 3, n - 1, n), DATA[-3:]),
        ])
        # Ranges that overlap or touch become one part, in the place of the first of them.
        status, headers, body = self.t.request(file_path(3), headers={"Range": "bytes=1000-1099,0-9,10-19,1050-1199"})
        self.assertEqual(multipart_parts(headers["content-type"], body), [
            ("bytes 1000-1199/%d" % n, DATA[1000:1200]),
            ("bytes 0-19/%d" % n, DATA[:20]),
        ])

    def test_whole_file_when_the_range_does_not_apply(self):
        _, headers, _ = self.t.request(file_path(1))
        many = "bytes=" + ",".join("%d-%d" % (i * 100, i * 100 + 1) for i in range(17))
        for condition in ({"Range": "items=0-9"}, {"Range": many},
                          {"Range": "bytes=0-9", "If-Range": '"another-version"'},
                          {"Range": "bytes=0-9", "If-Range": "W/" + headers["etag"]}):
            with self.subTest(condition):
                status, answer, body = self.t.request(file_path(1), headers=condition)
                self.assertEqual((status, len(body)), (200, self.SIZE))
        status, _, body = self.t.request(file_path(1), headers={"Range": "bytes=0-9", "If-Range": headers["etag"]})
        self.assertEqual((status, body), (206, DATA[:10]))

    def test_unsatisfiable_or_malformed_ranges_get_416_with_the_size(self):
        for value in ("bytes=10000-", "bytes=-0", "bytes=20-10", "bytes=abc", "bytes=0-9,x", "bytes="):
            with self.subTest(value):
                headers, _ = self.problem_with_range(value)
                self.assertEqual(headers["content-range"], "bytes */%d" % self.SIZE)

    def problem_with_range(self, value):
        return self.problem(file_path(1), 416, "range_not_satisfiable", headers={"Range": value})

    def test_ranges_of_a_file_still_downloading(self):
        # Parts far apart, each waiting for its bytes from the stand-in's slow download.
        n = len(SLOW_DATA)
        ranges = [(0, 99), (n // 2, n // 2 + 65535), (n - 1000, n - 1)]
        value = "bytes=" + ",".join("%d-%d" % r for r in ranges)
        mark = len(file_lines(self.journal))
        status, headers, body = self.t.request(file_path(SLOW), headers={"Range": value}, timeout=60)
        self.assertEqual(status, 206)
        self.assertEqual(multipart_parts(headers["content-type"], body),
                         [("bytes %d-%d/%d" % (a, b, n), SLOW_DATA[a:b + 1]) for a, b in ranges])
        self.assertEqual(headers["last-modified"], "Tue, 14 Nov 2023 22:29:59 GMT")  # the edit date
        # Each part was fetched from where it starts, not by downloading the file from 0.
        offsets = {int(line.split()[2]) for line in self.downloads_since(mark)}
        self.assertTrue({a for a, _ in ranges} <= offsets, offsets)


class ApiFileFailures(FileService):
    def test_failures_are_problems_with_their_codes(self):
        cases = [
            ("/api/v1/file?id=1", 400, "bad_request"),
            (file_path("abc"), 400, "bad_request"),
            (file_path(0), 400, "bad_request"),
            ("/api/v1/file?channel=" + CHANNEL, 400, "bad_request"),
            (file_path(1, channel="nobody_here"), 404, "channel_not_found"),
            (file_path(1, channel="https://t.me/+invitehash"), 404, "not_a_channel"),
            (file_path(999), 404, "message_not_found"),
            (file_path(NO_MEDIA), 404, "no_media"),
            (file_path(FAILING), 502, "telegram_error"),
        ]
        for path, status, code in cases:
            with self.subTest(path):
                _, problem = self.problem(path, status, code)
                self.assertEqual(problem["type"], "about:blank")
                # With about:blank the title is the status phrase; the code says which failure.
                self.assertEqual(problem["title"], http.client.responses[status])
                self.assertTrue(problem["detail"])


class ApiFileTelegramFailures(unittest.TestCase):
    """A download that Telegram fails before the first byte is answered as the failure it
    was: its kind survives the shared download that met it."""

    def test_the_kind_of_a_download_failure_reaches_the_answer(self):
        cases = [
            # Telegram's flood control beyond TDLib's own waits: 503 with the wait left.
            ("flood wait", {"flood_wait": {"downloadFile": {"after": 0, "seconds": 600}}}, {},
             503, "flood_wait"),
            # Telegram answers no window within TGATE_TELEGRAM_TIMEOUT.
            ("timeout", {"slow_requests": {"downloadFile": 4000}}, {"TGATE_TELEGRAM_TIMEOUT": "2"},
             504, "telegram_timeout"),
            # Any other error of Telegram's.
            ("other", {"fail_requests": {"downloadFile": {"code": 400, "message": "FILE_REFERENCE_EXPIRED"}}}, {},
             502, "telegram_error"),
        ]
        directory = tempfile.mkdtemp(prefix="tgate-api-file-fail-")
        self.addCleanup(shutil.rmtree, directory, True)
        with open(os.path.join(directory, "data.bin"), "wb") as f:
            f.write(DATA)
        for name, faults, env, status, code in cases:
            with self.subTest(name):
                messages = [{"id": 1, "date": 1700000001, "content": media(
                    "messageVideo", "video", "video", "data.bin", mime_type="video/mp4")}]
                in_directory(messages, directory)
                world = dict(faults, accounts=[account()],
                             channels=[{"username": CHANNEL, "id": -1004, "title": "Files", "messages": messages}])
                with Tgate(world=world, session_text=standin_session_text(), env=env) as t:
                    t.wait_signed_in()
                    answer_status, headers, body = t.request(file_path(1))
                    self.assertEqual(answer_status, status, body)
                    self.assertEqual(json.loads(body)["code"], code)
                    if code == "flood_wait":
                        self.assertGreater(int(headers["retry-after"]), 500)


class ApiFileBeforeSignIn(unittest.TestCase):
    def test_not_signed_in_is_503_with_retry_after(self):
        # No session: tgate waits for a sign-in at the console.
        with Tgate(world={"accounts": [account()]}) as t:
            t.wait_stdout("重新授权")
            status, headers, body = t.request(file_path(1))
            self.assertEqual(status, 503)
            self.assertEqual(json.loads(body)["code"], "not_signed_in")
            self.assertTrue(headers["retry-after"].isdigit())


def write_wav(path, seconds, rate=8000):
    """A silent mono 16-bit WAV: any browser plays it, and seeks in it by byte offset."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"\0\0" * rate * seconds)


# Runs in the page: plays the URL in <video crossorigin>, seeks near its end, and reports.
SEEK = """
const [url, done] = arguments;
const video = document.createElement('video');
video.crossOrigin = 'anonymous';
video.preload = 'metadata';
video.muted = true;
const fail = () => done({error: video.error ? video.error.code : 'no error'});
video.onerror = fail;
video.onloadedmetadata = () => {
  video.onseeked = () => done({duration: video.duration, time: video.currentTime});
  video.currentTime = video.duration * 0.9;
};
setTimeout(() => done({timeout: true, readyState: video.readyState}), 20000);
video.src = url;
document.body.appendChild(video);
"""


class ApiFileInBrowser(unittest.TestCase):
    """A page of another site plays a file of tgate in <video crossorigin> and seeks in it:
    the seek reads the file from the middle on, through a Range request, with CORS."""
    SECONDS = 600

    @classmethod
    def setUpClass(cls):
        from test_api import TwoSites
        cls.sites = TwoSites()
        cls.site, cls.stranger = cls.sites.site, cls.sites.stranger
        cls.dir = tempfile.mkdtemp(prefix="tgate-api-file-browser-")
        write_wav(os.path.join(cls.dir, "talk.wav"), cls.SECONDS)
        cls.size = os.path.getsize(os.path.join(cls.dir, "talk.wav"))
        content = media("messageDocument", "document", "document", os.path.join(cls.dir, "talk.wav"),
                        file_name="talk.wav", mime_type="audio/wav")
        cls.journal = os.path.join(cls.dir, "journal.txt")
        # Telegram sends the file slower than the page seeks: the seek has tgate fetch the
        # bytes near the end from Telegram, which the journal shows.
        world = {"accounts": [account()], "file_journal": cls.journal, "download_bytes_per_second": 2 * 1024 * 1024,
                 "channels": [{"username": CHANNEL, "id": -1004, "title": "Files", "messages": [
                     {"id": 1, "date": 1700000001, "content": content}]}]}
        cls.t = Tgate(world=world, session_text=standin_session_text(),
                      env={"TGATE_CORS_ORIGINS": cls.site.origin, "TGATE_ACCESS_TOKEN": TOKEN})
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        cls.sites.close()
        shutil.rmtree(cls.dir, True)

    def play_from(self, site, path):
        return self.sites.run_in(site, SEEK, "http://127.0.0.1:%d%s" % (self.t.port, path))

    def signed(self, path):
        status, headers, body = self.t.request(
            "/sign?" + urllib.parse.urlencode({"path": path}), headers={"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200, body)
        return body.decode()

    def test_a_listed_site_seeks_through_ranges(self):
        mark = len(file_lines(self.journal))
        for path in (file_path(1) + "&access_token=" + TOKEN, self.signed(file_path(1))):
            with self.subTest(path):
                played = self.play_from(self.site, path)
                self.assertAlmostEqual(played.get("duration", 0), self.SECONDS, delta=1, msg=played)
                self.assertGreater(played["time"], self.SECONDS * 0.8)
        # The seek had Telegram send the bytes from about 90 % of the file on.
        starts = [int(line.split()[2]) for line in file_lines(self.journal)[mark:] if line.startswith("downloadFile ")]
        self.assertTrue(any(start > self.size * 0.8 for start in starts), starts)

    def test_another_site_cannot_play_it(self):
        played = self.play_from(self.stranger, file_path(1) + "&access_token=" + TOKEN)
        self.assertEqual(played.get("error"), 4, played)  # MEDIA_ERR_SRC_NOT_SUPPORTED: CORS refused


if __name__ == "__main__":
    unittest.main()
