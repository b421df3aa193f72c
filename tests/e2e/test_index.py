"""The local index of chosen channels, through the real binary against the stand-in: a
channel backfilled with getChatHistory is searched from the index with no Telegram request,
finds a Chinese substring Telegram's word search misses, gives the links Telegram's answer
gives, follows the world's timeline (new, edited, deleted posts, a "too long" gap), resumes
after a restart and after SIGKILL equals the world; its routes; a damaged index file is
moved aside and rebuilt; a full disk pauses indexing and searches fall back to Telegram."""
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
import openapi_check
from harness import Tgate, account, standin_session_text
from test_search import PHONE, photo_post, text_post

# Every /api/v1/ answer of these tests is checked against docs/openapi.json.
answers = openapi_check.AnswerCheck("/api/v1/")

SEARCH_CALL = "stand-in request: searchChatMessages"
HISTORY_CALL = "stand-in request: getChatHistory"
TOKEN = "index-token-0123456789abcdef"
AUTH = {"Authorization": "Bearer " + TOKEN}
CHAT_ID = -1001000000901
POSTS = 260  # three full pages after TDLib's short first page


def post_text(i):
    # Every post carries "帖" and its number; every tenth an unbroken Chinese run, and a link.
    title = "测试中文搜尋%d" % i if i % 10 == 0 else "Film Nummer %d" % i
    return "名称：%s 描述：帖子%d https://pan.quark.cn/s/p%d" % (title, i, i)


def index_world(count=POSTS, **knobs):
    return dict({
        "accounts": [account(PHONE, "12345")],
        "log_requests": True,
        "channels": [{"username": "shares", "id": CHAT_ID, "title": "Shares", "joined": True,
                      "messages": [dict(text_post(i, post_text(i)), date=1700000000 + i) for i in range(1, count + 1)]},
                     {"username": "other", "id": -1001000000902, "title": "Other", "joined": True,
                      "messages": [text_post(1, "名称：别的 描述：https://pan.quark.cn/s/o1")]}],
    }, **knobs)


def api(keyword, channel="shares", **params):
    return "/api/v1/search?" + urllib.parse.urlencode(dict({"keyword": keyword, "channel": channel}, **params))


def calls(t, what):
    t.stdout_mark()
    return sum(what in line for line in t.stderr())


