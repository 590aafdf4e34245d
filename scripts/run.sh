#!/usr/bin/env bash
# Installs what is missing, builds Kiru and kiru-gateway, starts the gateway unless one already answers on
# its port, then Kiru; the gateway started here is stopped when Kiru ends.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKIRU_BUILD_TESTS=OFF
cmake --build build --target kiru kiru-gateway

health=http://127.0.0.1:47615/api/health
answers() { curl -fsS --noproxy '*' --max-time 2 "$health" >/dev/null 2>&1; }

gateway=
stop_gateway() {
  if [ -n "$gateway" ]; then
    kill -TERM "$gateway" 2>/dev/null || true
    wait "$gateway" 2>/dev/null || true
  fi
}
trap stop_gateway EXIT

if answers; then
  echo "kiru-gateway already answers on 127.0.0.1:47615; using it"
else
  ./build/kiru-gateway &
  gateway=$!
  until answers; do
    if ! kill -0 "$gateway" 2>/dev/null; then
      gateway=
      echo "kiru-gateway did not start (its message is above); see README.md, \"The AI gateway\"" >&2
      exit 1
    fi
    sleep 0.1
  done
fi

status=0
./build/kiru || status=$?
exit "$status"
