"""The API for programs: GET /api/v1/search (structured search results with per-channel
errors and paging), GET /api/v1/status and GET /openapi.json, through the real binary and
the stand-in. Every answer of /api/v1/ and /openapi.json the tests receive is checked
against docs/openapi.json when the module's tests are done."""
import http.server
import json
import os
import re
import socket
import threading
import unittest
import urllib.parse

import openapi_check
from harness import Tgate, account, free_port, standin_session_text

answers = openapi_check.AnswerCheck("/api/v1/", "/openapi.json")
setUpModule = answers.start
tearDownModule = answers.finish

LINK = "https://pan.quark.cn/s/abc123"
with open(os.path.join(os.path.dirname(__file__), "../../deploy/debian/changelog")) as changelog:
    VERSION_LINE = changelog.readline()
VERSION = re.match(r"tgate \(([^)]+)\)", VERSION_LINE).group(1)


def text(value):
    return {"@type": "messageText", "text": {"@type": "formattedText", "text": value, "entities": []}}


def channel(username, chat_id, title, messages):
    return {"username": username, "id": chat_id, "title": title,
            "messages": [{"id": i, "date": 1700000000 + i, "content": text(t)} for i, t in messages.items()]}


# Titles and codes holding the result text's own separators, which a program cannot split
# reliably in GET /'s answer.
ALPHA = {
    1: "名称：Old Movie\n描述：x https://pan.quark.cn/s/old1",
    2: "名称：Movie ## two\n描述：code $$ and @ https://pan.quark.cn/s/two2 https://pan.quark.cn/s/two2",
    3: "Movie without a link",
    4: "名称：Movie 四\n描述：https://www.aliyundrive.com/s/four4 " + LINK,
    5: "名称：Movie five\n描述：https://pan.quark.cn/s/five5",
}


def api_world(**knobs):
    return {"accounts": [account()], **knobs,
            "channels": [channel("alpha", -1001, "Alpha $$$ films", ALPHA),
                         channel("beta", -1002, "Beta", {7: "名称：Movie seven\n描述：" + LINK})]}


def search_path(keyword, channels, **extra):
    query = [("keyword", keyword)] + [("channel", c) for c in channels] + list(extra.items())
    return "/api/v1/search?" + urllib.parse.urlencode(query)


class ApiSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tgate(world=api_world(log_requests=True), session_text=standin_session_text())
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()

    def search(self, path):
        status, headers, body = self.t.request(path)
        return status, headers, json.loads(body)

    def test_each_channel_gets_its_messages_or_its_error_in_the_order_given(self):
        status, headers, body = self.search(search_path("Movie", ["alpha", "no_such_channel", "beta"]))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(body["keyword"], "Movie")
        alpha, missing, beta = body["channels"]
        self.assertEqual(alpha["channel"], "alpha")
        self.assertTrue(alpha["ok"])
        self.assertEqual(alpha["title"], "Alpha $$$ films")
        self.assertIsNone(alpha["next_before"])
        self.assertEqual(alpha["messages"], [
            {"id": 5, "date": 1700000005, "title": "Movie five", "links": ["https://pan.quark.cn/s/five5"]},
            {"id": 4, "date": 1700000004, "title": "Movie 四",
             "links": ["https://www.aliyundrive.com/s/four4", LINK]},
            {"id": 3, "date": 1700000003, "title": " ", "links": []},
            {"id": 2, "date": 1700000002, "title": "Movie ## two", "links": ["https://pan.quark.cn/s/two2"]},
            {"id": 1, "date": 1700000001, "title": "Old Movie", "links": ["https://pan.quark.cn/s/old1"]},
        ])
        self.assertEqual(missing["channel"], "no_such_channel")
        self.assertFalse(missing["ok"])
        self.assertEqual(missing["error"]["code"], "channel_not_found")
        self.assertIsNone(missing["error"]["retry_after"])
        self.assertEqual([m["id"] for m in beta["messages"]], [7])

    def test_pages_follow_next_before_to_the_oldest_message(self):
        pages, before = [], None
        for _ in range(5):
            extra = {"limit": 2} if before is None else {"limit": 2, "before": before}
            status, _, body = self.search(search_path("Movie", ["alpha"], **extra))
            self.assertEqual(status, 200)
            page = body["channels"][0]
            pages.append([m["id"] for m in page["messages"]])
            before = page["next_before"]
            if before is None:
                break
        self.assertEqual(pages, [[5, 4], [3, 2], [1]])

    def test_a_keyword_that_is_not_utf8_fails_every_channel_without_asking_telegram(self):
        status, _, body = self.t.request("/api/v1/search?keyword=%FF%FE&channel=alpha&channel=beta")
        self.assertEqual(status, 200)
        answer = json.loads(body.decode("utf-8"))  # still valid UTF-8 JSON
        self.assertEqual([c["error"]["code"] for c in answer["channels"]], ["invalid_keyword"] * 2)
        self.assertEqual(answer["keyword"], "\ufffd\ufffd")

    def test_bad_requests_are_problems(self):
        cases = [
            ("/api/v1/search?channel=alpha", "keyword"),
            ("/api/v1/search?keyword=Movie", "channel"),
            (search_path("Movie", ["alpha"], limit=0), "limit"),
            (search_path("Movie", ["alpha"], limit=101), "limit"),
            (search_path("Movie", ["alpha"], before="x"), "before"),
        ]
        for path, named in cases:
            with self.subTest(path):
                status, headers, body = self.search(path)
                self.assertEqual(status, 400)
                self.assertEqual(headers["content-type"], "application/problem+json")
                self.assertEqual(body["status"], 400)
                self.assertIn(named, body["detail"])

    def test_the_same_telegram_requests_as_the_text_search(self):
        def telegram_requests(path):
            mark = self.t.stderr_mark()
            self.t.request(path)
            self.t.stderr_mark()  # until the log has settled
            lines = self.t.stderr()[mark:]
            called = [l.rsplit(": ", 1)[1] for l in lines if "stand-in request: " in l]
            return sorted(c for c in called if c in ("searchPublicChat", "searchChatMessages"))
        # A fresh channel name for each, so both resolve it once.
        text_search = telegram_requests("/?keyword=Movie&channelUsername=Beta")
        api = telegram_requests(search_path("Movie", ["BETA"]))
        self.assertEqual(text_search, ["searchChatMessages", "searchPublicChat"])
        self.assertEqual(api, text_search)


