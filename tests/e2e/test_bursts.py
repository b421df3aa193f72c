"""What comes in bursts, end to end: a flood wait met by every request, a mistyped channel
name asked for again and again, and streams on every media route."""
import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest

from harness import Tgate, channel_world, standin_session_text
from test_search import PHONE, search_path, world
from test_video import photo_content, video_content

HELD_UP = "Telegram's flood control holds up"
RESOLUTION = "stand-in request: searchPublicChat"


def errors(t):
    t.stderr_mark()
    return [line for line in t.stderr() if " - ERROR - " in line and "stand-in request" not in line]


class FloodWaitBurst(unittest.TestCase):
    def test_a_burst_of_flood_waits_is_answered_with_few_lines_and_no_errors(self):
        directory = tempfile.mkdtemp(prefix="tgate-bursts-")
        try:
            with open(os.path.join(directory, "clip.mp4"), "wb") as f:
                f.write(b"v" * 1000)
            w = channel_world("burst", -1001000000999, "Burst", {1: video_content("clip.mp4", "clip.mp4", "video/mp4"),
                                                                  2: photo_content("clip.mp4")},
                              flood_wait={"getMessage": {"after": 0, "seconds": 120}})
            with Tgate(w, workdir=directory, session_text=standin_session_text()) as t:
                t.wait_signed_in()
                for _ in range(50):
                    self.assertEqual(t.request("/video?id=1&channelUsername=burst")[0], 500)
                    self.assertEqual(t.request("/down?id=2&channelUsername=burst")[0], 500)
                t.stderr_mark()
                held = [line for line in t.stderr() if HELD_UP in line]
                # 100 requests within a few seconds: a line, or two across a window's edge.
                self.assertTrue(1 <= len(held) <= 3, held)
                self.assertFalse(errors(t), t.stderr())
                # The next line after the window says how many were left out.
                time.sleep(5.2)
                t.request("/video?id=1&channelUsername=burst")
                line = t.wait_stderr("more like it were not logged")
                self.assertRegex(line, r" - WARNING - %s .* \((\d+) more like it were not logged\)" % HELD_UP)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


class UnknownNames(unittest.TestCase):
    def test_a_name_that_leads_nowhere_is_asked_of_telegram_once_for_a_while(self):
        # (setting, resolutions sent to Telegram, answers from memory) for five searches
        # and one request of the API, the last search a little over a second after the rest.
        cases = [({}, 1, 5), ({"TGATE_UNKNOWN_NAME_S": "0"}, 6, 0), ({"TGATE_UNKNOWN_NAME_S": "1"}, 2, 4)]
        for env, resolutions, remembered in cases:
            with self.subTest(env=env):
                with Tgate(world(log_requests=True), session_text=standin_session_text(PHONE), env=env) as t:
                    t.wait_signed_in()
                    for attempt in range(5):
                        if attempt == 4:
                            time.sleep(1.2)
                        status, body = t.get_json(search_path({"keyword": "电影", "channelUsername": "nosuchname"}))
                        self.assertEqual((status, body), (200, {"results": [""]}))
                    # The API for programs says the same, from memory too.
                    status, body = t.get_json("/api/v1/search?keyword=x&channel=nosuchname")
                    self.assertEqual(body["channels"][0]["error"]["code"], "channel_not_found")
                    t.stdout_mark()
                    self.assertEqual(sum(RESOLUTION in line for line in t.stderr()), resolutions)
                    metrics = t.request("/metrics")[2].decode()
                    self.assertIn("tgate_unknown_channel_names_remembered_total %d\n" % remembered, metrics)
                    # A name that resolves is never taken for an unknown one.
                    status, body = t.get_json(search_path({"keyword": "电影", "channelUsername": "films"}))
                    self.assertTrue(body["results"][0].startswith("films$$$https://"), body)

    def test_bad_settings_stop_the_start(self):
        for value in ("-1", "soon"):
            with self.subTest(value=value):
                with Tgate(env={"TGATE_UNKNOWN_NAME_S": value}, wait_listening=False) as t:
                    self.assertEqual(t.wait_exit(timeout=15), 1)
                    self.assertTrue(any("TGATE_UNKNOWN_NAME_S" in line for line in t.stderr()), t.stderr())


class StreamsOfEveryRoute(unittest.TestCase):
    def test_the_streams_gauge_counts_every_media_route(self):
        directory = tempfile.mkdtemp(prefix="tgate-bursts-")
        try:
            with open(os.path.join(directory, "slow.mp4"), "wb") as f:
                f.write(os.urandom(2 * 1024 * 1024))
            w = channel_world("streams", -1001000000998, "Streams",
                              {1: video_content("slow.mp4", "slow.mp4", "video/mp4", bytes_per_second=256 * 1024)},
                              download_part_size=64 * 1024)
            with Tgate(w, workdir=directory, session_text=standin_session_text()) as t:
                t.wait_signed_in()
                for route, target in (("/video", "/video?id=1&channelUsername=streams"),
                                      ("/api/v1/file", "/api/v1/file?id=1&channel=streams")):
                    with self.subTest(route=route):
                        with socket.create_connection(("127.0.0.1", t.port), timeout=20) as s:
                            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target.encode())
                            s.recv(4096)  # the headers and the first bytes: the stream is under way
                            metrics = t.request("/metrics")[2].decode()
                            self.assertIn('tgate_video_streams_active{route="%s"} 1' % route, metrics)
                        deadline = time.time() + 10
                        while time.time() < deadline:
                            metrics = t.request("/metrics")[2].decode()
                            if 'tgate_video_streams_active{route="%s"} 0' % route in metrics:
                                break
                            time.sleep(0.1)
                        self.assertIn('tgate_video_streams_active{route="%s"} 0' % route, metrics)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
