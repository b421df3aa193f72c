"""A full database disk: without TGATE_MEDIA_DIR, TDLib downloads into a directory inside its
database directory, and real TDLib ends the process (SIGABRT) when it cannot write its
binlog or its SQLite databases; so does the stand-in. TMPDIR is a tmpfs that only tgate
sees (a mount namespace of its own). tgate keeps a floor of free space there: below it, it
cancels the downloads and refuses new ones (503, as for a full media disk), says why in the
log, and TDLib's own writes never meet a full disk."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Tgate, channel_world, standin_session_text
from test_media_full_disk import MOUNT_SCRIPT, get_cut_short, video

CHANNEL = "dbdiskchan"
MIB = 1024 * 1024
VIDEO_MIB = 160
TMPFS_MIB = 128
GUARD = "The filesystem of TDLib's database"


class FullDatabaseDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs in a mount namespace of its own here (unshare -m)")

    def start(self, filler_mib):
        """tgate with a video larger than its TMPDIR, a tmpfs of TMPFS_MIB holding
        filler_mib MiB already."""
        work = tempfile.mkdtemp(prefix="tgate-dbdisk-")
        self.addCleanup(shutil.rmtree, work, True)
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp, 0o700)
        with open(os.path.join(work, "big.mp4"), "wb") as f:
            f.truncate(VIDEO_MIB * MIB)
        world = channel_world(CHANNEL, -1001000000778, "DB disk", {1: video("big.mp4")},
                              download_bytes_per_second=32 * MIB)
        t = Tgate(world, workdir=work, session_text=standin_session_text(), env={"TMPDIR": tmp},
                  wrapper=("unshare", "--mount", "sh", "-c", MOUNT_SCRIPT, tmp, str(TMPFS_MIB * 1024),
                           str(filler_mib * 1024)))
        self.addCleanup(t.stop)
        t.wait_signed_in()
        return t

    def assert_alive(self, t):
        self.assertIsNone(t.proc.poll(), "tgate ended (status %s): %s" % (t.proc.returncode, t.stderr_text()))
        self.assertEqual(t.request("/login")[2].decode(), "已登录")

    def test_downloads_under_way_stop_above_the_floor(self):
        t = self.start(filler_mib=0)
        status, _, body = get_cut_short(t, "/video?id=1&channelUsername=" + CHANNEL)
        self.assertEqual(status, 200)
        # Cancelled once less than 64 MiB were free: well before the disk was full.
        self.assertLess(len(body), (TMPFS_MIB - 48) * MIB)
        line = t.wait_stderr(GUARD)
        self.assertIn(" - WARNING - ", line)
        self.assertIn("less than the 64 MiB tgate keeps for TDLib's own writes", line)
        self.assert_alive(t)

    def test_new_downloads_are_refused_below_the_floor(self):
        t = self.start(filler_mib=TMPFS_MIB - 48)
        status, headers, _ = get_cut_short(t, "/video?id=1&channelUsername=" + CHANNEL)
        self.assertEqual(status, 503)
        self.assertTrue(headers["retry-after"].isdigit())
        status, _, body = get_cut_short(t, "/api/v1/file?id=1&channel=" + CHANNEL)
        self.assertEqual(status, 503)
        self.assertIn(b'"no_space"', body)
        t.wait_stderr(GUARD)
        self.assert_alive(t)


if __name__ == "__main__":
    unittest.main()
