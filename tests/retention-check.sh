#!/bin/sh
# A crash loop cannot fill the disk: an application that keeps 3 dumps crashes five
# times in a row into a folder that also holds another program's dump, a link
# named like a dump and a file of random bytes. After every crash the folder holds
# at most the 3 kept and the new one (each start prunes); at the end the 3 newest
# by the time each dump records are kept, across dump numbers that were freed and
# used again; everything else is untouched byte for byte.
#   retention-check.sh BUILD_DIR
build=$(cd "$1" && pwd)
run="$build/wine-run.sh"
prefix=$("$run" --prefix)
folder="$prefix/drive_c/ProgramData/MaroventDumpFiles"
outside="$build/retention"
driver="$build/bin/HandoffDriver.exe"
watcher="$build/bin/MaroventAppWatcher.exe"

fail() { echo "FAIL: $*"; exit 1; }
windows() { printf 'Z:%s' "$1" | tr / '\\'; }
# The dumps in the folder that are none of the other program's and none planted,
# each with its checksum (a number used again names another dump).
own_dumps() {
  for f in $(ls "$folder" | grep -vxE 'MaroventTempFile(1|2|40|41)\.dmp'); do
    echo "$f $(md5sum < "$folder/$f")"
  done | sort
}

rm -rf "$folder" "$outside"
mkdir -p "$outside"
printf 'secret' > "$outside/secret"

# Another program (a copy of the driver under another name) crashes: dump 1; dump 2
# is a copy of it.
cp "$driver" "$outside/OtherApp.exe"
"$run" "$outside/OtherApp.exe" access-violation --watcher "$(windows "$watcher")"
[ -f "$folder/MaroventTempFile1.dmp" ] || fail "the other program left no dump"
cp "$folder/MaroventTempFile1.dmp" "$folder/MaroventTempFile2.dmp"
ln -s "$outside/secret" "$folder/MaroventTempFile40.dmp"
head -c 100000 /dev/urandom > "$folder/MaroventTempFile41.dmp"
others() { (cd "$folder" && md5sum MaroventTempFile1.dmp MaroventTempFile2.dmp MaroventTempFile41.dmp &&
  readlink MaroventTempFile40.dmp); }
before=$(others)

# The crash loop; each new dump's name and checksum, in the order written.
: > "$outside/written"
for i in 1 2 3 4 5; do
  sleep 1  # a dump's header keeps whole seconds
  listed=$(own_dumps)
  "$run" "$driver" access-violation --retention 3 0
  new=$(own_dumps | grep -vxF "$listed")
  [ "$(printf '%s\n' "$new" | grep -c .)" -eq 1 ] || fail "crash $i did not add exactly one dump: $new"
  echo "$new" >> "$outside/written"
  count=$(own_dumps | grep -c .)
  echo "crash $i: ${new%% *}, $count dumps of the application"
  [ "$count" -le 4 ] || fail "crash $i: $count dumps of the application, more than the 3 kept and the new one"
done

deleted=$("$run" "$driver" prune-dumps --retention 3 0 | tr -d '\r')
echo "the last prune deleted $deleted"
kept=$(own_dumps)
newest=$(tail -n 3 "$outside/written" | sort)
[ "$kept" = "$newest" ] || fail "kept $kept, not the three newest $newest"
reused=$(cut -d' ' -f1 "$outside/written" | sort | uniq -d | grep -c .)
[ "$reused" -ge 1 ] || fail "no dump number was used again: $(cut -d' ' -f1 "$outside/written" | tr '\n' ' ')"
[ "$(others)" = "$before" ] || fail "another program's dump, the link or the random file changed"
[ "$(cat "$outside/secret")" = secret ] || fail "the link's target changed"
rm -rf "$folder" "$outside"
echo "a crash loop of five kept the three newest dumps by time, numbers used again; nothing else was touched"
