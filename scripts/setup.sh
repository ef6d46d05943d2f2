#!/usr/bin/env bash
# Installs the system packages of the lists named: `run` (scripts/packages-run.txt: what
# building and running the host needs) and `test` (scripts/packages.txt: what the tests
# add); no argument installs both. Idempotent and non-interactive: it asks apt only for
# what is missing, and refreshes the package lists first then.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

(($# > 0)) || set -- run test
lists=()
for list in "$@"; do
  case "$list" in
    run) lists+=("$here/packages-run.txt") ;;
    test) lists+=("$here/packages.txt") ;;
    *) echo "setup: unknown list '$list' (run, test)" >&2; exit 2 ;;
  esac
done

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
((${#missing[@]} == 0)) && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The downloaded archives are not needed once installed; on a build machine
# they take gigabytes the build needs.
$sudo apt-get clean
