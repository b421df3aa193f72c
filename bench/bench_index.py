"""The local index, measured: backfill rate with the stand-in at zero latency (tgate's own
cost: the posts are searchable when it ends), how long the trigram index then takes to
catch up (searches scan the rows it has not taken in meanwhile), index size against the
posts' text, search latency by keyword class as a ratio to
GET /login (the HTTP floor), recall against a plain substring scan (and what the stand-in's
word search, Telegram's model, finds for the same keywords), Telegram requests per indexed
search, and memory above idle. Prints figures; asserts only recall and zero requests.

With --backend postgresql, the same figures for the index in PostgreSQL (a server the
benchmark starts, as the tests do) beside SQLite's in one run, and two instances (two
accounts) searching the shared index at once.

Run after a build:
    python3 bench/bench_index.py                 # 100,000 posts over 20 channels
    python3 bench/bench_index.py --full          # 1,000,000 posts over 100 channels
    python3 bench/bench_index.py --posts N --channels C --searches S
    python3 bench/bench_index.py --backend postgresql   # SQLite, then PostgreSQL
(TGATE_BIN and TGATE_STANDIN_LIB choose the binaries; default build/.)
"""
import argparse
import http.client
import json
import os
import random
import re
import sys
import threading
import time
import unicodedata
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Tgate, account, standin_session_text  # noqa: E402
from bench_video import rss_kib  # noqa: E402
from pg_server import PgServer  # noqa: E402

HAN = "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处理府研质"
LATIN = ["movie", "series", "season", "episode", "remux", "bluray", "hdr", "dolby", "atmos", "complete",
         "collection", "director", "cut", "extended", "uhd", "web", "dl", "hevc", "aac", "chinese", "subs"]
HOSTS = ["https://pan.quark.cn/s/", "https://www.aliyundrive.com/s/", "https://pan.baidu.com/s/1"]


def fold(text):
    return unicodedata.normalize("NFKC", text).casefold()


def make_post(rng, channel, i):
    title = "".join(rng.choice(HAN) for _ in range(rng.randint(4, 12)))
    words = " ".join(rng.choice(LATIN) for _ in range(rng.randint(3, 12)))
    body = "".join(rng.choice(HAN) for _ in range(rng.randint(30, 160)))
    link = "%s%08x" % (rng.choice(HOSTS), rng.getrandbits(32))
    text = "名称：%s %s\n描述：%s %s\n链接：%s" % (title, words.title(), body, words, link)
    return text[:500]


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(fraction * len(values)))]


class Http:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def get(self, path):
        self.conn.request("GET", path)
        response = self.conn.getresponse()
        return response.status, response.read()

    def timed(self, path):
        start = time.perf_counter()
        status, body = self.get(path)
        return time.perf_counter() - start, status, body


def tdlib_requests(client, kind):
    text = client.get("/metrics")[1].decode()
    match = re.search(r'tgate_tdlib_requests_total\{type="%s"\} (\S+)' % kind, text)
    return float(match.group(1)) if match else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--posts", type=int, default=100000)
    parser.add_argument("--channels", type=int, default=20)
    parser.add_argument("--searches", type=int, default=1000)
    parser.add_argument("--full", action="store_true", help="1,000,000 posts over 100 channels")
    parser.add_argument("--backend", choices=("sqlite", "postgresql"), default="sqlite",
                        help="postgresql: SQLite's figures, then PostgreSQL's and two instances at once")
    args = parser.parse_args()
    if args.full:
        args.posts, args.channels = 1000000, 100
    rng = random.Random(7)
    per_channel = args.posts // args.channels
    texts = {}
    channels = []
    for c in range(args.channels):
        name = "ix%03d" % c
        posts = []
        for i in range(1, per_channel + 1):
            text = make_post(rng, c, i)
            texts[(name, i)] = text
            posts.append({"id": i, "date": 1600000000 + i,
                          "content": {"@type": "messageText",
                                      "text": {"@type": "formattedText", "text": text, "entities": []}}})
        channels.append({"username": name, "id": -1003000000000 - c, "title": name, "joined": True,
                         "messages": posts})
    text_bytes = sum(len(t.encode()) for t in texts.values())
    names = [c["username"] for c in channels]
    world = {"accounts": [account()], "channels": channels}
    print("corpus: %d posts over %d channels, %.1f MB of text" % (len(texts), len(names), text_bytes / 1e6))

    classes = search_classes(rng, texts)
    measure(args, world, texts, names, text_bytes, classes, {"TGATE_DATA_DIR": "data"}, "SQLite")
    if args.backend == "postgresql":
        with PgServer() as pg:
            env = {"TGATE_DATA_DIR": "data", "TGATE_INDEX_URL": pg.url(), "TGATE_INDEX_HOLDER": "a"}
            measure(args, world, texts, names, text_bytes, classes, env, "PostgreSQL", pg=pg)


