"""The index shared by several instances in PostgreSQL (a server the test starts), through
two real tgate binaries signed in to different accounts of the stand-in: a channel indexed
by one is searched through the other from the shared index; killing the holder hands the
channel to the other within the lease time; PostgreSQL stopped makes searches fall back to
Telegram and pause indexing, and started again both resume by themselves."""
import json
import signal
import time
import unittest

import openapi_check
from harness import Tgate, account, standin_session_text
from pg_server import PgServer
from test_index import HISTORY_CALL, POSTS, SEARCH_CALL, all_indexed_ids, api, calls, index_world
from test_search import text_post

answers = openapi_check.AnswerCheck("/api/v1/")
setUpModule = answers.start
tearDownModule = answers.finish

PHONES = {"a": "+15550000011", "b": "+15550000012"}
LEASE_S = 2


def instance(pg, name, channels="shares", timeline=(), url=None, **env):
    """An instance signed in to its own account, on the shared index."""
    world = index_world(accounts=[account(PHONES[name], "12345")], timeline=list(timeline))
    return Tgate(world, session_text=standin_session_text(PHONES[name]),
                 env=dict({"TGATE_INDEX_URL": url or pg.url(), "TGATE_INDEX_CHANNELS": channels, "TGATE_DATA_DIR": "data",
                           "TGATE_INDEX_HOLDER": name, "TGATE_INDEX_LEASE_S": str(LEASE_S),
                           "TGATE_INDEX_RETRY_S": "1"}, **env))


def entry(t, channel="shares"):
    status, body = t.get_json("/api/v1/index")
    found = [c for c in body.get("channels", []) if c["channel"] == channel]
    return found[0] if status == 200 and found else None


def wait_for(what, predicate, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("never: " + what)


def indexed(t, keyword="中文搜"):
    status, body = t.get_json(api(keyword, limit=5))
    return body["channels"][0] if status == 200 else None


class Sharing(unittest.TestCase):
    def test_a_channel_indexed_by_a_is_searched_through_b_and_killing_a_hands_it_to_b(self):
        with PgServer() as pg, instance(pg, "a") as a:
            a.wait_signed_in()
            wait_for("a indexes shares", lambda: (entry(a) or {}).get("state") == "current")
            # B is told of no channel: it answers from what A indexed, asking Telegram nothing.
            with instance(pg, "b", channels="") as b:
                b.wait_signed_in()
                seen = wait_for("b sees shares held by a",
                                lambda: entry(b) if ((entry(b) or {}).get("holder"), entry(b)["state"]) == ("a", "standby")
                                else None)
                self.assertEqual((seen["messages"], seen["newest_id"]), (POSTS, POSTS))
                before = calls(b, SEARCH_CALL)
                result = indexed(b)
                self.assertEqual(result["source"], "index")
                self.assertEqual([m["id"] for m in result["messages"]], [260, 250, 240, 230, 220])
                self.assertEqual(calls(b, SEARCH_CALL), before, "B asked Telegram for an indexed channel")
                self.assertEqual(calls(b, HISTORY_CALL), 0, "B indexed a channel A holds")
                # A dies without giving its lease up: B holds the channel once it lapses.
                a.proc.send_signal(signal.SIGKILL)
                a.wait_exit()
                held = wait_for("b takes shares over",
                                lambda: entry(b) if (entry(b) or {}).get("holder") == "b" and
                                entry(b)["state"] == "current" else None, timeout=LEASE_S * 5 + 10)
                self.assertEqual(held["messages"], POSTS)
                self.assertGreater(calls(b, HISTORY_CALL), 0)
                self.assertEqual(sorted(all_indexed_ids(b)), list(range(1, POSTS + 1)))
                self.assertEqual(pg.psql("tgate_index", "SELECT holder FROM leases"), "b")


class Faults(unittest.TestCase):
    def test_postgresql_stopped_then_started_searches_fall_back_and_indexing_resumes(self):
        # A post published while the database is down (if the machine is slow it comes
        # before; the index must have it after either way).
        late = dict(text_post(POSTS + 1, "名称：停机时发的 描述：帖子 outage https://pan.quark.cn/s/late"), date=1700000000 + POSTS + 1)
        # A password in the URL (the server trusts local connections and ignores it) is
        # warned about and never shown, also in the failures to connect.
        password = "pg-secret-0123456789"
        with PgServer() as pg, instance(pg, "a", timeline=[{"at_ms": 5000, "channel": "shares", "publish": late}],
                                        url=pg.url() + "&password=" + password) as a:
            a.wait_signed_in()
            wait_for("a indexes shares", lambda: (entry(a) or {}).get("state") == "current")
            pg.stop()
            result = indexed(a)
            self.assertEqual(result["source"], "telegram")
            self.assertTrue(result["ok"])
            self.assertEqual([m["id"] for m in result["messages"]], [], "Telegram's word search misses the run")
            a.wait_stderr("is paused, searches of it go to Telegram meanwhile", timeout=30)
            # Through Telegram meanwhile: the late post is published.
            wait_for("the late post through Telegram",
                     lambda: [m["id"] for m in (indexed(a, "outage") or {}).get("messages", [])] == [POSTS + 1])
            pg.start()
            wait_for("searches answered from the index again", lambda: (indexed(a) or {}).get("source") == "index")
            wait_for("indexing resumes", lambda: (entry(a) or {}).get("state") == "current")
            result = indexed(a, "停机时")
            self.assertEqual((result["source"], [m["id"] for m in result["messages"]]), ("index", [POSTS + 1]))
            self.assertEqual(sorted(all_indexed_ids(a)), list(range(1, POSTS + 2)))
            status, body = a.get_json("/api/v1/index")
            self.assertTrue(body["path"].startswith("postgresql://tgate@"), body["path"])
            self.assertTrue(any("holds a password" in line for line in a.stderr()))
            self.assertFalse([line for line in a.stdout() + a.stderr() if password in line])
            self.assertNotIn(password, json.dumps(body))