class ApiSearchFailures(unittest.TestCase):
    def test_flood_waits_and_timeouts_are_told_apart(self):
        world = api_world(flood_wait={"searchPublicChat": {"after": 1, "seconds": 600}},
                          search_latency_ms=60000)
        with Tgate(world=world, session_text=standin_session_text(),
                   env={"TGATE_TELEGRAM_TIMEOUT": "2"}) as t:
            t.wait_signed_in()
            status, _, body = t.request(search_path("Movie", ["alpha", "beta"]))
            self.assertEqual(status, 200)
            errors = {c["channel"]: c["error"] for c in json.loads(body)["channels"]}
            codes = sorted(e["code"] for e in errors.values())
            # One name resolves and its search times out; the other meets the flood wait.
            self.assertEqual(codes, ["flood_wait", "telegram_timeout"])
            flood = next(e for e in errors.values() if e["code"] == "flood_wait")
            self.assertGreater(flood["retry_after"], 60)

    def test_before_the_sign_in_the_whole_request_is_unavailable(self):
        with Tgate(world=api_world()) as t:  # no session: the console sign-in waits
            t.wait_stdout("重新授权")
            status, headers, body = t.request(search_path("Movie", ["alpha"]))
            self.assertEqual(status, 503)
            self.assertEqual(headers["content-type"], "application/problem+json")
            self.assertTrue(headers["retry-after"].isdigit())
            self.assertEqual(json.loads(body)["status"], 503)


class ApiStatus(unittest.TestCase):
    def status(self, t):
        status, headers, body = t.request("/api/v1/status")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_signed_in(self):
        with Tgate(world=api_world(), session_text=standin_session_text()) as t:
            t.wait_signed_in()
            self.assertEqual(self.status(t), {"state": "signed_in", "qr_link": None, "telegram_connection": "ready",
                                              "telegram_unreachable_since": None, "version": VERSION})

    def test_a_qr_sign_in_shows_its_link(self):
        world = {"accounts": [account()], "qr": {"account": "+15550000001"}}
        with Tgate(world=world, args=["--qr"]) as t:
            line = t.wait_stdout("二维码链接为：")
            link = line.split("：", 1)[1]
            status = self.status(t)
            # The connection is the sign-in's client's, before the sign-in has ended too.
            self.assertEqual((status["state"], status["qr_link"], status["telegram_connection"],
                              status["telegram_unreachable_since"]), ("qr", link, "ready", None))


TOKEN = "cors-test-token-0123456789"
CLIP = bytes(range(256)) * 64


