#!/usr/bin/env bash
# Records real programs' output at 80x24 inside a detached tmux pane.
# Usage: record.sh OUT.bin COMMAND [KEY|sleep:SECONDS]...  (keys go to tmux send-keys)
set -euo pipefail
out=$1; cmd=$2; shift 2
sock=orvel-rec-$$
raw=$(mktemp)
tmux -L "$sock" -f /dev/null start-server \; set -g history-limit 100000 \; set -g status off \
  \; new-session -d -x 80 -y 24 -s rec "TERM=xterm-256color LANG=C.UTF-8 TZ=UTC script -q -c \"$cmd\" --log-out $raw; sleep 1000"
sleep 1
for k in "$@"; do
  if [[ $k == sleep:* ]]; then sleep "${k#sleep:}"; else tmux -L "$sock" send-keys -t rec "$k"; sleep 0.4; fi
done
sleep 1
tmux -L "$sock" kill-server || true
python3 - "$raw" "$out" <<'PY'
import sys
b = open(sys.argv[1], 'rb').read()
b = b[b.index(b'\n') + 1:]
i = b.rfind(b'\nScript done on')
if i >= 0: b = b[:i]
open(sys.argv[2], 'wb').write(b)
PY
rm -f "$raw"
ls -l "$out"
