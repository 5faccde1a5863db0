#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, as root.
# Xvfb gives Wine an X display for the tests that need a window: without one,
# Wine cannot create windows at all.
# Idempotent: when everything is in place it returns in well under a second.
set -euo pipefail

packages=(
  g++-mingw-w64-i686-win32
  g++-mingw-w64-x86-64-win32
  libz-mingw-w64-dev
  wine wine32:i386 wine64
  cmake make
  googletest
  nlohmann-json3-dev
  lldb-14 python3-lldb-14
  xvfb xauth
  python3-werkzeug
  openssl libgnutls30:i386
  llvm-14-dev
  # The host tool's compiler, and the archives of zlib and terminfo, which it
  # links with LLVM's so that it needs no LLVM where it is unpacked.
  g++ zlib1g-dev libncurses-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: $1 needs root" >&2
    exit 1
  fi
}

# The URI of the configured Debian source that serves the bookworm suite, from
# deb822 .sources files or one-line .list entries; empty when there is none.
debian_mirror() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         {
           uri = ""; suite = 0
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); split($i, u, /[ \t]+/); uri = u[1] }
             if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) suite = 1
           }
           if (uri != "" && suite && uri !~ /security/) { print uri; exit }
         }' "$f"
  done | head -n 1 | grep . && return
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { if ($(i + 1) == "bookworm") print $i; break } }' | head -n 1
}

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  need_root "installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Wine's 32-bit loader is a 32-bit Linux program. Some virtual machines run a kernel
# without 32-bit user mode (exec fails with "Exec format error"); there it runs under
# qemu's user-mode emulator. Bookworm's qemu 7.2 spends about a minute starting each
# Wine process (its page tracking is slow on Wine's large address-space reservations),
# so the one from bookworm-backports is used: it starts a Wine program in a fraction
# of a second.
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  need_root "running 32-bit programs through qemu"
  if ! qemu-i386 --version 2>/dev/null | grep -qE 'version ([89]|[1-9][0-9])\.'; then
    if [ ! -f /etc/apt/sources.list.d/bookworm-backports.sources ]; then
      # The same Debian archive that the machine already uses for bookworm.
      mirror=$(debian_mirror)
      [ -n "$mirror" ] || { echo "setup: no configured Debian source for bookworm to add backports from" >&2; exit 1; }
      printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$mirror" > /etc/apt/sources.list.d/bookworm-backports.sources
    fi
    apt-get update -q
    apt-get install -y -q --no-install-recommends -t bookworm-backports qemu-user-static
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  # Re-register every time: the F flag pins the interpreter file that existed at
  # registration, which an upgrade of qemu replaces.
  if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
    echo -1 > /proc/sys/fs/binfmt_misc/qemu-i386
  fi
  interpreter=$(readlink -f "$(command -v qemu-i386)")
  printf '%s' ":qemu-i386:M::\\x7f\\x45\\x4c\\x46\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:${interpreter}:F" \
    > /proc/sys/fs/binfmt_misc/register
  /lib/ld-linux.so.2 --version >/dev/null
fi

# Breakpad's minidump_stackwalk, which the tests walk reduced dumps with as a crash
# server does: the npm package minidump ships it prebuilt for Linux (its install
# script, which would build Breakpad from source, is not run). The version and its
# digest are the lock file's.
stackwalk=$(cd "$(dirname "$0")/../tests/stackwalk" && pwd)
if [ ! -x "$stackwalk/node_modules/minidump/bin/linux-x64/minidump_stackwalk" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    need_root "installing npm"
    apt-get update -q
    apt-get install -y -q --no-install-recommends nodejs npm
  fi
  (cd "$stackwalk" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
