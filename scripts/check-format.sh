#!/usr/bin/env bash
# Fails, naming each file and line, when a C++ file of the project is not formatted as
# .clang-format says (fix with clang-format-14 -i FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
find src standin tests fuzz bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 |
  sort -z | xargs -0 clang-format-14 --dry-run -Werror
