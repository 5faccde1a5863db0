#!/bin/sh
# Runs a test program beside a crash server on loopback (tests/crash-receiver.py),
# started here on a free port and ended after it. The program finds the server's
# port and state folder in MAROVENT_TEST_UPLOAD_PORT and MAROVENT_TEST_UPLOAD_STATE
# (which holds stuck.fifo, a pipe that nobody writes).
#   upload-check.sh RECEIVER COMMAND [ARGS...]
# With MAROVENT_TEST_TLS_CERT and MAROVENT_TEST_TLS_KEY set (PEM files), the server
# speaks https with that certificate.
receiver=$1
shift
state=$(mktemp -d)
# A named pipe that nobody writes: no file to copy, for a test that attaches one.
mkfifo "$state/stuck.fifo"
# Debian's own Python, for which the set-up installs Werkzeug (not whatever
# other Python comes first on the PATH).
/usr/bin/python3 "$receiver" "$state" ${MAROVENT_TEST_TLS_CERT:+"$MAROVENT_TEST_TLS_CERT" "$MAROVENT_TEST_TLS_KEY"} &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$state"' EXIT
for wait in $(seq 1 100); do
  [ -s "$state/port" ] && break
  kill -0 $server 2>/dev/null || { echo "FAIL: the crash server did not start"; exit 1; }
  sleep 0.1
done
[ -s "$state/port" ] || { echo "FAIL: the crash server did not say its port"; exit 1; }
MAROVENT_TEST_UPLOAD_PORT=$(cat "$state/port")
MAROVENT_TEST_UPLOAD_STATE=$state
export MAROVENT_TEST_UPLOAD_PORT MAROVENT_TEST_UPLOAD_STATE
"$@"
