#!/usr/bin/env bash
# Fails when an include runs against the layering of src/:
#
#   base <- protocol <- transport <- {streaming, input, system, files, context} <- host <- shell <- app
#
# Interfaces in platform/ see base and protocol only; fakes see the interfaces;
# a Linux technology library (platform/linux/<tech>) sees the interfaces, its
# own folder and the libraries its CMake entry lists as DEPS; system headers of
# X11, FFmpeg, OpenSSL, PulseAudio, Boost, GLib and the like appear only under
# platform/linux (the protocol keeps OpenSSL and ICU inside its .cpp files).
set -euo pipefail
cd "$(dirname "$0")/../src"

# What each layer may include besides itself.
declare -A allowed=(
  [base]=""
  [protocol]="base"
  [platform]="base protocol"
  [platform/fake]="base protocol platform"
  [transport]="base protocol platform"
  [streaming]="base protocol platform transport"
  [input]="base protocol platform transport"
  [system]="base protocol platform transport"
  [files]="base protocol platform transport"
  [context]="base protocol platform transport"
  [host]="base protocol platform transport streaming input system files context"
  [shell]="base protocol platform transport streaming input system files context host"
  [app]="base protocol platform transport streaming input system files context host shell platform/linux"
)

# Linux technology libraries and what their CMake entry says they may use.
linux_cmake=platform/linux/CMakeLists.txt
for tech_dir in platform/linux/*/; do
  tech=$(basename "$tech_dir")
  deps=$(grep -E "^corvane_linux_library\($tech( |\))" "$linux_cmake" | grep -oE 'corvane_linux_[a-z0-9]+' \
    | sed 's/corvane_linux_//' | sed 's#^#platform/linux/#' | tr '\n' ' ' || true)
  allowed[platform/linux/$tech]="base protocol platform $deps"
done

# The layer a path belongs to: the longest known prefix.
layer_of() {
  local path=$1
  case $path in
    platform/linux/*/*) echo "platform/linux/$(echo "$path" | cut -d/ -f3)" ;;
    platform/linux/*) echo "platform/linux" ;;
    platform/fake/*) echo "platform/fake" ;;
    platform/*) echo "platform" ;;
    *) echo "${path%%/*}" ;;
  esac
}

# May a file in layer $1 include a header of layer $2?
may_include() {
  local from=$1 to=$2
  [ "$from" = "$to" ] && return 0
  [ "$from" = "platform/linux" ] && case $to in base | protocol | platform | platform/linux/*) return 0 ;; esac
  local ok
  for ok in ${allowed[$from]-}; do
    [ "$ok" = "$to" ] && return 0
    # app may use every Linux library (main.cpp picks the back ends).
    [ "$ok" = "platform/linux" ] && case $to in platform/linux*) return 0 ;; esac
  done
  return 1
}

system_headers='^#include <(X11/|xcb/|xkbcommon/|libav|libsw|openssl/|pulse/|boost/|glib|gio/|gdk|gtk/|atspi|libsecret/|avahi|turbojpeg|qrencode|unicode/|dbus/|pipewire/|spa/)'

failures=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  if [ -z "${allowed[$from]+x}" ] && [ "$from" != "platform/linux" ]; then
    echo "check-layers: $file is in no known layer ($from)" >&2
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r include; do
    to=$(layer_of "$include")
    if ! may_include "$from" "$to"; then
      echo "check-layers: $file ($from) includes $include ($to)" >&2
      failures=$((failures + 1))
    fi
  done < <(sed -nE 's/^#include "([^"]+)".*/\1/p' "$file" | grep '/' || true)
  case $from in
    platform/linux*) ;;
    *)
      if [ "$from" = protocol ] && [[ $file == *.cpp ]]; then
        bad=$(grep -E "$system_headers" "$file" | grep -vE '<(openssl/|unicode/)' || true)
      else
        bad=$(grep -E "$system_headers" "$file" || true)
      fi
      if [ -n "$bad" ]; then
        echo "check-layers: $file ($from) includes a system library header: $bad" >&2
        failures=$((failures + 1))
      fi
      ;;
  esac
done < <(find . -name '*.hpp' -o -name '*.cpp' | sed 's#^\./##' | grep -v '^app/.*\.in$' | sort)

if [ "$failures" -ne 0 ]; then
  echo "check-layers: $failures include(s) against the layering" >&2
  exit 1
fi
echo "check-layers: every include follows the layering"
