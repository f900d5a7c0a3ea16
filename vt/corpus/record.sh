#!/usr/bin/env bash
# Records real programs' output at 80x24 inside a detached tmux pane.
# Usage: record.sh OUT.bin COMMAND [KEY|sleep:SECONDS]...  (keys go to tmux send-keys)
set -euo pipefail
out=$1; cmd=$2; shift 2
dir=$(mktemp -d)
sock=$dir/socket
raw=$(mktemp)
tmux -S "$sock" -f /dev/null start-server \; set -g history-limit 100000 \; set -g status off \
  \; new-session -d -x 80 -y 24 -s rec "TERM=xterm-256color LANG=C.UTF-8 TZ=UTC script -q -c \"$cmd\" --log-out $raw; sleep 1000"
sleep 1
for k in "$@"; do
  if [[ $k == sleep:* ]]; then sleep "${k#sleep:}"; else tmux -S "$sock" send-keys -t rec "$k"; sleep 0.4; fi
done
sleep 1
tmux -S "$sock" kill-server || true
# Drop script's own first line and its closing "Script done" line.
perl -0777 -pe 's/\A[^\n]*\n//; s/\nScript done on.*\z//s' "$raw" > "$out"
rm -rf "$raw" "$dir"
ls -l "$out"
