"""Start-up, sign-in (restored session, console dialogue, QR code) and GET /login, end to end."""
import base64
import hashlib
import json
import os
import re
import socket
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Tgate, account, standin_session_text, SESSION_FILE

LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (INFO|WARNING|ERROR) - .*")


def decoded_binlog(session_text):
    assert session_text.startswith("tgate1:"), session_text
    return base64.b64decode(session_text[len("tgate1:"):]).decode()


def run_once(args, env=None, timeout=20):
    """Runs tgate to its end (for start-up failures); returns (status, stdout, stderr)."""
    full_env = dict(os.environ, TELEGRAM_API_ID=harness.API_ID, TELEGRAM_API_HASH=harness.API_HASH,
                    TDJSON_PATH=harness.STANDIN_LIB)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    # In a directory of its own: a start that gets as far as the session lock leaves the
    # lock file beside the session file.
    with tempfile.TemporaryDirectory(prefix="tgate-e2e-") as workdir:
        proc = subprocess.run([harness.TGATE_BIN] + args, env=full_env, stdin=subprocess.DEVNULL, cwd=workdir,
                              capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class StartUp(unittest.TestCase):
    def test_start_up_failures_end_the_process_before_it_listens(self):
        port = str(harness.free_port())
        cases = [
            ("unsupported proxy type", ["--proxy", "SOCKS5:127.0.0.1:1080"], {}, 1,
             "Unsupported proxy type. Use 'socks4', 'socks5', or 'http'."),
            ("proxy with credentials", ["--proxy", "socks5://u:p@127.0.0.1:1080"], {}, 1, "pieces"),
            ("proxy port not a number", ["--proxy", "http:h:x"], {}, 1, "port"),
            ("unknown option", ["--bogus"], {}, 2, "usage: tgate"),
            ("ambiguous prefix", ["--p", "1"], {}, 2, "ambiguous"),
            ("port not an integer", ["--port", "12a"], {}, 2, "usage: tgate"),
            ("no api id", [], {"TELEGRAM_API_ID": None}, 1, "TELEGRAM_API_ID"),
            ("api id not positive", [], {"TELEGRAM_API_ID": "-3"}, 1, "TELEGRAM_API_ID"),
            ("api hash upper case", [], {"TELEGRAM_API_HASH": "0123456789ABCDEF0123456789abcdef"}, 1,
             "TELEGRAM_API_HASH"),
            ("api hash short", [], {"TELEGRAM_API_HASH": "abc"}, 1, "TELEGRAM_API_HASH"),
            ("library missing", [], {"TDJSON_PATH": "/nonexistent/libtdjson.so"}, 1, "/nonexistent/libtdjson.so"),
            ("port out of range", ["--port", "70000"], {}, 1, "70000"),
            ("cache budget negative", [], {"TGATE_MEDIA_CACHE_MB": "-1"}, 1, "TGATE_MEDIA_CACHE_MB must be"),
            ("cache budget not a number", [], {"TGATE_MEDIA_CACHE_MB": "1.5"}, 1, "TGATE_MEDIA_CACHE_MB must be"),
            ("cache budget too large", [], {"TGATE_MEDIA_CACHE_MB": "99999999999999999999"}, 1,
             "TGATE_MEDIA_CACHE_MB must be"),
            ("media directory a file", [], {"TGATE_MEDIA_DIR": os.path.abspath(__file__)}, 1,
             "TGATE_MEDIA_DIR must name a directory tgate can write in: %s: not a directory" % os.path.abspath(__file__)),
            ("media directory under a file", [], {"TGATE_MEDIA_DIR": os.path.abspath(__file__) + "/media"}, 1,
             "TGATE_MEDIA_DIR must name a directory tgate can write in"),
            ("data directory is a file", [], {"TGATE_DATA_DIR": harness.TGATE_BIN}, 1, "TGATE_DATA_DIR"),
        ]
        for name, args, env, status, fragment in cases:
            with self.subTest(name):
                code, out, err = run_once(args if "--port" in args else args + ["--port", port], env)
                self.assertEqual(code, status, err)
                self.assertIn(fragment, err)
                self.assertEqual(out, "")

    def test_help_prints_the_description_and_exits_zero(self):
        code, out, err = run_once(["-h"])
        self.assertEqual(code, 0)
        self.assertIn("Telegram Client Manager", out)
        self.assertIn("Disable pic server", out)

    def test_a_port_in_use_is_an_error(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            code, out, err = run_once(["--port", str(busy.getsockname()[1])])
        self.assertNotEqual(code, 0)
        self.assertIn("cannot listen", err)

    def test_http_basics_and_answers_before_sign_in(self):
        # Console sign-in that never gets an answer: the server must still answer.
        with Tgate() as t:
            t.wait_stdout("重新授权")
            cases = [
                ("GET", "/nowhere", 404, None),
                ("POST", "/login", 405, None),
                ("GET", "/login", 404, b'{"error":"No QR login process found"}'),
                ("GET", "/login?x=1", 404, b'{"error":"No QR login process found"}'),
            ]
            for method, path, status, body in cases:
                with self.subTest(method=method, path=path):
                    got_status, headers, got_body = t.request(path, method=method)
                    self.assertEqual(got_status, status)
                    if body is not None:
                        self.assertEqual(got_body, body)
            status, headers, body = t.request("/login", method="HEAD")
            self.assertEqual((status, body), (404, b""))
            self.assertEqual(headers["content-length"], str(len(b'{"error":"No QR login process found"}')))

    def test_targets_that_are_not_percent_encoded_are_understood(self):
        with Tgate() as t:
            t.wait_stdout("重新授权")
            raw = "GET /?keyword=电影x&channelUsername=a\\b%,c%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
            with socket.create_connection(("127.0.0.1", t.port), timeout=10) as s:
                s.sendall(raw.encode())
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
            self.assertTrue(answer.endswith(b'{"results":["",""]}'), answer)
            t.wait_stderr("channelUsernames=['a\\\\b%', 'c%zz'], keyword=电影x")

    def test_stderr_holds_only_log_lines_and_databases_are_private_and_removed(self):
        with Tgate(session_text=standin_session_text()) as t:
            t.wait_signed_in()
            t.wait_stderr(" - INFO - Telegram connection: ready")
            dirs = [d for d in os.listdir(t.dir) if d.startswith("tgate-td-")]
            self.assertEqual(len(dirs), 1)
            self.assertEqual(os.stat(os.path.join(t.dir, dirs[0])).st_mode & 0o777, 0o700)
            t.proc.terminate()
            t.wait_exit()
            self.assertEqual([d for d in os.listdir(t.dir) if d.startswith("tgate-td-")], [])
            for line in t.stderr():
                self.assertRegex(line, LOG_LINE)


class RestoredSessions(unittest.TestCase):
    def test_valid_auth_neither_reads_nor_writes_the_session_file(self):
        with Tgate(args=["--auth", standin_session_text()], session_text="garbage that would not restore") as t:
            t.wait_signed_in()
            path = os.path.join(t.dir, SESSION_FILE)
            before = os.stat(path).st_mtime_ns
            self.assertEqual(t.request("/login")[2].decode(), "已登录")
            self.assertEqual(t.stdout()[:2], ["会话信息已加载: " + SESSION_FILE, "当前登录用户: Alice"])
            self.assertEqual(t.session_file(), "garbage that would not restore")
            self.assertEqual(os.stat(path).st_mtime_ns, before)

    def test_sessions_that_do_not_work_lead_to_a_fresh_sign_in_that_replaces_the_file(self):
        world = {"accounts": [account(revoked_keys=["old"])]}
        cases = [
            # (name, --auth, file content, expected lines before "重新授权")
            ("invalid auth text", "not-a-session", standin_session_text(key="kept?"),
             ["会话失效或无效: not a tgate session text"]),
            ("garbage binlog", "", "tgate1:" + base64.b64encode(b"junk").decode(),
             ["会话信息已加载: " + SESSION_FILE, "会话失效或无效: Unauthorized"]),
            ("revoked session", "", standin_session_text(key="old"),
             ["会话信息已加载: " + SESSION_FILE, "会话失效或无效: Unauthorized"]),
            ("blank file", "", " \n\t\n", []),
        ]
        for name, auth, content, expected in cases:
            with self.subTest(name), Tgate(world=world, args=["--auth", auth] if auth else [],
                                           session_text=content) as t:
                t.wait_stdout("重新授权")
                lines = t.stdout()
                self.assertEqual(lines[:lines.index("重新授权")], expected)
                t.type("+15550000001")
                t.type("12345")
                t.wait_stdout("会话信息已保存: " + SESSION_FILE)
                path = os.path.join(t.dir, SESSION_FILE)
                saved = t.session_file()
                self.assertIn("account=+15550000001", decoded_binlog(saved))
                self.assertNotIn("key=old", decoded_binlog(saved))
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                self.assertEqual(t.request("/login")[2].decode(), "已登录")


class ConsoleSignIn(unittest.TestCase):
    def test_dialogue_with_wrong_answers_and_a_2_step_password(self):
        world = {"accounts": [account(password="s3cret", password_hint="pet")]}
        with Tgate(world=world) as t:
            t.wait_stdout("重新授权")
            for answer in ["+15559999999", "+15550000001", "00000", "12345", "wrong", "s3cret"]:
                t.type(answer)
            t.wait_stdout("会话信息已保存: " + SESSION_FILE)
            out = "\n".join(t.stdout())
            self.assertEqual(out.count("验证失败"), 3, out)
            self.assertIn("PHONE_CODE_INVALID", out)
            self.assertIn("PASSWORD_HASH_INVALID", out)
            self.assertIn("提示: pet", out)
            self.assertNotIn("s3cret", out + t.stderr_text())
            self.assertEqual(t.request("/login")[2].decode(), "已登录")

    def test_nothing_is_saved_or_published_before_the_dialogue_succeeds(self):
        with Tgate() as t:
            t.wait_stdout("重新授权")
            t.type("+15550000001")
            time.sleep(0.5)
            self.assertIsNone(t.session_file())
            self.assertEqual(t.request("/login")[0], 404)
            t.proc.stdin.close()  # the operator goes away: the sign-in ends, the server stays
            t.wait_stdout("登录失败")
            self.assertEqual(t.request("/login")[0], 404)
            self.assertIsNone(t.session_file())

    def test_email_and_registration_steps(self):
        world = {"accounts": [account(email_code="777", registered=0)]}
        with Tgate(world=world) as t:
            t.wait_stdout("重新授权")
            for answer in ["+15550000001", "a@example.com", "777", "12345", "New", ""]:
                t.type(answer)
            t.wait_stdout("会话信息已保存")
            self.assertEqual(t.request("/login")[2].decode(), "已登录")


    def test_a_number_signed_in_by_its_login_email_and_one_that_needs_a_purchase(self):
        world = {"accounts": [account(email_code="777", email_address="a@example.com"),
                              account(phone="+15550000002", premium_purchase=True)]}
        with self.subTest("login e-mail"), Tgate(world=world) as t:
            t.wait_stdout("重新授权")
            t.type("+15550000001")
            t.type("777")  # straight to the code sent to the account's e-mail address
            t.wait_stdout("会话信息已保存")
            out = "\n".join(t.stdout())
            self.assertIn("请输入邮箱收到的验证码", out)
            self.assertNotIn("请输入登录邮箱地址", out)
            self.assertNotIn("请输入收到的登录验证码", out)
            self.assertEqual(t.request("/login")[2].decode(), "已登录")
        with self.subTest("premium purchase"), Tgate(world=world) as t:
            t.wait_stdout("重新授权")
            t.type("+15550000002")
            self.assertIn("--qr", t.wait_stdout("Telegram Premium"))
            t.wait_stdout("登录失败")
            self.assertIsNone(t.session_file())
            self.assertEqual(t.request("/login")[0], 404)


def qr_world(**qr):
    return {"accounts": [account(password=qr.pop("password", ""))], "qr": dict(account="+15550000001", **qr)}


def qr_links(lines):
    return [l[len("二维码链接为："):] for l in lines if l.startswith("二维码链接为：")]


class QrSignIn(unittest.TestCase):
    def test_accepted_in_the_second_attempt(self):
        world = qr_world(accept_after_ms=3500, refresh_ms=1500)
        with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "2"}) as t:
            t.wait_stdout("二维码链接为：")
            first = qr_links(t.stdout())[0]
            self.assertEqual(t.request("/login")[2].decode(), first)
            t.wait_stdout("扫码等待失败，重新生成二维码")
            t.wait_stdout("会话信息已保存: " + SESSION_FILE)
            lines = t.stdout()
            self.assertEqual(sum(l.startswith("扫码等待失败") for l in lines), 1)
            links = qr_links(lines)
            # Every replaced link is drawn again; each announcement is followed by the scan hint.
            self.assertGreaterEqual(len(set(links)), 2)
            self.assertEqual(lines.count("请扫描以上二维码进行登录"), len(links))
            self.assertEqual(t.request("/login")[2].decode(), "已登录")
            self.assertIn("account=+15550000001", decoded_binlog(t.session_file()))

    def test_login_serves_the_link_of_the_current_attempt(self):
        world = qr_world(refresh_ms=60000)
        with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "1"}) as t:
            t.wait_stdout("二维码链接为：")
            status, headers, body = t.request("/login")
            self.assertEqual((status, body.decode()), (200, qr_links(t.stdout())[-1]))
            self.assertTrue(body.startswith(b"tg://login?token="))

    def test_three_failed_attempts_end_the_process_with_status_zero(self):
        world = qr_world(refresh_ms=60000)
        with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "1"}) as t:
            self.assertEqual(t.wait_exit(), 0)
            lines = t.stdout()
            self.assertEqual(sum(l.startswith("扫码等待失败，重新生成二维码: ") for l in lines), 3)
            self.assertEqual(lines[-1], "超过最大重试次数，程序退出")
            self.assertIsNone(t.session_file())

    def test_a_scanned_code_with_a_2_step_password_asks_on_the_console(self):
        world = qr_world(accept_after_ms=300, refresh_ms=60000, password="pw")
        with Tgate(world=world, args=["--qr"], env={"TGATE_QR_TIMEOUT": "1"}) as t:
            t.wait_stdout("二维码链接为：")
            time.sleep(1.5)  # longer than the QR wait: the password question has no time limit
            t.type("pw")
            t.wait_stdout("会话信息已保存")
            self.assertFalse(any(l.startswith("扫码等待失败") for l in t.stdout()))
            self.assertEqual(t.request("/login")[2].decode(), "已登录")


