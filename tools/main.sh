#!/usr/bin/env bash
# The main job: builds Fenlo if needed and runs the shipped example end to end.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/setup.sh"
cd "$ROOT"
exec .venv/bin/python examples/main.py "$@"
