#!/usr/bin/env bash
# A ready demo BBS: four nodes sharing one semaphore directory, shown a screen
# at a time. The sysop configures Zarnik (ZK120LI with no ZK.CFG, answered as
# the sysop would type), Jade calls node 2 on a modem line and logs on and off
# (ZK120LI, then ZK120LO, as the BBS would start them), and the alerts that
# nodes 1, 3 and 4 got are shown as their callers will see them.
# The sysop's screen runs in tmux (80x25); the modem line is a null-modem pair
# of pseudo-terminals made by socat. On a terminal each step waits for Enter;
# --no-pause (or output that is not a terminal) prints the steps one after another.
set -euo pipefail
cd "$(dirname "$0")/.."
pause=1
[ "${1:-}" = --no-pause ] && pause=0
[ -t 1 ] && [ -r /dev/tty ] || pause=0
scripts/setup.sh >/dev/null
top=$PWD
bin=$top/build
run=$top/demo/run
rm -rf "$run"
mkdir -p "$run/bbs/sem" "$run/bbs/node2"
cp examples/ZARNIKT.ANS examples/ZARNIKT.ASC "$run/bbs/"
# Node 2's drop file: Jade on COM1, which ZK_COM1 points at the demo's modem line.
sed '1s/^COM0:/COM1:/' examples/demo/DOOR.SYS >"$run/bbs/node2/DOOR.SYS"

tmux_socket=zk-demo-$$
printf 'set -g alternate-screen off\nset -g status off\n' >"$run/tmux.conf"
sysop() { tmux -L "$tmux_socket" -f "$run/tmux.conf" "$@"; }
pids=()
cleanup() {
  sysop kill-server 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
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

page "1. The sysop configures Zarnik: ZK120LI with no ZK.CFG asks two questions"
door_on_screen config "'$bin/ZK120LI'"
sleep 1
sysop send-keys -t 0 -l "$run/bbs/sem"
sysop send-keys -t 0 Enter
sleep 0.5
sysop capture-pane -e -p -t 0 >"$run/config.screen"
sysop send-keys -t 0 -l 4
sysop send-keys -t 0 Enter
wait_for "$run/config.rc"
echo "The sysop's screen at the second question (the last two rows are the status area):"
screen "$run/config.screen"
echo "ZK.CFG now reads: $(tr '\r\n' '  ' <"$run/bbs/ZK.CFG")"

# The modem line: the door opens one end as its COM1, Jade's terminal is the other.
socat pty,raw,echo=0,link="$run/modem" pty,raw,echo=0,link="$run/jade" &
pids+=($!)
wait_for "$run/jade"
cat "$run/jade" >"$run/jade.bytes" &
pids+=($!)

page "2. Jade logs on and off at node 2: the BBS runs ZK120LI, then ZK120LO, with $run/bbs/node2/DOOR.SYS"
for program in ZK120LI ZK120LO; do
  door_on_screen "$program" "ZK_COM1='$run/modem' '$bin/$program' '$run/bbs/node2/DOOR.SYS'"
  wait_for "$run/$program.rc"
  sleep 0.2
  sysop capture-pane -e -p -t 0 >"$run/$program.screen"
  echo "$program: exit code $(cat "$run/$program.rc")"
done
echo "The sysop's screen as ZK120LO handed the line back to the BBS:"
screen "$run/ZK120LO.screen"
echo "Jade's terminal got $(wc -c <"$run/jade.bytes") bytes from the door: colours reset and the screen cleared."

for n in 1 3 4; do
  page "$((n == 1 ? 3 : n == 3 ? 4 : 5)). NODE$n.RA: what the caller on node $n sees"
  # Rendered through the door's own screen writer; the screen's empty bottom rows dropped.
  "$bin/zk-render" "$run/bbs/sem/NODE$n.RA" | sed -e :a -e '/^\(\x1b\[[0-9;]*m\| \)*$/{$d;N;ba' -e '}'
  printf '\033[0m'
done
echo
echo "Node 2 got no NODE2.RA: the caller's own node is skipped."
echo "The files are in $run/bbs/sem; ZK.CFG and the templates in $run/bbs."
