#!/usr/bin/env bash
# Every benchmark of Zarnik, then one table: each figure, what it is compared
# with in the same run, the ratio, the goal and whether it is met.
#   bench/run.sh [--full] [--report] [--no-setup] [--art DIR]
# --full      the key waits last 30 s each instead of 5 s, and the whole runs
#             are repeated 300 times instead of 100
# --report    also rewrites docs/performance.md and docs/node-scaling.svg
# --no-setup  skips scripts/setup.sh --all --bench (the packages and a build of everything)
# --art DIR   the BBS art the screen writer and output figures are measured
#             on (default ../shared/corpus/art); without art those figures
#             are skipped and the table says so
# Builds into a tree of its own, build-bench/ (ZK_BENCH_BUILD_DIR to change it),
# optimised as scripts/setup.sh builds (RelWithDebInfo, -O2); the raw output
# of every benchmark is kept in build-bench/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { echo "usage: bench/run.sh [--full] [--report] [--no-setup] [--art DIR]" >&2; exit 2; }
full=0 report=0 setup=1 art=$root/../shared/corpus/art
while (($#)); do
  case $1 in
    --full) full=1 ;;
    --report) report=1 ;;
    --no-setup) setup=0 ;;
    --art) (($# > 1)) || usage; art=$2; shift ;;
    --art=*) art=${1#--art=} ;;
    *) usage ;;
  esac
  shift
done
wait_seconds=5 whole_runs=100
if ((full)); then wait_seconds=30 whole_runs=300; fi

note() { printf '== %s\n' "$*" >&2; }

# The art figures need at least one file of art; without it they are skipped.
skipped=()
have_art=0
if [ -d "$art" ] && [ -n "$(find "$art" -maxdepth 1 -type f -print -quit)" ]; then
  have_art=1
  export ZK_ART_DIR
  ZK_ART_DIR=$(cd "$art" && pwd)
else
  skipped+=("screen writer on BBS art, DoorPrint of the art (simulated line, pty, socket,
  serial device) and its system calls: no art in $art (bench/run.sh --art DIR)")
  export ZK_ART_DIR=/nonexistent
fi
((report && !have_art)) && { note "--report needs the art: no art in $art"; exit 2; }

build=${ZK_BENCH_BUILD_DIR:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
mkdir -p "$build"
# The set-up's build goes into the benchmarks' own tree, so that it is built once.
if ((setup)); then
  note "setting up (scripts/setup.sh) and building in $build"
  if ! ZK_BUILD_DIR="$build" scripts/setup.sh --all --bench >"$build/setup.log" 2>&1; then
    tail -40 "$build/setup.log" >&2
    note "scripts/setup.sh failed; the whole log is $build/setup.log"
    exit 1
  fi
fi
# strace counts the system calls of the output path; without it that figure is left out.
if ! command -v strace >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  apt() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@" >/dev/null 2>&1; }
  apt install -y -qq strace || { apt update -qq && apt install -y -qq strace; } ||
    note "strace is not installed: the system-call count is left out"
fi

note "building the benchmarks (RelWithDebInfo) in $build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_BENCH=ON &&
  cmake --build "$build" -j"$(nproc)" --target ZK120LI writer_bench console_bench serial_bench \
    door_output_bench whole_run_bench whole_run_session_bench telnet_storm_bench ref_empty ref_append \
    ZK120LO hangup_window_bench logon_socket_bench; } \
  >"$build/bench-build.log" 2>&1; then
  tail -40 "$build/bench-build.log" >&2
  note "the build failed; the whole log is $build/bench-build.log"
  exit 1
fi
bin=$build/bench
out=$build/bench-results
rm -rf "$out"
mkdir -p "$out"

# measure NAME COMMAND...: runs a benchmark with its output in $out/NAME.txt;
# a failure shows the end of that output and stops the run.
measure() {
  local name=$1
  shift
  if ! "$@" >"$out/$name.txt" 2>&1; then
    tail -20 "$out/$name.txt" >&2
    note "$name failed: $*"
    exit 1
  fi
}

note "screen writer against libvterm and libtsm"
measure writer "$bin/writer_bench"
note "console: key wait, key latency and flushes on a pty (${wait_seconds} s wait)"
measure console "$bin/console_bench" --idle-seconds="$wait_seconds" \
  --benchmark_filter=BM_PresentFullScreenChange
note "serial send against a plain write loop"
measure serial "$bin/serial_bench"
note "door output path in memory"
measure door_output "$bin/door_output_bench" --benchmark_filter='BM_(DoorPrint|Writer)ArtLines' \
  --benchmark_min_time=0.5
note "door sessions on real lines: key wait, key latency, output (${wait_seconds} s waits)"
session_figures=wait,latency
((have_art)) && session_figures+=,output
measure session "$bin/whole_run_session_bench" --wait-seconds="$wait_seconds" \
  --only="$session_figures" --tsv="$out/session.tsv"
if ((have_art)) && command -v strace >/dev/null; then
  note "system calls per DoorPrint (strace -c of the door's thread, one pass against two)"
  for line in pty socket serial; do
    for passes in 1 2; do
      measure "strace-$line-$passes-run" strace -c -o "$out/strace-$line-$passes.txt" \
        "$bin/whole_run_session_bench" --only=output --lines="$line" --output-passes="$passes" \
        --no-compare --tsv="$out/strace-$line-$passes.tsv"
    done
  done
fi
note "the configuration prompt under a telnet command storm (${wait_seconds} s)"
measure storm "$bin/telnet_storm_bench" --seconds="$wait_seconds"
note "SIGHUP at start-up: logoffs of ZK120LO lost at delays of 0 to 1.5 ms after the exec"
measure hangup "$bin/hangup_window_bench"
note "a logon door on the socket WWIV hands over: ZK120LI against an empty program ($whole_runs runs)"
measure logon_socket "$bin/logon_socket_bench" --runs="$whole_runs" --tsv="$out/logon_socket.tsv"
note "whole runs: ZK120LI against an empty program, bare appends and a shell loop ($whole_runs runs)"
measure whole "$bin/whole_run_bench" --nodes=1,4,16,64,250 --runs="$whole_runs" --tsv="$out/whole.tsv"
if command -v strace >/dev/null; then
  note "system calls a posted node: ZK120LI and the bare appends under strace -f -c, 10 against 250 nodes"
  measure syscalls "$bin/whole_run_bench" --syscalls --nodes=10,250 --tsv="$out/syscalls.tsv"
else
  skipped+=("system calls a posted node: strace is not installed")
fi

# ---- the table -------------------------------------------------------------
# Rows: figure, Zarnik, compared with, ratio, goal, mark (tab-separated).
rows=$out/table.tsv
: >"$rows"
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }

