#!/usr/bin/env bash
# Renders every Mermaid diagram of README.md and docs/*.md in a real browser,
# Debian's chromium, to PNG files in OUT (default build/diagrams), and fails
# on any diagram that does not render. The renderer comes from the npm
# registry, pinned by package-lock.json, without a browser of its own.
#
#   docs/render/render_diagrams.sh [OUT]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/diagrams}

browser=${CHROMIUM:-$(command -v chromium || true)}
if [ -z "$browser" ] || [ ! -x "$browser" ]; then
    echo "render: chromium not found (Debian: chromium), or set CHROMIUM to a browser"
    exit 1
fi
if [ ! -x "$here/node_modules/.bin/mmdc" ]; then
    (cd "$here" && PUPPETEER_SKIP_DOWNLOAD=true npm ci --no-audit --no-fund --loglevel=error) || {
        echo "render: npm ci failed in $here"
        exit 1
    }
fi

rm -rf "$out"
mkdir -p "$out"
# Chromium refuses to start as root with its sandbox on; only root turns it off.
args='"--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-quic"'
if [ "$(id -u)" -eq 0 ]; then
    args="\"--no-sandbox\", $args"
fi
printf '{"executablePath": "%s", "args": [%s]}\n' "$browser" "$args" >"$out/browser.json"

failed=0
rendered=0
for doc in "$root/README.md" "$root"/docs/*.md; do
    name=$(basename "$doc" .md)
    expected=$(grep -c '^```mermaid$' "$doc")
    [ "$expected" -gt 0 ] || continue
    # One browser session for the document: each diagram becomes NAME-K.png.
    if ! "$here/node_modules/.bin/mmdc" --quiet -p "$out/browser.json" -i "$doc" -o "$out/$name.md" -e png \
        >"$out/$name.log" 2>&1; then
        echo "render: $doc: a diagram did not render:"
        cat "$out/$name.log"
        failed=1
        continue
    fi
    made=$(find "$out" -name "$name-*.png" | wc -l)
    if [ "$made" -ne "$expected" ]; then
        echo "render: $doc has $expected diagrams, but $made were rendered"
        failed=1
    fi
    rendered=$((rendered + made))
done
echo "render: $rendered diagrams rendered into $out"
exit "$failed"
