#!/bin/sh
# The shell reference of the whole-run figures: the same alerts appended the
# way a sysop's script would, each under a lock (flock(1) on the open file)
# and in one printf.
#   whole_run_shell.sh DIR COUNT OWN_NODE ALERT
dir=$1 count=$2 own=$3 alert=$4
node=1
while [ "$node" -le "$count" ]; do
  if [ "$node" -ne "$own" ]; then
    exec 9>>"$dir/NODE$node.RA"
    flock 9
    printf '%s' "$alert" >&9
    exec 9>&-
  fi
  node=$((node + 1))
done
