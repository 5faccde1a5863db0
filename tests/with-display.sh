#!/bin/sh
# Runs a Windows test program in a Wine prefix of its own, made under an X display
# of its own (Xvfb on a free display number). Wine shows windows only on an X
# display, and a prefix's desktop keeps the display it was made with: the build's
# shared prefix, made without one, shows none. A prefix of its own also gives the
# program its own dump folder and its own session's named objects, so that parts
# of the suite that each use them can run side by side.
#   with-display.sh WINE_RUN NAME PROGRAM [ARGS...]   (the prefix: the build's, then -NAME)
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" sh -c '
  run=$1
  name=$2
  shift 2
  MAROVENT_TEST_DISPLAY=$DISPLAY
  MAROVENT_TEST_PREFIX="$("$run" --prefix)-$name"
  export MAROVENT_TEST_DISPLAY MAROVENT_TEST_PREFIX
  "$run" --clone || exit 1
  "$run" "$@"
  code=$?
  "$run" --shutdown
  exit $code' with-display "$@"
