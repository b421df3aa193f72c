"""What an operator monitors tgate with, against the real tools: the alerting rules pass
promtool's own checks and unit tests, the dashboard parses and needs only a Prometheus
data source, every metric the rules and the dashboard name is one tgate really exports,
and JSON log lines parse, each with its fields."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Tgate, channel_world, standin_session_text
from test_video import video_content

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
RULES = os.path.join(REPO, "deploy/prometheus/tgate-rules.yml")
RULE_TESTS = os.path.join(REPO, "tests/prometheus/tgate-rules.test.yml")
DASHBOARD = os.path.join(REPO, "deploy/grafana/tgate.json")
METRIC = re.compile(r"\btgate_[a-z0-9_]+\b")
HISTOGRAM_SERIES = ("_bucket", "_sum", "_count")


def exported_metrics():
    """The metric names of a tgate that has searched, streamed, failed a download, met an
    unknown channel name and indexes a channel, so that every family has a series: each
    name with its type."""
    directory = tempfile.mkdtemp(prefix="tgate-monitoring-")
    try:
        with open(os.path.join(directory, "clip.mp4"), "wb") as f:
            f.write(b"m" * 5000)
        world = channel_world("watched", -1001000000997, "Watched",
                              {1: video_content("clip.mp4", "clip.mp4", "video/mp4")},
                              fail_requests={"downloadFile": {"code": 500, "message": "FILE_DOWN", "times": 1}})
        with Tgate(world, workdir=directory, session_text=standin_session_text(),
                   env={"TGATE_SEARCH_CACHE_S": "60", "TGATE_DATA_DIR": "data",
                        "TGATE_INDEX_CHANNELS": "watched"}) as t:
            t.wait_signed_in()
            t.request("/?keyword=x&channelUsername=watched,nosuchname")
            t.request("/?keyword=x&channelUsername=nosuchname")
            t.request("/video?id=1&channelUsername=watched")  # the download fails once
            t.request("/video?id=1&channelUsername=watched")
            body = t.request("/metrics")[2].decode()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return dict(re.findall(r"^# TYPE (\S+) (\S+)$", body, re.M))


class Monitoring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exported = exported_metrics()

    def assert_exported(self, names, where):
        known = set(self.exported)
        known |= {name + suffix for name, kind in self.exported.items() if kind == "histogram"
                  for suffix in HISTOGRAM_SERIES}
        self.assertTrue(names, where)
        self.assertEqual(sorted(set(names) - known), [], "%s names metrics tgate does not export" % where)

    def test_the_alerting_rules_pass_promtool_and_their_unit_tests(self):
        for command in (["promtool", "check", "rules", RULES], ["promtool", "test", "rules", RULE_TESTS]):
            with self.subTest(command=command[1:3]):
                run = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                     cwd=os.path.dirname(RULE_TESTS))
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_every_alert_has_a_unit_test_and_tells_the_operator_what_to_do(self):
        with open(RULES) as f:
            rules = f.read()
        with open(RULE_TESTS) as f:
            tests = f.read()
        alerts = re.findall(r"^\s+- alert: (\w+)$", rules, re.M)
        self.assertGreaterEqual(len(alerts), 6)
        for alert in alerts:
            with self.subTest(alert=alert):
                # A case where it fires and one where it does not.
                self.assertTrue("alertname: %s\n        exp_alerts:\n          - exp_labels" % alert in tests, "fires")
                self.assertTrue("alertname: %s\n        exp_alerts: []" % alert in tests, "does not fire")
        self.assertEqual(len(re.findall(r"^\s+summary:", rules, re.M)), len(alerts))
        for anchor in re.findall(r"docs/operations\.md#([a-z0-9-]+)", rules):
            with self.subTest(anchor=anchor):
                with open(os.path.join(REPO, "docs/operations.md")) as f:
                    headings = [re.sub(r"[^a-z0-9 -]", "", line[3:].strip().lower()).replace(" ", "-")
                                for line in f if line.startswith("## ")]
                self.assertIn(anchor, headings)

    def test_the_rules_name_only_metrics_tgate_exports(self):
        with open(RULES) as f:
            self.assert_exported(METRIC.findall(f.read()), "the alerting rules")

    def test_the_dashboard_needs_only_a_prometheus_data_source_and_names_exported_metrics(self):
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        variables = {v["name"]: v for v in dashboard["templating"]["list"]}
        self.assertEqual((variables["datasource"]["type"], variables["datasource"]["query"]), ("datasource", "prometheus"))
        expressions = []
        for panel in dashboard["panels"]:
            with self.subTest(panel=panel["title"]):
                self.assertEqual(panel["datasource"], {"type": "prometheus", "uid": "${datasource}"})
                self.assertTrue(panel["targets"])
                for target in panel["targets"]:
                    self.assertEqual(target["datasource"]["uid"], "${datasource}")
                    expressions.append(target["expr"])
        self.assert_exported([name for e in expressions for name in METRIC.findall(e)], "the dashboard")
        # Every metric family tgate exports has a panel.
        shown = {name for e in expressions for name in METRIC.findall(e)}
        shown |= {re.sub(r"_(bucket|sum|count)$", "", name) for name in shown}
        self.assertEqual(sorted(set(self.exported) - shown), [])


class JsonLogs(unittest.TestCase):
    def test_each_line_is_one_json_object_with_its_fields_and_standard_output_is_unchanged(self):
        with Tgate(session_text=standin_session_text(), env={"TGATE_LOG_FORMAT": "json"}) as t:
            t.wait_signed_in()
            t.request("/?keyword=k&channelUsername=nosuch%0Aname%E2%80%AE", headers={"X-Request-Id": "json-line-1"})
            t.request("/video?id=1")
            t.stderr_mark()
            lines = t.stderr()
            stdout = t.stdout()
        self.assertGreater(len(lines), 3)
        levels = set()
        for line in lines:
            with self.subTest(line=line):
                record = json.loads(line)
                # A line written for a request names it too.
                self.assertIn(sorted(record), (["level", "message", "time"], ["level", "message", "request_id", "time"]))
                self.assertRegex(record["time"], r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}$")
                self.assertIn(record["level"], ("INFO", "WARNING", "ERROR"))
                levels.add(record["level"])
        self.assertEqual(levels, {"INFO", "WARNING", "ERROR"})
        records = [json.loads(line) for line in lines]
        self.assertIn({"message": "开始处理请求: channelUsernames=nosuch\\nname\\u202e, keyword=k", "request_id": "json-line-1"},
                      [{k: r.get(k) for k in ("message", "request_id")} for r in records])
        # The operator's status lines stay as they are.
        self.assertTrue(any(line.startswith("当前登录用户") for line in stdout), stdout)

    def test_an_unknown_format_stops_the_start(self):
        with Tgate(env={"TGATE_LOG_FORMAT": "xml"}, wait_listening=False) as t:
            self.assertEqual(t.wait_exit(timeout=15), 1)
            self.assertTrue(any("TGATE_LOG_FORMAT" in line for line in t.stderr()), t.stderr())


if __name__ == "__main__":
    unittest.main()
