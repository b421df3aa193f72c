"""What the media routes send, end to end, against what an attacker or a post can put in
it: media types rebuilt by tgate (checked in Chromium), client mistakes logged as
refusals, shared caches kept to a signed link's life, numbers that cannot become message
ids, names of any length and direction, and a failure before the first byte."""
import os
import re
import shutil
import tempfile
import time
import unittest
import urllib.parse

from harness import Tgate, channel_world, standin_session_text
from test_video import photo_content, video_content

TOKEN = "media-answers-" + "0123456789abcdef" * 2
CHANNEL = "answers"
PAGE = b"<html><body><p id='post-marker'>a post's page</p><script>document.title = 'ran'</script></body></html>"
CLIP = bytes(i % 251 for i in range(900))
LONG_NAME = "a" * 70000 + ".mp4"
MESSAGES = {
    1: video_content("page.html", "page.mp4", "video/mp4;a=b, text/html"),
    2: video_content("page.html", "page.mp4", 'video/mp4; a=", text/html"'),
    3: video_content("clip.mp4", LONG_NAME, "video/mp4"),
    4: video_content("clip.mp4", "notes.txt", "text/plain; charset=UTF-8; format=flowed", kind="document"),
    5: video_content("clip.mp4", "clip\u202egpj.exe", "video/mp4"),
    6: photo_content("clip.mp4"),
}
AUTH = {"Authorization": "Bearer " + TOKEN}


def media_world(directory, **knobs):
    for name, data in (("page.html", PAGE), ("clip.mp4", CLIP)):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    return channel_world(CHANNEL, -1001000000888, "Answers", MESSAGES, **knobs)


def video(message_id, extra=""):
    return "/video?id=%d&channelUsername=%s%s" % (message_id, CHANNEL, extra)


def api_file(message_id, extra=""):
    return "/api/v1/file?id=%s&channel=%s%s" % (message_id, CHANNEL, extra)


class MediaAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tgate-answers-")
        cls.t = Tgate(media_world(cls.dir), workdir=cls.dir, session_text=standin_session_text(),
                      env={"TGATE_ACCESS_TOKEN": TOKEN})
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_type_tgate_cannot_read_whole_goes_out_as_bytes_and_chromium_renders_no_page(self):
        for message_id in (1, 2):
            for path in (video(message_id), api_file(message_id)):
                with self.subTest(path=path):
                    status, headers, _ = self.t.request(path, headers=AUTH)
                    self.assertEqual((status, headers["content-type"]), (200, "application/octet-stream"))
                    self.assertEqual(headers["content-security-policy"], "sandbox")
        # A type with parameters that tgate knows keeps only those, as tgate writes them.
        self.assertEqual(self.t.request(api_file(4), headers=AUTH)[1]["content-type"], "text/plain; charset=utf-8")
        from test_operations import Browser
        browser = Browser()
        try:
            for message_id in (1, 2):
                with self.subTest(browser=message_id):
                    browser.open("http://127.0.0.1:%d%s" % (self.t.port, video(message_id, "&access_token=" + TOKEN)))
                    time.sleep(0.5)
                    self.assertIsNone(browser.run("return document.getElementById('post-marker')"))
        finally:
            browser.close()

    def test_a_request_the_client_got_wrong_is_a_warning_not_an_error(self):
        cases = [(video(1), {"Range": "bytes=-500"}), (video(1), {"Range": "bytes=0-99,200-299"}),
                 (video(1), {"Range": "items=0-1"}), ("/video?channelUsername=" + CHANNEL, {}),
                 ("/video?id=1", {})]
        self.t.stderr_mark()
        before = len(self.t.stderr())
        for path, headers in cases:
            with self.subTest(path=path, headers=headers):
                status, answer, body = self.t.request(path, headers=dict(AUTH, **headers))
                # The route's answer is unchanged: its internal-error answer, sandboxed.
                self.assertEqual((status, body), (500, b"500 Internal Server Error"))
                self.assertEqual(answer["content-security-policy"], "sandbox")
        self.t.stderr_mark()
        lines = self.t.stderr()[before:]
        self.assertEqual(len([l for l in lines if re.search(r" - WARNING - Request refused with 500 from 127\.0\.0\.1 "
                                                             r"to /video: ", l)]), len(cases), lines)
        self.assertFalse([l for l in lines if " - ERROR - " in l], lines)
        # A flood of them writes a bounded number of lines.
        time.sleep(5)
        before = len(self.t.stderr())
        for _ in range(200):
            self.t.request(video(1), headers=dict(AUTH, Range="bytes=-1"))
        self.t.stderr_mark()
        self.assertLessEqual(len(self.t.stderr()) - before, 200 + 35)  # "Fetching message" INFO lines, and 30 + 2

    def sign(self, target, ttl):
        status, _, body = self.t.request("/sign?" + urllib.parse.urlencode({"path": target, "ttl": str(ttl)}),
                                         headers=AUTH)
        self.assertEqual(status, 200)
        return body.decode()

    def test_shared_caches_keep_a_signed_answer_only_while_its_link_is_valid(self):
        for target in (video(5), api_file(5), "/down?id=6&channelUsername=" + CHANNEL):
            with self.subTest(target=target):
                status, headers, _ = self.t.request(self.sign(target, 60))
                self.assertEqual(status, 200)
                max_age = re.fullmatch(r"public, max-age=(\d+)", headers["cache-control"])
                self.assertIsNotNone(max_age, headers["cache-control"])
                self.assertTrue(55 <= int(max_age.group(1)) <= 60, headers["cache-control"])
                # The token was the credential: a signature beside it opens nothing to caches.
                for extra in ("&signature=zzz", "&expires=99999999999&signature=" + "0" * 64):
                    status, headers, _ = self.t.request(target + extra, headers=AUTH)
                    self.assertEqual((status, headers["cache-control"]), (200, "private"))

    def test_numbers_that_cannot_be_message_ids_are_refused(self):
        largest = (1 << 63) - 1 >> 20
        cases = [
            ("/api/v1/search?keyword=x&channel=%s&before=%d" % (CHANNEL, largest + 1), 400),
            ("/api/v1/search?keyword=x&channel=%s&before=17592186045416" % CHANNEL, 400),
            ("/api/v1/search?keyword=x&channel=%s&before=%d" % (CHANNEL, largest), 200),
            (api_file(largest + 1), 400),
            (api_file(17592186045416), 400),
            (api_file(largest), 404),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(self.t.request(path, headers=AUTH)[0], expected)

    def test_a_file_name_of_any_length_or_direction_fits_one_header(self):
        for path in (video(3), api_file(3)):
            with self.subTest(path=path):
                status, headers, body = self.t.request(path, headers=AUTH)
                self.assertEqual((status, body), (200, CLIP))
                disposition = headers["content-disposition"]
                self.assertLess(len(disposition), 300)
                self.assertTrue(disposition.endswith('.mp4"'), disposition)
        # A right-to-left override would show "clip\u202egpj.exe" as "clipexe.jpg".
        disposition = self.t.request(video(5), headers=AUTH)[1]["content-disposition"]
        self.assertEqual(disposition, 'inline; filename="clipgpj.exe"')

    def test_a_date_in_the_future_is_no_reason_for_304(self):
        status, headers, _ = self.t.request(video(5), headers=AUTH)
        self.assertEqual(status, 200)
        cases = [(headers["last-modified"], 304), ("Sat, 01 Jan 2000 00:00:00 GMT", 200),
                 ("Fri, 01 Jan 2100 00:00:00 GMT", 200)]
        for path in (video(5), api_file(5)):
            for since, expected in cases:
                with self.subTest(path=path, since=since):
                    self.assertEqual(self.t.request(path, headers=dict(AUTH, **{"If-Modified-Since": since}))[0],
                                     expected)


class FailureBeforeTheFirstByte(unittest.TestCase):
    def test_video_answers_its_failure_rather_than_a_success_without_a_body(self):
        directory = tempfile.mkdtemp(prefix="tgate-answers-")
        try:
            world = media_world(directory, fail_requests={"downloadFile": {"code": 500, "message": "FILE_DOWN",
                                                                            "times": 1}})
            with Tgate(world, workdir=directory, session_text=standin_session_text()) as t:
                t.wait_signed_in()
                status, headers, body = t.request(video(5))
                self.assertEqual((status, body), (500, b"500 Internal Server Error"))
                self.assertEqual(headers["content-security-policy"], "sandbox")
                # The failure is not remembered.
                self.assertEqual(t.request(video(5))[:3:2], (200, CLIP))
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