def search_films(t):
    status, body = t.get_json("/?keyword=%E5%BD%B1%E7%89%87&channelUsername=films")  # 影片
    return body["results"]


class DataDirectory(unittest.TestCase):
    WORLD = {"accounts": [account()], "log_requests": True, "channels": [{
        "username": "films", "id": -1001000000001, "title": "Films", "messages": [{"id": 1, "content": {
            "@type": "messageText",
            "text": {"@type": "formattedText", "text": "名称：影片一 描述：x https://pan.quark.cn/s/f1\n#影片", "entities": []}}}]}]}
    FOUND = ["films$$$https://pan.quark.cn/s/f1$$影片一"]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tgate-data-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.data = os.path.join(self.root, "kept", "data")  # made by tgate
        self.workdir = os.path.join(self.root, "work")
        os.mkdir(self.workdir)

    def start(self, **kw):
        return Tgate(self.WORLD, env={"TGATE_DATA_DIR": self.data}, workdir=self.workdir, **kw)

    @staticmethod
    def resolutions(t):
        t.stderr_mark()  # the log lines of the search just answered may still be on their way
        return sum("stand-in request: searchPublicChat" in line for line in t.stderr())

    def stored_anywhere(self, text):
        for folder, _, files in os.walk(self.data):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    if text.encode() in f.read():
                        return True
        return False

    def test_resolved_channels_survive_a_restart_with_the_same_session_only(self):
        session = standin_session_text()
        with self.start(session_text=session) as t:
            t.wait_signed_in()
            self.assertEqual(search_films(t), self.FOUND)
            self.assertEqual(self.resolutions(t), 1)
        self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o700)
        self.assertEqual(sorted(os.listdir(self.data)), ["channels.json", "session.sha256", "td"])
        with open(os.path.join(self.data, "session.sha256")) as f:
            self.assertEqual(f.read(), hashlib.sha256(session.encode()).hexdigest())
        self.assertFalse(self.stored_anywhere(session.split(":", 1)[1]))

        # The same session again: TDLib's database still has the channel.
        with self.start(session_text=session) as t:
            t.wait_signed_in()
            self.assertEqual(search_films(t), self.FOUND)
            self.assertEqual(self.resolutions(t), 0)

        # Another session: nothing of the old database is used with it, and nothing but
        # tgate's own entries is touched.
        planted = os.path.join(self.data, "td", "left-over")
        open(planted, "w").close()
        foreign = os.path.join(self.data, "operator-notes.txt")
        open(foreign, "w").close()
        other = standin_session_text(key="k2")
        with self.start(args=["--auth", other]) as t:
            t.wait_signed_in()
            self.assertEqual(search_films(t), self.FOUND)
            self.assertEqual(self.resolutions(t), 1)
        self.assertFalse(os.path.exists(planted))
        self.assertTrue(os.path.exists(foreign))
        with open(os.path.join(self.data, "session.sha256")) as f:
            self.assertEqual(f.read(), hashlib.sha256(other.encode()).hexdigest())

    def test_a_fresh_sign_in_takes_the_directory_over_for_its_new_session(self):
        with self.start(session_text="tgate1:" + base64.b64encode(b"junk").decode()) as t:
            t.wait_stdout("重新授权")
            t.type("+15550000001")
            t.type("12345")
            t.wait_stdout("会话信息已保存")
            self.assertEqual(search_films(t), self.FOUND)
            saved = t.session_file()
        with open(os.path.join(self.data, "session.sha256")) as f:
            self.assertEqual(f.read(), hashlib.sha256(saved.encode()).hexdigest())
        with open(os.path.join(self.data, "channels.json")) as f:
            self.assertEqual(json.load(f), {"films": -1001000000001})
        with self.start() as t:  # the saved session file, with the directory made for it
            t.wait_signed_in()
            self.assertEqual(search_films(t), self.FOUND)
            self.assertEqual(self.resolutions(t), 0)


