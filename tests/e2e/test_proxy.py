"""The Telegram connection through real SOCKS4, SOCKS5 and HTTP proxies (danted, tinyproxy).

Telegram cannot be reached from the test machine, so the proof is each proxy's own log:
with the real TDLib, tgate started with --proxy makes the proxy receive connection requests
for Telegram's addresses; without --proxy the proxy receives none. The proxies refuse every
destination but loopback, so nothing leaves the machine through them.
"""
import time
import unittest

import proxies
from harness import Tgate
from test_signin import REAL_TDJSON, LOG_LINE

TELEGRAM_PORTS = {80, 443, 5222}


def telegram_requests(server):
    return [r for r in proxies.requests_elsewhere(server) if r.port in TELEGRAM_PORTS]


class TelegramThroughProxies(unittest.TestCase):
    def test_each_proxy_type_carries_the_telegram_connection(self):
        cases = [
            ("socks5", proxies.danted, "socks5:127.0.0.1:{port}"),
            ("socks5 with //", proxies.danted, "socks5://127.0.0.1:{port}"),
            ("http", proxies.tinyproxy, "http:127.0.0.1:{port}"),
            ("socks4 through the bridge", proxies.danted, "socks4:127.0.0.1:{port}"),
        ]
        for name, start, spelling in cases:
            with self.subTest(name), start() as server, \
                    Tgate(tdjson=REAL_TDJSON, args=["--proxy", spelling.format(port=server.port)]) as t:
                t.wait_stdout("重新授权")
                seen = proxies.wait_for_requests(server, lambda r: r.host not in proxies.LOCAL_DESTINATIONS
                                                 and r.port in TELEGRAM_PORTS, timeout=60)
                self.assertTrue(seen, proxies.log_text(server))
                self.assertFalse(any("登录失败" in l for l in t.stdout()), t.stdout())
                for line in t.stderr():
                    self.assertRegex(line, LOG_LINE)

    def test_without_proxy_the_proxies_see_nothing(self):
        with proxies.danted() as dante, proxies.tinyproxy() as tiny, Tgate(tdjson=REAL_TDJSON) as t:
            t.wait_stdout("重新授权")
            time.sleep(8)  # long enough for TDLib's first connection attempts
            self.assertEqual(proxies.connect_requests(dante), [])
            self.assertEqual(proxies.connect_requests(tiny), [])


if __name__ == "__main__":
    unittest.main()
