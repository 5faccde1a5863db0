// What the watcher vouches for. The dump folder is shared by every local user and
// every dump in it grants them full access, so who created a dump says nothing of
// what it holds by now. The watcher runs as the user whose application crashed:
// while it still holds the dump it has just written, unshared, it records in that
// user's own folder (which no other user writes) the digest of the dump's reduced
// dump, under the dump's key, and the reduction's format. Only a dump whose reduced dump still has that digest
// is ever sent: what leaves the machine is byte for byte what the watcher wrote.
#pragma once

#include "../reader/DumpReader.h"
#include "ReducedDump.h"

#include <windows.h>

#include <string>

namespace marovent {

// The SHA-256 of `bytes`, in lowercase hex; empty when the system cannot make it.
std::string DigestBytes(const std::string& bytes);

// The watcher's part: records the digest of the reduced dump of the dump that
// `dump` holds (the file the watcher has just written, `number` in its name) in
// this user's record folder, and forgets the digests of dumps no longer in the
// dump folder. False when it could not. (Tests vouch in an earlier `format`, as
// that release's watcher did.)
bool VouchForDump(HANDLE dump, DWORD number, REDUCED_DUMP_FORMAT format = NewestReducedDumpFormat);

// Whether the watcher vouched for the dump of `facts` in this user's record
// folder `folder`: the digest it recorded for that key, or empty for none, and
// the reduction it was made by (a mark of the first release names none: the
// first format).
std::string ReadVouchedDigest(const std::wstring& folder, const DUMP_FACTS& facts, REDUCED_DUMP_FORMAT* format);
// Whether it did, whatever the format.
bool IsDumpVouched(const std::wstring& folder, const DUMP_FACTS& facts);

}  // namespace marovent