# A figure from the session bench's TSV: figure line.
session() { awk -F'\t' -v f="$1" -v l="$2" '$1 == f && $2 == l { print $3 }' "$out/session.tsv"; }
# The caller's line as the report names it.
caller_line() {
  case $1 in
    pty) echo "BBS pty" ;;
    socket) echo "BBS socket" ;;
    serial) echo "serial device" ;;
  esac
}
# A figure from the whole-run TSV: program nodes column.
whole() {
  awk -F'\t' -v p="$1" -v n="$2" -v c="$3" 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
    $1 == p && $2 == n { print $col[c] }' "$out/whole.tsv"
}
# Arithmetic and marks: calc EXPR prints the value with the given format.
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
mark() { awk "BEGIN { print (($1) ? \"pass\" : \"MISS\") }"; }

# Screen writer: the table writer_bench prints last.
while read -r input z v t m; do
  faster=$(calc "%.1f" "($v > $t) ? $v : $t")
  ratio=$(calc "%.1f" "$z / $faster")
  case $input in
    art) ((have_art)) || continue; name="screen writer, BBS art (MB/s)" goal=4 ;;
    colour) name="screen writer, dense colour changes (MB/s)" goal=2 ;;
    cursor) name="screen writer, cursor-positioned text (MB/s)" goal=2 ;;
  esac
  row "$name" "$z" "libvterm $v, libtsm $t, memcpy $m" "${ratio}x" \
    ">= ${goal}x faster" "$(mark "$ratio >= $goal")"
done < <(awk '$1 ~ /^(art|colour|cursor)$/ && NF == 7 { print $1, $3, $4, $5, $6 }' "$out/writer.txt")

# Key wait and key latency on real lines.
for line in pty socket serial; do
  who=$(caller_line "$line")
  cpu=$(session wait_cpu_percent $line) bare=$(session wait_bare_cpu_percent $line)
  row "key wait CPU, caller on $who (% of a core, ${wait_seconds} s wait)" \
    "$(calc "%.3f %% (%.3f s a minute)" "$cpu, $cpu * 0.6")" \
    "bare poll once a tick $(calc "%.3f %%" "$bare")" "$(calc "%.1fx" "$cpu / $bare")" "< 0.2 %" \
    "$(mark "$cpu < 0.2")"
