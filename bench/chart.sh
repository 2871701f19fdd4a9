#!/usr/bin/env bash
# Draws the rows bench/run.sh gathered as a PNG: one panel per file system
# (and CPU set and load, where BENCH_CPUS or BENCH_LOAD set them), and in
# each, for every tree, a bar per tool for the ratio of its median time to
# rm -rf's, on a log scale around the line at 1 that is rm -rf itself:
# below it is faster.
# Where a file system, tree and tool were measured more than once, the last
# row gathered counts. Needs gnuplot (gnuplot-nox).
#
#   bench/chart.sh [RESULTS [PNG]]
#
# RESULTS is $BENCH_DIR/results.tsv by default (BENCH_DIR as in run.sh),
# PNG bench/results.png. BENCH_CHART_NOTE, if set, is added to the title
# (where and how the rows were measured, say).
set -euo pipefail
results=${1:-${BENCH_DIR:-$(dirname "$0")/work}/results.tsv}
png=${2:-$(dirname "$0")/results.png}
command -v gnuplot >/dev/null || { echo "chart.sh needs gnuplot" >&2; exit 2; }
[[ -s $results ]] || { echo "chart.sh: nothing in $results" >&2; exit 2; }
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# Tools and file systems in a fixed order, so that a tool keeps its colour
# and place from one chart to the next; others follow as first seen.
tool_order="kestrim kestrim-old kestrim-sync find rsync rimraf kestrim-v"
fs_order="disk ext4 xfs btrfs tmpfs fuse sshfs"

# Writes $data/panels (one line per panel: its file and title), one file
# per panel (a tree a line, then a column per tool in $data/tools, "-"
# where not measured), and $data/span (smallest and largest ratio, fewest
# and most rounds).
# setting() is shared with table.sh.
awk -F '\t' -v dir="$data" -v tool_order="$tool_order" \
  -v fs_order="$fs_order" "$(cat "$(dirname "$0")/setting.awk")"'
  function rank(fs,    n) {
    if (fs in fs_rank) return fs_rank[fs]
    if (fs ~ /^slowfs-/) return 100 + substr(fs, 8)
    return 1000
  }
  BEGIN {
    n = split(fs_order, f, " ")
    for (i = 1; i <= n; i++) fs_rank[f[i]] = i
    tools = split(tool_order, tool, " ")
    for (i = 1; i <= tools; i++) known[tool[i]] = 1
  }
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  {
    fs = $col["fs"]; cpus = $col["cpus"]; tree = $col["tree"]
    name = $col["tool"]; ratio = $col["ratio"]
    if (name == "rm" || ratio !~ /^[0-9.]+$/) next
    panel = fs setting(cpus, "cpu")
    if (!(panel in seen)) { seen[panel] = ++panels; title[panels] = panel
                            order[panels] = rank(fs) * 1000 + panels }
    p = seen[panel]
    if (!((p, tree) in has_tree)) { has_tree[p, tree] = 1
                                    tree_of[p, ++trees[p]] = tree }
    if (!(name in known)) { known[name] = 1; tool[++tools] = name }
    value[p, tree, name] = ratio
    used[name] = 1
    if (lo == "" || ratio + 0 < lo) lo = ratio + 0
    if (ratio + 0 > hi) hi = ratio + 0
    r = $col["runs"] + 0
    if (fewest == "" || r < fewest) fewest = r
    if (r > most) most = r
  }
  END {
    for (i = 1; i <= tools; i++) if (tool[i] in used) shown[++n_shown] = tool[i]
    for (i = 1; i <= n_shown; i++) printf "%s\n", shown[i] > (dir "/tools")
    printf "%s %s %d %d\n", lo, hi, fewest, most > (dir "/span")
    for (p = 1; p <= panels; p++) {
      file = dir "/panel" p
      printf "%d %s\t%s\n", order[p], file, title[p] > (dir "/unsorted")
      for (t = 1; t <= trees[p]; t++) {
        line = tree_of[p, t]
        for (i = 1; i <= n_shown; i++) {
          k = (p SUBSEP tree_of[p, t] SUBSEP shown[i])
          line = line "\t" (k in value ? value[k] : "-")
        }
        print line > file
      }
    }
  }' "$results"
[[ -s $data/tools ]] || { echo "chart.sh: no ratios in $results" >&2; exit 2; }
sort -n "$data/unsorted" | cut -d ' ' -f 2- >"$data/panels"
read -r lo hi fewest most <"$data/span"

colour_of() {  # TOOL
  case $1 in
    kestrim) echo "#c0392b" ;;
    kestrim-old) echo "#f1948a" ;;
    kestrim-sync) echo "#e67e22" ;;
    find) echo "#2e86c1" ;;
    rsync) echo "#27ae60" ;;
    rimraf) echo "#8e44ad" ;;
    *) echo "#7f8c8d" ;;
  esac
}

