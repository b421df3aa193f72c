"""Running tgate as an operator does: the access token and signed links, Prometheus
metrics scraped by a real Prometheus, the QR sign-in page in a real browser, two
instances behind a real nginx, and one running tgate per session. The systemd unit is
checked in test_package, as the package ships it."""
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import harness
from harness import Tgate, account, free_port, standin_session_text, SESSION_FILE

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
TOKEN = "t0ken-" + "0123456789abcdef" * 2
CHANNEL = "ops_channel"
VIDEO_ID, PHOTO_ID, TEXT_ID = 2, 3, 1
VIDEO_SIZE = 300_000


def media_world(directory, accounts=None):
    video = os.path.join(directory, "clip.mp4")
    with open(video, "wb") as f:
        f.write(os.urandom(VIDEO_SIZE))
    photo = os.path.join(directory, "picture.jpg")
    with open(photo, "wb") as f:
        f.write(b"\xff\xd8picture" * 100)
    messages = {
        TEXT_ID: {"@type": "messageText", "text": {"@type": "formattedText", "text": "名称：A 描述：https://pan.quark.cn/s/abc123",
                                                   "entities": []}},
        VIDEO_ID: {"@type": "messageVideo", "video": {"@type": "video", "file_name": "clip.mp4", "mime_type": "video/mp4",
                                                      "video": {"@type": "file", "path": video}}},
        PHOTO_ID: {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": [
            {"@type": "photoSize", "type": "x", "width": 10, "height": 10, "photo": {"@type": "file", "path": photo}}]}},
    }
    world = {"accounts": accounts or [account()],
             "channels": [{"username": CHANNEL, "id": -1001000000777, "title": "Ops",
                           "messages": [{"id": i, "date": 1700000000 + i, "content": c} for i, c in messages.items()]}]}
    return world, video


def video_bytes(path, start, end):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(end - start)