def search_classes(rng, texts):
    """Keyword classes: length x script x frequency, drawn from the corpus."""
    sample = list(texts.values())[:2000]
    han_runs = [m for text in sample for m in re.findall("[%s]+" % HAN, text)]
    classes = {}
    for length in (1, 2, 3, 6):
        pieces = [run[k:k + length] for run in han_runs for k in range(0, max(1, len(run) - length), 7)
                  if len(run) >= length]
        counts = {}
        for piece in pieces:
            counts[piece] = counts.get(piece, 0) + 1
        ordered = sorted(counts, key=counts.get)
        classes["han %d rare" % length] = ordered[0]
        classes["han %d common" % length] = ordered[-1]
        latin_pieces = [w[:length] for w in LATIN if len(w) >= length]
        classes["latin %d common" % length] = rng.choice(latin_pieces).upper()
        classes["latin %d rare" % length] = ("zq" + "x" * length)[:length] if length > 1 else "q"
    return classes


def latencies(client, keyword, names, count):
    times = []
    for n in range(count):
        path = "/api/v1/search?" + urllib.parse.urlencode(
            {"keyword": keyword, "channel": names[n % len(names)], "limit": 20, "source": "index"})
        elapsed, status, _ = client.timed(path)
        assert status == 200
        times.append(elapsed)
    return percentile(times, 0.5), percentile(times, 0.99)


def rss_parts_kib(pid):
    """Resident memory of the process: anonymous, and file pages mapped (the index's)."""
    parts = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:")):
                parts[line.split(":")[0]] = int(line.split()[1])
    return parts.get("RssAnon", 0), parts.get("RssFile", 0)


def recall(client, texts, classes, names, telegram=False):
    """Every id of a full paging of each keyword in each channel against a plain substring
    scan: missing and false hits (with telegram: also the reference's size and how many
    posts the stand-in's word search finds)."""
    missing, false_hits, reference_total, telegram_found = 0, 0, 0, 0
    for keyword in classes.values():
        for name in names:
            reference = sorted((i for (ch, i), text in texts.items() if ch == name and fold(keyword) in fold(text)),
                               reverse=True)
            got, before_id = [], None
            while True:
                params = {"keyword": keyword, "channel": name, "limit": 100, "source": "index"}
                if before_id:
                    params["before"] = before_id
                entry = json.loads(client.get("/api/v1/search?" + urllib.parse.urlencode(params))[1])["channels"][0]
                got += [m["id"] for m in entry["messages"]]
                before_id = entry["next_before"]
                if not before_id:
                    break
            missing += len(set(reference) - set(got))
            false_hits += len(set(got) - set(reference))
            reference_total += len(reference)
            if telegram:
                entry = json.loads(client.get("/api/v1/search?" + urllib.parse.urlencode(
                    {"keyword": keyword, "channel": name, "limit": 100, "source": "telegram"}))[1])["channels"][0]
                telegram_found += len(entry["messages"])
    return (missing, false_hits, reference_total, telegram_found) if telegram else (missing, false_hits)


