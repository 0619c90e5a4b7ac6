#!/usr/bin/env bash
# Measures pagelift beside pdftotext and tesseract on generated documents and prints the
# figures: embedded-text pace, OCR seconds per page with character accuracy, peak memory, wall
# time on every core, and character error rates of columns, turned and tilted pages.
# Usage: scripts/bench-pagelift.sh [text-pages scanned-english-pages scanned-japanese-pages
# long-scan-pages] (default 3000 20 20 300). Not part of the tests: it takes minutes and depends
# on the machine.
# The wall-time comparison uses Debian's ocrmypdf when it is installed (scripts/packages/bench.txt).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
text_pages=${1:-3000}
en_pages=${2:-20}
ja_pages=${3:-20}
long_pages=${4:-300}
build=$top/build
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target pagelift pagelift_fixture -j 2 >/dev/null
pagelift=$build/bin/pagelift
fixture=$build/tests/pagelift_fixture
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-pagelift-XXXXXX")
trap 'rm -rf "$work"' EXIT
export OMP_THREAD_LIMIT=1
all_languages=jpn+chi_sim+chi_tra+eng+kor

# Runs a command with its output to $1; prints "cpu-seconds peak-kilobytes". Every program
# measured runs on one thread, so processor time is its run time without the waits that other
# work on a shared machine adds.
measure() {
  local out=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" >"$out" 2>/dev/null
  awk '{ printf "%.2f %d\n", $1 + $2, $3 }' "$work/time"
}

# The fastest of three runs in processor seconds, and the largest peak memory of the three in
# kilobytes: other work on a shared machine slows single runs by a tenth and more.
best_of_three() {
  local out=$1
  shift
  local runs=()
  for _ in 1 2 3; do
    runs+=("$(measure "$out" "$@")")
  done
  printf '%s\n' "${runs[@]}" | sort -n | awk 'NR == 1 { t = $1 } $2 > m { m = $2 } END { print t, m }'
}

# The shortest wall time of three runs of a command, its output to $1.
fastest_wall() {
  local out=$1
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f '%e' -o "$work/wall-time" "$@" >"$out" 2>/dev/null
    cat "$work/wall-time"
  done | sort -n | head -1
}

# pagelift's page texts, one page after another with form feeds, as tesseract writes them.
page_texts() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.stdout.write("".join(p["text"]+"\n\f" for p in d["pages"]))' "$1"
}

# The resolution at which pagelift renders the pages of a PDF for OCR.
render_dpi() {
  pdfinfo "$1" | python3 -c 'import re,sys
w,h=map(float,re.search(r"Page size:\s+([\d.]+) x ([\d.]+)",sys.stdin.read()).groups())
print(72*min(2400/max(w,h),3))'
}

# The pages of a PDF rendered the way pagelift renders them for OCR, listed in $2; prints the
# processor seconds the rendering took.
render_pages() {
  local pdf=$1 list=$2 prefix=$3
  measure /dev/null pdftoppm -r "$(render_dpi "$pdf")" -gray "$pdf" "$prefix" | cut -d' ' -f1
  ls "$prefix"*.pgm >"$list"
}

echo "== embedded text: $text_pages-page PDF"
"$fixture" text "$text_pages" "$work/text.pdf"
"$fixture" text $((text_pages / 10)) "$work/text-small.pdf"
read -r t_pagelift _ < <(best_of_three "$work/text.json" "$pagelift" "$work/text.pdf")
read -r t_pdftotext _ < <(best_of_three "$work/text.txt" pdftotext "$work/text.pdf" -)
python3 - "$text_pages" "$t_pagelift" "$t_pdftotext" <<'PY'
import sys
pages, a, b = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"pagelift  {pages / a:8.1f} pages/s ({a:.2f} processor seconds)")
print(f"pdftotext {pages / b:8.1f} pages/s ({b:.2f} processor seconds)")
print(f"pace ratio pagelift/pdftotext: {b / a:.2f} (goal >= 1.0)")
PY
read -r _ rss_text < <(measure "$work/text.json" "$pagelift" "$work/text.pdf")
read -r _ rss_text_small < <(measure "$work/text-small.json" "$pagelift" "$work/text-small.pdf")
echo "peak RSS: $rss_text kB on $text_pages pages, $rss_text_small kB on $((text_pages / 10)) pages"

