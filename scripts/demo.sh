#!/usr/bin/env bash
# A ready demo BBS: four nodes sharing one semaphore directory, shown a screen
# at a time. The sysop configures Zarnik (ZK120LI with no ZK.CFG, answered as
# the sysop would type), Jade calls node 2 on a modem line and logs on and off
# (ZK120LI, then ZK120LO, as the BBS would start them), and the alerts the
# other nodes got are shown as their callers will see them; then node 3's
# caller is shown them and NODE3.RA is emptied.
# The sysop's screen runs in tmux (80x25); the modem line is a null-modem pair
# of pseudo-terminals made by socat. On a terminal each step waits for Enter;
# --no-pause (or output that is not a terminal) prints the steps one after another.
#   scripts/demo.sh [--no-pause] [--no-setup]
# --no-setup  installs and builds nothing: the programs already built are used
# Installs only what it needs (build tools, GoogleTest, tmux, socat; apt-get),
# builds ZK120LI, ZK120LO, zk-render and zk-alerts into build/ (ZK_BUILD_DIR to change it)
# with the flags of the test builds, so that scripts/test.sh reuses the build,
# and runs them in a directory of their own in the temporary directory, removed
# at the end (ZK_DEMO_DIR=DIR runs them in DIR instead and keeps the files there):
# nothing is installed on the system and nothing is left in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
pause=1 setup=1
for arg in "$@"; do
  case $arg in
    --no-pause) pause=0 ;;
    --no-setup) setup=0 ;;
    *) echo "usage: scripts/demo.sh [--no-pause] [--no-setup]" >&2; exit 2 ;;
  esac
