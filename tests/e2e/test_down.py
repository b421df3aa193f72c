"""GET /down end to end against the stand-in: the order of the checks, the answers and log
lines, the media sent as image/jpeg, --picNone, and TDLib's copy deleted afterwards."""
import glob
import json
import os
import shutil
import tempfile
import time
import unittest

from harness import channel_world, file_lines, Tgate, account, standin_session_text

CHANNEL = "picchan"
CHAT_ID = -1001000000888
PART_SIZE = 64 * 1024

SMALL_PHOTO = b"\xff\xd8small\xff\xd9"
LARGE_PHOTO = b"\xff\xd8" + os.urandom(3000) + b"\xff\xd9"
DOCUMENT = os.urandom(70000)  # more than one part
STICKER = b"RIFF....WEBPsticker"
VOICE = b"OggS voice"
NOTE = b"\x00\x00\x00\x18ftypmp42 round"
CLIP = b"\x00\x00\x00\x18ftypmp42 clip"

NOT_FOUND = {"error": "Message not found or is video"}
FAILED = {"error": "Failed to download image"}


def file_(path, **knobs):
    return dict({"@type": "file", "path": path}, **knobs)


def text_content(text):
    return {"@type": "messageText", "text": {"@type": "formattedText", "text": text, "entities": []}}


def photo_content(*sizes):
    return {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": [
        {"@type": "photoSize", "type": kind, "width": side, "height": side, "photo": file_(path)}
        for kind, side, path in sizes]}}


def document_content(path, mime_type="application/octet-stream", **knobs):
    return {"@type": "messageDocument",
            "document": {"@type": "document", "file_name": os.path.basename(path), "mime_type": mime_type,
                         "document": file_(path, **knobs)}}


MESSAGES = {
    1: photo_content(("y", 1280, "large.jpg"), ("s", 90, "small.jpg")),
    2: document_content("paper.bin"),
    3: document_content("empty.bin"),
    4: {"@type": "messageSticker", "sticker": {"@type": "sticker", "sticker": file_("sticker.webp")}},
    5: {"@type": "messageVoiceNote", "voice_note": {"@type": "voiceNote", "voice": file_("voice.ogg")}},
    6: text_content("名称：a post without media"),
    7: {"@type": "messageVideoNote", "video_note": {"@type": "videoNote", "video": file_("note.mp4")}},
    8: {"@type": "messageVideo", "video": {"@type": "video", "file_name": "clip.mp4", "mime_type": "video/mp4",
                                           "video": file_("clip.mp4")}},
    9: {"@type": "messageAnimation", "animation": {"@type": "animation", "animation": file_("clip.mp4")}},
    10: document_content("clip.mp4", "video/mp4"),
    11: document_content("paper.bin", fail_after=0),
}


def write_media(directory):
    for name, data in (("large.jpg", LARGE_PHOTO), ("small.jpg", SMALL_PHOTO), ("paper.bin", DOCUMENT),
                       ("empty.bin", b""), ("sticker.webp", STICKER), ("voice.ogg", VOICE), ("note.mp4", NOTE),
                       ("clip.mp4", CLIP)):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def world(journal):
    return channel_world(CHANNEL, CHAT_ID, "Pictures", MESSAGES, download_part_size=PART_SIZE, file_journal=journal)


def down_path(message_id, channel=CHANNEL):
    return "/down?id=%s&channelUsername=%s" % (message_id, channel)


