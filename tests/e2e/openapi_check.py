"""Checks answers of the real binary against the OpenAPI document, docs/openapi.json.

A test module records every answer Tgate.request receives for some path prefixes, and
has tests/openapi/check_answers.mjs check them all at once when its tests are done:

    answers = openapi_check.AnswerCheck("/api/v1/", "/openapi.json")
    setUpModule = answers.start
    tearDownModule = answers.finish      # fails with the checker's report

The checker and its packages come from the source tree (node_modules of `npm ci`).
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import harness

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
DOCUMENT = os.path.join(ROOT, "docs", "openapi.json")
# The route table as the server builds it (tgate_route_table writes it beside the binary).
ROUTES = os.path.join(os.path.dirname(harness.TGATE_BIN), "route_table.json")
CHECK_ANSWERS = os.path.join(ROOT, "tests", "openapi", "check_answers.mjs")
CHECK_DOCUMENT = os.path.join(ROOT, "tests", "openapi", "check_document.mjs")


def node():
    return os.environ.get("TGATE_NODE") or shutil.which("node") or "node"


def current_test():
    """The id of the test (or the class whose setUpClass) that is running, from the stack."""
    frame = sys._getframe(1)
    while frame is not None:
        owner = frame.f_locals.get("self")
        if isinstance(owner, unittest.TestCase):
            return owner.id()
        owner = frame.f_locals.get("cls")
        if isinstance(owner, type) and issubclass(owner, unittest.TestCase):
            return "%s.%s.%s" % (owner.__module__, owner.__qualname__, frame.f_code.co_name)
        frame = frame.f_back
    return "(outside a test)"


def run_node(*args):
    done = subprocess.run([node(), *args], capture_output=True, text=True, timeout=300)
    return done.returncode, (done.stdout + done.stderr).strip()


def document_problems(document_bytes):
    """What check_document.mjs finds wrong with a document (against the route table); ""
    when nothing."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(document_bytes)
        f.flush()
        status, report = run_node(CHECK_DOCUMENT, f.name, ROUTES)
    return "" if status == 0 else report


class AnswerCheck:
    def __init__(self, *prefixes):
        self.prefixes = prefixes
        self.answers = []

    def _observe(self, method, target, status, headers, body):
        path = urllib.parse.urlsplit(target).path
        if not path.startswith(self.prefixes):
            return
        answer = {"test": current_test(), "method": method, "target": target, "status": status, "headers": headers}
        try:
            answer["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            answer["body_base64"] = base64.b64encode(body).decode("ascii")
        self.answers.append(answer)

    def start(self):
        harness.answer_observers.append(self._observe)

    def finish(self):
        harness.answer_observers.remove(self._observe)
        if not self.answers:
            return
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl", encoding="utf-8") as f:
            for answer in self.answers:
                f.write(json.dumps(answer, ensure_ascii=False) + "\n")
            f.flush()
            status, report = run_node(CHECK_ANSWERS, DOCUMENT, f.name)
        if status != 0:
            raise AssertionError("answers differ from docs/openapi.json:\n" + report)