class LoginEndpoint(unittest.TestCase):
    def test_signed_in_answer_prints_the_first_name_each_time(self):
        with Tgate(session_text=standin_session_text()) as t:
            t.wait_signed_in()
            for _ in range(2):
                status, headers, body = t.request("/login")
                self.assertEqual((status, body.decode()), (200, "已登录"))
                self.assertTrue(headers["content-type"].startswith("text/plain"))
            deadline = time.time() + 10
            while t.stdout().count("Alice") < 2 and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(0.2)  # and no third line comes
            self.assertEqual(t.stdout().count("Alice"), 2)


if __name__ == "__main__":
    unittest.main()


REAL_TDJSON = os.environ.get("TGATE_REAL_TDJSON", os.path.join(os.path.dirname(__file__),
                             "../../node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so"))


def outage_of_a_minute(case):
    """RealLibrary's outage test: a minute of waiting for the warning."""
    # Offline, TDLib never reaches Telegram: the connection stays connecting, or waits
    # for a network where there is none.
    states = {"connecting": "connecting", "waiting for the network": "waiting_for_network"}
    with Tgate(tdjson=REAL_TDJSON) as t:
        t.wait_stdout("重新授权")
        state = t.wait_stderr(" - INFO - Telegram connection: ").split("Telegram connection: ", 1)[1]
        case.assertIn(state, states)
        metrics = t.request("/metrics")[2].decode()
        case.assertIn('tgate_telegram_connection_state{state="%s"} 1' % states[state], metrics)
        case.assertIn('tgate_telegram_connection_state{state="ready"} 0', metrics)
        line = t.wait_stderr("Telegram has not been reachable for", timeout=90)
        case.assertRegex(line, r" - WARNING - Telegram has not been reachable for 6\d s \(connection: %s\)$" % state)


