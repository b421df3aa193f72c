"""What programs and generated clients rely on in the API for programs, through the real
binary and the stand-in: request ids on every answer, in problems and on log lines; the
health probes of balancers; a search's time limit, its Retry-After, Telegram's count and
the next page's Link; strict integers under /api/v1/; and a TypeScript client generated
by openapi-typescript from the served document. Every answer of /api/v1/, /openapi.json
and the probes is checked against docs/openapi.json when the module's tests are done."""
import json
import os
import re
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import openapi_check
from harness import Tgate, account, standin_session_text
from test_api import api_world, channel, search_path

answers = openapi_check.AnswerCheck("/api/v1/", "/openapi.json", "/livez", "/readyz")
setUpModule = answers.start
tearDownModule = answers.finish

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
MADE_ID = re.compile(r"^[0-9a-f]{32}$")
TOKEN = "probe-test-token-0123456789"


def searches(t, since):
    """The searchChatMessages requests the stand-in has logged since line `since`."""
    return [l for l in t.stderr()[since:] if re.search(r"stand-in request: searchChatMessages\b", l)]


class RequestIds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # JSON log lines, which carry the request's id (text lines keep their fixed layout).
        cls.t = Tgate(world=api_world(), session_text=standin_session_text(), env={"TGATE_LOG_FORMAT": "json"})
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()

    def test_a_safe_id_comes_back_on_its_answer_its_problem_and_its_log_lines(self):
        given = "Client-7._~" + "x" * 117  # 128 characters, each allowed
        status, headers, body = self.t.request(search_path("Movie", ["alpha"], limit=0), headers={"X-Request-Id": given})
        self.assertEqual(status, 400)
        self.assertEqual(headers["x-request-id"], given)
        self.assertEqual(json.loads(body)["instance"], given)
        mark = self.t.stderr_mark()
        self.t.request("/?keyword=Movie&channelUsername=alpha", headers={"X-Request-Id": "text-search-1"})
        line = json.loads(self.t.wait_stderr("开始处理请求: channelUsernames=['alpha']"))
        self.assertEqual((line["message"], line["request_id"]),
                         ("开始处理请求: channelUsernames=['alpha'], keyword=Movie", "text-search-1"))
        # Lines of other work carry no id: the next request's lines carry its own.
        self.t.request("/?keyword=Other&channelUsername=alpha", headers={"X-Request-Id": "text-search-2"})
        line = json.loads(self.t.wait_stderr("keyword=Other"))
        self.assertEqual(line.get("request_id"), "text-search-2")
        self.assertFalse([l for l in self.t.stderr()[mark:] if "text-search-1" in l and "keyword=Movie" not in l])

    def test_any_other_id_is_replaced_by_a_new_one(self):
        cases = [("absent", None), ("empty", ""), ("a blank", "a b"), ("too long", "x" * 129),
                 ("a slash", "a/b"), ("a colon", "urn:x"), ("a quote", 'a"b'), ("not ASCII", "ид")]
        seen = set()
        for name, given in cases:
            with self.subTest(name):
                headers = {} if given is None else {"X-Request-Id": given.encode()}
                status, answered, body = self.t.request("/api/v1/file?channel=alpha&id=x", headers=headers)
                self.assertEqual(status, 400)
                self.assertRegex(answered["x-request-id"], MADE_ID)
                self.assertEqual(json.loads(body)["instance"], answered["x-request-id"])
                seen.add(answered["x-request-id"])
        self.assertEqual(len(seen), len(cases))

    def test_every_answer_carries_one(self):
        cases = [("GET", "/login"), ("GET", "/metrics"), ("GET", "/openapi.json"), ("GET", "/api/v1/status"),
                 ("GET", "/nothing/here"), ("POST", "/login"), ("HEAD", "/api/v1/search?keyword=Movie&channel=beta"),
                 ("GET", "/" + "a" * 70000)]
        for method, path in cases:
            with self.subTest(method=method, path=path[:40]):
                status, headers, _ = self.t.request(path, method=method, headers={"X-Request-Id": "every-1"})
                self.assertEqual(headers.get("x-request-id"), "every-1", status)


