"""The media cache end to end: video copies stay in TDLib's files directory for the next
viewer, within TGATE_MEDIA_CACHE_MB (least recently read first out, never one being read),
and TGATE_MEDIA_DIR holds them, private, emptied at exit."""
import glob
import os
import shutil
import stat
import tempfile
import threading
import time
import unittest

from harness import Tgate, channel_world, file_lines, standin_session_text

CHANNEL = "cachechan"
MIB = 1024 * 1024
PART_SIZE = 64 * 1024


def video(path, **file_knobs):
    return {"@type": "messageVideo", "video": {"@type": "video", "file_name": os.path.basename(path),
                                               "mime_type": "video/mp4",
                                               "video": dict({"@type": "file", "path": path}, **file_knobs)}}


class CacheWorld:
    """A temporary directory with videos (message id -> (file name, bytes, file knobs)),
    the stand-in's journal, and tgate running on it."""

    def __init__(self, test, videos, env=None):
        self.dir = tempfile.mkdtemp(prefix="tgate-cache-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.bytes = {}
        messages = {}
        for message_id, (name, data, knobs) in videos.items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
            self.bytes[message_id] = data
            messages[message_id] = video(name, **knobs)
        self.journal = os.path.join(self.dir, "journal.txt")
        world = channel_world(CHANNEL, -1001000000555, "Cache", messages, download_part_size=PART_SIZE,
                              file_journal=self.journal)
        self.tgate = Tgate(world, workdir=self.dir, session_text=standin_session_text(), env=env)
        test.addCleanup(self.tgate.stop)
        self.tgate.wait_signed_in()
        self.file_ids = {}

    def get(self, message_id, range_value=None):
        headers = {"Range": range_value} if range_value else {}
        status, _, body = self.tgate.request("/video?id=%d&channelUsername=%s" % (message_id, CHANNEL),
                                             headers=headers)
        return status, body

    def lines(self, mark=0):
        return file_lines(self.journal)[mark:]

    def file_id(self, message_id, mark):
        """The file id of a message's video, from the downloads its first read started."""
        if message_id not in self.file_ids:
            ids = {line.split()[1] for line in self.lines(mark) if line.startswith("downloadFile ")}
            assert len(ids) == 1, self.lines(mark)
            self.file_ids[message_id] = ids.pop()
        return self.file_ids[message_id]

    def read_whole(self, test, message_id):
        """Reads the whole video; returns its file id."""
        mark = len(self.lines())
        test.assertEqual(self.get(message_id), (200, self.bytes[message_id]))
        return self.file_id(message_id, mark)

    def wait_line(self, line, mark, timeout=20):
        deadline = time.time() + timeout
        while line not in self.lines(mark):
            if time.time() > deadline:
                raise AssertionError("journal never showed %r: %r" % (line, self.lines(mark)))
            time.sleep(0.05)

    def downloads(self, file_id, mark):
        """(offset, limit) of the downloadFile calls for that file since mark."""
        return [tuple(int(w) for w in line.split()[2:4]) for line in self.lines(mark)
                if line.startswith("downloadFile %s " % file_id)]


class SecondViewer(unittest.TestCase):
    def test_a_kept_copy_is_read_without_telegram(self):
        data = os.urandom(3 * MIB)
        world = CacheWorld(self, {1: ("whole.mp4", data, {})})
        file_id = world.read_whole(self, 1)
        world.wait_line("cancelDownloadFile %s" % file_id, 0)
        mark = len(world.lines())
        # Each viewer finds the copy through TDLib (getFile), whole or a range of it.
        self.assertEqual(world.get(1), (200, data))
        self.assertEqual(world.get(1, "bytes=%d-%d" % (MIB, 2 * MIB - 1)), (206, data[MIB:2 * MIB]))
        self.assertEqual(world.downloads(file_id, mark), [])
        self.assertFalse(any(line.startswith("deleteFile") for line in world.lines()))

    def test_parts_on_disk_of_a_partial_copy_are_not_fetched_again(self):
        data = os.urandom(2 * MIB)
        world = CacheWorld(self, {1: ("partial.mp4", data, {"bytes_per_second": 512 * 1024})})
        self.assertEqual(world.get(1, "bytes=0-%d" % (PART_SIZE - 1)), (206, data[:PART_SIZE]))
        file_id = world.file_id(1, 0)
        world.wait_line("cancelDownloadFile %s" % file_id, 0)
        mark = len(world.lines())
        self.assertEqual(world.get(1, "bytes=0-%d" % (PART_SIZE - 1)), (206, data[:PART_SIZE]))
        self.assertEqual(world.downloads(file_id, mark), [])
        self.assertEqual(world.get(1), (200, data))
        # The rest is fetched from where the copy on disk ends.
        offsets = [offset for offset, _ in world.downloads(file_id, mark)]
        self.assertTrue(offsets and min(offsets) >= PART_SIZE, offsets)


class Eviction(unittest.TestCase):
    """Three 1 MiB videos, a budget for two."""

    def setUp(self):
        self.data = {i: os.urandom(MIB) for i in (1, 2, 3)}

    def evictions(self, world, mark=0):
        return [line.split()[1] for line in world.lines(mark) if line.startswith("deleteFile ")]

    def test_the_least_recently_read_goes_first(self):
        world = CacheWorld(self, {i: ("v%d.mp4" % i, d, {}) for i, d in self.data.items()},
                           env={"TGATE_MEDIA_CACHE_MB": "2"})
        a, b, c = (world.read_whole(self, i) for i in (1, 2, 3))
        world.wait_line("deleteFile %s" % a, 0)
        log = world.tgate.wait_stderr("Media cache: deleting file %s" % a)
        self.assertIn(" - INFO - Media cache: deleting file %s (%d bytes), the least recently read" % (a, MIB), log)
        mark = len(world.lines())
        self.assertEqual(world.get(2), (200, self.data[2]))  # from the cache: b is now read last
        self.assertEqual(world.downloads(b, mark), [])
        self.assertEqual(world.read_whole(self, 1), a)  # fetched again
        self.assertTrue(world.downloads(a, mark))
        world.wait_line("deleteFile %s" % c, mark)
        time.sleep(1)  # nothing more is over the budget: no other deletion comes
        self.assertEqual(self.evictions(world), [a, c])

    def test_a_file_being_read_is_never_evicted(self):
        videos = {i: ("v%d.mp4" % i, d, {}) for i, d in self.data.items()}
        videos[1] = ("v1.mp4", self.data[1], {"bytes_per_second": 128 * 1024})  # read for about 8 s
        world = CacheWorld(self, videos, env={"TGATE_MEDIA_CACHE_MB": "2"})
        slow = {}
        reader = threading.Thread(target=lambda: slow.update(answer=world.get(1)))
        reader.start()
        deadline = time.time() + 10
        while not any(line.startswith("downloadFile ") for line in world.lines()):
            self.assertLess(time.time(), deadline)
            time.sleep(0.05)
        slow_id = world.file_id(1, 0)
        b = world.read_whole(self, 2)
        world.read_whole(self, 3)
        # The slow file was read first, but is still being read: the next one goes.
        world.wait_line("deleteFile %s" % b, 0)
        self.assertTrue(reader.is_alive())
        reader.join(timeout=60)
        self.assertEqual(slow["answer"], (200, self.data[1]))
        time.sleep(1)  # its last reader gone, it fits the budget with the third: it stays
        self.assertEqual(self.evictions(world), [b])
        self.assertNotIn(slow_id, self.evictions(world))


class MediaDirectory(unittest.TestCase):
    def test_files_go_to_the_media_directory_which_is_private_and_emptied_at_exit(self):
        data = os.urandom(MIB)
        parent = tempfile.mkdtemp(prefix="tgate-media-dir-")
        self.addCleanup(shutil.rmtree, parent, True)
        media = os.path.join(parent, "cache", "media")  # made by tgate
        world = CacheWorld(self, {1: ("m.mp4", data, {})}, env={"TGATE_MEDIA_DIR": media})
        self.assertEqual(world.get(1), (200, data))
        kept = [p for p in glob.glob(os.path.join(media, "**", "*"), recursive=True) if os.path.isfile(p)]
        self.assertEqual([os.path.getsize(p) for p in kept], [len(data)], kept)
        for directory in [media] + glob.glob(os.path.join(media, "*")):
            self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode), 0o700, directory)
        # Nothing of it in the private database directory.
        in_database = [p for p in glob.glob(os.path.join(world.dir, "tgate-td-*", "**", "*"), recursive=True)
                       if os.path.isfile(p) and os.path.getsize(p) == len(data)]
        self.assertEqual(in_database, [])
        world.tgate.stop()
        self.assertEqual(os.listdir(media), [])


if __name__ == "__main__":
    unittest.main()