def sign_in_step_waiting_on_telegram(case):
    """RealLibrary's test of the notice after 15 seconds of connecting."""
    # A listening socket that never answers stands for a proxy that does not work.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        proxy = "socks5:127.0.0.1:%d" % silent.getsockname()[1]
        with Tgate(tdjson=REAL_TDJSON) as direct, Tgate(tdjson=REAL_TDJSON, args=["--proxy", proxy]) as proxied:
            for t in (direct, proxied):
                t.wait_stdout("重新授权")
                t.type("+15550000001")  # TDLib has to ask Telegram, which it cannot reach
            case.assertIn("未使用代理", direct.wait_stdout("仍在连接 Telegram", timeout=30))
            case.assertIn("经代理 " + proxy, proxied.wait_stdout("仍在连接 Telegram", timeout=30))
            proxied.wait_stderr(" - INFO - Telegram connection: connecting to the proxy")
            for t in (direct, proxied):
                case.assertEqual(sum("仍在连接 Telegram" in line for line in t.stdout()), 1)
                case.assertFalse(any("登录失败" in line for line in t.stdout()))


def setUpModule():
    """The real-TDLib tests that mostly wait (on a minute of outage, on 15 s of connecting)
    start now and run beside the others; RealLibrary collects their outcomes."""
    global BACKGROUND
    BACKGROUND = harness.Background({"outage": outage_of_a_minute,
                                     "connecting_notice": sign_in_step_waiting_on_telegram})