class Probes(unittest.TestCase):
    def probe(self, t, path):
        status, headers, body = t.request(path)
        self.assertEqual((headers["content-type"], headers["cache-control"]), ("text/plain; charset=utf-8", "no-store"))
        return status, body.decode()

    def test_without_the_token_they_say_one_word_and_nothing_else(self):
        with Tgate(world=api_world(), session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN}) as t:
            t.wait_signed_in()
            t.wait_stderr("Telegram connection: ready")
            self.assertEqual(self.probe(t, "/livez"), (200, "ok"))
            self.assertEqual(self.probe(t, "/readyz"), (200, "ready"))
            self.assertEqual(t.request("/api/v1/status")[0], 401)

    def test_readyz_says_why_it_is_not_ready(self):
        cases = [
            # No session: the console sign-in waits for a phone number.
            ("not signed in", api_world(), None, "重新授权", "not_signed_in"),
            ("signed in, Telegram out of reach", api_world(connection_stuck=1), standin_session_text(),
             "Telegram connection: connecting", "not_connected"),
        ]
        for name, world, session, waited, reason in cases:
            with self.subTest(name), Tgate(world=world, session_text=session) as t:
                if session:
                    t.wait_signed_in()
                    t.wait_stderr(waited)
                else:
                    t.wait_stdout(waited)
                self.assertEqual(self.probe(t, "/readyz"), (503, reason))
                self.assertEqual(self.probe(t, "/livez"), (200, "ok"))
                # /api/v1/status answers 200 all the same, which a balancer cannot go by.
                self.assertEqual(t.request("/api/v1/status")[0], 200)


# A channel with many matching posts, searched one message per page.
MANY = {i: "名称：Movie %d\n描述：https://pan.quark.cn/s/m%d" % (i, i) for i in range(1, 41)}


class SearchTimeLimit(unittest.TestCase):
    def test_a_channel_not_done_by_timeout_ms_is_cut_and_its_work_cancelled(self):
        world = api_world(log_requests=True, search_page_size=1, slow_requests={"searchChatMessages": 500})
        world["channels"].append(channel("many", -1009, "Many", MANY))
        # timeout_ms above TGATE_TELEGRAM_TIMEOUT is taken as that: 3 s.
        with Tgate(world=world, session_text=standin_session_text(), env={"TGATE_TELEGRAM_TIMEOUT": "3"}) as t:
            t.wait_signed_in()
            status, headers, body = t.request(search_path("Movie", ["beta", "many"], limit=40, timeout_ms=600000))
            self.assertEqual(status, 200)
            beta, many = json.loads(body)["channels"]
            self.assertEqual(([m["id"] for m in beta["messages"]], beta["total_count"]), ([7], 1))
            self.assertFalse(many["ok"])
            self.assertEqual(many["error"], {"code": "deadline_exceeded", "retry_after": None,
                                             "message": "not done within timeout_ms (3000 ms)"})
            self.assertNotIn("retry-after", headers)
            # Its pages stopped with the answer: nothing more is asked of Telegram for it.
            time.sleep(0.6)
            settled = len(t.stderr())
            time.sleep(1.5)  # three pages' time
            self.assertEqual(searches(t, settled), [])
            self.assertLess(len(searches(t, 0)), 40)

    def test_the_largest_flood_wait_is_the_answers_retry_after(self):
        world = api_world(flood_wait={"searchChatMessages": {"after": 1, "seconds": 600}})
        world["channels"].append(channel("gamma", -1004, "Gamma", {9: "Movie nine"}))
        with Tgate(world=world, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            status, headers, body = t.request(search_path("Movie", ["alpha", "beta", "gamma"]))
            self.assertEqual(status, 200)
            channels = json.loads(body)["channels"]
            waits = [c["error"]["retry_after"] for c in channels if not c["ok"]]
            self.assertEqual([c["error"]["code"] for c in channels if not c["ok"]], ["flood_wait"] * 2)
            self.assertEqual(len(waits), 2)
            self.assertEqual(headers["retry-after"], str(max(waits)))


class Paging(unittest.TestCase):
    def test_a_single_channel_page_links_its_next_page_and_counts_all_matches(self):
        with Tgate(world=api_world(), session_text=standin_session_text()) as t:
            t.wait_signed_in()
            # "+" in the keyword stays a "+" on every page (a bare "+" would read as a blank).
            path, pages = search_path("Movie+", ["alpha"], limit=2, access_token="not-in-links"), []
            while path:
                status, headers, body = t.request(path)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["keyword"], "Movie+")
                entry = json.loads(body)["channels"][0]
                pages.append(([m["id"] for m in entry["messages"]], entry["total_count"]))
                link = headers.get("link")
                if entry["next_before"] is None:
                    self.assertIsNone(link)
                    path = None
                    continue
                found = re.fullmatch(r'<(/api/v1/search\?[^>]*)>; rel="next"', link)
                self.assertIsNotNone(found, link)
                path = found.group(1)
                self.assertNotIn("access_token", path)
                self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)["before"],
                                 [str(entry["next_before"])])
            self.assertEqual(pages, [([5, 4], 5), ([3, 2], 5), ([1], 5)])
            # Several channels page each on its own: no Link.
            status, headers, _ = t.request(search_path("Movie", ["alpha", "beta"], limit=2))
            self.assertEqual((status, headers.get("link")), (200, None))