def measure(args, world, texts, names, text_bytes, classes, env, label, pg=None):
    print("== %s" % label)
    env = dict(env, TGATE_INDEX_CHANNELS=",".join(names))
    with Tgate(world, session_text=standin_session_text(), env=env) as t:
        t.wait_signed_in(timeout=600)
        client = Http(t.port)
        idle = rss_kib(t.proc.pid)
        idle_parts = rss_parts_kib(t.proc.pid)
        start = time.perf_counter()
        while True:
            body = json.loads(client.get("/api/v1/index")[1])
            if all(ch["state"] == "current" for ch in body["channels"]):
                break
            time.sleep(0.2)
        seconds = time.perf_counter() - start
        indexed = sum(ch["messages"] for ch in body["channels"])
        assert indexed == len(texts), (indexed, len(texts))
        print("backfill: %d posts in %.1f s = %.0f posts/s (stand-in at zero latency)" % (indexed, seconds, indexed / seconds))
        backlog = body.get("trigram_backlog", 0)
        if backlog:
            # Searches are answered in full while the trigram index catches up.
            missing, false_hits = recall(client, texts, classes, names[:1])
            assert missing == 0 and false_hits == 0, (missing, false_hits)
            while body.get("trigram_backlog", 0):
                time.sleep(0.2)
                body = json.loads(client.get("/api/v1/index")[1])
            caught_up = time.perf_counter() - start - seconds
            print("trigram index: %d rows (up to 64 posts each) taken in %.1f s after the backfill (%.0f posts/s); "
                  "searched meanwhile with full recall" % (backlog, caught_up, indexed / caught_up))
        file_bytes = body["file_bytes"]
        print("index file: %.1f MB = %.2f x the posts' text" % (file_bytes / 1e6, file_bytes / text_bytes))

        floor = [client.timed("/login")[0] for _ in range(args.searches)]
        f50, f99 = percentile(floor, 0.5), percentile(floor, 0.99)
        print("GET /login: p50 %.2f ms, p99 %.2f ms (the HTTP floor)" % (f50 * 1e3, f99 * 1e3))

        before = tdlib_requests(client, "searchChatMessages")
        print("search latency, limit 20, %d searches per class (keyword: p50 / p99 ms, x /login p50 / p99):"
              % args.searches)
        worst = 0
        for name, keyword in classes.items():
            p50, p99 = latencies(client, keyword, names, args.searches)
            worst = max(worst, p99)
            print("  %-16s %-8s %6.2f / %6.2f   x%.1f / x%.1f" % (name, keyword, p50 * 1e3, p99 * 1e3, p50 / f50, p99 / f99))
        after = tdlib_requests(client, "searchChatMessages")
        print("Telegram searches during %d indexed searches: %d" % (args.searches * len(classes), after - before))
        assert after == before

        # Recall on a few channels: every id of a full paging against a plain substring scan.
        checked = len(classes) * len(names[:3])
        missing, false_hits, reference_total, telegram_found = recall(client, texts, classes, names[:3], telegram=True)
        print("recall: %d keyword x channel pairs, %d reference posts, %d missing, %d false hits; "
              "the stand-in's word search (Telegram's model, first 100 each) finds %d of them"
              % (checked, reference_total, missing, false_hits, telegram_found))
        assert missing == 0 and false_hits == 0
        anon, mapped = rss_parts_kib(t.proc.pid)
        print("memory: idle %.0f MiB, with the index open and searched %.0f MiB (+%.0f MiB: %.0f MiB of it the "
              "index file's pages mapped for reading, which the kernel can drop; anonymous memory %.0f MiB, "
              "+%.0f MiB)" % (idle / 1024, rss_kib(t.proc.pid) / 1024, (rss_kib(t.proc.pid) - idle) / 1024,
                              (mapped - idle_parts[1]) / 1024, anon / 1024, (anon - idle_parts[0]) / 1024))
        print("worst p99 %.2f ms" % (worst * 1e3))
        if pg:
            both_at_once(args, world, pg, t, classes, names, f50, f99)


def both_at_once(args, world, pg, a, classes, names, f50, f99):
    """A second instance (another account, told of no channel) on the same index: both
    search every class at once, each from its own client."""
    phone = "+15550000002"
    with Tgate(dict(world, accounts=[account(phone)]), session_text=standin_session_text(phone),
               env={"TGATE_DATA_DIR": "data", "TGATE_INDEX_URL": pg.url(), "TGATE_INDEX_HOLDER": "b"}) as b:
        b.wait_signed_in(timeout=600)
        print("two instances searching the shared index at once (keyword: A p50 / p99, B p50 / p99 ms, "
              "x /login p50 / p99 of the worse):")
        for name, keyword in classes.items():
            figures = {}

            def run(instance, key):
                figures[key] = latencies(Http(instance.port), keyword, names, args.searches)
            threads = [threading.Thread(target=run, args=(a, "a")), threading.Thread(target=run, args=(b, "b"))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            p50, p99 = max(figures["a"][0], figures["b"][0]), max(figures["a"][1], figures["b"][1])
            print("  %-16s %-8s %6.2f / %6.2f   %6.2f / %6.2f   x%.1f / x%.1f"
                  % (name, keyword, figures["a"][0] * 1e3, figures["a"][1] * 1e3, figures["b"][0] * 1e3,
                     figures["b"][1] * 1e3, p50 / f50, p99 / f99))


if __name__ == "__main__":
    main()