done
for line in pty socket serial; do
  who=$(caller_line "$line")
  med=$(session latency_median_us $line) p99=$(session latency_p99_us $line)
  bare=$(session latency_bare_median_us $line)
  row "key latency, caller on $who (us, median)" "$(calc "%.0f (p99 %.0f)" "$med, $p99")" \
    "bare poll and read $(calc "%.0f" "$bare")" "$(calc "%.1fx" "$med / $bare")" "< 1000 us" \
    "$(mark "$med < 1000")"
done
console_value() {
  awk -v label="$1" 'index($0, label) == 1 { split(substr($0, length(label) + 1), f, " "); print f[1]; exit }' \
    "$out/console.txt"
}
console_p99() {
  awk -v label="$1" 'index($0, label) == 1 && match($0, /p99 [0-9.]+/) {
    print substr($0, RSTART + 4, RLENGTH - 4); exit }' "$out/console.txt"
}
local_cpu=$(console_value "CPU of a key wait (one core)")
local_lat=$(console_value "Key written into the pty to the wait's end")
local_p99=$(console_p99 "Key written into the pty to the wait's end")
local_bare=$(console_value "  the same with a bare poll and read")
flush=$(console_value "Writes per flush of a fully changed screen")
if [ -n "$local_cpu" ]; then
  row "key wait CPU, local keyboard only (% of a core, ${wait_seconds} s wait)" \
    "$(calc "%.3f %% (%.3f s a minute)" "$local_cpu, $local_cpu * 0.6")" "-" "-" "< 0.2 %" \
    "$(mark "$local_cpu < 0.2")"
fi
if [ -n "$local_lat" ]; then
  cmp="-" ratio="-"
  if [ -n "$local_bare" ]; then cmp="bare poll and read $local_bare" ratio=$(calc "%.1fx" "$local_lat / $local_bare"); fi
  row "key latency, local keyboard (us, median)" "$local_lat (p99 ${local_p99:-?})" "$cmp" \
    "$ratio" "< 1000 us" "$(mark "$local_lat < 1000")"
fi
if [ -n "$flush" ]; then
  row "writes per flush, a full screen changed" "$flush" "-" "-" "<= 1" "$(mark "$flush <= 1")"
fi

# Telnet command storms: CPU against the quiet line, and the hang-up.
quiet=$(awk '$1 == "quiet" { print $3 }' "$out/storm.txt")
while read -r label cpu hangup; do
  row "CPU under a telnet $label storm (% of a core, ${wait_seconds} s)" "$cpu" "quiet line $quiet" \
    "$(calc "%.1fx" "$cpu / $quiet")" "< 10 %" "$(mark "$cpu < 10")"
  row "SIGHUP to the end under a telnet $label storm (ms)" "$hangup" "-" "-" "< 2000 ms" \
    "$(mark "$hangup < 2000")"
done < <(awk '$1 == "IAC" { print "NOP", $4, $6 } $1 == "open" { print "subnegotiation", $3, $5 }' "$out/storm.txt")

# Serial send: the ratio table serial_bench prints last.
while read -r label plain driver ratio; do
  ratio=${ratio%\%}
  row "serial send, $label-byte sends (MB/s)" "$driver" "plain write loop $plain" "$ratio %" ">= 90 %" \
    "$(mark "$ratio >= 90")"
done < <(awk '$1 ~ /^(pty|socket)\// && NF == 4 { print $1, $2, $3, $4 }' "$out/serial.txt")

# The output path.
for line in pty socket serial; do
  ((have_art)) || break
  who=$(caller_line "$line")
  rate=$(session output_mb_per_s $line) plain=$(session output_plain_mb_per_s $line)
  row "DoorPrint of the art, caller on $who (MB/s)" "$(calc "%.1f" "$rate")" \
    "plain write a line $(calc "%.1f" "$plain")" "$(calc "%.2fx" "$rate / $plain")" "-" ""
