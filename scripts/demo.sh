#!/usr/bin/env bash
# A ready demo BBS: four nodes sharing one semaphore directory. Jade logs on
# and off at node 2 (ZK120LI, then ZK120LO, as the BBS would start them); the
# alerts that nodes 1, 3 and 4 got are then shown as their callers will see them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
top=$PWD
bin=$top/build
run=$top/demo/run
rm -rf "$run"
mkdir -p "$run/bbs/sem" "$run/bbs/node2"
cp examples/ZARNIKT.ANS examples/ZARNIKT.ASC "$run/bbs/"
# ZK.CFG as the configuration program writes it: the semaphore directory, the node count.
printf '%s\r\n4\r\n' "$run/bbs/sem" > "$run/bbs/ZK.CFG"
# Node 2's drop file: a local node (COM0:), so no modem is needed for the demo.
cp examples/demo/DOOR.SYS "$run/bbs/node2/DOOR.SYS"

cd "$run/bbs"
echo "Jade logs on at node 2:  ZK120LI $run/bbs/node2/DOOR.SYS"
"$bin/ZK120LI" "$run/bbs/node2/DOOR.SYS"
echo "  exit code $?"
echo "Jade logs off at node 2: ZK120LO $run/bbs/node2/DOOR.SYS"
"$bin/ZK120LO" "$run/bbs/node2/DOOR.SYS"
echo "  exit code $?"
echo

for n in 1 2 3 4; do
  f=$run/bbs/sem/NODE$n.RA
  if [ -f "$f" ]; then
    echo "──── NODE$n.RA: what the caller on node $n sees ────"
    # Render through the door's own screen writer; drop the screen's empty bottom rows.
    "$bin/zk-render" "$f" | sed -e :a -e '/^\(\x1b\[[0-9;]*m\| \)*$/{$d;N;ba' -e '}'
    printf '\033[0m\n'
  else
    echo "──── node $n: no NODE$n.RA (the caller's own node is skipped) ────"
    echo
  fi
done
echo "The files are in $run/bbs/sem; ZK.CFG and the templates in $run/bbs."
