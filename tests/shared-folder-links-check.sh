#!/bin/sh
# Reading the dump folder back never goes through a link: links named like dumps
# (to a private file, to a real dump lying outside the folder), a dump swapped for
# a link between finding and taking it, and a destination that is a link are all
# refused, and nothing they point at is read, copied, changed or deleted. Wine
# makes no Windows links, so they are Unix links here; Wine follows them as Windows
# follows its own, which is what the reader's check of where a file lies refuses.
#   shared-folder-links-check.sh BUILD_DIR
build=$(cd "$1" && pwd)
run="$build/wine-run.sh"
prefix=$("$run" --prefix)
folder="$prefix/drive_c/ProgramData/MaroventDumpFiles"
outside="$build/shared-links"
driver="$build/bin/HandoffDriver.exe"
tool="$build/bin/MaroventDumpInfo.exe"

fail() { echo "FAIL: $*"; exit 1; }
# The Windows path of a host path, through the prefix's Z: drive.
windows() { printf 'Z:%s' "$1" | tr / '\\'; }

rm -rf "$folder" "$outside"
mkdir -p "$outside"
printf 'secret' > "$outside/secret"
chmod 600 "$outside/secret"

# Two real dumps of the driver.
for crash in 1 2; do
  "$run" "$driver" access-violation
done
[ -f "$folder/MaroventTempFile1.dmp" ] && [ -f "$folder/MaroventTempFile2.dmp" ] || fail "the driver left no dumps"
cp "$folder/MaroventTempFile1.dmp" "$outside/outside.dmp"
sum_outside=$(md5sum < "$outside/outside.dmp")

# Links named like dumps: to a private file, and to a real dump outside the folder.
ln -s "$outside/secret" "$folder/MaroventTempFile7.dmp"
ln -s "$outside/outside.dmp" "$folder/MaroventTempFile8.dmp"

listing=$("$run" "$tool" --json)
printf '%s\n' "$listing"
[ "$(printf '%s\n' "$listing" | grep -c '"number": ')" -eq 2 ] || fail "the tool did not list exactly the two dumps"
printf '%s\n' "$listing" | grep -q '"number": [78],' && fail "the tool listed a link"
found=$("$run" "$driver" find-dumps)
printf '%s\n' "$found"
[ "$(printf '%s\n' "$found" | grep -c .)" -eq 2 ] || fail "find did not report exactly the two dumps"
printf '%s\n' "$found" | grep -q '^[78] ' && fail "find reported a link"

# Take through a link, a dump swapped for a link after it was found, and onto
# destinations that are links (to a file, and dangling).
"$run" "$driver" take-dump --number 8 --to "$(windows "$outside/copy8.dmp")" && fail "a link named like a dump was taken"
mv "$folder/MaroventTempFile2.dmp" "$outside/moved.dmp"
ln -s "$outside/outside.dmp" "$folder/MaroventTempFile2.dmp"
"$run" "$driver" take-dump --number 2 --to "$(windows "$outside/copy2.dmp")" && fail "a dump swapped for a link was taken"
"$run" "$driver" delete-dump --number 2 && fail "a dump swapped for a link was deleted"
ln -s "$outside/secret" "$outside/link-to-secret.dmp"
ln -s "$outside/nowhere.dmp" "$outside/dangling.dmp"
"$run" "$driver" take-dump --number 1 --to "$(windows "$outside/link-to-secret.dmp")" &&
  fail "a dump was taken onto a link to a file"
"$run" "$driver" take-dump --number 1 --to "$(windows "$outside/dangling.dmp")" &&
  fail "a dump was taken onto a dangling link"

[ "$(cat "$outside/secret")" = secret ] || fail "the private file changed"
[ "$(stat -c %a "$outside/secret")" = 600 ] || fail "the private file's access changed"
[ "$(md5sum < "$outside/outside.dmp")" = "$sum_outside" ] || fail "the dump outside the folder changed"
for name in copy8.dmp copy2.dmp nowhere.dmp; do
  [ ! -e "$outside/$name" ] || fail "$name was written"
