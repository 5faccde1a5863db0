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
sample="$build/bin/CrashSample.exe"
tool="$build/bin/MaroventDumpInfo.exe"

fail() { echo "FAIL: $*"; exit 1; }
# The Windows path of a host path, through the prefix's Z: drive.
windows() { printf 'Z:%s' "$1" | tr / '\\'; }

rm -rf "$folder" "$outside"
mkdir -p "$outside"
printf 'secret' > "$outside/secret"
chmod 600 "$outside/secret"

# Two real dumps of the sample.
for crash in 1 2; do
  "$run" "$sample" access-violation
done
[ -f "$folder/MaroventTempFile1.dmp" ] && [ -f "$folder/MaroventTempFile2.dmp" ] || fail "the sample left no dumps"
cp "$folder/MaroventTempFile1.dmp" "$outside/outside.dmp"
sum_outside=$(md5sum < "$outside/outside.dmp")

# Links named like dumps: to a private file, and to a real dump outside the folder.
ln -s "$outside/secret" "$folder/MaroventTempFile7.dmp"
ln -s "$outside/outside.dmp" "$folder/MaroventTempFile8.dmp"

listing=$("$run" "$tool" --json)
printf '%s\n' "$listing"
[ "$(printf '%s\n' "$listing" | grep -c '"number": ')" -eq 2 ] || fail "the tool did not list exactly the two dumps"
printf '%s\n' "$listing" | grep -q '"number": [78],' && fail "the tool listed a link"
found=$("$run" "$sample" find-dumps)
printf '%s\n' "$found"
[ "$(printf '%s\n' "$found" | grep -c .)" -eq 2 ] || fail "find did not report exactly the two dumps"
printf '%s\n' "$found" | grep -q '^[78] ' && fail "find reported a link"

# Take through a link, a dump swapped for a link after it was found, and onto
# destinations that are links (to a file, and dangling).
"$run" "$sample" take-dump --number 8 --to "$(windows "$outside/copy8.dmp")" && fail "a link named like a dump was taken"
mv "$folder/MaroventTempFile2.dmp" "$outside/moved.dmp"
ln -s "$outside/outside.dmp" "$folder/MaroventTempFile2.dmp"
"$run" "$sample" take-dump --number 2 --to "$(windows "$outside/copy2.dmp")" && fail "a dump swapped for a link was taken"
"$run" "$sample" delete-dump --number 2 && fail "a dump swapped for a link was deleted"
ln -s "$outside/secret" "$outside/link-to-secret.dmp"
ln -s "$outside/nowhere.dmp" "$outside/dangling.dmp"
"$run" "$sample" take-dump --number 1 --to "$(windows "$outside/link-to-secret.dmp")" &&
  fail "a dump was taken onto a link to a file"
"$run" "$sample" take-dump --number 1 --to "$(windows "$outside/dangling.dmp")" &&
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

# And the sound road still works: the real dump is taken.
"$run" "$sample" take-dump --number 1 --to "$(windows "$outside/taken.dmp")" || fail "the real dump was not taken"
cmp -s "$outside/taken.dmp" "$outside/outside.dmp" || fail "the copy differs from the dump"
[ ! -e "$folder/MaroventTempFile1.dmp" ] || fail "the taken dump is still in the folder"
rm -rf "$folder" "$outside"
echo "links named like dumps, a dump swapped for a link and destinations that are links were all refused"