class StrictIntegers(unittest.TestCase):
    def test_api_integers_are_digits_only_and_the_first_routes_keep_theirs_lenient(self):
        with Tgate(world=api_world(), session_text=standin_session_text()) as t:
            t.wait_signed_in()
            refused = ["limit=%2B5", "limit=%205", "limit=5%20", "limit=+5", "limit=-1", "limit=0x5", "before=%2B3",
                       "timeout_ms=%2B100", "timeout_ms=0", "timeout_ms=1.5"]
            for query in refused:
                with self.subTest(query):
                    status, _, body = t.request("/api/v1/search?keyword=Movie&channel=alpha&" + query)
                    self.assertEqual((status, json.loads(body)["code"]), (400, "bad_request"))
            for query in ["id=%2B5", "id=%205", "id=5%0A"]:
                with self.subTest(query):
                    status, _, body = t.request("/api/v1/file?channel=alpha&" + query)
                    self.assertEqual((status, json.loads(body)["code"]), (400, "bad_request"))
            status, _, body = t.request("/api/v1/search?keyword=Movie&channel=alpha&limit=5&timeout_ms=5000")
            self.assertEqual((status, len(json.loads(body)["channels"][0]["messages"])), (200, 5))
            lenient = t.request("/?keyword=Movie&channelUsername=alpha&count=%2B2")
            self.assertEqual(lenient[0], 200)
            self.assertEqual(lenient[2], t.request("/?keyword=Movie&channelUsername=alpha&count=2")[2])
            self.assertIn("Movie five", lenient[2].decode())


class GeneratedClient(unittest.TestCase):
    def test_a_typescript_client_generated_from_the_served_document_type_checks(self):
        bin_dir = os.path.join(ROOT, "node_modules", ".bin")
        with Tgate(world=api_world(), session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN}) as t, \
                tempfile.TemporaryDirectory(prefix="tgate-client-") as work:
            status, _, document = t.request("/openapi.json")  # by its address, without the token
            self.assertEqual(status, 200)
            with open(os.path.join(work, "openapi.json"), "wb") as f:
                f.write(document)
            with open(os.path.join(ROOT, "tests", "openapi", "client", "program.ts")) as f:
                program = f.read()
            with open(os.path.join(work, "program.ts"), "w") as f:
                f.write(program)
            steps = [
                [os.path.join(bin_dir, "openapi-typescript"), "openapi.json", "-o", "tgate.ts"],
                [os.path.join(bin_dir, "tsc"), "--strict", "--noEmit", "--target", "es2022", "--module", "es2022",
                 "--moduleResolution", "bundler", "--lib", "es2022,dom", "program.ts"],
            ]
            for step in steps:
                done = subprocess.run(step, cwd=work, capture_output=True, text=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