class Site:
    """A page of another origin (another port of 127.0.0.1), served from loopback."""

    def __init__(self):
        handler = type("Page", (http.server.BaseHTTPRequestHandler,), {
            "do_GET": lambda h: (h.send_response(200), h.send_header("Content-Type", "text/html"), h.end_headers(),
                                 h.wfile.write(b"<!doctype html><title>other site</title>")),
            "log_message": lambda *a: None})
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TwoSites:
    """Headless Chromium and pages of two other origins: `site`, which a test lists in
    TGATE_CORS_ORIGINS, and `stranger`, which it does not."""

    def __init__(self):
        from test_operations import Browser
        self.site, self.stranger = Site(), Site()
        self.browser = Browser()

    def run_in(self, site, script, *args):
        """Runs an asynchronous script (its last argument is the callback) in a page of `site`."""
        self.browser.open(site.origin + "/")
        return self.browser.call("POST", self.browser.session + "/execute/async", {"script": script, "args": list(args)})

    def close(self):
        self.browser.close()
        self.site.close()
        self.stranger.close()


# Runs in the page: fetches the URL with the headers, and reports what the page could read.
FETCH = """
const [url, headers, done] = arguments;
fetch(url, {headers}).then(async r => done({status: r.status, range: r.headers.get('Content-Range'),
                                             length: r.headers.get('Content-Length'), body: await r.text()}),
                           e => done({error: String(e)}));
"""


class CrossOrigin(unittest.TestCase):
    """A page of another site calls tgate with fetch() in Chromium: allowed only for the
    origins TGATE_CORS_ORIGINS lists, with the access token and ranges readable."""

    @classmethod
    def setUpClass(cls):
        cls.sites = TwoSites()
        cls.site, cls.stranger = cls.sites.site, cls.sites.stranger
        tmp = cls.tmp = __import__("tempfile").mkdtemp(prefix="tgate-cors-")
        with open(os.path.join(tmp, "clip.mp4"), "wb") as f:
            f.write(CLIP)
        video = {"@type": "messageVideo", "caption": {"@type": "formattedText", "text": "clip", "entities": []},
                 "video": {"@type": "video", "file_name": "clip.mp4", "mime_type": "video/mp4",
                           "video": {"@type": "file", "path": os.path.join(tmp, "clip.mp4")}}}
        world = api_world()
        world["channels"].append({"username": "media", "id": -1003, "title": "Media",
                                  "messages": [{"id": 3, "date": 1700000003, "content": video}]})
        cls.t = Tgate(world=world, session_text=standin_session_text(),
                      env={"TGATE_CORS_ORIGINS": "https://elsewhere.example, " + cls.site.origin,
                           "TGATE_ACCESS_TOKEN": TOKEN})
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        cls.sites.close()
        __import__("shutil").rmtree(cls.tmp, True)

    def fetch_from(self, site, path, headers):
        return self.sites.run_in(site, FETCH, "http://127.0.0.1:%d%s" % (self.t.port, path), headers)

    def test_a_listed_origin_reads_answers_with_the_token_and_ranges(self):
        auth = {"Authorization": "Bearer " + TOKEN}
        status = self.fetch_from(self.site, "/api/v1/status", auth)
        self.assertEqual(status["status"], 200, status)
        self.assertEqual(json.loads(status["body"])["state"], "signed_in")
        clip = self.fetch_from(self.site, "/video?channelUsername=media&id=3", dict(auth, Range="bytes=10-19"))
        self.assertEqual((clip["status"], clip["range"], clip["length"]), (206, "bytes 10-19/%d" % len(CLIP), "10"))
        # A refusal is readable too, so that the page can tell a wrong token.
        refused = self.fetch_from(self.site, "/api/v1/status", {"Authorization": "Bearer wrong-token-0123456789"})
        self.assertEqual(refused["status"], 401)

    def test_a_listed_origin_reads_the_challenge_and_its_request_id(self):
        # Sending X-Request-Id takes a preflight, which must allow it.
        read = """
const [url, headers, done] = arguments;
fetch(url, {headers}).then(r => done({status: r.status, challenge: r.headers.get('WWW-Authenticate'),
                                      id: r.headers.get('X-Request-Id')}), e => done({error: String(e)}));
"""
        url = "http://127.0.0.1:%d/api/v1/status" % self.t.port
        refused = self.sites.run_in(self.site, read, url, {"X-Request-Id": "page-1"})
        self.assertEqual((refused.get("status"), refused.get("id")), (401, "page-1"), refused)
        self.assertTrue(refused["challenge"].startswith("Bearer"), refused)

    def test_another_origin_cannot_read_anything(self):
        answer = self.fetch_from(self.stranger, "/api/v1/status", {"Authorization": "Bearer " + TOKEN})
        self.assertIn("TypeError", answer.get("error", ""), answer)

    def test_preflights_answer_listed_origins_only(self):
        def preflight(origin):
            return self.t.request("/api/v1/status", method="OPTIONS",
                                  headers={"Origin": origin, "Access-Control-Request-Method": "GET",
                                           "Access-Control-Request-Headers": "authorization,range"})
        status, headers, _ = preflight(self.site.origin)
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-origin"], self.site.origin)
        self.assertIn("Authorization", headers["access-control-allow-headers"])
        self.assertEqual(preflight(self.stranger.origin)[0], 405)


