"""A full media disk: TGATE_MEDIA_DIR on a small tmpfs that only tgate sees (a mount
namespace of its own). A stream cut short by the full disk leaves no copy behind that
blocks the next video; when nothing can be deleted to make room, /video answers 503 with
Retry-After before any header of a 206; the log names the directory and the cause, and
/metrics counts the failures by cause."""
import concurrent.futures
import http.client
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Tgate, channel_world, standin_session_text

CHANNEL = "diskchan"
MIB = 1024 * 1024
# Not a whole number of TDLib's 64 KiB parts: the part that meets the end of the disk is
# written short, and TDLib then removes the partial file.
TMPFS_KIB = 16 * 1024 + 16
BIGS = (1, 3, 4)  # videos each larger than the whole media disk
SMALL = 2         # a video that fits easily
NO_SPACE = "No space left on device in "

# Mounts a tmpfs on the media directory ($0), fills it with $1 KiB of zeros (as much as
# fits; 0: none), then runs tgate (the rest of the arguments).
MOUNT_SCRIPT = ('mount -t tmpfs -o size=%dk,mode=0700 tmpfs "$0" || exit 97; '
                'if [ "$1" != 0 ]; then head -c "$1"K /dev/zero > "$0/filler" 2>/dev/null; fi; '
                'shift; exec "$@"' % TMPFS_KIB)


def video(name):
    return {"@type": "messageVideo", "video": {"@type": "video", "file_name": name, "mime_type": "video/mp4",
                                               "video": {"@type": "file", "path": name}}}


def failures(metrics_text, cause):
    found = re.search(r'^tgate_media_download_failures_total\{cause="%s"\} (\S+)$' % cause, metrics_text, re.M)
    return float(found.group(1)) if found else 0.0


class FullMediaDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs in a mount namespace of its own here (unshare -m)")

    def start(self, filler_kib):
        """tgate with BIG and SMALL on a channel, its media directory on the tmpfs, filled
        with filler_kib KiB first."""
        work = tempfile.mkdtemp(prefix="tgate-disk-")
        self.addCleanup(shutil.rmtree, work, True)
        self.media = os.path.join(work, "media")
        os.mkdir(self.media, 0o700)
        self.bytes = {message_id: os.urandom(TMPFS_KIB * 1024 + 4 * MIB) for message_id in BIGS}
        self.bytes[SMALL] = os.urandom(3 * MIB)
        for message_id, data in self.bytes.items():
            with open(os.path.join(work, "v%d.mp4" % message_id), "wb") as f:
                f.write(data)
        world = channel_world(CHANNEL, -1001000000777, "Disk",
                              {message_id: video("v%d.mp4" % message_id) for message_id in self.bytes})
        t = Tgate(world, workdir=work, session_text=standin_session_text(), env={"TGATE_MEDIA_DIR": self.media},
                  wrapper=("unshare", "--mount", "sh", "-c", MOUNT_SCRIPT, self.media, str(filler_kib)))
        self.addCleanup(t.stop)
        t.wait_signed_in()
        return t

    def get_video(self, t, message_id, range_value):
        """(status, headers, body bytes received) of a /video request; the body may end
        before its Content-Length."""
        conn = http.client.HTTPConnection("127.0.0.1", t.port, timeout=60)
        try:
            conn.request("GET", "/video?id=%d&channelUsername=%s" % (message_id, CHANNEL),
                         headers={"Range": range_value} if range_value else {})
            resp = conn.getresponse()
            try:
                body = resp.read()
            except http.client.IncompleteRead as cut:
                body = cut.partial
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
        finally:
            conn.close()

    def metrics(self, t):
        status, _, body = t.request("/metrics")
        self.assertEqual(status, 200)
        return body.decode()

    def assert_logged_no_space(self, t):
        line = t.wait_stderr(NO_SPACE)
        self.assertIn(NO_SPACE + self.media + "/", line)

    def test_streams_cut_by_the_full_disk_leave_room_for_the_next_video(self):
        t = self.start(filler_kib=0)
        # Three big videos at once fill the disk. An answer that went out ends short, with
        # the right bytes as far as it goes; one that had no byte yet is a 503.
        with concurrent.futures.ThreadPoolExecutor(len(BIGS)) as pool:
            answers = list(pool.map(lambda message_id: self.get_video(t, message_id, "bytes=0-"), BIGS))
        for message_id, (status, headers, body) in zip(BIGS, answers):
            with self.subTest(video=message_id):
                self.assertIn(status, (206, 503))
                if status == 503:
                    self.assertIn("retry-after", headers)
                    continue
                self.assertEqual(int(headers["content-length"]), len(self.bytes[message_id]))
                self.assertLess(len(body), len(self.bytes[message_id]))
                self.assertEqual(body, self.bytes[message_id][:len(body)])
        # Its partial copy does not stay in the way: the next video streams whole, ranged
        # or not.
        for range_value, status in ((None, 200), ("bytes=0-", 206)):
            with self.subTest(range=range_value):
                self.assertEqual(self.get_video(t, SMALL, range_value)[::2], (status, self.bytes[SMALL]))
        self.assert_logged_no_space(t)
        self.assertGreaterEqual(failures(self.metrics(t), "no_space"), 1)

    def test_with_nothing_to_delete_a_video_answers_503_with_retry_after(self):
        # Someone else's file fills the disk: TDLib's first write fails, or (with less
        # than a part free) is written short.
        for free_kib in (0, 32):
            with self.subTest(free_kib=free_kib):
                t = self.start(filler_kib=TMPFS_KIB - free_kib if free_kib else TMPFS_KIB + 1024)
                for range_value in (None, "bytes=0-", "bytes=1048576-2097151"):
                    status, headers, body = self.get_video(t, SMALL, range_value)
                    self.assertEqual(status, 503, (range_value, body[:200]))
                    self.assertGreater(int(headers["retry-after"]), 0)
                    self.assertNotIn("content-range", headers)
                self.assert_logged_no_space(t)
                text = self.metrics(t)
                self.assertEqual((failures(text, "no_space"), failures(text, "telegram")), (3, 0))
                self.assertIsNone(t.proc.poll())
                t.stop()


if __name__ == "__main__":
    unittest.main()
