#!/usr/bin/env bash
# Takes screenshots of the documentation site's main pages with headless
# Chromium, to look at what a reader sees: the index, getting started, each
# tutorial, the method, the driver reference, troubleshooting and the
# performance page. Builds the site first unless it is there already.
#
#   bash tools/screenshots.sh [OUT]     pictures into OUT (default build/screenshots)
#
# Chromium comes from Debian (`bash tools/setup.sh screenshots`). Each page is
# loaded from the file system, so the pictures also show that the site needs
# no network: its mathematics is rendered by the KaTeX it ships. A page is
# taken twice: its top at a desktop width (1280 x 1000) and the whole page at
# that width (one tall picture, at most 12000 pixels high).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/screenshots}
html=$(pwd)/docs/_build/html
if [[ ! -f $html/index.html ]]; then
  bash tools/docs.sh --no-setup
fi
browser=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $browser ]]; then
  bash tools/setup.sh screenshots
  browser=$(command -v chromium)
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
pages=(index getting-started
       tutorials/minimize tutorials/modes tutorials/scipy tutorials/topology
       tutorials/distributed tutorials/mmasub-loop
       reference/method reference/driver troubleshooting performance)

# The height of a page's content, from a first load with a script that writes
# it into the title; Chromium prints the DOM with --dump-dom.
page_height() {
  "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --window-size=1280,1000 --virtual-time-budget=5000 --dump-dom "file://$1" 2>/dev/null |
    grep -o 'data-asymopt-height="[0-9]*"' | grep -o '[0-9]*' || echo 4000
}

for page in "${pages[@]}"; do
  name=${page//\//-}
  file=$html/$page.html
  [[ -f $file ]] || { echo "no page $file" >&2; exit 1; }
  "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --window-size=1280,1000 --virtual-time-budget=5000 \
    --screenshot="$out/$name.png" "file://$file" 2>/dev/null
  # The whole page: a copy that reports its height, then a window that tall.
  probe=$(mktemp --suffix=.html -p "$(dirname "$file")")
  sed 's#</body>#<script>document.body.setAttribute("data-asymopt-height", document.documentElement.scrollHeight)</script></body>#' \
    "$file" > "$probe"
  height=$(page_height "$probe")
  rm -f "$probe"
  height=$((height > 12000 ? 12000 : height))
  "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --window-size=1280,"$height" --virtual-time-budget=5000 \
    --screenshot="$out/$name-full.png" "file://$file" 2>/dev/null
  echo "$out/$name.png ($name-full.png: 1280 x $height)"
done