class AccessToken(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media_dir = tempfile.mkdtemp(prefix="tgate-ops-")
        world, cls.video = media_world(cls.media_dir)
        cls.t = Tgate(world=world, session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN})
        cls.t.wait_signed_in()

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        shutil.rmtree(cls.media_dir, ignore_errors=True)

    def bearer(self, token=TOKEN):
        return {"Authorization": "Bearer " + token}

    def test_every_route_needs_the_token(self):
        routes = ["/?keyword=abc123&channelUsername=" + CHANNEL, "/login", "/video?id=2&channelUsername=" + CHANNEL,
                  "/down?id=3&channelUsername=" + CHANNEL, "/login/qr", "/login/qr.svg", "/login/qr.json", "/metrics",
                  "/sign?path=%2Fvideo%3Fid%3D2"]
        for route in routes:
            with self.subTest(route=route):
                status, headers, body = self.t.request(route)
                self.assertEqual(status, 401)
                self.assertEqual(headers["www-authenticate"], 'Bearer realm="tgate"')
                self.assertIn("error", json.loads(body))
                status, headers, _ = self.t.request(route, headers=self.bearer("x" + TOKEN[1:]))
                self.assertEqual(status, 401)
                self.assertIn('error="invalid_token"', headers["www-authenticate"])
                self.assertNotEqual(self.t.request(route, headers=self.bearer())[0], 401)
                separator = "&" if "?" in route else "?"
                self.assertNotEqual(self.t.request(route + separator + "access_token=" + TOKEN)[0], 401)
        # The search behind the token still answers as before.
        status, _, body = self.t.request(routes[0], headers=self.bearer())
        self.assertEqual((status, json.loads(body)["results"][0].split("$$$")[0]), (200, CHANNEL))
        self.assertFalse([l for l in self.t.stdout() + self.t.stderr() if TOKEN in l])

    def sign(self, target, ttl=None):
        query = {"path": target}
        if ttl is not None:
            query["ttl"] = str(ttl)
        return self.t.request("/sign?" + urllib.parse.urlencode(query), headers=self.bearer())

    def test_signed_links_open_one_video_or_picture_until_they_expire(self):
        video_target = "/video?id=%d&channelUsername=%s" % (VIDEO_ID, CHANNEL)
        status, _, body = self.sign(video_target, 60)
        self.assertEqual(status, 200)
        signed = body.decode()
        self.assertRegex(signed, r"^/video\?id=2&channelUsername=ops_channel&expires=\d+&signature=[0-9a-f]{64}$")
        status, headers, content = self.t.request(signed, headers={"Range": "bytes=100-199"})
        self.assertEqual((status, content), (206, video_bytes(self.video, 100, 200)))
        # A signed link is made to be handed out: shared caches may keep its answer until
        # the link expires, unlike one opened with the token.
        self.assertRegex(headers["cache-control"], r"^public, max-age=(60|59|58)$")
        self.assertEqual(self.t.request(video_target, headers={"Authorization": "Bearer " + TOKEN,
                                                               "Range": "bytes=0-0"})[1]["cache-control"], "private")

        status, _, body = self.sign("/down?id=%d&channelUsername=%s" % (PHOTO_ID, CHANNEL))
        status, headers, content = self.t.request(body.decode())
        self.assertEqual((status, headers["content-type"]), (200, "image/jpeg"))
        self.assertRegex(headers["cache-control"], r"^public, max-age=3[56]\d\d$")

        tampered = [signed.replace("id=2", "id=3"), signed.replace("/video", "/down"),
                    re.sub(r"expires=(\d+)", lambda m: "expires=%d" % (int(m.group(1)) + 3600), signed),
                    signed[:-1] + ("0" if signed[-1] != "0" else "1")]
        for target in tampered:
            with self.subTest(target=target):
                status, _, body = self.t.request(target)
                self.assertEqual(status, 403)
                self.assertIn("error", json.loads(body))
        # A signed link opens only media: the same signature on another route is no token.
        self.assertEqual(self.t.request(signed.replace("/video", "/login"))[0], 401)

        status, _, body = self.sign(video_target, 1)
        time.sleep(2.2)
        status, _, answer = self.t.request(body.decode())
        self.assertEqual((status, json.loads(answer)), (403, {"error": "signed link has expired"}))

    def test_only_media_targets_and_sane_lifetimes_are_signed(self):
        for target, ttl in [("/?keyword=a&channelUsername=b", 60), ("/login", 60), ("/video?id=2", 0),
                            ("/video?id=2", -5), ("/video?id=2", "x"), ("/video?id=2", 10 ** 9)]:
            with self.subTest(target=target, ttl=ttl):
                self.assertEqual(self.sign(target, ttl)[0], 400)


