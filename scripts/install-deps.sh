#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need that this machine
# lacks. Installs nothing that is already there.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libreadline-dev libxxhash-dev libgtest-dev
          libgmock-dev libbenchmark-dev python3)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