done
for line in pty socket serial; do
  [ -f "$out/strace-$line-2.txt" ] || continue
  # One pass's DoorPrints make the difference between the two strace runs.
  per_pass=$(awk -F'\t' '$1 == "output_prints" { print $3 }' "$out/strace-$line-1.tsv")
  calls=$(awk -v n="$per_pass" '
    FNR == 1 { file++ }
    $1 ~ /^[0-9.]+$/ && $NF != "total" { count[$NF] += (file == 2 ? $4 : -$4) }
    END { total = 0; detail = ""
          for (s in count) if (count[s] > 0) {
            total += count[s]
            if (count[s] / n >= 0.005) detail = detail (detail == "" ? "" : ", ") sprintf("%s %.2f", s, count[s] / n)
          }
          printf "%.2f (%s)", total / n, detail }' "$out/strace-$line-1.txt" "$out/strace-$line-2.txt")
  total=${calls%% *}
  terminal=$(session output_terminal_writes_per_print $line)
  who=$(caller_line "$line")
  row "system calls a DoorPrint, caller on $who" "$calls" \
    "local terminal $(calc "%.4f" "$terminal") writes" "-" "1, the line's" \
    "$(mark "$total <= 1.01 && $terminal < 0.01")"
done
# Google Benchmark's bytes_per_second (k, M, G of 1024) in MiB/s.
rate_of() {
  awk -v name="$1" '$1 == name { for (i = 1; i <= NF; ++i) if ($i ~ /^bytes_per_second=/) {
      v = $i; sub(/bytes_per_second=/, "", v); unit = v; gsub(/[0-9.]/, "", unit); v += 0
      f = unit ~ /^G/ ? 1024 : unit ~ /^M/ ? 1 : unit ~ /^k/ ? 1 / 1024 : 1 / 1048576
      printf "%.1f", v * f } }' "$out/door_output.txt"
}
doorprint=$(rate_of BM_DoorPrintArtLines) writer_alone=$(rate_of BM_WriterArtLines)
if ((have_art)) && [ -n "$doorprint" ] && [ -n "$writer_alone" ]; then
  row "DoorPrint of the art, simulated line (MiB/s)" "$doorprint" \
    "screen writer alone $writer_alone" "$(calc "%.2fx" "$doorprint / $writer_alone")" "-" ""
fi

# Whole runs.
for n in 1 4 16 64 250; do
  z=$(whole zarnik $n median_ms) b=$(whole bare $n median_ms)
  e=$(whole empty $n median_ms) s=$(whole shell $n median_ms)
  goal="-" m=""
  case $n in
    16) goal="<= 1.5x bare" m=$(mark "$z / $b <= 1.5") ;;
    250) goal="<= 1.2x bare" m=$(mark "$z / $b <= 1.2") ;;
  esac
  row "logon run, $n node$( ((n > 1)) && echo s) (ms, median)" "$(calc "%.2f" "$z")" \
    "bare $(calc "%.2f" "$b"), empty $(calc "%.2f" "$e"), shell $(calc "%.1f" "$s")" \
    "$(calc "%.2fx bare" "$z / $b")" "$goal" "$m"
done
for p in zarnik bare shell; do
  lo=$(whole $p 1 median_ms) hi=$(whole $p 250 median_ms)
  eval "per_$p=\$(calc '%.1f' '($hi - $lo) / 249 * 1000')"
done
row "logon run, each further node (us)" "$per_zarnik" "bare $per_bare, shell $per_shell" \
  "$(calc "%.2fx bare" "$per_zarnik / $per_bare")" "-" ""
# System calls a posted node: "TOTAL (call N, ...)" of a program from its TSV.
syscalls() {
  awk -F'\t' -v p="$1" '$1 == p && $2 == "total" { total = $3 }
    $1 == p && $2 != "total" { detail = detail (detail == "" ? "" : ", ") sprintf("%s %.2f", $2, $3) }
    END { if (total != "") printf "%.2f (%s)", total, detail }' "$out/syscalls.tsv"
}
if [ -f "$out/syscalls.tsv" ]; then
  calls_zarnik=$(syscalls zarnik) calls_bare=$(syscalls bare)
  row "system calls a posted node (strace -f -c, 10 against 250 nodes)" "$calls_zarnik" \
    "bare $calls_bare" "$(calc "%.2fx bare" "${calls_zarnik%% *} / ${calls_bare%% *}")" "<= 5" \
    "$(mark "${calls_zarnik%% *} <= 5")"
