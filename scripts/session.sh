#!/usr/bin/env bash
# The main job: builds tessgate and holds a real MCP session with it over
# stdio, as an assistant would: handshake, tool listing, then execute_code
# calls in the sandbox. Each request and reply is printed, with the text a
# tool call returns shown as it would read.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

server=$PWD/build/bin/tessgate
# The server looks up the launcher on PATH; use the one this checkout builds.
export PATH=$PWD/build/bin:$PATH

# A file outside every grant of the default profile, for the sandbox to refuse.
secret=$(mktemp /tmp/tessgate-secret.XXXXXX)
echo "not for the sandbox" >"$secret"
log=$(mktemp /tmp/tessgate-session-log.XXXXXX)
trap 'rm -f "$secret" "$log"' EXIT

call() {  # call ID CODE
  local code
  code=$(printf '%s' "$2" | sed 's/\\/\\\\/g; s/"/\\"/g')
  printf '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"execute_code","arguments":{"code":"%s","timeout":10}}}' "$1" "$code"
}

requests=(
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"session.sh","version":"1"}}}'
  '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  "$(call 3 'echo "hello from $(pwd)"; uname -sr; ls -ld . ; echo made > note.txt && cat note.txt')"
  "$(call 4 "cat $secret")"
  "$(call 5 'rm -rf /')"
)

show() {  # the text of a result or the message of an error, unescaped
  command -v python3 >/dev/null || return 0
  python3 -c '
import json, sys
m = json.loads(sys.argv[1])
if "result" in m and "content" in m["result"]:
    print("    text: " + m["result"]["content"][0]["text"].rstrip("\n").replace("\n", "\n          "))
elif "error" in m:
    print("    error %d: %s" % (m["error"]["code"], m["error"]["message"].replace("\n", "\n          ")))
' "$1"
}

coproc SERVER { exec "$server" 2>"$log"; }
for req in "${requests[@]}"; do
  printf '\n>>> %s\n' "$req"
  printf '%s\n' "$req" >&"${SERVER[1]}"
  [[ $req == *'"id"'* ]] || continue  # notifications get no reply
  IFS= read -r -t 60 reply <&"${SERVER[0]}"
  printf '<<< %s\n' "$reply"
  show "$reply"
done
exec {SERVER[1]}>&-
wait "$SERVER_PID" || true
printf '\n--- server diagnostics (stderr) ---\n'
cat "$log"
printf '\n--- audit logs in %s ---\n' "${HOME}/.local/state/tessgate"
for f in executions tokens security; do
  [[ -f $HOME/.local/state/tessgate/$f.jsonl ]] && { echo "$f.jsonl (last lines):"; tail -n 3 "$HOME/.local/state/tessgate/$f.jsonl"; }
done
