#!/usr/bin/env bash
# A real run of the presenter remote against LibreOffice Impress, too heavy
# for CI: a private Xvfb, a fresh office profile that accepts the helper's
# pipe, a generated three-slide presentation with notes, then the commands a
# phone sends, each answered with the state the phone would receive. The
# first line runs before the office is up and shows the documented denial.
#
#   tests/manual/impress_presenter.sh [build directory]
#
# Needs libreoffice-impress and python3-uno (not in install-deps.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/test}
probe=$build/tests/presenter_probe
[ -x "$probe" ] || { echo "build presenter_probe first (ninja -C $build presenter_probe)" >&2; exit 1; }
command -v soffice >/dev/null || { echo "LibreOffice Impress is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/corvane-impress-XXXXXX)
cleanup() {
  [ -n "${office:-}" ] && kill "$office" 2>/dev/null && wait "$office" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 30 number <&3
export DISPLAY=:$number

echo "== before the office accepts the pipe"
"$probe" refresh

# The same setting a user makes once in Tools > Options > Advanced > Expert
# Configuration (ooSetupConnectionURL), given here on the command line.
HOME=$work soffice -env:UserInstallation=file://$work/profile --norestore --nologo --nodefault \
  "--accept=pipe,name=corvane-impress;urp;StarOffice.ServiceManager" >/dev/null 2>&1 &
office=$!
for _ in $(seq 1 300); do
  /usr/bin/python3 -I "$here/make_deck.py" corvane-impress "$work/deck.odp" 2>/dev/null && break
  sleep 0.2
done

echo "== with the deck in front"
"$probe" refresh next next next previous start next refresh previous stop refresh
