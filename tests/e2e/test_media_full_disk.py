"""A full media disk: TGATE_MEDIA_DIR on a tmpfs that only tgate sees (a mount namespace
of its own). A stream cut short by the full disk leaves no copy behind that blocks the next
video; a cached copy nobody reads goes when the disk fills; when nothing can be deleted to
make room, /video answers 503 with Retry-After before any header of a 206; the log names
the directory and the cause, and /metrics counts the failures by cause."""
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Tgate, channel_world, standin_session_text

CHANNEL = "diskchan"
MIB = 1024 * 1024
TMPFS_KIB = 16 * 1024
# How the part of a download that meets the end of a small disk fails: a whole number of
# TDLib's 64 KiB parts fits, so the next write fails and TDLib keeps the partial file; or
# it is written short, and TDLib removes the partial file.
PART_ENDINGS = {"write fails": TMPFS_KIB, "short write": TMPFS_KIB + 16}
# Room for a few copies above the floor of free space tgate keeps (256 MiB).
ROOMY_TMPFS_KIB = 300 * 1024
BIGS = (1, 3, 4)  # videos each larger than the small media disk
SMALL = 2         # videos that fit easily
OTHER = 5
DOCUMENT = 6      # what /down sends
NO_SPACE = "No space left on device in "

# Mounts a tmpfs of $1 KiB on the media directory ($0), fills it with $2 KiB of zeros (as
# much as fits; 0: none), then runs tgate (the rest of the arguments).
MOUNT_SCRIPT = ('mount -t tmpfs -o size="$1"k,mode=0700 tmpfs "$0" || exit 97; '
                'if [ "$2" != 0 ]; then head -c "$2"K /dev/zero > "$0/filler" 2>/dev/null; fi; '
                'shift 2; exec "$@"')


def video(name):
    return {"@type": "messageVideo", "video": {"@type": "video", "file_name": name, "mime_type": "video/mp4",
                                               "video": {"@type": "file", "path": name}}}


def document(name):
    return {"@type": "messageDocument", "document": {"@type": "document", "file_name": name,
                                                     "mime_type": "application/octet-stream",
                                                     "document": {"@type": "file", "path": name}}}


def failures(metrics_text, cause):
    found = re.search(r'^tgate_media_download_failures_total\{cause="%s"\} (\S+)$' % cause, metrics_text, re.M)
    return float(found.group(1)) if found else 0.0


def get_cut_short(t, path, headers=None):
    """(status, headers, body bytes received) of a GET; the body may end before its
    Content-Length."""
    conn = http.client.HTTPConnection("127.0.0.1", t.port, timeout=60)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        try:
            body = resp.read()
        except http.client.IncompleteRead as cut:
            body = cut.partial
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    finally:
        conn.close()


class FullMediaDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs in a mount namespace of its own here (unshare -m)")

    def start(self, filler_kib, tmpfs_kib=TMPFS_KIB):
        """tgate with the videos on a channel, its media directory on a tmpfs of tmpfs_kib
        KiB, filled with filler_kib KiB first."""
        work = tempfile.mkdtemp(prefix="tgate-disk-")
        self.addCleanup(shutil.rmtree, work, True)
        self.media = os.path.join(work, "media")
        os.mkdir(self.media, 0o700)
        self.bytes = {message_id: os.urandom((TMPFS_KIB + 16) * 1024 + 4 * MIB) for message_id in BIGS}
        self.bytes[SMALL] = os.urandom(3 * MIB)
        self.bytes[OTHER] = os.urandom(2 * MIB)
        self.bytes[DOCUMENT] = os.urandom(MIB)
        for message_id, data in self.bytes.items():
            with open(os.path.join(work, "v%d.mp4" % message_id), "wb") as f:
                f.write(data)
        world = channel_world(CHANNEL, -1001000000777, "Disk",
                              {message_id: (document if message_id == DOCUMENT else video)("v%d.mp4" % message_id)
                               for message_id in self.bytes})
        t = Tgate(world, workdir=work, session_text=standin_session_text(), env={"TGATE_MEDIA_DIR": self.media},
                  wrapper=("unshare", "--mount", "sh", "-c", MOUNT_SCRIPT, self.media, str(tmpfs_kib),
                           str(filler_kib)))
        self.addCleanup(t.stop)
        t.wait_signed_in()
        return t

    def get_video(self, t, message_id, range_value):
        """(status, headers, body bytes received) of a /video request; the body may end
        before its Content-Length."""
        return get_cut_short(t, "/video?id=%d&channelUsername=%s" % (message_id, CHANNEL),
                             {"Range": range_value} if range_value else {})

    def inside(self, t):
        """The media directory as tgate sees it, on its tmpfs."""
        return "/proc/%d/root%s" % (t.proc.pid, self.media)

    def copy_sizes(self, t):
        """Sizes of the files tgate has in its media directory."""
        sizes = []
        for directory, _, names in os.walk(self.inside(t)):
            sizes += [os.path.getsize(os.path.join(directory, name)) for name in names if name != "filler"]
        return sorted(sizes)

    def fill(self, t):
        """Fills tgate's media disk from outside, as another program would."""
        chunk = bytes(MIB)
        with open(os.path.join(self.inside(t), "filler"), "wb", buffering=0) as f:
            for _ in range(ROOMY_TMPFS_KIB // 1024 + 1):
                try:
                    f.write(chunk)
                except OSError:
                    return
        self.fail("the media disk did not fill")

    def metrics(self, t):
        status, _, body = t.request("/metrics")
        self.assertEqual(status, 200)
        return body.decode()

    def assert_logged_no_space(self, t):
        line = t.wait_stderr(NO_SPACE)
        self.assertIn(NO_SPACE + self.media + "/", line)
        return line

    def test_streams_cut_by_the_full_disk_leave_room_for_the_next_video(self):
        for ending, tmpfs_kib in PART_ENDINGS.items():
            with self.subTest(ending=ending):
                t = self.start(filler_kib=0, tmpfs_kib=tmpfs_kib)
                try:
                    self.check_streams_cut_by_the_full_disk(t)
                finally:
                    t.stop()

    def check_streams_cut_by_the_full_disk(self, t):
        # Three big videos at once fill the disk. An answer that went out ends short, with
        # the right bytes as far as it goes; one that had no byte yet is a 503.
        with concurrent.futures.ThreadPoolExecutor(len(BIGS)) as pool:
            answers = list(pool.map(lambda message_id: self.get_video(t, message_id, "bytes=0-"), BIGS))
        for message_id, (status, headers, body) in zip(BIGS, answers):
            self.assertIn(status, (206, 503), message_id)
            if status == 503:
                self.assertIn("retry-after", headers)
                continue
            self.assertEqual(int(headers["content-length"]), len(self.bytes[message_id]))
            self.assertLess(len(body), len(self.bytes[message_id]))
            self.assertEqual(body, self.bytes[message_id][:len(body)], message_id)
        # Their partial copies do not stay in the way: the next video streams whole,
        # ranged or not.
        for range_value, status in ((None, 200), ("bytes=0-", 206)):
            self.assertEqual(self.get_video(t, SMALL, range_value)[::2], (status, self.bytes[SMALL]), range_value)
        self.assert_logged_no_space(t)
        self.assertGreaterEqual(failures(self.metrics(t), "no_space"), 1)

    def test_a_copy_kept_while_there_is_room_goes_when_the_disk_fills(self):
        # What is asked for once another program has filled the disk: a video (its
        # download sees the disk below the floor and deletes the copy first), or a picture
        # (its download fails for want of space, deletes the copy and tries again).
        for path, message_id in (("/video", OTHER), ("/down", DOCUMENT)):
            with self.subTest(path=path):
                t = self.start(filler_kib=0, tmpfs_kib=ROOMY_TMPFS_KIB)
                try:
                    self.assertEqual(self.get_video(t, SMALL, None)[::2], (200, self.bytes[SMALL]))
                    # Well above the floor, the cache keeps it for the next viewer.
                    self.assertEqual(self.copy_sizes(t), [len(self.bytes[SMALL])])
                    self.fill(t)
                    status, _, body = t.request("%s?id=%d&channelUsername=%s" % (path, message_id, CHANNEL))
                    self.assertEqual((status, body), (200, self.bytes[message_id]))
                    self.assertNotIn(len(self.bytes[SMALL]), self.copy_sizes(t))
                    if path == "/down":
                        self.assertIn("trying again", self.assert_logged_no_space(t))
                        self.assertEqual(failures(self.metrics(t), "no_space"), 1)
                finally:
                    t.stop()

    def test_with_nothing_to_delete_a_video_answers_503_with_retry_after(self):
        # Someone else's file fills the disk: TDLib's first write fails, or (with less
        # than a part free) is written short.
        for free_kib in (0, 32):
            with self.subTest(free_kib=free_kib):
                t = self.start(filler_kib=TMPFS_KIB - free_kib if free_kib else TMPFS_KIB + 1024)
                try:
                    for range_value in (None, "bytes=0-", "bytes=1048576-2097151"):
                        status, headers, body = self.get_video(t, SMALL, range_value)
                        self.assertEqual(status, 503, (range_value, body[:200]))
                        self.assertGreater(int(headers["retry-after"]), 0)
                        self.assertNotIn("content-range", headers)
                    # The API says why.
                    status, headers, body = t.request("/api/v1/file?id=%d&channel=%s" % (SMALL, CHANNEL))
                    self.assertEqual((status, json.loads(body)["code"]), (503, "no_space"))
                    # The log names the directory; a client is told no server path.
                    self.assertNotIn("/", json.loads(body)["detail"])
                    self.assertEqual(json.loads(body)["title"], "Service Unavailable")
                    self.assertGreater(int(headers["retry-after"]), 0)
                    self.assert_logged_no_space(t)
                    text = self.metrics(t)
                    self.assertEqual((failures(text, "no_space"), failures(text, "telegram")), (4, 0))
                    self.assertIsNone(t.proc.poll())
                finally:
                    t.stop()


if __name__ == "__main__":
    unittest.main()
