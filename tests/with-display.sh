#!/bin/sh
# Runs a Windows test program in a Wine prefix of its own, made under an X display
# of its own (Xvfb on a free display number), for tests whose programs create
# windows. Wine shows windows only on an X display, and a prefix's desktop keeps the
# display it was made with: the build's shared prefix, made without one, shows none.
#   with-display.sh WINE_RUN PROGRAM [ARGS...]
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" sh -c '
  run=$1
  shift
  MAROVENT_TEST_DISPLAY=$DISPLAY
  MAROVENT_TEST_PREFIX="$("$run" --prefix)-display"
  export MAROVENT_TEST_DISPLAY MAROVENT_TEST_PREFIX
  "$run" --init || exit 1
  "$run" "$@"
  code=$?
  "$run" --shutdown
  exit $code' with-display "$@"
