"""One GET / over 50 channels against the stand-in with 200 ms per Telegram call, beside
the same request over one channel: the channels are searched at once, so both should take
about one channel's time. Prints figures; asserts nothing.

Run after a build: python3 bench/bench_search_fanout.py
(TGATE_BIN and TGATE_STANDIN_LIB choose the binaries; default build/.)
"""
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Tgate, account, standin_session_text  # noqa: E402

CHANNELS = 50
LATENCY_MS = 200
ROUNDS = 3


def channel(number):
    posts = [{"id": i, "content": {"@type": "messageText", "text": {
        "@type": "formattedText", "entities": [],
        "text": "名称：测试片%d-%d 描述：演示 https://pan.quark.cn/s/c%02dp%d" % (number, i, number, i)}}}
        for i in range(1, 9)]
    return {"username": "fan%02d" % number, "id": -1002000000000 - number, "title": "Fan %d" % number,
            "messages": posts}


def timed(t, names):
    path = "/?" + urllib.parse.urlencode({"keyword": "测试片", "channelUsername": ",".join(names)})
    start = time.perf_counter()
    status, body = t.get_json(path, timeout=120)
    elapsed = time.perf_counter() - start
    # Every channel answered with its links (4 posts each by default), not the empty text.
    assert status == 200 and all(text.startswith(name + "$$$https://") and text.count("##") == 3
                                 for text, name in zip(body["results"], names)), body
    return elapsed


def main():
    world = {"latency_ms": LATENCY_MS, "accounts": [account()],
             "channels": [channel(n) for n in range(CHANNELS + 1)]}
    one = ["fan00"]
    many = ["fan%02d" % n for n in range(1, CHANNELS + 1)]
    with Tgate(world, session_text=standin_session_text()) as t:
        t.wait_signed_in(timeout=60)
        # First requests resolve each name (two calls per channel), later ones hit the cache.
        cold_one, cold_many = timed(t, one), timed(t, many)
        warm_one = min(timed(t, one) for _ in range(ROUNDS))
        warm_many = min(timed(t, many) for _ in range(ROUNDS))
    print("stand-in latency %d ms per Telegram call, %d channels in one request" % (LATENCY_MS, CHANNELS))
    print("  names not yet cached (resolve + search): 1 channel %6.0f ms, %d channels %6.0f ms (x%.2f)"
          % (cold_one * 1000, CHANNELS, cold_many * 1000, cold_many / cold_one))
    print("  names cached (search only), best of %d:  1 channel %6.0f ms, %d channels %6.0f ms (x%.2f)"
          % (ROUNDS, warm_one * 1000, CHANNELS, warm_many * 1000, warm_many / warm_one))
    print("  one after another would take about      %6.0f ms" % (CHANNELS * warm_one * 1000))


if __name__ == "__main__":
    main()
