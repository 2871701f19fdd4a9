#!/usr/bin/env bash
# Prints the rows bench/run.sh gathered as one Markdown table, a row per
# file system (and CPU set and load) and tree: rm -rf's median time, then
# every other tool's ratio to it, lower is faster; "-" where a tool was not
# run. Where peak memory was measured (BENCH_RSS, the million tree), a
# second table gives it for those rows, in KiB, for every tool. Where a
# file system, tree and tool were measured more than once, the last row
# gathered counts, as in bench/chart.sh.
#
#   bench/table.sh [RESULTS]
#
# RESULTS is $BENCH_DIR/results.tsv by default (BENCH_DIR as in run.sh).
set -euo pipefail
results=${1:-${BENCH_DIR:-$(dirname "$0")/work}/results.tsv}
[[ -s $results ]] || { echo "table.sh: nothing in $results" >&2; exit 2; }

# setting() is shared with chart.sh.
awk -F '\t' "$(cat "$(dirname "$0")/setting.awk")"'
  BEGIN {
    split("kestrim kestrim-old kestrim-sync find rsync rimraf kestrim-v",
          known, " ")
    for (i = 1; i in known; i++) order[known[i]] = i
  }
  NR == 1 {
    for (i = 1; i <= NF; i++) col[$i] = i
    next
  }
  {
    fs = $col["fs"] setting($col["cpus"], "CPU")
    row = fs SUBSEP $col["tree"]
    if (!(row in entries)) rows[++nrows] = row
    entries[row] = $col["entries"]
    tool = $col["tool"]
    # Rows written before peak_kib existed have none.
    kib = ("peak_kib" in col) ? $col["peak_kib"] : ""
    if (kib ~ /^[0-9]+$/) peak[row, tool] = kib
    else delete peak[row, tool]
    if (tool == "rm") {
      rm[row] = $col["median_s"]
    } else {
      ratio[row, tool] = $col["ratio"]
      if (!(tool in seen)) {
        seen[tool] = 1
        rank = (tool in order) ? order[tool] : 100 + ++others
        tools[rank] = tool
      }
    }
  }
  END {
    header = "| file system | tree | entries | rm -rf s"
    rule = "|---|---|---:|---:"
    for (r = 1; r <= 200; r++) {
      if (!(r in tools)) continue
      header = header " | " tools[r]
      rule = rule "|---:"
      list[++ntools] = tools[r]
    }
    print header " |"
    print rule "|"
    for (i = 1; i <= nrows; i++) {
      split(rows[i], part, SUBSEP)
      line = "| " part[1] " | " part[2] " | " entries[rows[i]] " | " \
             ((rows[i] in rm) ? rm[rows[i]] : "-")
      for (t = 1; t <= ntools; t++) {
        key = rows[i] SUBSEP list[t]
        line = line " | " ((key in ratio) ? ratio[key] : "-")
      }
      print line " |"
    }
    # The tools and rows with a peak that counts: rm -rf first, then the
    # others as in the table above.
    list[0] = "rm"
    for (t = 0; t <= ntools; t++) {
      for (i = 1; i <= nrows; i++) {
        if (!((rows[i], list[t]) in peak)) continue
        if (!(list[t] in has_kib)) {
          has_kib[list[t]] = 1
          kib_list[++nkib] = list[t]
        }
        peaked[rows[i]] = 1
      }
    }
    if (!nkib) exit
    print ""
    print "Peak memory, KiB of resident set (the highest of the runs of" \
          " each tool):"
    print ""
    header = "| file system | tree | entries"
    rule = "|---|---|---:"
    for (t = 1; t <= nkib; t++) {
      header = header " | " (kib_list[t] == "rm" ? "rm -rf" : kib_list[t])
      rule = rule "|---:"
    }
    print header " |"
    print rule "|"
    for (i = 1; i <= nrows; i++) {
      if (!(rows[i] in peaked)) continue
      split(rows[i], part, SUBSEP)
      line = "| " part[1] " | " part[2] " | " entries[rows[i]]
      for (t = 1; t <= nkib; t++) {
        key = rows[i] SUBSEP kib_list[t]
        line = line " | " ((key in peak) ? peak[key] : "-")
      }
      print line " |"
    }
  }
' "$results"