panels=$(wc -l <"$data/panels")
columns=$((panels < 3 ? panels : 3))
rows=$(((panels + columns - 1) / columns))
trees=$(cut -f 1 "$data/panels" | xargs wc -l |
  awk '$2 != "total" && $1 > m {m = $1} END {print m}')
panel_width=$((trees > 5 ? trees * 100 : 500))
width=$((columns * panel_width))
height=$((rows * 340 + 130))
rounds="medians of $fewest rounds"
((fewest == most)) || rounds="medians of $fewest to $most rounds"
((most > 1)) || rounds="one round each"
[[ -z ${BENCH_CHART_NOTE:-} ]] || rounds+="; $BENCH_CHART_NOTE"
mapfile -t tools <"$data/tools"
colours=()
for tool in "${tools[@]}"; do colours+=("$(colour_of "$tool")"); done
list=$(printf '"%s",' "${colours[@]}")

# Bars start at 1, rm -rf's own time, and reach each tool's ratio: down for
# faster, up for slower, the same length for half and for twice the time.
# The legend runs along the top, under the title.
cat >"$data/plot.gp" <<EOF
set terminal pngcairo size $width,$height font 'DejaVu Sans,10'
set output '$png'
set datafile separator '\t'
set datafile missing '-'
array colour[${#colours[@]}] = [${list%,}]
n = ${#tools[@]}
w = 0.8 / n
x(row, c) = row + (c - 1.5 - n / 2.0) * w
set multiplot layout $rows,$columns \\
  margins 70.0 / $width, 1 - 10.0 / $width, 30.0 / $height, 1 - 120.0 / $height \\
  spacing 75.0 / $width, 70.0 / $height \\
  title "Time to delete each tree as a ratio to rm -rf's (dashed line; below is faster), log scale; $rounds" font ',13'
set logscale y
set yrange [$(awk -v v="$lo" 'BEGIN {print (v < 1 ? v : 1) / 1.5}'):$(
  awk -v v="$hi" 'BEGIN {print (v > 1 ? v : 1) * 1.5}')]
set ytics (0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50)
set grid ytics lc rgb '#dddddd'
set xtics nomirror scale 0
set ylabel 'ratio to rm -rf'
set style fill solid 0.9 border lc rgb '#333333'
unset key
EOF
# The legend: a swatch and a name per tool, then rm -rf's line, in one row
# 160 pixels apart; drawn with the first panel.
left=$(((width - (${#tools[@]} + 1) * 160) / 2))
item=0
for tool in "${tools[@]}" rm; do
  x=$((left + item * 160))
  if [[ $tool == rm ]]; then
    echo "set arrow from screen $x.0 / $width, screen 1 - 55.0 / $height \
to screen $((x + 24)).0 / $width, screen 1 - 55.0 / $height nohead dt (6, 4) lw 2"
  else
    echo "set object rect from screen $x.0 / $width, screen 1 - 61.0 / $height \
to screen $((x + 24)).0 / $width, screen 1 - 49.0 / $height \
fc rgb '$(colour_of "$tool")' fs solid 0.9 border lc rgb '#333333'"
  fi
  echo "set label '${tool/#rm/rm -rf}' at screen $((x + 30)).0 / $width, \
screen 1 - 55.0 / $height font ',11'"
  item=$((item + 1))
done >>"$data/plot.gp"
first=1
while IFS=$'\t' read -r file title; do
  # kestrim, where measured, is the first column and gets its number.
  label=
  [[ ${tools[0]} != kestrim ]] || label=", '$file' using (x(\$0, 2)):\
(\$2 < 1 ? \$2 / 1.25 : \$2 * 1.25):(sprintf('%.2f', \$2)) with labels \
font ',8' notitle"
  cat >>"$data/plot.gp" <<EOF
set title '$title' font ',12'
set xrange [-0.5:$(wc -l <"$file") - 0.5]
plot '$file' using 0:(NaN):xtic(1) notitle, \\
  for [c=2:n + 1] '$file' using (x(\$0, c)):c:(x(\$0, c) - w / 2):\\
(x(\$0, c) + w / 2):(1):c with boxxyerror lc rgb colour[c - 1] notitle$label, \\
  1 with lines dt 2 lw 2 lc rgb 'black' notitle
EOF
  ((!first)) || echo "unset object; unset label; unset arrow" >>"$data/plot.gp"
  first=0
done <"$data/panels"
echo "unset multiplot" >>"$data/plot.gp"
gnuplot "$data/plot.gp"
echo "chart.sh: wrote $png from $results" >&2
