#!/bin/sh
# Uploads over https, through Wine's WinHTTP and its certificate checks, to a crash
# server on loopback: a certificate from a trusted authority gets the dump; one
# from an authority nobody trusts, or one for another name, gets nothing, and the
# dump is tried again later. Wine's certificate chains trust what the host's CA
# bundle holds; the test gives them an authority of its own in a private mount
# namespace (a folder of its own over /etc/ssl/certs, seen by this script and
# the programs it starts alone), so the machine's trust store is never touched.
#   https-upload-check.sh RECEIVER WINE_RUN PROGRAM
# Exits 77 (skipped) where no mount namespace can be made (not root).
set -u
if [ -z "${MAROVENT_IN_NAMESPACE:-}" ]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: no private mount namespace here (needs root)"
    exit 77
  fi
  exec unshare -m --propagation private env MAROVENT_IN_NAMESPACE=1 sh "$0" "$@"
fi
receiver=$1
run=$2
program=$3
here=$(cd "$(dirname "$0")" && pwd)
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
cd "$keys" || exit 1

# An authority and a certificate it signs for NAME: authority NAME CERT
authority() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1 test authority" \
    -keyout "$1-ca.key" -out "$1-ca.pem" 2>/dev/null
}
certificate() {  # AUTHORITY NAME FILE
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$3.key" -out "$3.csr" 2>/dev/null &&
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$2" > "$3.ext" &&
    openssl x509 -req -in "$3.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -CAcreateserial -days 2 \
      -extfile "$3.ext" -out "$3.pem" 2>/dev/null
}
authority trusted && authority stranger &&
  certificate trusted localhost good &&
  certificate stranger localhost untrusted &&
  certificate trusted other.example wrong-name || { echo "FAIL: openssl could not make the certificates"; exit 1; }

# Only the test's authority is trusted, here alone.
mount -t tmpfs tmpfs /etc/ssl/certs || { echo "FAIL: cannot mount over /etc/ssl/certs"; exit 1; }
cp trusted-ca.pem /etc/ssl/certs/ca-certificates.crt

status=0
for case in good untrusted wrong-name; do
  echo "== $case"
  MAROVENT_TEST_TLS_CERT="$keys/$case.pem" MAROVENT_TEST_TLS_KEY="$keys/$case.key" MAROVENT_TEST_HTTPS_CASE=$case \
    sh "$here/upload-check.sh" "$receiver" sh "$here/with-display.sh" "$run" client_tests_https "$program" \
      --gtest_filter=*UploadsGoOverHttps* || status=1
done
exit $status