fi
row "logon run, 250 nodes, peak memory (KiB)" "$(whole zarnik 250 maxrss_kb)" \
  "bare $(whole bare 250 maxrss_kb), empty $(whole empty 250 maxrss_kb)" \
  "$(calc "%.2fx bare" "$(whole zarnik 250 maxrss_kb) / $(whole bare 250 maxrss_kb)")" "-" ""

# The logon door on the BBS's socket: the door's own time against the empty
# program's, both started as WWIV starts LOGON_CMD.
socket_door=$(awk -F'\t' '$1 == "zarnik" { print $2 }' "$out/logon_socket.tsv")
socket_empty=$(awk -F'\t' '$1 == "empty" { print $2 }' "$out/logon_socket.tsv")
socket_added=$(calc "%.2f" "$socket_door - $socket_empty")
row "time a logon door adds on the BBS's socket (WWIV door32.sys, ms, median)" "$socket_added" \
  "ZK120LI $(calc "%.2f" "$socket_door"), empty program $(calc "%.2f" "$socket_empty")" \
  "$(calc "%.2fx empty" "$socket_door / $socket_empty")" "-" ""

# The hang-up window at start-up: the longest delay after the exec at which
# a SIGHUP still ended a logoff unposted (before the handlers stood).
hangup_last=$(awk '/^window:/ { print $5 }' "$out/hangup.txt")
hangup_half=$(awk '/^window:/ { print $12 }' "$out/hangup.txt")
row "SIGHUP after ZK120LO's exec that still loses the logoff (us, last loss)" \
  "$hangup_last (at most half lost from $hangup_half)" "-" "-" "-" ""