done
[ -L "$folder/MaroventTempFile2.dmp" ] && [ -L "$folder/MaroventTempFile7.dmp" ] &&
  [ -L "$folder/MaroventTempFile8.dmp" ] || fail "a planted link was removed"
[ "$(readlink "$outside/link-to-secret.dmp")" = "$outside/secret" ] || fail "the destination link was changed"
[ -f "$folder/MaroventTempFile1.dmp" ] || fail "the dump refused for its destination is gone"

# A take onto a volume too small for the copy fails half-way: nothing is left at
# the destination and the dump stays (a 1 MiB tmpfs; needs root, as CI has).
small="$build/small-take"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$small"
  umount "$small" 2>/dev/null
  mount -t tmpfs -o size=1m tmpfs "$small" || fail "cannot mount a small tmpfs"
  "$run" "$driver" take-dump --number 1 --to "$(windows "$small/taken.dmp")" && fail "a take onto a full volume said it worked"
  leftover=$(ls -A "$small")
  umount "$small"
  [ -z "$leftover" ] || fail "a failed take left $leftover at its destination"
  [ -f "$folder/MaroventTempFile1.dmp" ] || fail "the dump of a failed take is gone"
else
  echo "not root: the take onto a small volume is not tried"
fi

# And the sound road still works: the real dump is taken.
"$run" "$driver" take-dump --number 1 --to "$(windows "$outside/taken.dmp")" || fail "the real dump was not taken"
cmp -s "$outside/taken.dmp" "$outside/outside.dmp" || fail "the copy differs from the dump"
[ ! -e "$folder/MaroventTempFile1.dmp" ] || fail "the taken dump is still in the folder"

# A dump with a second name (a hard link: whoever made it can change the dump
# through a name of their own) and a dump owned by another user are passed over
# by find and the tool; the tool says it passed over entries it could not read.
rm -rf "$folder"
"$run" "$driver" access-violation
[ -f "$folder/MaroventTempFile1.dmp" ] || fail "the driver left no dump"
ln "$folder/MaroventTempFile1.dmp" "$folder/MaroventTempFile5.dmp"
[ -z "$("$run" "$driver" find-dumps)" ] || fail "find reported a dump that has a second name"
"$run" "$tool" "$(windows "$folder")" > "$outside/listing.txt" 2>&1
code=$?
[ "$code" -eq 3 ] || fail "the tool exited $code, not 3, over a folder of a hard-linked dump: $(cat "$outside/listing.txt")"
rm "$folder/MaroventTempFile5.dmp"
[ "$("$run" "$driver" find-dumps | grep -c .)" -eq 1 ] || fail "find did not report the dump once its second name was gone"
if [ "$(id -u)" -eq 0 ]; then
  # Wine shows a file owned by another Unix account as another owner.
  chown 12345 "$folder/MaroventTempFile1.dmp"
  [ -z "$("$run" "$driver" find-dumps)" ] || fail "find reported another user's dump"
  "$run" "$tool" "$(windows "$folder")" > "$outside/listing.txt" 2>&1
  code=$?
  [ "$code" -eq 3 ] || fail "the tool exited $code, not 3, over a folder of another user's dump"
  grep -q 'passed over 1 entry' "$outside/listing.txt" || fail "the tool did not say what it passed over"
  "$run" "$driver" delete-dump --number 1 && fail "another user's dump was deleted"
  [ -f "$folder/MaroventTempFile1.dmp" ] || fail "another user's dump is gone"
else
  echo "not root: a dump of another owner is not tried"
fi
rm -rf "$folder" "$outside"
echo "links named like dumps, a dump swapped for a link, destinations that are links, a hard-linked dump and" \
  "another user's dump were all refused; a take onto a full volume left nothing behind"