class MediaDir:
    """A temporary directory with the media files, the world's journal and tgate's files."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tgate-down-")
        write_media(self.dir)
        self.journal = os.path.join(self.dir, "journal.txt")

    def journal_lines(self):
        return file_lines(self.journal)

    def downloaded_files(self):
        """Every file in TDLib's files directories, partial or whole."""
        found = []
        for files_dir in glob.glob(os.path.join(self.dir, "tgate-td-*", "files")):
            for root, _, names in os.walk(files_dir):
                found += [os.path.join(root, n) for n in names]
        return found

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class DownTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = MediaDir()
        cls.tgate = Tgate(world(cls.media.journal), workdir=cls.media.dir, session_text=standin_session_text())
        cls.tgate.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.tgate.stop()
        assert not cls.tgate.leaked_secrets(), "a session text appeared in tgate's output or answers"
        cls.media.remove()

    def wait_log(self, mark, text, timeout=15):
        """The first log line after line `mark` that contains text."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.tgate.stderr()[mark:]:
                if text in line:
                    return line
            time.sleep(0.05)
        self.fail("no log line with %r after line %d: %r" % (text, mark, self.tgate.stderr()[mark:]))

    def get_json(self, path):
        status, headers, body = self.tgate.request(path)
        self.assertTrue(headers["content-type"].startswith("application/json"), headers)
        return status, json.loads(body.decode("utf-8"))

    def test_media_is_sent_as_jpeg(self):
        cases = [
            (1, LARGE_PHOTO),  # the largest size of the photo
            (2, DOCUMENT),
            (3, b""),          # an empty file is a result
            (4, STICKER),
            (5, VOICE),
            (7, NOTE),         # a round video note is not a video
            (10, CLIP),        # nor is a document, whatever its media type
        ]
        for message_id, content in cases:
            with self.subTest(message=message_id):
                mark = self.tgate.stderr_mark()
                status, headers, body = self.tgate.request(down_path(message_id))
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "image/jpeg")
                self.assertEqual(headers["content-length"], str(len(content)))
                self.assertEqual(body, content)
                self.assertTrue(self.wait_log(mark, "开始下载").endswith(" - INFO - 开始下载: %d" % message_id))
                self.assertTrue(self.wait_log(mark, "Image downloaded").endswith(
                    " - INFO - Image downloaded to memory, size: %d bytes" % len(content)))

    def test_videos_and_missing_messages_answer_404(self):
        for message_id in (8, 9, 99, 0):
            with self.subTest(message=message_id):
                self.assertEqual(self.get_json(down_path(message_id)), (404, NOT_FOUND))

    def test_a_message_without_media_answers_500(self):
        mark = self.tgate.stderr_mark()
        self.assertEqual(self.get_json(down_path(6)), (500, FAILED))
        self.assertTrue(self.wait_log(mark, "下载失败").endswith(" - WARNING - 下载失败: 消息 6 没有媒体"))

    def test_a_failed_download_answers_500(self):
        mark = self.tgate.stderr_mark()
        self.assertEqual(self.get_json(down_path(11)), (500, FAILED))
        self.assertTrue(self.wait_log(mark, "下载过程中出现错误").endswith(
            " - ERROR - 下载过程中出现错误: File download has failed or was canceled"))

    def test_other_failures_answer_500_with_their_own_text(self):
        cases = [
            (down_path(1, "no_such_channel"), "USERNAME_NOT_OCCUPIED"),
            ("/down?id=1", "no channel given (channelUsername is missing)"),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                self.assertEqual(self.get_json(path), (500, {"error": text}))

    def test_invalid_ids_answer_400(self):
        for query in ("", "?id=abc&channelUsername=" + CHANNEL, "?id=&channelUsername=" + CHANNEL, "?id=1.5"):
            with self.subTest(query=query):
                self.assertEqual(self.get_json("/down" + query), (400, {"error": "Invalid message ID"}))

    def test_downloads_are_whole_and_deleted_afterwards(self):
        for method in ("GET", "HEAD"):
            with self.subTest(method=method):
                mark = len(self.media.journal_lines())
                status, headers, _ = self.tgate.request(down_path(2), method=method)
                self.assertEqual((status, headers["content-length"]), (200, str(len(DOCUMENT))))
                deadline = time.time() + 15
                while not any(l.startswith("deleteFile ") for l in self.media.journal_lines()[mark:]):
                    self.assertLess(time.time(), deadline, self.media.journal_lines()[mark:])
                    time.sleep(0.05)
                lines = self.media.journal_lines()[mark:]
                file_id = lines[0].split()[1]
                self.assertEqual(lines, ["downloadFile %s 0 0 synchronous" % file_id, "deleteFile %s" % file_id])
                self.assertEqual([f for f in self.media.downloaded_files() if "/%s" % file_id in f], [])


class DownWithoutClientTest(unittest.TestCase):
    """Before the sign-in publishes the client (the console dialogue waits for a phone number)."""

    def test_pic_none_answers_before_any_telegram_call(self):
        media = MediaDir()
        try:
            with Tgate(world(media.journal), args=["--picNone"], workdir=media.dir) as tgate:
                cases = [
                    (down_path(1), 200, {"error": "不支持图片"}),
                    (down_path(6, "no_such_channel"), 200, {"error": "不支持图片"}),
                    ("/down?id=abc", 400, {"error": "Invalid message ID"}),
                    ("/down", 400, {"error": "Invalid message ID"}),
                ]
                for path, status, body in cases:
                    with self.subTest(path=path):
                        self.assertEqual(tgate.get_json(path), (status, body))
                self.assertFalse(any("开始下载" in line for line in tgate.stderr()))
        finally:
            media.remove()

    def test_without_pic_none_the_failure_text_is_the_answer(self):
        with Tgate({"accounts": [account()]}) as tgate:
            status, body = tgate.get_json(down_path(1))
            self.assertEqual(status, 500)
            self.assertEqual(set(body), {"error"})
            self.assertIn("not signed in", body["error"])


if __name__ == "__main__":
    unittest.main()
