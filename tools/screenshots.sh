#!/usr/bin/env bash
# Takes screenshots of the documentation site's pages with headless Chromium,
# to look at what a reader sees: the index, getting started, each tutorial,
# the gallery, the method, the driver reference, troubleshooting and the
# performance page. Uses the site of the last complete build of
# tools/docs.sh (which marks it when every step has passed) and builds it
# first otherwise, so that a site left over from a failed build is never
# taken.
#
#   bash tools/screenshots.sh [OUT]     pictures into OUT (default build/screenshots)
#
# Chromium comes from Debian (`bash tools/setup.sh screenshots`). Each page is
# loaded from the file system, so the pictures also show that the site needs
# no network: its mathematics is rendered by the KaTeX it ships. A page is
# taken twice: its top at a desktop width (1280 x 1000) and the whole page at
# that width, as one picture or, for a page taller than 10000 pixels, as
# several (NAME-full-1.png, NAME-full-2.png, ...), each 10000 pixels of it.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/screenshots}
html=$(pwd)/docs/_build/html
if [[ ! -f docs/_build/complete ]]; then
  bash tools/docs.sh --no-setup
fi
echo "the site of $(cat docs/_build/complete)"
browser=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $browser ]]; then
  bash tools/setup.sh screenshots
  browser=$(command -v chromium)
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
pages=(index getting-started
       tutorials/minimize tutorials/modes tutorials/scipy tutorials/topology
       tutorials/distributed tutorials/openmdao tutorials/mmasub-loop
       gallery/index gallery/infill
       reference/method reference/driver troubleshooting performance)
tile=10000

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
  # The whole page: a copy that reports its height once the page has loaded
  # and its mathematics is rendered (which makes it taller), then a window
  # that tall, or tiles of it, each a copy shifted up by the tiles before it.
  probe=$(mktemp --suffix=.html -p "$(dirname "$file")")
  sed 's#</body>#<script>window.addEventListener("load", function () { setTimeout(function () { document.body.setAttribute("data-asymopt-height", document.documentElement.scrollHeight); }, 1000); });</script></body>#' \
    "$file" > "$probe"
  height=$(page_height "$probe")
  if ((height <= tile)); then
    rm -f "$probe"
    "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
      --window-size=1280,"$height" --virtual-time-budget=5000 \
      --screenshot="$out/$name-full.png" "file://$file" 2>/dev/null
    echo "$out/$name.png ($name-full.png: 1280 x $height)"
    continue
  fi
  tiles=$(((height + tile - 1) / tile))
  for ((k = 1; k <= tiles; k++)); do
    shift_up=$(((k - 1) * tile))
    sed "s#</head>#<style>body { margin-top: -${shift_up}px !important; }</style></head>#" \
      "$file" > "$probe"
    "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
      --window-size=1280,"$tile" --virtual-time-budget=5000 \
      --screenshot="$out/$name-full-$k.png" "file://$probe" 2>/dev/null
  done
  rm -f "$probe"
  echo "$out/$name.png ($name-full-1..$tiles.png: 1280 x $height in tiles of $tile)"
done
