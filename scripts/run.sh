#!/usr/bin/env bash
# The main job: builds `pallun`, then runs the upload web host `pallun serve`
# in the foreground on http://127.0.0.1:8080/. See `scripts/run.sh --help`.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: scripts/run.sh [--data DIR] [PALLUN-SERVE-OPTION...]

Installs what is missing (as root; otherwise prints the apt-get line), builds
build/default/pallun (about a minute the first time, seconds after), and runs
`pallun serve` in the foreground on http://127.0.0.1:8080/. Ctrl-C stops it.

  --data DIR       the data folder (drive C): uploads land in DIR/uploads,
                   temporary files in DIR/temp. Default: $PALLUN_DATA, else
                   ./pallun-data.
  PALLUN_DATA=DIR  the same as --data DIR (--data wins when both are given).
  -h, --help       this text, then the options of pallun serve once it is built.

Every other option is passed on to pallun serve, for example:

  scripts/run.sh --listen 127.0.0.1:9000 --on-exists rename
  scripts/run.sh --codepage 936          # the GBK page, as an ASP site in GBK
  scripts/run.sh --allow-exts jpg,png --max-size 2097152
USAGE
}

data="${PALLUN_DATA:-./pallun-data}"
pass=()
# The flags are read before the build, so a mistake here costs no build.
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      if [ -x build/default/pallun ]; then
        echo
        build/default/pallun serve --help
      fi
      exit 0
      ;;
    --data)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "run.sh: --data needs a folder (see scripts/run.sh --help)" >&2
        exit 2
      fi
      data="$2"
      shift 2
      ;;
    --data=*)
      data="${1#--data=}"
      shift
      ;;
    *)
      pass+=("$1")
      shift
      ;;
  esac
done

start=$SECONDS
echo "run.sh: building build/default/pallun (about a minute the first time) ..."
if ! scripts/build.sh; then
  echo "run.sh: the build failed (see above)" >&2
  exit 1
fi
echo "run.sh: built in $((SECONDS - start)) s; starting pallun serve with the data folder $data"
exec build/default/pallun serve --data "$data" ${pass[@]+"${pass[@]}"}
