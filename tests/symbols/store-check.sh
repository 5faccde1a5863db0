#!/bin/sh
# MaroventDumpSyms --store: the symbol file lands at <pdb name>/<id>/<name>.sym
# below the store, whole, with its path printed; run again it replaces the file;
# an image whose CodeView record names its PDB by a path that climbs out of its
# folder is stored by the PDB's file name, inside the store, as servers look it up.
#   store-check.sh DUMP_SYMS CC WORK_DIR
dump_syms=$1
cc=$2
work=$3
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work/store" "$work/sub"
printf 'int main(void) { return 0; }\n' > "$work/tiny.c"
"$cc" -g -o "$work/tiny.exe" "$work/tiny.c" -Wl,--build-id -Wl,--pdb= || fail "building tiny.exe"
"$cc" -g -o "$work/escape.exe" "$work/tiny.c" -Wl,--build-id "-Wl,--pdb=$work/sub/../../escape" ||
  fail "building escape.exe"

printed=$("$dump_syms" --store "$work/store" "$work/tiny.exe") || fail "storing tiny.exe"
id=$("$dump_syms" "$work/tiny.exe" | head -n 1 | cut -d' ' -f4)
expected="$work/store/tiny.pdb/$id/tiny.sym"
[ "$printed" = "$expected" ] || fail "printed $printed, not $expected"
"$dump_syms" "$work/tiny.exe" | cmp -s - "$expected" || fail "the stored file is not the symbol file"
"$dump_syms" --store "$work/store" "$work/tiny.exe" >/dev/null || fail "storing tiny.exe again"
[ "$(find "$work/store" -type f | wc -l)" -eq 1 ] || fail "the store holds more than the one file: $(find "$work/store")"

escaped=$("$dump_syms" --store "$work/store" "$work/escape.exe") || fail "storing escape.exe"
case "$escaped" in
  "$work/store/escape.pdb/"*/escape.sym|"$work/store/escape/"*/escape.sym) ;;
  *) fail "escape.exe stored at $escaped" ;;
esac
[ "$(find "$work" -name '*.sym' | wc -l)" -eq 2 ] && [ -z "$(find "$work" -name '*.sym' -not -path "$work/store/*")" ] ||
  fail "a symbol file outside the store: $(find "$work" -name '*.sym')"
echo "stored at $printed; a PDB named by a climbing path stored by its name, at $escaped"
