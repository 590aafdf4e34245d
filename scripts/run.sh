#!/usr/bin/env bash
# Installs what is missing, builds Kiru and kiru-gateway, starts the gateway unless one already answers on
# this user's socket (the one the packaged unit activates, say), then Kiru; the gateway started here is
# stopped when Kiru ends.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# KIRU_AI_BASE_URL empty: Kiru asks the gateway on the user's socket, whatever an earlier configure cached.
cmake -S . -B build -G Ninja -DKIRU_BUILD_TESTS=OFF -DKIRU_AI_BASE_URL=
cmake --build build --target kiru kiru-gateway

# Where both look for the socket: $XDG_RUNTIME_DIR/kiru, else /tmp/kiru-<uid>.
if [[ "${XDG_RUNTIME_DIR:-}" == /* ]]; then
  socket="${XDG_RUNTIME_DIR%/}/kiru/gateway.sock"
else
  socket="/tmp/kiru-$(id -u)/gateway.sock"
fi
answers() { curl -fsS --max-time 2 --unix-socket "$socket" http://localhost/api/health >/dev/null 2>&1; }

gateway=
stop_gateway() {
  if [ -n "$gateway" ]; then
    kill -TERM "$gateway" 2>/dev/null || true
    wait "$gateway" 2>/dev/null || true
  fi
}
trap stop_gateway EXIT

if answers; then
  echo "kiru-gateway already answers on $socket; using it"
else
  # It says "listening on" once its socket listens: a filter passes its output on to the terminal and tells
  # the script through a FIFO, which it closes unread when the gateway ends first.
  fifo_dir=$(mktemp -d)
  mkfifo -m 600 "$fifo_dir/ready"
  ./build/kiru-gateway 2> >(
    exec 3>"$fifo_dir/ready"
    told=
    while IFS= read -r line; do
      printf '%s\n' "$line" >&2
      if [ -z "$told" ] && [[ "$line" == *"listening on"* ]]; then
        echo listening >&3
        exec 3>&-
        told=1
      fi
    done
  ) &
  gateway=$!
  listening=
  read -r listening <"$fifo_dir/ready" || true
  rm -rf "$fifo_dir"
  if [ -z "$listening" ] || ! answers; then
    echo "kiru-gateway did not start (its message is above); see README.md, \"The AI gateway\"" >&2
    exit 1
  fi
fi

status=0
./build/kiru || status=$?
exit "$status"