def wait_current(t, channel="shares", timeout=30, headers=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        status, body = t.get_json("/api/v1/index", headers=headers)
        entry = [c for c in body.get("channels", []) if c["channel"] == channel]
        if status == 200 and entry and entry[0]["state"] == "current":
            return entry[0]
        time.sleep(0.1)
    raise AssertionError("channel %s never became current: %s" % (channel, body))


def all_indexed_ids(t, keyword="帖子"):
    """Every id the index answers for a keyword every post holds, paging with before."""
    ids, before = [], None
    while True:
        params = {"limit": 100, "source": "index"}
        if before:
            params["before"] = before
        status, body = t.get_json(api(keyword, **params))
        entry = body["channels"][0]
        assert entry["ok"], entry
        ids += [m["id"] for m in entry["messages"]]
        before = entry["next_before"]
        if not before:
            return ids


def start(world, workdir=None, env=None, again=False, **kw):
    """again: a restart that keeps the session file tgate saved (and with it, in its data
    directory, TDLib's database)."""
    return Tgate(world, workdir=workdir, session_text=None if again else standin_session_text(PHONE),
                 env=dict({"TGATE_INDEX_CHANNELS": "shares"}, **(env or {})), **kw)


def index_state(t, channel="shares"):
    return [c for c in t.get_json("/api/v1/index")[1]["channels"] if c["channel"] == channel][0]


def a_flood_wait_beyond_a_minute_pauses_the_channel_until_it_is_over(case):
    # 150 posts: pages of 1, 100 and 49, then the empty page, which Telegram refuses with a
    # wait of 62 s. TDLib waits out only up to 60 s, so tgate gets the 429 at once.
    world = index_world(150, flood_wait={"getChatHistory": {"after": 3, "seconds": 62}})
    with start(world, env={"TGATE_DATA_DIR": "data"}) as t:
        t.wait_signed_in()
        deadline = time.time() + 20
        while index_state(t)["state"] != "paused" and time.time() < deadline:
            time.sleep(0.1)
        paused = index_state(t)
        case.assertEqual(paused["state"], "paused", paused)
        case.assertRegex(paused["paused_reason"], r"^flood wait: resumes after 6[12] s$")
        case.assertFalse(paused["backfilled"])
        refused_at = time.time()
        # Searches of it go to Telegram meanwhile, and Telegram is not asked for pages.
        history = calls(t, HISTORY_CALL)
        body = t.get_json(api("帖子1"))[1]["channels"][0]
        case.assertEqual((body["ok"], body["source"]), (True, "telegram"))
        time.sleep(5)
        case.assertEqual(calls(t, HISTORY_CALL), history)
        case.assertEqual(index_state(t)["state"], "paused")
        entry = wait_current(t, timeout=90)
        case.assertGreaterEqual(time.time() - refused_at, 55)
        case.assertEqual((entry["messages"], entry["backfilled"]), (150, True))
        case.assertEqual(sum("waits 62 s for Telegram's flood control" in line for line in t.stderr()), 1)
        case.assertEqual(t.get_json(api("帖子1"))[1]["channels"][0]["source"], "index")


def setUpModule():
    """The long flood wait starts now and runs beside the other tests; FloodWaits collects it."""
    global BACKGROUND
    answers.start()
    BACKGROUND = harness.Background({"long_flood_wait": a_flood_wait_beyond_a_minute_pauses_the_channel_until_it_is_over})


def tearDownModule():
    BACKGROUND.wait_all()
    answers.finish()


class Backfill(unittest.TestCase):
    def test_backfilled_channel_is_searched_from_the_index_with_no_telegram_request(self):
        with start(index_world(), env={"TGATE_DATA_DIR": "data"}) as t:
            t.wait_signed_in()
            entry = wait_current(t)
            self.assertEqual((entry["messages"], entry["oldest_id"], entry["newest_id"]), (POSTS, 1, POSTS))
            self.assertEqual(entry["title"], "Shares")
            self.assertTrue(os.path.exists(os.path.join(t.dir, "data", "index.sqlite")))
            # Pages of at most 100, the first one short, until an empty page.
            self.assertGreaterEqual(calls(t, HISTORY_CALL), 5)
            before = calls(t, SEARCH_CALL)
            # A substring inside an unbroken Chinese run: Telegram's word search misses it.
            status, body = t.get_json(api("中文搜", limit=5))
            self.assertEqual(status, 200)
            result = body["channels"][0]
            self.assertEqual(result["source"], "index")
            self.assertEqual([m["id"] for m in result["messages"]], [260, 250, 240, 230, 220])
            self.assertEqual(result["next_before"], 220)
            self.assertEqual(result["messages"][0]["links"], ["https://pan.quark.cn/s/p260"])
            # One code point, Latin case, GET / in its own format.
            status, body = t.get_json(api("NUMMER 7", limit=100))
            self.assertEqual([m["id"] for m in body["channels"][0]["messages"]],
                             [i for i in range(POSTS, 0, -1) if "Nummer 7" in post_text(i) and i % 10])
            status, body = t.get_json("/?" + urllib.parse.urlencode({"keyword": "尋", "channelUsername": "shares"}))
            self.assertEqual(body["results"][0].split("##")[0], "shares$$$https://pan.quark.cn/s/p260$$测试中文搜尋260")
            self.assertEqual(calls(t, SEARCH_CALL), before, "a search of an indexed channel asked Telegram")
            # The same keyword through Telegram: its word search finds nothing inside the run.
            status, body = t.get_json(api("中文搜", source="telegram"))
            self.assertEqual(body["channels"][0]["source"], "telegram")
            self.assertEqual(body["channels"][0]["messages"], [])
            # For a message both find, the links are the same.
            tg = t.get_json(api("测试中文搜尋250", source="telegram"))[1]["channels"][0]["messages"]
            ix = t.get_json(api("测试中文搜尋250", source="index"))[1]["channels"][0]["messages"]
            self.assertEqual(tg, ix)
            # A channel not indexed goes through Telegram; source=index refuses it.
            body = t.get_json(api("别的", channel="other"))[1]["channels"][0]
            self.assertEqual((body["ok"], body["source"]), (True, "telegram"))
            body = t.get_json(api("别的", channel="other", source="index"))[1]["channels"][0]
            self.assertEqual((body["ok"], body["source"]), (False, "index"))
            status, metrics = t.request("/metrics")[0:3:2]
            text = metrics.decode()
            self.assertIn('tgate_index_messages{channel="shares"} 260', text)
            self.assertIn('tgate_channel_searches_total{source="index"}', text)
            self.assertIn("tgate_index_file_bytes", text)
            self.assertTrue(any("backfill done, 260 messages" in line for line in t.stderr()))
            # The trigram index takes the posts in once the writes leave the index quiet
            # (they are scanned until then): the answers are the same before and after.
            first = t.get_json(api("中文搜", limit=5))[1]
            deadline = time.time() + 30
            while t.get_json("/api/v1/index")[1]["trigram_backlog"] and time.time() < deadline:
                time.sleep(0.1)
            self.assertEqual(t.get_json("/api/v1/index")[1]["trigram_backlog"], 0)
            self.assertEqual(t.get_json(api("中文搜", limit=5))[1], first)

    def test_a_flood_wait_holds_the_backfill_up_and_it_goes_on(self):
        # Telegram's flood control after two pages: TDLib waits it out (up to 60 s) and asks
        # again; the backfill is slower, never failed.
        world = index_world(flood_wait={"getChatHistory": {"after": 2, "seconds": 2}})
        with start(world, env={"TGATE_DATA_DIR": "data"}) as t:
            t.wait_signed_in()
            self.assertEqual(wait_current(t)["messages"], POSTS)

    def test_a_flood_wait_beyond_a_minute_pauses_the_channel_until_it_is_over(self):
        BACKGROUND.run("long_flood_wait")

    def test_a_channel_still_backfilling_is_searched_through_telegram(self):
        world = index_world(slow_requests={"getChatHistory": 3000})
        with start(world, env={"TGATE_DATA_DIR": "data"}) as t:
            t.wait_signed_in()
            body = t.get_json(api("帖子1"))[1]["channels"][0]
            self.assertEqual((body["ok"], body["source"]), (True, "telegram"))


class Albums(unittest.TestCase):
    def test_an_albums_caption_is_found_once_with_its_links_as_telegram_gives_them(self):
        items = [dict(photo_post(i, "名称：相册之一 描述：三张图 https://pan.quark.cn/s/album7" if i == 7 else ""),
                      media_album_id=55) for i in (6, 7, 8)]
        world = index_world(count=3)
        world["channels"][0]["messages"] += items
        with start(world, env={"TGATE_DATA_DIR": "data"}) as t:
            t.wait_signed_in()
            wait_current(t)
            index = t.get_json(api("相册", source="index"))[1]["channels"][0]["messages"]
            telegram = t.get_json(api("相册之一", source="telegram"))[1]["channels"][0]["messages"]
            self.assertEqual([m["id"] for m in index], [7])
            self.assertEqual(index, telegram)
            self.assertEqual(index[0]["links"], ["https://pan.quark.cn/s/album7"])


class Live(unittest.TestCase):
    def test_timeline_posts_edits_deletions_and_a_gap_reach_the_index(self):
        timeline = [
            {"at_ms": 1500, "channel": "shares", "publish": dict(text_post(300, "名称：新片上线 描述：https://pan.quark.cn/s/new300"),
                                                                  date=1700001000)},
            {"at_ms": 2500, "channel": "shares", "edit": {"id": 250, "content": {
                "@type": "messageText", "text": {"@type": "formattedText", "text": "名称：改过的标题 描述：edited", "entities": []}}}},
            {"at_ms": 2500, "channel": "shares", "delete": [240]},
            {"at_ms": 3000, "channel": "shares", "gap": [text_post(310, "名称：缺口一 描述：gap"),
                                                        text_post(311, "名称：缺口二 描述：gap")]},
        ]
        with start(index_world(timeline=timeline), env={"TGATE_DATA_DIR": "data"}) as t:
            t.wait_signed_in()
            wait_current(t)
            def found(keyword):
                return [m["id"] for m in t.get_json(api(keyword, source="index"))[1]["channels"][0]["messages"]]
            deadline = time.time() + 15
            while time.time() < deadline and not (found("上线") == [300] and found("改过") == [250]
                                                   and 240 not in found("测试中文") and found("缺口") == [311, 310]):
                time.sleep(0.1)
            self.assertEqual(found("上线"), [300])
            self.assertEqual(found("改过"), [250])
            self.assertEqual(found("测试中文搜尋250"), [])
            self.assertNotIn(240, found("测试中文"))
            self.assertEqual(found("缺口"), [311, 310])


class Restart(unittest.TestCase):
    def test_sigkill_during_backfill_then_restart_gives_the_world(self):
        work = tempfile.mkdtemp(prefix="tgate-index-")
        self.addCleanup(shutil.rmtree, work, True)
        world = index_world(count=600, slow_requests={"getChatHistory": 150})
        t = start(world, workdir=work, env={"TGATE_DATA_DIR": "data"})
        try:
            t.wait_signed_in()
            deadline = time.time() + 20
            while time.time() < deadline:
                entries = t.get_json("/api/v1/index")[1]["channels"]
                if entries and entries[0]["messages"] >= 150:
                    break
                time.sleep(0.05)
            self.assertEqual(entries[0]["state"], "backfilling")
            os.kill(t.proc.pid, signal.SIGKILL)
            t.proc.wait()
        finally:
            t.stop()
        world["slow_requests"] = {}
        # Posted while tgate was down: the catch-up at start brings it.
        world["channels"][0]["messages"].append(text_post(601, "名称：停机时发布 描述：帖子601"))
        t = start(world, workdir=work, env={"TGATE_DATA_DIR": "data"})
        with t:
            t.wait_signed_in()
            wait_current(t)
            self.assertTrue(any("backfill resumes below message" in line for line in t.stderr()))
            self.assertEqual(all_indexed_ids(t), list(range(601, 0, -1)))


    def test_sigkill_during_live_updates_then_restart_gives_the_world(self):
        work = tempfile.mkdtemp(prefix="tgate-index-")
        self.addCleanup(shutil.rmtree, work, True)
        live = [text_post(400 + k, "名称：直播%d 描述：帖子%d" % (k, 400 + k)) for k in range(20)]
        world = index_world(count=50, timeline=[{"at_ms": 800 + 40 * k, "channel": "shares", "publish": post}
                                                 for k, post in enumerate(live)])
        t = start(world, workdir=work, env={"TGATE_DATA_DIR": "data"})
        try:
            t.wait_signed_in()
            deadline = time.time() + 20
            while time.time() < deadline:
                body = t.get_json(api("直播", source="auto"))[1]["channels"][0]
                if body["source"] == "index" and len(body["messages"]) >= 3:
                    break
                time.sleep(0.02)
            os.kill(t.proc.pid, signal.SIGKILL)
            t.proc.wait()
        finally:
            t.stop()
        # The posts are in the channel now (the next process's timeline publishes them again).
        world["channels"][0]["messages"] += live
        with start(world, workdir=work, env={"TGATE_DATA_DIR": "data"}) as t:
            t.wait_signed_in()
            wait_current(t)
            time.sleep(2)  # the timeline again, and its catch-up
            self.assertEqual(all_indexed_ids(t), list(range(419, 399, -1)) + list(range(50, 0, -1)))


    def test_posts_edits_and_deletions_made_while_stopped_reach_the_index_at_restart(self):
        # TDLib kept the channel's pts in the data directory: opening the chat brings the
        # difference as updates. After more than one difference holds ("too long") only
        # the last message moves: the catch-up fetches the new posts, and reading the newest
        # posts again finds the edits and deletions.
        cases = [("difference", 1, False), ("too long", 150, True)]
        for label, published, rechecked in cases:
            with self.subTest(label):
                work = tempfile.mkdtemp(prefix="tgate-index-")
                self.addCleanup(shutil.rmtree, work, True)
                world = index_world()
                with start(world, workdir=work, env={"TGATE_DATA_DIR": "data"}) as t:
                    t.wait_signed_in()
                    wait_current(t)
                messages = world["channels"][0]["messages"]
                messages[:] = [m for m in messages if m["id"] not in (100, 255)]
                edited = next(m for m in messages if m["id"] == 258)
                edited["content"] = text_post(258, "名称：停机时改过 描述：帖子258")["content"]
                new = list(range(POSTS + 1, POSTS + 1 + published))
                messages += [text_post(i, "名称：停机时发布 描述：帖子%d" % i) for i in new]
                with start(world, workdir=work, env={"TGATE_DATA_DIR": "data"}, again=True) as t:
                    t.wait_signed_in()
                    wait_current(t)
                    expected = [i for i in new[::-1] + list(range(POSTS, 0, -1)) if i not in (100, 255)]
                    deadline = time.time() + 10
                    while all_indexed_ids(t) != expected and time.time() < deadline:
                        time.sleep(0.1)
                    self.assertEqual(all_indexed_ids(t), expected)
                    found = t.get_json(api("停机时改过", source="index"))[1]["channels"][0]["messages"]
                    self.assertEqual([m["id"] for m in found], [258])
                    self.assertEqual(any("2 post(s) deleted while tgate was stopped" in line for line in t.stderr()),
                                     rechecked)


class Routes(unittest.TestCase):
    def test_put_get_and_delete_channels_with_the_token(self):
        with Tgate(index_world(), session_text=standin_session_text(PHONE),
                   env={"TGATE_DATA_DIR": "data", "TGATE_ACCESS_TOKEN": TOKEN}) as t:
            t.wait_signed_in()
            status, body = t.get_json("/api/v1/index", headers=AUTH)
            self.assertEqual((status, body["channels"]), (200, []))
            self.assertEqual(t.request("/api/v1/index/channels/shares", method="PUT")[0], 401)
            status, body = t.get_json("/api/v1/index/channels/shares", method="PUT", headers=AUTH)
            self.assertEqual((status, body), (201, {"channel": "shares", "added": True}))
            self.assertEqual(t.get_json("/api/v1/index/channels/shares", method="PUT", headers=AUTH)[0], 200)
            # GET is not a method of the route (asked past the answer check: 405 is the server's).
            conn = http.client.HTTPConnection("127.0.0.1", t.port, timeout=10)
            conn.request("GET", "/api/v1/index/channels/shares", headers=AUTH)
            answer = conn.getresponse()
            self.assertEqual((answer.status, answer.getheader("Allow")), (405, "PUT, DELETE"))
            conn.close()
            entry = wait_current(t, headers=AUTH)
            self.assertEqual(entry["messages"], POSTS)
            status, body = t.get_json(api("中文搜") , headers=AUTH)
            self.assertEqual(body["channels"][0]["source"], "index")
            status, body = t.get_json("/api/v1/index/channels/shares", method="DELETE", headers=AUTH)
            self.assertEqual((status, body["removed"]), (200, True))
            self.assertEqual(t.get_json("/api/v1/index/channels/shares", method="DELETE", headers=AUTH)[0], 404)
            self.assertEqual(t.get_json("/api/v1/index", headers=AUTH)[1]["channels"], [])
            status, body = t.get_json(api("中文搜"), headers=AUTH)
            self.assertEqual(body["channels"][0]["source"], "telegram")

    def test_without_a_token_the_index_cannot_be_changed(self):
        with start(index_world(count=3), env={"TGATE_DATA_DIR": "data", "TGATE_INDEX_CHANNELS": ""}) as t:
            t.wait_signed_in()
            status, body = t.get_json("/api/v1/index/channels/shares", method="PUT")
            self.assertEqual(status, 400)
            self.assertIn("TGATE_ACCESS_TOKEN", body["detail"])


class Faults(unittest.TestCase):
    def test_a_damaged_index_is_moved_aside_and_rebuilt(self):
        work = tempfile.mkdtemp(prefix="tgate-index-")
        self.addCleanup(shutil.rmtree, work, True)
        os.makedirs(os.path.join(work, "data"), mode=0o700)
        with open(os.path.join(work, "data", "index.sqlite"), "wb") as f:
            f.write(b"SQLite format 3\0" + os.urandom(8192))
        with start(index_world(count=30), workdir=work, env={"TGATE_DATA_DIR": "data"}) as t:
            t.wait_signed_in()
            t.wait_stderr("failed SQLite's integrity check")
            self.assertEqual(wait_current(t)["messages"], 30)
            self.assertTrue(any(n.startswith("index.sqlite.corrupt-") for n in os.listdir(os.path.join(work, "data"))))

    def test_a_full_disk_pauses_indexing_and_searches_go_to_telegram(self):
        if subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs in a mount namespace of its own here (unshare -m)")
        work = tempfile.mkdtemp(prefix="tgate-index-")
        self.addCleanup(shutil.rmtree, work, True)
        disk = os.path.join(work, "disk")
        os.mkdir(disk, 0o700)
        script = 'mount -t tmpfs -o size=300k,mode=0700 tmpfs "$0" || exit 97; exec "$@"'
        with start(index_world(count=2000), workdir=work,
                   env={"TGATE_INDEX_PATH": os.path.join(disk, "index.sqlite"), "TGATE_INDEX_RETRY_S": "1"},
                   wrapper=("unshare", "--mount", "sh", "-c", script, disk)) as t:
            t.wait_signed_in()
            t.wait_stderr("is paused, searches of it go to Telegram meanwhile", timeout=30)
            entry = t.get_json("/api/v1/index")[1]["channels"][0]
            self.assertEqual(entry["state"], "paused")
            self.assertTrue(entry["paused_reason"].startswith("disk"), entry)
            body = t.get_json(api("帖子1"))[1]["channels"][0]
            self.assertEqual((body["ok"], body["source"]), (True, "telegram"))
            self.assertEqual(t.proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
