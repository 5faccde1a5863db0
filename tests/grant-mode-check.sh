#!/bin/sh
# Wine keeps a file's access list only as Unix mode bits: a file that was opened to
# local users shows up as group read-write-execute, one that was never granted has
# no group write bit (rw-r--r--, or rwxr-xr-x where its creator named its owner,
# which Wine maps to the mode of a file made with no access list). What the access
# list itself holds cannot be seen here.
#   grant-mode-check.sh granted PATH... ungranted PATH... (in any order)
# Each PATH may be a shell pattern; every pattern must match at least one file.
expect=
count=0
for arg in "$@"; do
  case "$arg" in
    granted|ungranted) expect=$arg; continue ;;
  esac
  matched=0
  for file in $arg; do
    [ -f "$file" ] || continue
    matched=1
    count=$((count + 1))
    mode=$(stat -c %A "$file")
    echo "$mode $file ($expect)"
    case "$expect:$mode" in
      granted:-???rwx*|ungranted:-????-*) ;;
      granted:*) echo "FAIL: $file was not opened to the group"; exit 1 ;;
      *) echo "FAIL: $file was opened to the group"; exit 1 ;;
    esac
  done
  [ "$matched" -eq 1 ] || { echo "FAIL: no file matches $arg"; exit 1; }
done
[ "$count" -ge 1 ] || { echo "FAIL: nothing to check"; exit 1; }
echo "$count files as expected"
