#!/bin/sh
# Wine keeps a file's access list only as Unix mode bits: a dump that the watcher
# opened to local users shows up as group read-write-execute, one that was never
# granted keeps the default rw-r--r--. What the access list itself holds cannot be
# seen here.
#   grant-mode-check.sh DUMP_FOLDER UNGRANTED_FILE
folder=$1
ungranted=$2
count=0
for dump in "$folder"/MaroventTempFile*.dmp; do
  [ -f "$dump" ] || continue
  count=$((count + 1))
  mode=$(stat -c %A "$dump")
  echo "$mode $dump"
  case "$mode" in
    -???rwx*) ;;
    *) echo "FAIL: $dump was not opened to the group"; exit 1 ;;
  esac
done
[ "$count" -ge 1 ] || { echo "FAIL: no dumps in $folder"; exit 1; }
mode=$(stat -c %A "$ungranted")
echo "$mode $ungranted"
case "$mode" in
  -???rwx*) echo "FAIL: an ungranted file has group rights too, so the check shows nothing"; exit 1 ;;
esac
echo "$count dumps opened to local users"
