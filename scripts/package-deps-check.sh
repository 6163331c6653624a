#!/usr/bin/env bash
# Shows what installing the `ferrowick` package alone pulls onto a minimal root of the Debian
# release it was built for (its changelog names it: the release of the machine that built it),
# without and with its recommends, and fails if either includes any GTK, X11 or Wayland
# library, or if the recommends bring none of the CJK fonts the package names. Needs root,
# debootstrap and the network. Usage: package-deps-check.sh [build dir] [chroot dir]
# A chroot dir that already holds a minimal root is used as it is (the release check hands
# over a pristine one); otherwise one is made there.
set -euo pipefail
build=${1:-build}
root=${2:-/var/tmp/ferrowick-minbase}

package=$(ls "$build"/ferrowick_*.deb 2> /dev/null | head -1)
if [ -z "$package" ]; then
  (cd "$build" && cpack -G DEB > /dev/null)
  package=$(ls "$build"/ferrowick_*.deb | head -1)
fi
# The changelog's first line: "ferrowick (VERSION) RELEASE; urgency=...".
release=$(dpkg-deb --fsys-tarfile "$package" |
  tar -xOf - ./usr/share/doc/ferrowick/changelog.Debian.gz | gzip -dc | head -1 |
  sed -nE 's/^[^ ]+ \([^)]*\) ([a-z]+);.*/\1/p')
if [ -z "$release" ]; then
  echo "the package's changelog names no release: nothing checked"
  exit 1
fi

if [ ! -x "$root/usr/bin/apt-get" ]; then
  if ! command -v debootstrap > /dev/null; then
    echo "debootstrap is missing (apt-get install debootstrap): nothing checked"
    exit 1
  fi
  # The first Debian mirror this machine's own apt uses (enabled files only).
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2> /dev/null |
    grep -oE '^(URIs:|deb) +https?://[^ ]+' | awk '{print $2}' | grep -E '/debian/?$' |
    head -1 || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  if ! debootstrap --variant=minbase "$release" "$root" "$mirror" > "$root.log" 2>&1; then
    echo "debootstrap of $release failed (see $root.log): nothing checked"
    exit 1
  fi
fi
found=$(. "$root/etc/os-release" && echo "${VERSION_CODENAME:-}")
if [ "$found" != "$release" ]; then
  echo "$root holds '${found:-no release}', but the package was built for $release: nothing checked"
  exit 1
fi
name=$(basename "$package")
cp "$package" "$root/tmp/"
trap 'rm -f "$root/tmp/$name"' EXIT
chroot "$root" apt-get update -qq
gui='^(libgtk|libgdk|libx11|libxcb|libwayland|libxext|libxrender|libcairo|libpango)'
plan=$(chroot "$root" apt-get install -s --no-install-recommends "/tmp/$name")
pulled=$(awk '/^Inst /{print $2}' <<< "$plan" | sort)
echo "installing $name on a minimal $release pulls $(wc -l <<< "$pulled") packages:"
printf '%s\n' "$pulled" | paste -sd' ' | fold -s -w 96
if grep -E "$gui" <<< "$pulled"; then
  echo "GUI libraries pulled (above)" >&2
  exit 1
fi
echo "no GTK, X11 or Wayland library"

# With its recommends as apt installs them by default: ferrowick-dialogs is not in the archive,
# so what this adds is the font and what the font brings.
plan=$(chroot "$root" apt-get install -s -o APT::Install-Recommends=true "/tmp/$name")
recommended=$(awk '/^Inst /{print $2}' <<< "$plan" | sort | comm -23 - <(printf '%s\n' "$pulled"))
echo "its recommends add $(grep -c . <<< "$recommended" || true) packages:"
printf '%s\n' "$recommended" | paste -sd' ' | fold -s -w 96
if grep -E "$gui" <<< "$recommended"; then
  echo "GUI libraries pulled by the recommends (above)" >&2
  exit 1
fi
fonts=$(dpkg-deb -f "$package" Recommends | tr ',|' '\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' |
  grep '^fonts-' || true)
brought=$(grep -Fxf <(printf '%s\n' "$fonts") <<< "$recommended" || true)
already=$(for font in $fonts; do
  chroot "$root" dpkg-query -W -f='${Status}' "$font" 2> /dev/null |
    grep -q '^install ok installed$' && echo "$font"
done || true)
if [ -n "$brought" ]; then
  echo "the recommends bring the font $brought; still no GTK, X11 or Wayland library"
elif [ -n "$already" ]; then
  echo "the font $already is already there; no GTK, X11 or Wayland library"
else
  echo "the recommends bring none of the fonts the package names ($(paste -sd' ' <<< "$fonts"))" >&2
  exit 1
fi