# ---- the report ------------------------------------------------------------
# docs/performance.md and docs/node-scaling.svg from this run's figures.
write_report() {
  local doc=docs/performance.md plot=docs/node-scaling.svg
  for p in empty bare zarnik shell; do
    awk -F'\t' -v p=$p '$1 == p { print $2, $3, $4, $5 }' "$out/whole.tsv" | sort -n >"$out/plot-$p.dat"
  done
  if command -v gnuplot >/dev/null; then
    gnuplot -e "data='$out'; output='$plot'" bench/plot.gp
  else
    note "gnuplot is not installed: $plot is left as it was"
  fi
  {
    cat <<EOF
# Performance

Every figure below comes from one run of \`bench/run.sh --report\` (the README's benchmark
command), which rebuilds this page and the plot. Each figure stands beside what it is compared
with, measured in the same run.

- Machine: $machine.
- Run on $(date -u '+%Y-%m-%d'); whole runs wrote their NODE files to $fs_type.
- Key waits lasted ${wait_seconds} s each (\`bench/run.sh --full\` waits 30 s); whole runs were
  repeated $whole_runs times each, the shell loop a tenth as often.
- On a shared virtual machine a figure moves by several percent from run to run, most of all
  the fastest ones (sends of 64 KiB through a socket pair at gigabytes a second): a figure
  within a few percent of its goal can pass in one run and miss in the next.

EOF
    echo "| figure | Zarnik | compared with (same run) | ratio | goal | |"
    echo "|---|---|---|---|---|---|"
    awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' "$rows"
    if [ -f "$out/syscalls.tsv" ]; then
      cat <<EOF

## The cost of a node

What each node adds to a logon, ZK120LI beside the bare appends, from this run: the system
calls (\`strace -f -c\` of a run posting to 250 nodes against one posting to 10), the time of a
250-node run and the time each further node adds (both from the whole runs below).

| | ZK120LI | bare appends |
|---|---|---|
| system calls a posted node | $calls_zarnik | $calls_bare |
| logon run, 250 nodes (ms, median) | $(calc "%.2f" "$(whole zarnik 250 median_ms)") | $(calc "%.2f" "$(whole bare 250 median_ms)") |
| each further node (us) | $per_zarnik | $per_bare |
EOF
    fi
    cat <<EOF

## Whole runs and the node count

A logon run is \`ZK120LI DOOR.SYS\` started as a BBS starts it: a DOOR.SYS of a local node
(COM0:, no caller line), no terminal (headless), ZK.CFG and the templates ready, the caller on
node 1 of a BBS of N+1 nodes, so that N nodes get the alert. Each run is timed from fork to the
reaped child; CPU and peak memory (ru_maxrss) are the child's. Every run starts with an empty
semaphore directory, so each NODE file is created, as on a BBS that has shown and removed the
last alert. The references run turn about with it:

- empty C++ program (\`bench/ref_empty.cc\`): the floor of any process built like ours;
- bare appends (\`bench/ref_append.cc\`): the same alert bytes to the same files, each opened for
  appending, locked (exclusive fcntl lock, F_SETLKW), written in one write and closed;
- POSIX shell loop (\`bench/whole_run_shell.sh\`): the same appends from \`sh\`, each under
  \`flock\` and one \`printf\`.

![Wall time of a logon run by the number of nodes posted](node-scaling.svg)

| nodes | program | median ms | p10 ms | p90 ms | CPU ms | peak RSS KiB |
|---|---|---|---|---|---|---|
EOF
    for n in 1 4 16 64 250; do
      for p in empty bare zarnik shell; do
        awk -F'\t' -v p=$p -v n=$n '$1 == p && $2 == n {
          name = p == "zarnik" ? "**ZK120LI**" : p == "bare" ? "bare appends" : p == "empty" ? "empty C++" : "shell loop"
          printf "| %d | %s | %.3f | %.3f | %.3f | %.3f | %d |\n", $2, name, $3, $4, $5, $6, $7 }' "$out/whole.tsv"
      done
    done
    cat <<EOF

## Where a logon run's time goes

A run is start-up (the C++ runtime, the drop file, ZK.CFG, the two templates, the headless
console and the signal handlers: about a hundred system calls, a few tenths of a millisecond
over the empty program) and then, for each node, what the bare program does (open, lock,
write, close) plus one fstat under the lock: the file's kind, links and size (a FIFO or a
device is refused, so is a hard link, a file the BBS removed while the door waited is created
anew, and a failed write is cut back to the old end). A symbolic link is refused by the open
itself (O_NOFOLLOW), and the close releases the lock. The signals that end the process are
held once for all the nodes' appends, not around each write: a signal that comes meanwhile
ends the run once every node is posted, and a node whose file another program holds locked is
waited for with the signals let through. The semaphore directory is resolved once and read at
most once for all the nodes, and its filesystem is asked once whether a write there can fail
only on a flush: on a local disk (ext4, XFS, Btrfs, F2FS, tmpfs, overlay) the write itself
reports a full disk, so alerts are not flushed; on a network share and any other filesystem
each alert is flushed with fdatasync before the unlock, which costs one commit to the server
a node, and the signals are held around each append only.

Earlier builds made eight system calls a node where the bare program makes four: an fcntl
that made the descriptor block again and two rt_sigprocmask around each write besides the
fstat. The table's row of system calls a posted node counts them with \`strace -f -c\`: a run
of 250 nodes against one of 10, so that start-up cancels out, for ZK120LI and the bare
appends alike.

Earlier builds flushed every alert and walked and read the semaphore directory for every node;
on this kind of machine (ext4 on a virtual disk) a logon posting to 250 nodes took 120 to 230 ms,
18 to 30 times the bare program, each further node adding about half a millisecond.

## What each figure measures

- Screen writer: \`bench/writer_bench.cc\` feeds the same bytes in the same 4 KiB writes into an
  80 x 25 screen of the local screen writer, libvterm and libtsm, and copies them with memcpy;
  the inputs are the BBS art of the corpus, dense colour changes and cursor-positioned text.
- Key wait and key latency, caller's line: \`bench/whole_run_session_bench.cc\` opens a real
  session (the console on a pty as the sysop's screen; the caller on the BBS's pty, the BBS's
  socket, or a serial device, a pty opened by the UART driver) and measures the door's thread in
  \`DoorWaitKey\` while the caller is silent, then the time from a byte written at the far end to
  the end of the wait. The comparison is a thread that does nothing but poll the same line once
  a tick (and read it): the floor the system sets for a wake-up.
- SIGHUP at start-up: \`bench/hangup_window_bench.cc\` starts ZK120LO as a BBS starts a logoff
  (DOOR32.SYS, the caller's socket on descriptor 3, default signal dispositions) and sends it
  SIGHUP 0 to 1.5 ms after the exec, 30 times at each delay; a logoff is lost when the process
  ends by the signal or the other nodes lack the alert. What is left is the system's own start
  of the program (the kernel's exec and the loader), before its first instruction. Earlier
  builds installed the handlers with the local screen and loaded the shared C++ runtime
  first: there logoffs were still lost 1.5 ms after the exec, most of them up to 1.4 ms.
  Alone: \`build-bench/bench/hangup_window_bench\` (\`--program=PATH\` measures another build,
  \`--runs=N\` and \`--delays=0,100,...\` the rounds).
- Logon door on the BBS's socket: \`bench/logon_socket_bench.cc\` starts ZK120LI as WWIV's
  \`LOGON_CMD\` starts it (a WWIV tree of 4 nodes with \`ZK_WWIV\`, the door32.sys WWIV wrote,
  the caller's socket on its descriptor 4 with a reader at the far end, standard input and
  output on /dev/null, default signal dispositions; two callers on to post to), and the empty
  program the same way, turn about; the figure is the difference of the medians, fork to the
  reaped child. WWIV itself looks whether its door has ended only once a second (after ten
  waits of 100 ms on the caller's socket), so on WWIV any logon command, an empty one too,
  costs its caller about a second more; this figure is the door's own share of it.
- Key wait and latency, local keyboard; writes per flush: \`bench/console_bench.cc\` on a pty.
- Serial send: \`bench/serial_bench.cc\`, the drivers' send against a blocking write loop on the
  same kind of line, median of 9 rounds taken turn about.
- Output path: the session bench prints the corpus art line by line with \`DoorPrint\` (to the
  caller and the local screen) until the far end has read it all, against a plain write of each
  line to the same line. System calls per \`DoorPrint\` are counted by \`strace -c\` on the door's
  thread (the far ends are read by other threads, which strace without -f leaves out), one pass
  of the art against two, so that start-up cancels out. The local terminal is written only by a
  flush, at most once a timer tick.

## Debian's hardening flags, before and after

Measured once when the Linux builds took up Debian's hardening flags (stack protector,
\`_FORTIFY_SOURCE=2\`, a position-independent executable, relro and bindnow), on 2027-01-05: the
same source built with and without them, \`whole_run_bench --nodes=1,16,250 --runs=200\` run
three times on each build, turn about, on a machine that other work shared. The logon's cost
did not change beyond the spread from run to run; the peak memory grew by about 250 KiB. A
hang-up just after ZK120LO's exec is lost up to the same delay as before.

| logon run (median of the three runs' medians) | without | with the hardening flags |
|---|---|---|
| 1 node (ms) | 0.954 (0.85x bare appends) | 0.820 (0.84x bare appends) |
| 16 nodes (ms) | 1.205 (0.91x) | 1.185 (0.90x) |
| 250 nodes (ms) | 5.725 (1.03x) | 5.801 (1.05x) |
| 250 nodes, peak memory (KiB) | 2244 | 2496 |
| SIGHUP after ZK120LO's exec that still loses the logoff (\`hangup_window_bench\`, three runs) | last loss at 500 to 600 us; 128 to 147 of 480 lost | last loss at 500 to 600 us; 144 to 154 of 480 lost |

The raw output of every benchmark of this run is in \`build-bench/bench-results/\`.
EOF
  } >"$doc"
  note "wrote $doc and $plot"
}

# ---- print it ----------------------------------------------------------------
cpu=$(lscpu 2>/dev/null | awk -F: '/^Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
machine="${cpu:-unknown CPU}, $(nproc) cores, Linux $(uname -r)"
fs_type=$(df -T "$build" | awk 'NR == 2 { print $2 }')
header=$'figure\tZarnik\tcompared with (same run)\tratio\tgoal\t'
{
  echo "Zarnik benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $machine"
  echo "(key waits of ${wait_seconds} s, bench/run.sh --full for 30 s; whole runs: $whole_runs each, NODE files on $fs_type)"
  echo
  { echo "$header"; cat "$rows"; } | awk -F'\t' '
    { for (i = 1; i <= NF; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NR }
    END { for (r = 1; r <= n; ++r) { line = ""; for (i = 1; i <= 6; ++i) line = line sprintf("%-" w[i] "s  ", cell[r, i]); sub(/ +$/, "", line); print line
            if (r == 1) { line = ""; for (i = 1; i <= 6; ++i) { d = ""; for (k = 0; k < w[i]; ++k) d = d "-"; line = line d "  " } sub(/ +$/, "", line); print line } } }'
} | tee "$out/table.txt"

misses=$(awk -F'\t' '$6 == "MISS"' "$rows" | wc -l)
echo
echo "$(awk -F'\t' '$6 == "pass"' "$rows" | wc -l) goals met, $misses missed; raw outputs in $out/"
for s in "${skipped[@]}"; do echo "skipped: $s"; done

((report)) && write_report
exit 0
