#!/usr/bin/env python3
"""The Telegram side of searches, against the stand-in at 100 ms per Telegram request
(what TDLib answers itself comes at once). Prints figures and their goals; asserts nothing:
  - Telegram requests per channel search, when the first page holds every match (three
    matches, count 4), counted from the stand-in's request log; goal 1.0;
  - a warm 50-channel search (names resolved before) against one request's latency, best
    of three; goal at most 1.3;
  - 100 identical searches at once with TGATE_SEARCH_CACHE_S set: Telegram searches per
    channel; goal 1.

Run after a build: python3 bench/bench_telegram.py
(TGATE_BIN and TGATE_STANDIN_LIB choose the binaries; default build/.)
"""
import concurrent.futures
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Tgate, account, standin_session_text  # noqa: E402

LATENCY_MS = 100
CHANNELS = 50
MATCHES = 3
COUNT = 4
IDENTICAL = 100
SEARCH = "stand-in request: searchChatMessages"


def channel(number):
    posts = [{"id": i, "content": {"@type": "messageText", "text": {
        "@type": "formattedText", "entities": [],
        "text": "名称：测试片%d-%d 描述：演示 https://pan.quark.cn/s/t%02dp%d" % (number, i, number, i)}}}
        for i in range(1, MATCHES + 1)]
    posts += [{"id": MATCHES + i, "content": {"@type": "messageText", "text": {
        "@type": "formattedText", "entities": [], "text": "频道 公告 %d" % i}}} for i in range(1, 6)]
    return {"username": "tg%02d" % number, "id": -1003000000000 - number, "title": "T %d" % number,
            "messages": posts}


def search(t, names):
    path = "/?" + urllib.parse.urlencode({"keyword": "测试片", "channelUsername": ",".join(names),
                                          "count": str(COUNT)})
    start = time.perf_counter()
    status, body = t.get_json(path, timeout=120)
    elapsed = time.perf_counter() - start
    assert status == 200 and all(text.startswith(name + "$$$https://") for text, name in
                                 zip(body["results"], names)), body
    return elapsed


def searches_logged(t):
    t.stdout_mark()
    return sum(SEARCH in line for line in t.stderr())


def main():
    world = {"latency_ms": LATENCY_MS, "log_requests": True, "accounts": [account()],
             "channels": [channel(n) for n in range(CHANNELS)]}
    names = ["tg%02d" % n for n in range(CHANNELS)]
    print("stand-in: %d ms per Telegram request; %d matches per channel, count %d" % (LATENCY_MS, MATCHES, COUNT))
    with Tgate(world, session_text=standin_session_text()) as t:
        t.wait_signed_in(timeout=60)
        search(t, names)  # resolves every name
        before = searches_logged(t)
        warm = min(search(t, names) for _ in range(3))
        per_channel = (searches_logged(t) - before) / (3 * CHANNELS)
        print("  Telegram searches per channel search   %.2f (goal 1.0)" % per_channel)
        print("  warm %d-channel search, best of 3       %.0f ms / %d ms latency   ratio %.2f (goal <= 1.3)" % (
            CHANNELS, warm * 1000, LATENCY_MS, warm * 1000 / LATENCY_MS))
    with Tgate(world, session_text=standin_session_text(), env={"TGATE_SEARCH_CACHE_S": "60"}) as t:
        t.wait_signed_in(timeout=60)
        # Resolves the name with another keyword, so that the cache holds nothing of the
        # search measured.
        t.get_json("/?" + urllib.parse.urlencode({"keyword": "公告", "channelUsername": names[0]}), timeout=60)
        before = searches_logged(t)
        with concurrent.futures.ThreadPoolExecutor(IDENTICAL) as pool:
            start = time.perf_counter()
            list(pool.map(lambda _: search(t, names[:1]), range(IDENTICAL)))
            elapsed = time.perf_counter() - start
        shared = searches_logged(t) - before
        print("  %d identical searches at once (cache on) %d Telegram search(es) for the channel in %.0f ms "
              "(goal 1)" % (IDENTICAL, shared, elapsed * 1000))


if __name__ == "__main__":
    main()
