"""What one search request may cost Telegram, end to end: each distinct channel searched
once, a bounded number of searches at a time per request and in all, a bounded number of
names, and nothing more started once the client has gone."""
import concurrent.futures
import json
import re
import socket
import time
import unittest
import urllib.parse

from harness import Tgate, standin_session_text
from test_search import FILMS_FOUR, PHONE, channel, result_text, search_path, text_post, world

SEARCH_CALL = "stand-in request: searchChatMessages"
RESOLUTION = "stand-in request: searchPublicChat"


def calls(t, what):
    t.stdout_mark()
    return sum(what in line for line in t.stderr())


def many_channels(count):
    """Channels c0 … c{count-1}, each with one post that matches "剧集"."""
    return [channel("c%d" % i, -1002000000000 - i, [text_post(1, "名称：剧集%d 描述：https://pan.quark.cn/s/c%d" % (i, i))])
            for i in range(count)]


def api_path(keyword, channels):
    return "/api/v1/search?" + urllib.parse.urlencode([("keyword", keyword)] + [("channel", c) for c in channels])


class OneSearchPerChannel(unittest.TestCase):
    def test_a_channel_named_again_or_otherwise_is_searched_once_and_answered_for_every_name(self):
        films = result_text("films", FILMS_FOUR)
        cases = [
            # (names, searches, resolutions the request costs, with the names already resolved)
            (["films"] * 200, 1, 0),
            (["films", "@films", "FILMS", "t.me/films", "films"], 1, 3),
            (["films", "quiet", "films", "quiet"], 2, 1),
        ]
        with Tgate(world(log_requests=True), session_text=standin_session_text(PHONE)) as t:
            t.wait_signed_in()
            t.get_json(search_path({"keyword": "warm", "channelUsername": "films"}))
            for names, searches, resolutions in cases:
                with self.subTest(names=names[:5]):
                    before_search, before_resolve = calls(t, SEARCH_CALL), calls(t, RESOLUTION)
                    status, body = t.get_json(search_path({"keyword": "电影", "channelUsername": ",".join(names)}))
                    self.assertEqual(status, 200)
                    self.assertEqual(len(body["results"]), len(names))
                    for name, text in zip(names, body["results"]):
                        found = films if "films" in name.lower() else result_text("quiet", [])
                        self.assertEqual(text, name + "$$$" + found.split("$$$", 1)[1])
                    self.assertEqual(calls(t, SEARCH_CALL) - before_search, searches)
                    self.assertEqual(calls(t, RESOLUTION) - before_resolve, resolutions)
                    # The API for programs does the same.
                    before_search = calls(t, SEARCH_CALL)
                    status, body = t.get_json(api_path("电影", names))
                    self.assertEqual(status, 200)
                    self.assertEqual([c["channel"] for c in body["channels"]], names)
                    self.assertTrue(all(c["ok"] for c in body["channels"]), body)
                    self.assertEqual(calls(t, SEARCH_CALL) - before_search, searches)


