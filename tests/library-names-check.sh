#!/bin/sh
# Every name that the client library defines for the linker must be the product's:
# an application that links it may define any name of its own, and a clash would
# be a duplicate-symbol error or, worse, the wrong function called. Allowed:
# - names that begin with Marovent (the public calls, the TLS callback variable);
# - names in the product's namespace (marovent::);
# - the run time's hooks that the library must define by their fixed names;
# - the standard library's own template instances (std::), which every object
#   that uses them carries and the linker keeps one of.
#   library-names-check.sh NM CXXFILT ARCHIVE
nm=$1
cxxfilt=$2
archive=$3
RunTimeHooks="__cxa_pure_virtual"

[ -f "$archive" ] || { echo "FAIL: no $archive"; exit 1; }
# Defined, external: "address type name", each with the i686 C prefix "_", which
# this target's c++filt expects.
names=$("$nm" --defined-only -g "$archive" | awk 'NF == 3 { print $3 }' | sort -u)
[ -n "$names" ] || { echo "FAIL: no names read from $archive"; exit 1; }
status=0
count=0
for name in $names; do
  count=$((count + 1))
  readable=$(printf '%s\n' "$name" | "$cxxfilt")
  plain=${name#_}
  plain=${plain%@*}  # stdcall's "@bytes"
  case "$readable" in
    # The product's own, and the standard library's templates made for its types
    # (a function template's instance names its return type first).
    marovent::*|*"<marovent::"*|std::*|__gnu_cxx::*|"void std::"*) continue ;;
  esac
  case "$plain" in
    Marovent*|marovent*) continue ;;
  esac
  hook=0
  for allowed in $RunTimeHooks; do
    [ "$plain" = "$allowed" ] && hook=1
  done
  [ "$hook" -eq 1 ] && continue
  echo "FAIL: $(basename "$archive") defines $readable ($name), which is not the product's"
  status=1
done
[ "$status" -eq 0 ] && echo "$(basename "$archive"): all $count defined names are the product's or the run time's hooks"
exit $status