def tearDownModule():
    BACKGROUND.wait_all()


class RealLibrary(unittest.TestCase):
    def test_real_tdlib_asks_for_a_phone_number_and_logs_only_in_our_format(self):
        with Tgate(tdjson=REAL_TDJSON) as t:
            t.wait_stdout("重新授权")
            time.sleep(3)  # TDLib tries to reach Telegram meanwhile
            self.assertFalse(any("登录失败" in l for l in t.stdout()), t.stdout())
            self.assertEqual(t.request("/login")[0], 404)
            t.proc.terminate()
            t.wait_exit()
            for line in t.stderr():
                self.assertRegex(line, LOG_LINE)

    def test_an_outage_of_a_minute_is_a_warning_and_the_connection_state_a_metric(self):
        BACKGROUND.run("outage")

    def test_a_sign_in_step_that_waits_on_telegram_says_so_after_15_seconds(self):
        BACKGROUND.run("connecting_notice")

    def test_a_data_directory_with_a_session_that_fails_is_taken_over_by_the_fresh_sign_in(self):
        root = tempfile.mkdtemp(prefix="tgate-data-")
        self.addCleanup(shutil.rmtree, root, True)
        data = os.path.join(root, "data")
        junk = "tgate1:" + base64.b64encode(b"not a binlog at all").decode()
        for _ in range(2):  # the second start meets the directory the first one left
            with Tgate(tdjson=REAL_TDJSON, session_text=junk, env={"TGATE_DATA_DIR": data}) as t:
                t.wait_stdout("重新授权")
                # Both clients, the failed one and the fresh one, have opened the database.
                deadline = time.time() + 15
                while sum("Telegram connection: " in line for line in t.stderr()) < 2 and time.time() < deadline:
                    time.sleep(0.05)
                self.assertGreaterEqual(sum("Telegram connection: " in line for line in t.stderr()), 2)
                self.assertFalse(any("登录失败" in line for line in t.stdout()), t.stdout())
                self.assertFalse(any("TDLib: " in line and " - ERROR - " in line and "lock" in line.lower()
                                     for line in t.stderr()), t.stderr())
            self.assertTrue(os.path.isdir(os.path.join(data, "td")))

    def test_an_unusable_proxy_fails_the_sign_in_and_the_server_keeps_running(self):
        closed_port = harness.free_port()
        for proxy, fragment in (("socks5:127.0.0.1:70000", "not a TCP port"),
                                ("http:127.0.0.1:%d" % closed_port, "cannot reach proxy"),
                                ("socks4:127.0.0.1:%d" % closed_port, "cannot reach proxy")):
            with self.subTest(proxy=proxy), Tgate(tdjson=REAL_TDJSON, args=["--proxy", proxy]) as t:
                self.assertIn(fragment, t.wait_stdout("登录失败"))
                self.assertEqual(t.request("/login")[0], 404)
                t.wait_stderr("Sign-in failed")
