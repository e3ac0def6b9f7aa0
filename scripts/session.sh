#!/usr/bin/env bash
# The main job: builds tessgate and holds a real MCP session with it over
# stdio, as an assistant would, printing each request and reply.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

server=$PWD/build/bin/tessgate
# The server looks up the launcher on PATH; use the one this checkout builds.
export PATH=$PWD/build/bin:$PATH

requests=(
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"session.sh","version":"1"}}}'
  '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
)

coproc SERVER { exec "$server" 2>/tmp/tessgate-session.$$.log; }
for req in "${requests[@]}"; do
  printf '\n>>> %s\n' "$req"
  printf '%s\n' "$req" >&"${SERVER[1]}"
  # Notifications get no reply.
  [[ $req == *'"id"'* ]] || continue
  IFS= read -r -t 60 reply <&"${SERVER[0]}"
  printf '<<< %s\n' "$reply"
done
exec {SERVER[1]}>&-
wait "$SERVER_PID" || true
printf '\n--- server diagnostics (stderr) ---\n'
cat /tmp/tessgate-session.$$.log
rm -f /tmp/tessgate-session.$$.log
