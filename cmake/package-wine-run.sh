#!/bin/sh
# Runs a Windows program under Wine, for trying an application built against this
# package on Linux before a Windows machine has it:
#   wine-run.sh PROGRAM [ARGS...]   runs it and passes on its exit code
#   wine-run.sh --dump-folder       prints the host path of the dump folder
# In the Wine prefix that WINEPREFIX names, or else in one of its own,
# ~/.wine-marovent (never the user's ~/.wine), made at its first run.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-marovent}"
# Wine's own diagnostics would bury the program's output.
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono/Gecko install prompts, no desktop menu entries.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=,winemenubuilder.exe=d}"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run.sh: making the Wine prefix $WINEPREFIX (once)" >&2
  wineboot -i >/dev/null 2>&1 || { echo "wine-run.sh: Wine could not make $WINEPREFIX" >&2; exit 1; }
  # With a display Wine's debugger would show a dialog for the crash, after the
  # watcher has written its dump, and wait for somebody to close it.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  # The server writes the registry to disk as it ends: the prefix is made then.
  wineserver -w
fi

case "${1:-}" in
  "")
    echo "usage: wine-run.sh PROGRAM [ARGS...] | --dump-folder" >&2
    exit 2
    ;;
  --dump-folder)
    echo "$WINEPREFIX/drive_c/ProgramData/MaroventDumpFiles"
    ;;
  *)
    exec wine "$@"
    ;;
esac
