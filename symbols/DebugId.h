// A module's debug id as Breakpad and the crash servers spell it: the CodeView
// record's GUID, its first three fields as the little-endian numbers they are,
// then the age, in upper-case hex. The dump's reader and MaroventDumpSyms both
// spell it here: a server finds a module's symbols only where the two agree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace marovent {

inline std::string FormatDebugId(const unsigned char guid[16], uint32_t age)
{
    char id[48];
    snprintf(id, sizeof(id), "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%X", guid[3], guid[2],
             guid[1], guid[0], guid[5], guid[4], guid[7], guid[6], guid[8], guid[9], guid[10], guid[11], guid[12],
             guid[13], guid[14], guid[15], static_cast<unsigned>(age));
    return id;
}

}  // namespace marovent