# The same pages read by pagelift choosing their language, by pagelift told it (the language
# set tesseract is given), and by tesseract with that language and with all of pagelift's.
ocr_bench() {
  local name=$1 kind=$2 pages=$3 language=$4 identifier=$5
  echo "== OCR: $pages-page scanned $name PDF"
  "$fixture" "$kind" "$pages" "$work/$kind.pdf"
  "$fixture" "$kind" 2 "$work/$kind-small.pdf"
  read -r t_pagelift rss < <(best_of_three "$work/$kind.json" "$pagelift" "$work/$kind.pdf")
  read -r t_told _ < <(best_of_three "$work/$kind.told.json" "$pagelift" "$work/$kind.pdf" --languages "$identifier")
  page_texts "$work/$kind.told.json" >"$work/$kind.told.txt"
  read -r _ rss_small < <(measure "$work/$kind-small.json" "$pagelift" "$work/$kind-small.pdf")
  page_texts "$work/$kind.json" >"$work/$kind.pagelift.txt"
  local t_render
  t_render=$(render_pages "$work/$kind.pdf" "$work/$kind.list" "$work/$kind-page")
  # PGM carries no resolution: tell tesseract the one pagelift gives it.
  local dpi
  dpi=$(render_dpi "$work/$kind.pdf" | cut -d. -f1)
  read -r t_single _ < <(best_of_three /dev/null tesseract "$work/$kind.list" "$work/$kind.single" \
    --dpi "$dpi" -l "$language")
  read -r t_all _ < <(measure /dev/null tesseract "$work/$kind.list" "$work/$kind.all" \
    --dpi "$dpi" -l "$all_languages")
  local a_pagelift a_told a_single a_all
  a_pagelift=$("$fixture" score "$work/$kind.pdf.txt" "$work/$kind.pagelift.txt")
  a_told=$("$fixture" score "$work/$kind.pdf.txt" "$work/$kind.told.txt")
  a_single=$("$fixture" score "$work/$kind.pdf.txt" "$work/$kind.single.txt")
  a_all=$("$fixture" score "$work/$kind.pdf.txt" "$work/$kind.all.txt")
  python3 - "$pages" "$t_pagelift" "$t_told" "$t_single" "$t_all" "$a_pagelift" "$a_told" "$a_single" "$a_all" "$language" "$all_languages" "$identifier" "$t_render" <<'PY'
import sys
pages = int(sys.argv[1])
tp, tt, ts, ta = (float(x) / pages for x in sys.argv[2:6])
tr = float(sys.argv[13]) / pages
ap, at, as_, aa = sys.argv[6:10]
print(f"processor seconds per page, character accuracy (pagelift's include rendering the pages)")
print(f"pagelift, language chosen       {tp:6.2f} s/page  accuracy {ap}")
print(f"pagelift --languages {sys.argv[12]:<11}{tt:6.2f} s/page  accuracy {at}")
print(f"tesseract -l {sys.argv[10]:<19}{ts:6.2f} s/page  accuracy {as_}")
print(f"tesseract -l {sys.argv[11]:<19}{ta:6.2f} s/page  accuracy {aa}")
print(f"pdftoppm -gray, the pages for tesseract {tr:6.3f} s/page")
print(f"time ratio pagelift/tesseract, the same language: {tt / ts:.2f} (goal <= 1.0)")
print(f"time ratio pagelift/(pdftoppm + tesseract), the same language: {tt / (tr + ts):.2f}")
print(f"time ratio pagelift choosing the language/tesseract told it: {tp / ts:.2f}")
PY
  echo "peak RSS: $rss kB on $pages pages, $rss_small kB on 2 pages"
}

ocr_bench English scan-en "$en_pages" eng en-US
ocr_bench Japanese scan-ja "$ja_pages" jpn ja-JP

# Wall time of the same scan with one worker (pagelift confined to one core), with a worker
# per core, and with ocrmypdf on as many jobs, the shortest of three runs each; with the
# character accuracy of each.
wall_bench() {
  local pages=$1
  local cores
  cores=$(getconf _NPROCESSORS_ONLN)   # nproc would obey OMP_THREAD_LIMIT
  echo "== wall time: $pages-page scanned English PDF on $cores cores"
  "$fixture" scan-en "$pages" "$work/wall.pdf"
  local t_one t_all t_peer
  t_one=$(fastest_wall "$work/wall-one.json" taskset -c 0 "$pagelift" "$work/wall.pdf")
  t_all=$(fastest_wall "$work/wall-all.json" "$pagelift" "$work/wall.pdf")
  cmp -s "$work/wall-one.json" "$work/wall-all.json" || echo "the two documents differ"
  page_texts "$work/wall-all.json" >"$work/wall.pagelift.txt"
  if command -v ocrmypdf >/dev/null; then
    t_peer=$(fastest_wall /dev/null ocrmypdf --jobs "$cores" -l eng --output-type pdf \
      --optimize 0 --sidecar "$work/wall.ocrmypdf.txt" "$work/wall.pdf" "$work/wall-ocrmypdf.pdf")
  fi
  local a_pagelift a_peer=n/a
  a_pagelift=$("$fixture" score "$work/wall.pdf.txt" "$work/wall.pagelift.txt")
  [ -f "$work/wall.ocrmypdf.txt" ] && a_peer=$("$fixture" score "$work/wall.pdf.txt" "$work/wall.ocrmypdf.txt")
  python3 - "$t_one" "$t_all" "${t_peer:-nan}" "$a_pagelift" "$a_peer" "$cores" <<'PY'
import sys
one, both, peer = (float(x) for x in sys.argv[1:4])
print(f"pagelift, one worker      {one:6.1f} s  accuracy {sys.argv[4]}")
print(f"pagelift, {sys.argv[6]} workers       {both:6.1f} s  accuracy {sys.argv[4]}  ({both / one:.2f} of one worker, goal <= 0.6)")
print(f"ocrmypdf --jobs {sys.argv[6]} --sidecar {peer:6.1f} s  accuracy {sys.argv[5]}  (pagelift/ocrmypdf {both / peer:.2f}, goal <= 0.6)")
PY
}