class Metrics(unittest.TestCase):
    def test_promtool_accepts_the_exposition_and_it_counts_what_happened(self):
        media_dir = tempfile.mkdtemp(prefix="tgate-ops-")
        world, _ = media_world(media_dir)
        try:
            with Tgate(world=world, session_text=standin_session_text()) as t:
                t.wait_signed_in()
                for _ in range(3):
                    t.request("/?keyword=abc123&channelUsername=" + CHANNEL)
                t.request("/video?id=%d&channelUsername=%s" % (VIDEO_ID, CHANNEL), headers={"Range": "bytes=0-999"})
                t.request("/nowhere")
                status, headers, body = t.request("/metrics")
                self.assertEqual((status, headers["content-type"]), (200, "text/plain; version=0.0.4"))
                text = body.decode()
                check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=30)
                self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
                for expected in ['tgate_http_requests_total{route="/",status="200"} 3',
                                 'tgate_http_requests_total{route="/video",status="206"} 1',
                                 'tgate_http_requests_total{route="none",status="404"} 1',
                                 'tgate_http_response_body_bytes_total{route="/video"} 1000',
                                 'tgate_http_request_duration_seconds_count{route="/"} 3',
                                 # One page each: its total_count says it holds every match.
                                 'tgate_tdlib_requests_total{type="searchChatMessages"} 3',
                                 'tgate_video_streams_active{route="/video"} 0',
                                 # A plain channel name is no link: routine, and labelled so.
                                 'tgate_tdlib_request_errors_total{kind="not_found",type="getInternalLinkType"} 1',
                                 'tgate_sign_in_state{state="signed_in"} 1',
                                 'tgate_sign_in_state{state="qr"} 0']:
                    self.assertIn(expected, text)
                downloaded = re.search(r"^tgate_telegram_downloaded_bytes_total (\S+)$", text, re.M)
                self.assertGreaterEqual(float(downloaded.group(1)), 1000)
        finally:
            shutil.rmtree(media_dir, ignore_errors=True)

    def test_a_real_prometheus_scrapes_the_counters_with_the_token(self):
        work = tempfile.mkdtemp(prefix="tgate-prom-")
        world, _ = media_world(work)
        prom_port = free_port()
        try:
            with Tgate(world=world, session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN}) as t:
                t.wait_signed_in()
                config = os.path.join(work, "prometheus.yml")
                with open(config, "w") as f:
                    f.write("global:\n  scrape_interval: 1s\n"
                            "scrape_configs:\n  - job_name: tgate\n    authorization:\n      credentials: %s\n"
                            "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (TOKEN, t.port))
                prom = subprocess.Popen(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + work + "/data",
                                         "--web.listen-address=127.0.0.1:%d" % prom_port, "--log.level=warn"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    query = 'sum(tgate_http_requests_total{route="/",status="200"})'

                    def scraped():
                        url = "http://127.0.0.1:%d/api/v1/query?%s" % (prom_port, urllib.parse.urlencode({"query": query}))
                        try:
                            with urllib.request.urlopen(url, timeout=5) as answer:
                                result = json.load(answer)["data"]["result"]
                        except OSError:
                            return None
                        return float(result[0]["value"][1]) if result else None

                    def wait_for(value):
                        deadline = time.time() + 60
                        while time.time() < deadline:
                            if scraped() == value:
                                return
                            time.sleep(0.5)
                        self.fail("Prometheus never saw %s; last %s" % (value, scraped()))

                    for _ in range(2):
                        t.request("/?keyword=abc123&channelUsername=" + CHANNEL, headers={"Authorization": "Bearer " + TOKEN})
                    wait_for(2)
                    for _ in range(5):
                        t.request("/?keyword=abc123&channelUsername=" + CHANNEL, headers={"Authorization": "Bearer " + TOKEN})
                    wait_for(7)
                finally:
                    prom.terminate()
                    prom.wait(timeout=30)
        finally:
            shutil.rmtree(work, ignore_errors=True)


CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=900,1000"]


class Browser:
    """Debian's Chromium, driven over WebDriver (chromedriver on loopback)."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="tgate-chromium-")
        self.port = free_port()
        self.driver = subprocess.Popen(["chromedriver", "--port=%d" % self.port], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while True:
            try:
                self.call("GET", "/status")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        options = {"binary": "/usr/bin/chromium", "args": CHROMIUM_ARGS + ["--user-data-dir=" + self.profile]}
        session = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {"goog:chromeOptions": options}}})
        self.session = "/session/" + session["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return json.load(answer)["value"]

    def open(self, url):
        self.call("POST", self.session + "/url", {"url": url})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", self.session + "/screenshot")))

    def run(self, script):
        return self.call("POST", self.session + "/execute/sync", {"script": script, "args": []})

    def close(self):
        try:
            self.call("DELETE", self.session)
        finally:
            self.driver.terminate()
            self.driver.wait(timeout=30)
            shutil.rmtree(self.profile, ignore_errors=True)


def decode_qr(image):
    if os.environ.get("TGATE_KEEP_SHOTS"):
        shutil.copy(image, "/tmp/" + os.path.basename(image))
    answer = subprocess.run(["zbarimg", "--raw", "-q", image], capture_output=True, timeout=30)
    return answer.stdout.decode().strip()


class QrPage(unittest.TestCase):
    def test_the_page_shows_each_new_code_and_then_the_signed_in_state(self):
        world = {"accounts": [account()], "qr": {"account": "+15550000001", "accept_after_ms": 9000, "refresh_ms": 3500}}
        browser = Browser()
        try:
            with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "40"}) as t, \
                    tempfile.TemporaryDirectory() as shots:
                t.wait_stdout("二维码链接为：")
                browser.open("http://127.0.0.1:%d/login/qr" % t.port)
                first = t.request("/login")[2].decode()
                browser.screenshot(os.path.join(shots, "first.png"))
                self.assertEqual(decode_qr(os.path.join(shots, "first.png")), first)
                # TDLib replaces the code; the open page follows without a reload.
                deadline = time.time() + 20
                while t.request("/login")[2].decode() == first and time.time() < deadline:
                    time.sleep(0.2)
                second = t.request("/login")[2].decode()
                self.assertNotEqual(second, first)
                time.sleep(2.5)  # one poll of the page
                browser.screenshot(os.path.join(shots, "second.png"))
                self.assertEqual(decode_qr(os.path.join(shots, "second.png")), second)
                t.wait_stdout("会话信息已保存", timeout=30)
                deadline = time.time() + 20
                state = ""
                while "已登录" not in state and time.time() < deadline:
                    state = browser.run("return document.getElementById('state').textContent")
                    time.sleep(0.3)
                self.assertIn("已登录", state)
                self.assertFalse(browser.run("return document.querySelector('#code svg') !== null && "
                                             "getComputedStyle(document.getElementById('code')).display !== 'none'"))
                self.assertEqual(t.request("/login/qr.svg")[0], 404)
        finally:
            browser.close()

    def test_the_svg_is_the_current_code_and_404_without_a_qr_sign_in(self):
        world = {"accounts": [account()], "qr": {"account": "+15550000001", "refresh_ms": 60000}}
        with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "40"}) as t, \
                tempfile.TemporaryDirectory() as work:
            t.wait_stdout("二维码链接为：")
            status, headers, svg = t.request("/login/qr.svg")
            self.assertEqual((status, headers["content-type"]), (200, "image/svg+xml"))
            page = os.path.join(work, "svg.html")
            with open(page, "wb") as f:
                f.write(b"<html><body style='margin:0;background:#fff'><div style='width:600px'>" + svg +
                        b"</div></body></html>")
            shot = os.path.join(work, "svg.png")
            subprocess.run(["chromium"] + CHROMIUM_ARGS + ["--user-data-dir=" + os.path.join(work, "profile"),
                                                           "--screenshot=" + shot, "file://" + page],
                           capture_output=True, timeout=120)
            self.assertEqual(decode_qr(shot), t.request("/login")[2].decode())
        with Tgate(session_text=standin_session_text()) as t:
            t.wait_signed_in()
            status, _, body = t.request("/login/qr.svg")
            self.assertEqual((status, json.loads(body)), (404, {"error": "No QR login process found"}))
            self.assertEqual(json.loads(t.request("/login/qr.json")[2]), {"state": "signed_in"})


class Deployment(unittest.TestCase):
    def test_two_instances_behind_nginx(self):
        work = tempfile.mkdtemp(prefix="tgate-nginx-")
        second = account(phone="+15550000002", first_name="Bob")
        world, video = media_world(work, accounts=[account(), second])
        ports = [free_port(), free_port()]
        nginx_port = free_port()
        with open(os.path.join(REPO, "deploy/nginx/tgate.conf")) as f:
            site = f.read()
        site = site.replace("127.0.0.1:9001", "127.0.0.1:%d" % ports[0]).replace("127.0.0.1:9002",
                                                                                  "127.0.0.1:%d" % ports[1])
        site = site.replace("listen 8080;", "listen 127.0.0.1:%d;" % nginx_port)
        access_log = os.path.join(work, "access.log")
        self.assertIn("/var/log/nginx/tgate.access.log", site)
        site = site.replace("/var/log/nginx/tgate.access.log", access_log)
        temp_paths = "".join("%s_temp_path %s/%s;\n" % (kind, work, kind)
                             for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 256; }\nhttp {\naccess_log off;\n%s%s\n}\n"
                    % (work, work, temp_paths, site))
        instances = [Tgate(world=world, session_text=standin_session_text(), args=["--port", str(ports[0])],
                           wait_listening=False),
                     Tgate(world=world, session_text=standin_session_text(phone="+15550000002"),
                           args=["--port", str(ports[1])], wait_listening=False)]
        nginx = None
        try:
            for t, port in zip(instances, ports):
                t.port = port
                t.wait_listening()
                t.wait_signed_in()
            nginx = subprocess.Popen([NGINX, "-p", work, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            base = "http://127.0.0.1:%d" % nginx_port
            deadline = time.time() + 15
            while True:
                try:
                    urllib.request.urlopen(base + "/a/login", timeout=2).read()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.1)
            marks = [t.stderr_mark() for t in instances]
            for _ in range(6):
                with urllib.request.urlopen(base + "/?keyword=abc123&channelUsername=" + CHANNEL, timeout=30) as answer:
                    self.assertIn("abc123", json.load(answer)["results"][0])
            for t in instances:
                t.stderr_mark()  # every line of those requests read from the pipes
            searched = [sum("开始处理请求: channelUsernames=['" in l for l in t.stderr()[m:]) for t, m in
                        zip(instances, marks)]
            self.assertEqual(sum(searched), 6)
            self.assertTrue(all(searched), searched)  # spread over both accounts

            marks = [t.stderr_mark() for t in instances]
            for start in (0, 1000, 250_000):
                request = urllib.request.Request(base + "/video?id=%d&channelUsername=%s" % (VIDEO_ID, CHANNEL),
                                                 headers={"Range": "bytes=%d-%d" % (start, start + 9999)})
                with urllib.request.urlopen(request, timeout=30) as answer:
                    self.assertEqual(answer.status, 206)
                    self.assertEqual(answer.read(), video_bytes(video, start, min(start + 10000, VIDEO_SIZE)))
            for t in instances:
                t.stderr_mark()
            served = [sum("Fetching message %d" % VIDEO_ID in l for l in t.stderr()[m:]) for t, m in
                      zip(instances, marks)]
            self.assertEqual(sorted(served), [0, 3])  # one playback stays on one instance
            with urllib.request.urlopen(base + "/b/login", timeout=10) as answer:
                self.assertEqual(answer.read().decode(), "已登录")
            # A token in a query string stays out of the access log, Referer included.
            request = urllib.request.Request(base + "/a/login/qr.json?access_token=" + TOKEN,
                                             headers={"Referer": base + "/a/login/qr?access_token=" + TOKEN})
            urllib.request.urlopen(request, timeout=10).read()
            nginx.terminate()
            nginx.wait(timeout=30)
            nginx = None
            with open(access_log) as f:
                logged = f.read()
            self.assertIn("/a/login/qr.json", logged)
            self.assertNotIn(TOKEN, logged)
            self.assertNotIn("access_token", logged)
        finally:
            if nginx:
                nginx.terminate()
                nginx.wait(timeout=30)
            for t in instances:
                t.stop()
            shutil.rmtree(work, ignore_errors=True)


class OneInstancePerSession(unittest.TestCase):
    """A session or a data directory runs in one tgate at a time; the second one exits 1
    before it has touched anything."""

    def run_second(self, world_path, args=(), session_text=None, env=None):
        """A second tgate in a working directory of its own, on world_path's world."""
        workdir = tempfile.mkdtemp(prefix="tgate-second-")
        self.addCleanup(shutil.rmtree, workdir, True)
        if session_text:
            with open(os.path.join(workdir, SESSION_FILE), "w") as f:
                f.write(session_text)
        full_env = dict(os.environ, TELEGRAM_API_ID=harness.API_ID, TELEGRAM_API_HASH=harness.API_HASH,
                        TDJSON_PATH=harness.STANDIN_LIB, TGATE_STANDIN_WORLD=world_path, TMPDIR=workdir,
                        **(env or {}))
        return subprocess.run([harness.TGATE_BIN, "--port", str(free_port())] + list(args), cwd=workdir,
                              env=full_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)

    def test_a_second_tgate_on_the_same_session_file_refuses_to_start(self):
        with Tgate(session_text=standin_session_text()) as t:
            t.wait_signed_in()
            env = dict(os.environ, TELEGRAM_API_ID=harness.API_ID, TELEGRAM_API_HASH=harness.API_HASH,
                       TDJSON_PATH=harness.STANDIN_LIB, TGATE_STANDIN_WORLD=t.world_path, TMPDIR=t.dir)
            second = subprocess.run([harness.TGATE_BIN, "--port", str(free_port())], cwd=t.dir, env=env,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            self.assertEqual(second.returncode, 1)
            self.assertIn("another tgate is running on this session", second.stderr.decode())
            self.assertIn(SESSION_FILE, second.stderr.decode())
            self.assertEqual(t.request("/login")[2].decode(), "已登录")

    def test_one_session_text_runs_once_per_machine_however_it_is_given(self):
        session = standin_session_text()
        secret = session.split(":", 1)[1]
        cases = [
            # (first tgate's way, second tgate's way), each in a working directory of its own
            ("file", "file"),
            ("--auth", "--auth"),
            ("file", "--auth"),
            ("--auth", "file"),
        ]
        for first_way, second_way in cases:
            with self.subTest(first=first_way, second=second_way):
                first_args = ["--auth", session] if first_way == "--auth" else []
                with Tgate(args=first_args, session_text=session if first_way == "file" else None) as t:
                    t.wait_signed_in()
                    second = self.run_second(t.world_path, ["--auth", session] if second_way == "--auth" else [],
                                             session_text=session if second_way == "file" else None)
                    self.assertEqual(second.returncode, 1, second.stderr.decode())
                    self.assertIn("another tgate is running on this session", second.stderr.decode())
                    self.assertNotIn(secret, second.stderr.decode() + second.stdout.decode())
                    self.assertEqual(t.request("/login")[2].decode(), "已登录")

    def test_a_fresh_sign_in_claims_the_new_session_too(self):
        with Tgate() as t:
            t.wait_stdout("重新授权")
            t.type(harness.DEFAULT_PHONE)
            t.type("12345")
            t.wait_stdout("会话信息已保存")
            with open(os.path.join(t.dir, SESSION_FILE)) as f:
                copy = f.read()
            second = self.run_second(t.world_path, session_text=copy)
            self.assertEqual(second.returncode, 1, second.stderr.decode())
            self.assertIn("another tgate is running on this session", second.stderr.decode())

    def test_a_second_tgate_on_the_same_data_directory_touches_nothing(self):
        data = tempfile.mkdtemp(prefix="tgate-data-")
        self.addCleanup(shutil.rmtree, data, True)
        world = {"accounts": [account(), account(phone="+15550000002")]}
        with Tgate(world=world, session_text=standin_session_text(), env={"TGATE_DATA_DIR": data}) as t:
            t.wait_signed_in()
            before = sorted(os.listdir(os.path.join(data, "td")))
            with open(os.path.join(data, "session.sha256")) as f:
                digest = f.read()
            second = self.run_second(t.world_path, session_text=standin_session_text(phone="+15550000002"),
                                     env={"TGATE_DATA_DIR": data})
            self.assertEqual(second.returncode, 1, second.stderr.decode())
            self.assertIn("another tgate is using the data directory " + data, second.stderr.decode())
            self.assertEqual(sorted(os.listdir(os.path.join(data, "td"))), before)
            with open(os.path.join(data, "session.sha256")) as f:
                self.assertEqual(f.read(), digest)
            self.assertEqual(t.request("/login")[2].decode(), "已登录")


if __name__ == "__main__":
    unittest.main()