done
[ -t 1 ] && [ -r /dev/tty ] || pause=0
top=$PWD
# The programs the demo runs, and all it builds.
programs=(ZK120LI ZK120LO zk-render zk-alerts)
bin=${ZK_BUILD_DIR:-build}
case $bin in /*) ;; *) bin=$top/$bin ;; esac
keep=0
if [ -n "${ZK_DEMO_DIR:-}" ]; then
  keep=1 run=$ZK_DEMO_DIR
  case $run in /*) ;; *) run=$top/$run ;; esac
fi

if ((setup)); then
  echo "demo: checking the packages it needs (build tools, GoogleTest, tmux, socat)"
  scripts/setup.sh --no-build
  echo "demo: building ${programs[*]} (a minute or two the first time)"
  mkdir -p "$bin"
  # ZK_WERROR as scripts/test.sh sets it: other flags would make the tests build it all again.
  if ! { cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_WERROR=ON &&
    cmake --build "$bin" -j"$(nproc)" --target "${programs[@]}"; } >"$bin/demo-build.log" 2>&1; then
    tail -n 30 "$bin/demo-build.log" >&2
    echo "demo: the build failed; the whole log is $bin/demo-build.log" >&2
    exit 1
  fi
  echo
fi

if ((keep)); then
  rm -rf "$run"
  mkdir -p "$run"
else
  run=$(mktemp -d "${TMPDIR:-/tmp}/zk-demo-XXXXXX")
fi
mkdir -p "$run/bbs/sem" "$run/bbs/node2"
cp examples/ZARNIKT.ANS examples/ZARNIKT.ASC "$run/bbs/"
# Node 2's drop file: Jade on COM1, which ZK_COM1 points at the demo's modem line.
sed '1s/^COM0:/COM1:/' examples/demo/DOOR.SYS >"$run/bbs/node2/DOOR.SYS"

# The tmux server's socket lives in a directory of its own, removed at the end
# (tmux leaves its socket behind when its server ends).
tmux_dir=$(mktemp -d)
printf 'set -g alternate-screen off\nset -g status off\n' >"$tmux_dir/tmux.conf"
sysop() { tmux -S "$tmux_dir/sock" -f "$tmux_dir/tmux.conf" "$@"; }
pids=()
cleanup() {
  sysop kill-server 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmux_dir"
  ((keep)) || rm -rf "$run"
}
trap cleanup EXIT

# wait_for FILE: up to 10 s for a file to appear.
wait_for() {
  for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "demo: $1 never appeared" >&2
  exit 1
}
# page TITLE: starts a step; on a terminal, the last one waits for Enter first.
first=1
page() {
  if ((!first)); then
    if ((pause)); then
      printf '\n\033[2m── Enter: next step ──\033[0m'
      read -r _ </dev/tty
      printf '\033[H\033[2J'
    else
      echo
    fi
  fi
  first=0
  printf '\033[1m%s\033[0m\n' "$1"
}
# screen FILE: a captured 80x25 screen, runs of empty rows folded into one line.
screen() {
  awk '{ plain = $0; gsub(/\033\[[0-9;]*m/, "", plain) }
       plain ~ /^ *$/ { blank++; next }
       { if (blank == 1) print ""; else if (blank > 1) printf "\033[0;2m   ⋮ %d empty rows\033[0m\n", blank
         blank = 0; print $0 "\033[0m" }
       END { if (blank > 1) printf "\033[0;2m   ⋮ %d empty rows\033[0m\n", blank }' "$1"
}
# door_on_screen NAME COMMAND: runs the door in the sysop's 80x25 terminal.
door_on_screen() {
  local name=$1
  shift
  sysop kill-server 2>/dev/null || true
  rm -f "$run/$name.rc"
  sysop new-session -d -x 80 -y 25 "cd '$run/bbs' && $*; echo \$? >'$run/$name.rc'; sleep 600"
}
# node_files: each node's file, its size, and what it holds.
node_files() {
  for n in 1 2 3 4; do
    local file=$run/bbs/sem/NODE$n.RA what
    if [ ! -e "$file" ]; then
      printf '  NODE%d.RA  %-10s %s\n' "$n" "none" "${1:-}"
      continue
    fi
    if [ ! -s "$file" ]; then
      what="empty: its caller has been shown the alerts"
    elif ((n == 1)); then
      what="the two alerts of page 3"
    elif cmp -s "$file" "$run/bbs/sem/NODE1.RA"; then
      what="the same bytes as NODE1.RA"
    else
      what="other alerts than NODE1.RA"
    fi
    printf '  NODE%d.RA  %-10s %s\n' "$n" "$(wc -c <"$file") bytes" "$what"
  done
}

page "1. The sysop configures Zarnik: ZK120LI with no ZK.CFG asks two questions"
door_on_screen config "'$bin/ZK120LI'"
sleep 1
# The door's directory is the BBS's (bbs/ here): the semaphore directory is
# typed relative to it, which fits the 50-character field wherever the demo runs.
sysop send-keys -t 0 -l sem
sysop send-keys -t 0 Enter
sleep 0.5
sysop capture-pane -e -p -t 0 >"$run/config.screen"
sysop send-keys -t 0 -l 4
sysop send-keys -t 0 Enter
wait_for "$run/config.rc"
echo "The sysop's screen at the second question (its last two rows: the status area):"
screen "$run/config.screen"
echo "ZK.CFG now holds the answers, a line each:"
tr -d '\r' <"$run/bbs/ZK.CFG" | sed 's/^/  /'

# The modem line: the door opens one end as its COM1, Jade's terminal is the other.
socat pty,raw,echo=0,link="$run/modem" pty,raw,echo=0,link="$run/jade" &
pids+=($!)
wait_for "$run/jade"
cat "$run/jade" >"$run/jade.bytes" &
pids+=($!)

page "2. Jade logs on and off at node 2: the BBS runs ZK120LI, then ZK120LO"
echo "Both get the drop file the BBS wrote for Jade:"
echo "  bbs/node2/DOOR.SYS (the door's directory is bbs/)"
for program in ZK120LI ZK120LO; do
  door_on_screen "$program" "ZK_COM1='$run/modem' '$bin/$program' '$run/bbs/node2/DOOR.SYS'"
  wait_for "$run/$program.rc"
  sleep 0.2
  sysop capture-pane -e -p -t 0 >"$run/$program.screen"
  echo "$program: exit code $(cat "$run/$program.rc")"
done
echo "The sysop's screen as ZK120LO handed the line back to the BBS:"
screen "$run/ZK120LO.screen"
echo "Jade's terminal got $(wc -c <"$run/jade.bytes") bytes from the door: colours reset, the screen cleared."

page "3. NODE1.RA: what the caller on node 1 sees, the logon and the logoff"
# Rendered through the door's own screen writer; the screen's empty bottom rows dropped.
"$bin/zk-render" "$run/bbs/sem/NODE1.RA" | sed -e :a -e '/^\(\x1b\[[0-9;]*m\| \)*$/{$d;N;ba' -e '}'
printf '\033[0m'

page "4. Every other node got the same two alerts; node 2, Jade's own, none"
node_files "Jade's own node is skipped"
echo
echo "Each alert is ZARNIKT.ANS, its third line followed by the caller's name and the"
echo "message; that line of the logon in NODE3.RA, ESC for the escape character:"
sed -n 3p "$run/bbs/sem/NODE3.RA" | iconv -f CP437 -t UTF-8 | sed 's/\x1b/ESC/g; s/\r$//; s/^/  /'

page "5. Node 3's caller is shown the alerts, and NODE3.RA is emptied"
echo "A BBS that does not show NODE<n>.RA itself runs zk-alerts: 'zk-alerts show"
echo "DROPFILE' as a door, or 'zk-alerts take N' in a script of its own, as here:"
taken=$(cd "$run/bbs" && "$bin/zk-alerts" take 3 | wc -c)
echo "  zk-alerts take 3: $taken bytes to its output, both alerts"
echo
node_files "Jade's own node is skipped"
echo
echo "Node 4's alerts stay in NODE4.RA until its caller is shown them."
if ((keep)); then
  echo "The node files: $run/bbs/sem/NODE<n>.RA"
  echo "ZK.CFG and the templates: $run/bbs"
else
  echo "The demo's files are removed now; ZK_DEMO_DIR=DIR keeps them in DIR."
fi