class MediaValidators(unittest.TestCase):
    """ETag, Last-Modified, 304 and If-Range on /video and /down."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.tmp = tempfile.mkdtemp(prefix="tgate-validators-")
        cls.journal = os.path.join(cls.tmp, "journal.txt")
        with open(os.path.join(cls.tmp, "clip.mp4"), "wb") as f:
            f.write(CLIP)
        with open(os.path.join(cls.tmp, "pic.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff" + b"p" * 100)
        video = {"@type": "messageVideo", "caption": {"@type": "formattedText", "text": "clip", "entities": []},
                 "video": {"@type": "video", "file_name": "clip.mp4", "mime_type": "video/mp4",
                           "video": {"@type": "file", "path": os.path.join(cls.tmp, "clip.mp4")}}}
        photo = {"@type": "messagePhoto", "caption": {"@type": "formattedText", "text": "pic", "entities": []},
                 "photo": {"@type": "photo", "sizes": [{"@type": "photoSize", "type": "x", "width": 1, "height": 1,
                                                        "photo": {"@type": "file",
                                                                  "path": os.path.join(cls.tmp, "pic.jpg")}}]}}
        world = {"accounts": [account()], "file_journal": cls.journal, "channels": [
            {"username": "media", "id": -1003, "title": "Media",
             "messages": [{"id": 3, "date": 1700000003, "content": video},
                          {"id": 4, "date": 1700000004, "edit_date": 1700000400, "content": photo}]}]}
        cls.t = Tgate(world=world, session_text=standin_session_text())
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        __import__("shutil").rmtree(cls.tmp, True)

    VIDEO = "/video?channelUsername=media&id=3"
    PICTURE = "/down?channelUsername=media&id=4"

    def test_answers_carry_validators_and_revalidate_with_304(self):
        for path, last_modified in [(self.VIDEO, "Tue, 14 Nov 2023 22:13:23 GMT"),
                                    (self.PICTURE, "Tue, 14 Nov 2023 22:20:00 GMT")]:
            with self.subTest(path):
                status, headers, _ = self.t.request(path)
                self.assertEqual(status, 200)
                etag = headers["etag"]
                self.assertRegex(etag, r'^"[^"]+"$')
                self.assertEqual(headers["last-modified"], last_modified)
                self.assertEqual(headers["cache-control"], "private")
                cases = [
                    ({"If-None-Match": etag}, 304),
                    ({"If-None-Match": "W/" + etag}, 304),
                    ({"If-None-Match": '"other", ' + etag}, 304),
                    ({"If-None-Match": "*"}, 304),
                    ({"If-None-Match": '"other"'}, 200),
                    ({"If-Modified-Since": last_modified}, 304),
                    ({"If-Modified-Since": "Mon, 13 Nov 2023 00:00:00 GMT"}, 200),
                    # If-None-Match wins over If-Modified-Since.
                    ({"If-None-Match": '"other"', "If-Modified-Since": last_modified}, 200),
                ]
                for conditions, expected in cases:
                    with self.subTest(conditions=conditions):
                        status, headers, body = self.t.request(path, headers=conditions)
                        self.assertEqual(status, expected)
                        if expected == 304:
                            self.assertEqual((headers["etag"], body), (etag, b""))
                            # No length of its own: the 200's length is the file's (RFC 9110, 8.6).
                            self.assertNotIn("content-length", headers)

    def test_a_304_downloads_nothing(self):
        etag = self.t.request(self.PICTURE)[1]["etag"]
        before = open(self.journal).read().count("downloadFile")
        self.assertEqual(self.t.request(self.PICTURE, headers={"If-None-Match": etag})[0], 304)
        self.assertEqual(open(self.journal).read().count("downloadFile"), before)

    def test_if_range_sends_the_range_only_of_the_same_version(self):
        status, headers, _ = self.t.request(self.VIDEO)
        self.assertEqual(headers["accept-ranges"], "bytes")
        etag, last_modified = headers["etag"], headers["last-modified"]
        cases = [
            (etag, 206),
            (last_modified, 206),
            ('"another-version"', 200),
            ("W/" + etag, 200),  # If-Range compares strongly
            ("Mon, 13 Nov 2023 00:00:00 GMT", 200),
        ]
        for condition, expected in cases:
            with self.subTest(condition):
                status, headers, body = self.t.request(self.VIDEO, headers={"Range": "bytes=10-19",
                                                                             "If-Range": condition})
                self.assertEqual(status, expected)
                self.assertEqual(body, CLIP[10:20] if expected == 206 else CLIP)


    def test_a_files_tag_outlives_a_restart(self):
        # Telegram's unique id of a file is its content's, whatever order TDLib met the
        # files in: a tgate started again, which meets them the other way round, gives the
        # same tags, and a client's copy is still fresh.
        with open(self.t.world_path) as f:
            world = json.load(f)
        with Tgate(world=world, session_text=standin_session_text()) as first:
            first.wait_signed_in()
            tags = {path: first.request(path)[1]["etag"] for path in (self.VIDEO, self.PICTURE)}
        self.assertNotEqual(tags[self.VIDEO], tags[self.PICTURE])
        with Tgate(world=world, session_text=standin_session_text()) as again:
            again.wait_signed_in()
            for path in (self.PICTURE, self.VIDEO):
                with self.subTest(path):
                    status, headers, _ = again.request(path, headers={"If-None-Match": tags[path]})
                    self.assertEqual((status, headers["etag"]), (304, tags[path]))


class OpenApi(unittest.TestCase):
    """GET /openapi.json: the document as built from docs/openapi.json, open to client
    generators without the token, with an entity tag."""

    @classmethod
    def setUpClass(cls):
        cls.t = Tgate(world=api_world(), env={"TGATE_ACCESS_TOKEN": TOKEN})  # no sign-in needed

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()

    def test_the_document_is_the_file_and_valid(self):
        status, headers, body = self.t.request("/openapi.json", headers={"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        with open(openapi_check.DOCUMENT, "rb") as f:
            self.assertEqual(body, f.read())
        self.assertEqual(openapi_check.document_problems(body), "")

    def test_it_needs_no_token_and_answers_304_to_its_own_tag(self):
        status, headers, body = self.t.request("/openapi.json")
        self.assertEqual(status, 200)
        tag = headers["etag"]
        self.assertRegex(tag, r'^"[0-9a-f]{16}"$')
        cases = [
            ("GET", {"Authorization": "Bearer wrong-token-0123456789"}, 200),
            ("HEAD", {}, 200),
            ("GET", {"If-None-Match": tag}, 304),
            ("GET", {"If-None-Match": '"other", W/' + tag}, 304),
            ("GET", {"If-None-Match": "*"}, 304),
            ("GET", {"If-None-Match": '"0000000000000000"'}, 200),
        ]
        for method, headers, expected in cases:
            with self.subTest(method=method, headers=headers):
                status, answer_headers, body = self.t.request("/openapi.json", method=method, headers=headers)
                self.assertEqual(status, expected)
                self.assertEqual(answer_headers["etag"], tag)
                if expected == 304:
                    # A 304 has no length of its own (RFC 9110, 8.6).
                    self.assertNotIn("content-length", answer_headers)
                    self.assertEqual(body, b"")
                elif method == "HEAD":
                    self.assertEqual(body, b"")
                    self.assertEqual(int(answer_headers["content-length"]), os.path.getsize(openapi_check.DOCUMENT))
        # Every other route still takes the token.
        self.assertEqual(self.t.request("/api/v1/status")[0], 401)


class NoCors(unittest.TestCase):
    def test_unset_changes_nothing(self):
        with Tgate(world=api_world(), session_text=standin_session_text()) as t:
            t.wait_signed_in()
            status, headers, _ = t.request("/api/v1/status", headers={"Origin": "https://elsewhere.example"})
            self.assertEqual(status, 200)
            self.assertFalse([h for h in headers if h.startswith("access-control-") or h == "vary"], headers)
            status, _, _ = t.request("/api/v1/status", method="OPTIONS",
                                     headers={"Origin": "https://elsewhere.example",
                                              "Access-Control-Request-Method": "GET"})
            self.assertEqual(status, 405)
            self.assertRegex(headers["date"], r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")


if __name__ == "__main__":
    unittest.main()
