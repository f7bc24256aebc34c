#!/usr/bin/env bash
# The main job on embedded defaults: builds `pallun`, then runs one page over
# the bundled sample upload (a form posted by a browser, with a text field and
# a file) with drive C mapped to ./pallun-data, and prints one JSON line per step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
data=${PALLUN_DATA:-./pallun-data}
mkdir -p "$data/temp" "$data/uploads"
exec build/default/pallun page --body samples/browser-upload.body --drive "C=$data" \
  OnStartPage 'AllowExts=jpg,jpeg,png,gif,txt' MaxSize=10485760 'TempPath=C:\temp' 'UpTo=C:\uploads' \
  GetInfo Fields Files 'Request("title")' 'FileName("photo")' 'FileSize("photo")' 'SaveAll(true)' \
  Errors OnEndPage