class Bounds(unittest.TestCase):
    def test_more_names_than_allowed_are_refused_before_any_telegram_work(self):
        with Tgate(world(log_requests=True), session_text=standin_session_text(PHONE),
                   env={"TGATE_SEARCH_MAX_CHANNELS": "5"}) as t:
            t.wait_signed_in()
            status, body = t.get_json(search_path({"keyword": "电影", "channelUsername": ",".join(["films"] * 5)}))
            self.assertEqual((status, len(body["results"])), (200, 5))
            before = calls(t, SEARCH_CALL) + calls(t, RESOLUTION)
            status, body = t.get_json(search_path({"keyword": "电影", "channelUsername": "," * 5}))
            self.assertEqual(status, 400)
            self.assertIn("at most 5", body["error"])
            status, headers, raw = t.request(api_path("电影", ["a", "b", "c", "d", "e", "f"]))
            self.assertEqual((status, headers["content-type"]), (400, "application/problem+json"))
            self.assertIn("at most 5", json.loads(raw)["detail"])
            # 32,000 names: one answer, no work, no line per name.
            lines = len(t.stderr())
            status, _ = t.get_json("/?keyword=x&channelUsername=" + "," * 32000)
            self.assertEqual(status, 400)
            self.assertEqual(calls(t, SEARCH_CALL) + calls(t, RESOLUTION), before)
            self.assertLess(len(t.stderr()) - lines, 5)

    def test_bad_bounds_stop_the_start(self):
        for name in ("TGATE_SEARCH_MAX_CHANNELS", "TGATE_SEARCH_PARALLEL", "TGATE_SEARCH_PARALLEL_TOTAL"):
            for value in ("0", "-1", "many"):
                with self.subTest(name=name, value=value):
                    with Tgate(env={name: value}, wait_listening=False) as t:
                        self.assertEqual(t.wait_exit(timeout=15), 1)
                        self.assertTrue(any(name in line for line in t.stderr()), t.stderr())

    def searches_at_once(self, t, requests):
        """Runs the requests at once; gives their answers."""
        with concurrent.futures.ThreadPoolExecutor(len(requests)) as pool:
            answers = list(pool.map(lambda path: t.get_json(path, timeout=60), requests))
        for status, _ in answers:
            self.assertEqual(status, 200)
        return answers

    def timed_searches(self, name, value, channels, requests):
        """A tgate with the setting and the channels resolved; runs the requests at once and
        gives how long they took and their answers."""
        w = world(search_latency_ms=1000)
        w["channels"] += many_channels(6)
        with Tgate(w, session_text=standin_session_text(PHONE), env={name: value}) as t:
            t.wait_signed_in()
            # Resolved first, so that only the searches take time.
            t.get_json(search_path({"keyword": "warm", "channelUsername": ",".join(channels)}), timeout=60)
            started = time.monotonic()
            answers = self.searches_at_once(t, [search_path({"keyword": "剧集", "channelUsername": ",".join(r)})
                                                for r in requests])
            return time.monotonic() - started, answers

    def test_searches_of_one_request_and_of_all_run_a_few_at_a_time(self):
        # Each search takes a second at Telegram; (setting, value, requests, least time).
        channels = ["c%d" % i for i in range(6)]
        cases = [
            ("TGATE_SEARCH_PARALLEL", "2", [channels], 3.0),
            ("TGATE_SEARCH_PARALLEL", "6", [channels], 1.0),
            ("TGATE_SEARCH_PARALLEL_TOTAL", "1", [channels[:2], channels[2:4]], 4.0),
        ]
        # Each case has a tgate of its own, and most of their time is Telegram's latency:
        # they run side by side.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = [pool.submit(self.timed_searches, name, value, channels, requests) for name, value, requests, _ in cases]
        for (name, value, requests, least), run in zip(cases, runs):
            with self.subTest(name=name, value=value):
                took, answers = run.result()
                for request, (_, body) in zip(requests, answers):
                    self.assertEqual([text.split("$$$")[0] for text in body["results"]], request)
                    self.assertTrue(all("pan.quark.cn" in text for text in body["results"]), body)
                # A lower bound only: so many searches cannot all have run at once.
                self.assertGreaterEqual(took, least * 0.95)

    def test_a_client_that_leaves_stops_the_searches_not_yet_started(self):
        names = ",".join("c%d" % i for i in range(40))
        w = world(log_requests=True, latency_ms=500)
        w["channels"] += many_channels(40)
        with Tgate(w, session_text=standin_session_text(PHONE), env={"TGATE_SEARCH_PARALLEL": "2"}) as t:
            t.wait_signed_in()
            with socket.create_connection(("127.0.0.1", t.port), timeout=10) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" %
                          search_path({"keyword": "x", "channelUsername": names}).encode())
                time.sleep(0.7)
            time.sleep(3)
            # Two channels under way when it left (a resolution and a search each), perhaps
            # two more begun meanwhile; never the 40.
            self.assertLessEqual(calls(t, RESOLUTION) + calls(t, SEARCH_CALL), 8)
            metrics = t.request("/metrics")[2].decode()
            self.assertRegex(metrics, r'tgate_http_requests_total\{[^}]*status="499"[^}]*\} 1')
            # Not a failure of any channel, nor of tgate.
            self.assertFalse([l for l in t.stderr() if "获取消息时出错" in l or " - ERROR - " in l and
                              "stand-in request" not in l], t.stderr())


if __name__ == "__main__":
    unittest.main()