wall_bench "$en_pages"

# The automatic language choice on French scans beside a reading told they are English, one
# page (where the first page's language must be told) and eight (where the pages after it
# are read in the language found), with the character accuracy of each.
language_bench() {
  echo "== automatic language: scanned French PDF, one page and eight"
  local pages
  for pages in 1 8; do
    "$fixture" scan-fr "$pages" "$work/fr$pages.pdf"
    local t_auto t_en t_fr
    read -r t_auto _ < <(best_of_three "$work/fr$pages.json" taskset -c 0 "$pagelift" "$work/fr$pages.pdf")
    page_texts "$work/fr$pages.json" >"$work/fr$pages.auto.txt"
    read -r t_en _ < <(best_of_three "$work/fr$pages.en.json" taskset -c 0 "$pagelift" "$work/fr$pages.pdf" --languages en-US)
    page_texts "$work/fr$pages.en.json" >"$work/fr$pages.en.txt"
    read -r t_fr _ < <(best_of_three "$work/fr$pages.fr.json" taskset -c 0 "$pagelift" "$work/fr$pages.pdf" --languages fr-FR)
    page_texts "$work/fr$pages.fr.json" >"$work/fr$pages.fr.txt"
    python3 - "$pages" "$t_auto" "$t_en" "$t_fr" \
      "$("$fixture" score "$work/fr$pages.pdf.txt" "$work/fr$pages.auto.txt")" \
      "$("$fixture" score "$work/fr$pages.pdf.txt" "$work/fr$pages.en.txt")" \
      "$("$fixture" score "$work/fr$pages.pdf.txt" "$work/fr$pages.fr.txt")" <<'PY'
import sys
pages = sys.argv[1]
auto, en, fr = (float(x) for x in sys.argv[2:5])
print(f"{pages} page(s): automatic {auto:.2f} s accuracy {sys.argv[5]}; told English {en:.2f} s accuracy {sys.argv[6]}; told French {fr:.2f} s accuracy {sys.argv[7]}")
print(f"  automatic/English-only: {auto / en:.2f} (goal <= 1.3)")
PY
  done
}

language_bench

# Peak memory of a long OCR run beside a short one: pages are recognised as they are rendered,
# so memory does not grow with the document.
memory_bench() {
  echo "== peak RSS: $long_pages-page and 20-page scanned English PDF"
  "$fixture" scan-en "$long_pages" "$work/long.pdf"
  "$fixture" scan-en 20 "$work/short.pdf"
  local rss_long rss_short
  read -r _ rss_long < <(measure "$work/long.json" "$pagelift" "$work/long.pdf" --ocr-limit "$long_pages")
  read -r _ rss_short < <(measure "$work/short.json" "$pagelift" "$work/short.pdf")
  python3 - "$long_pages" "$rss_long" "$rss_short" <<'PY'
import sys
pages, long, short = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
print(f"{pages} pages {long} kB, 20 pages {short} kB: {long / short:.2f} (goal <= 1.2)")
PY
}

memory_bench

# Character error rates of layouts that a plain reading gets wrong: a page in two columns
# under a heading, one page turned 0, 90, 180 and 270 degrees on four sheets, one page
# tilted -12 to 12 degrees on seven, and the columns askew and shown upright by a /Rotate.
layout_bench() {
  local kind=$1 pages=$2 what=$3
  echo "== character error rate: $what"
  "$fixture" "$kind" "$pages" "$work/$kind.pdf"
  "$pagelift" "$work/$kind.pdf" >"$work/$kind.json" 2>/dev/null
  page_texts "$work/$kind.json" >"$work/$kind.pagelift.txt"
  render_pages "$work/$kind.pdf" "$work/$kind.list" "$work/$kind-page" >/dev/null
  tesseract "$work/$kind.list" "$work/$kind.tesseract" --dpi "$(render_dpi "$work/$kind.pdf" | cut -d. -f1)" \
    -l eng >/dev/null 2>&1
  local a_pagelift a_tesseract
  a_pagelift=$("$fixture" score "$work/$kind.pdf.txt" "$work/$kind.pagelift.txt")
  a_tesseract=$("$fixture" score "$work/$kind.pdf.txt" "$work/$kind.tesseract.txt")
  python3 - "$a_pagelift" "$a_tesseract" <<'PY'
import sys
p, t = (1 - float(x) for x in sys.argv[1:3])
print(f"pagelift  {p:.4f}")
print(f"tesseract {t:.4f}   (pagelift - tesseract: {p - t:+.4f})")
PY
}

layout_bench columns 1 "two columns under a heading (goal: within 0.01 of tesseract)"
layout_bench turned 4 "the same page turned 0, 90, 180, 270 degrees (goal <= 0.02)"
layout_bench skewed 7 "the same page tilted -12, -8, -4, 0, 4, 8, 12 degrees"
layout_bench columns-turned 4 "two columns tilted 3 or 6 degrees, stored sideways with /Rotate 90 or 270"
