#!/usr/bin/env bash
# Installs the Debian packages that building and testing tessgate need, only
# when one is missing (apt-get update runs once, and only then). Uses sudo
# when not run as root.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libre2-dev libyaml-dev libssl-dev libutf8proc-dev libseccomp-dev
  clang-16 libclang-rt-16-dev  # the fuzz build (libFuzzer)
  bash coreutils procps util-linux iproute2 python3
  nodejs npm                 # the MCP client interoperability test
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js from another source ships npm inside its nodejs package.
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
read -ra missing <<<"${missing[*]}"
((${#missing[@]} == 0)) && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "deps: installing ${missing[*]}" >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
