"""The layer checker (check_layers.py) on small source trees made for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

import check_layers

HERE = os.path.dirname(os.path.abspath(__file__))

# A layout of three folders, top first, as README.md writes it.
README = """# fixture

## Layout

Each folder includes only folders listed below it:

    src/top/        the top layer
    src/middle/     below it
    src/bottom/     the lowest
    tests/          not a folder of src/

## Next section

    src/elsewhere/  not part of the layout
"""

# Every case: the files of src/ beyond one header per folder, and what the problems must
# name (none: the tree passes).
CASES = [
    ("include down passes",
     {"top/a.cpp": '#include "top/a.hpp"\n#include "middle/m.hpp"\n#include "bottom/b.hpp"\n'},
     []),
    ("include within the folder passes", {"middle/n.cpp": '#include "m.hpp"\n#include "middle/m.hpp"\n'}, []),
    ("system and library headers are not folders", {"bottom/c.cpp": '#include <top/x.h>\n#include "zlib.h"\n'}, []),
    ("include up fails, naming file and line",
     {"bottom/c.cpp": '// one\n#include <string>\n#include "middle/m.hpp"\n'},
     ['src/bottom/c.cpp:3: #include "middle/m.hpp" goes up: middle/ is listed above bottom/']),
    ("include up by a relative path fails",
     {"bottom/c.cpp": '#include "../top/a.hpp"\n'},
     ['src/bottom/c.cpp:1: #include "../top/a.hpp" goes up: top/ is listed above bottom/']),
    ("a circle between folders fails",
     {"top/a.cpp": '#include "bottom/b.hpp"\n', "bottom/c.hpp": '#pragma once\n#include "middle/m.hpp"\n',
      "middle/n.hpp": '#include "top/a.hpp"\n'},
     ["include circle between folders: bottom/ -> middle/ -> top/ -> bottom/ "
      "(src/bottom/c.hpp:2, src/middle/n.hpp:1, src/top/a.cpp:1)"]),
    ("a folder the layout leaves out fails", {"extra/e.cpp": '#include "bottom/b.hpp"\n'},
     ["src/extra/: not listed in README.md's Layout"]),
    ("a file directly in src/ includes no folder", {"pch.hpp": '#include <string>\n#include "bottom/b.hpp"\n'},
     ['src/pch.hpp:2: #include "bottom/b.hpp": a file directly in src/ includes no folder of src/']),
]


def make_tree(root, files):
    with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as readme:
        readme.write(README)
    base = {"top/a.hpp": "", "middle/m.hpp": "", "bottom/b.hpp": ""}
    for name, text in {**base, **files}.items():
        path = os.path.join(root, "src", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as source:
            source.write(text)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, files)
                problems = check_layers.check(os.path.join(root, "README.md"), os.path.join(root, "src"))
                if not expected:
                    self.assertEqual(problems, [])
                for text in expected:
                    self.assertTrue(any(text in problem for problem in problems), f"{text!r} not in {problems}")

    def test_order_is_read_from_the_layout_section_only(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {})
            self.assertEqual(check_layers.layout_order(os.path.join(root, "README.md")), ["top", "middle", "bottom"])

    def test_command_fails_with_the_problems_and_passes_without(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"middle/n.cpp": '#include "top/a.hpp"\n'})
            command = [sys.executable, os.path.join(HERE, "check_layers.py"), os.path.join(root, "README.md"),
                       os.path.join(root, "src")]
            failed = subprocess.run(command, capture_output=True, text=True)
            self.assertEqual(failed.returncode, 1)
            self.assertIn('src/middle/n.cpp:1: #include "top/a.hpp" goes up', failed.stdout)
            os.remove(os.path.join(root, "src", "middle", "n.cpp"))
            passed = subprocess.run(command, capture_output=True, text=True)
            self.assertEqual((passed.returncode, passed.stderr), (0, ""), passed.stdout)


if __name__ == "__main__":
    unittest.main()
