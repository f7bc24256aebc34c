#!/usr/bin/env bash
# The main job on embedded defaults: builds `pallun`, then runs the upload web
# host `pallun serve` in the foreground on http://127.0.0.1:8080/ with drive C
# mapped to ./pallun-data (or $PALLUN_DATA); Ctrl-C stops it. Further
# arguments are passed on (see `build/default/pallun serve --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
exec build/default/pallun serve --data "${PALLUN_DATA:-./pallun-data}" "$@"
