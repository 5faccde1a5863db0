// The access grant. Wine keeps a file's access list only as Unix mode bits, so the
// merge is tested on real access lists built in memory, and the file path on what
// Wine can show: failures leave everything as it was.

#include "../dump/DumpAccess.h"
#include "TestSupport.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ACE_FACTS {
    std::string Sid;
    BYTE Type;
    BYTE Flags;
    ACCESS_MASK Mask;
};

std::string SidText(PSID sid)
{
    LPSTR text = NULL;
    std::string result;
    if (ConvertSidToStringSidA(sid, &text)) {
        result = text;
        LocalFree(text);
    }
    return result;
}

std::vector<ACE_FACTS> ReadAces(PACL acl)
{
    std::vector<ACE_FACTS> aces;
    for (DWORD i = 0; acl != NULL && i < acl->AceCount; ++i) {
        ACE_HEADER* header = NULL;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&header))) {
            continue;
        }
        // Allowed and denied entries share one layout: header, mask, SID.
        ACCESS_ALLOWED_ACE* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        aces.push_back({SidText(&ace->SidStart), header->AceType, header->AceFlags, ace->Mask});
    }
    return aces;
}

// An in-memory DACL; each entry is (allow?, SID string, flags, mask).
struct ENTRY {
    bool Allow;
    const char* Sid;
    BYTE Flags;
    ACCESS_MASK Mask;
};

std::vector<BYTE> BuildAcl(const std::vector<ENTRY>& entries)
{
    std::vector<BYTE> buffer(1024);
    PACL acl = reinterpret_cast<PACL>(buffer.data());
    EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION));
    for (const ENTRY& entry : entries) {
        PSID sid = NULL;
        EXPECT_TRUE(ConvertStringSidToSidA(entry.Sid, &sid));
        if (entry.Allow) {
            EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, entry.Flags, entry.Mask, sid));
        } else {
            EXPECT_TRUE(AddAccessDeniedAceEx(acl, ACL_REVISION, entry.Flags, entry.Mask, sid));
        }
        LocalFree(sid);
    }
    return buffer;
}

const char Local[] = "S-1-2-0";
const char Administrators[] = "S-1-5-32-544";
const char Users[] = "S-1-5-32-545";
const char System[] = "S-1-5-18";
const char Guests[] = "S-1-5-32-546";

}  // namespace

TEST(LocalFullAccessMerge, AddsOneFullAccessEntryForLocalAndKeepsEveryOtherEntry)
{
    struct {
        const char* name;
        std::vector<ENTRY> old;
    } cases[] = {
        {"empty list", {}},
        {"other trustees",
         {{true, Administrators, 0x3, FILE_ALL_ACCESS},
          {true, System, 0x0, FILE_ALL_ACCESS},
          {true, Users, 0x1, FILE_GENERIC_READ},
          {false, Guests, 0x0, FILE_GENERIC_WRITE}}},
        // Windows documents that SET_ACCESS discards whatever the list held for the
        // trustee; Wine agrees for a single allow entry. (For several LOCAL entries,
        // or a deny entry, Wine keeps them, so no such case is asserted here.)
        {"an earlier LOCAL allow entry is replaced",
         {{true, Administrators, 0x3, FILE_ALL_ACCESS}, {true, Local, 0x0, FILE_GENERIC_READ}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> oldBuffer = BuildAcl(c.old);
        PACL oldAcl = reinterpret_cast<PACL>(oldBuffer.data());
        const std::vector<ACE_FACTS> before = ReadAces(oldAcl);

        PACL merged = MergeLocalFullAccess(oldAcl);
        ASSERT_NE(merged, nullptr);
        EXPECT_TRUE(IsValidAcl(merged));
        const std::vector<ACE_FACTS> after = ReadAces(merged);
        LocalFree(merged);

        int localEntries = 0;
        for (const ACE_FACTS& ace : after) {
            if (ace.Sid != Local) {
                continue;
            }
            ++localEntries;
            EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace.Type);
            EXPECT_EQ(static_cast<ACCESS_MASK>(GENERIC_ALL), ace.Mask);
            EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, ace.Flags);
        }
        EXPECT_EQ(1, localEntries);

        // Every entry of another trustee survives unchanged, none is added.
        size_t others = 0;
        for (const ACE_FACTS& old : before) {
            if (old.Sid == Local) {
                continue;
            }
            ++others;
            bool kept = false;
            for (const ACE_FACTS& ace : after) {
                kept = kept || (ace.Sid == old.Sid && ace.Type == old.Type && ace.Flags == old.Flags &&
                                ace.Mask == old.Mask);
            }
            EXPECT_TRUE(kept) << old.Sid;
        }
        EXPECT_EQ(others + 1, after.size());
        // The old list is only read.
        EXPECT_EQ(before.size(), ReadAces(oldAcl).size());
    }
}

namespace {

HANDLE CreateSharedFile(const std::string& path, const char* content)
{
    // Shared for deletion, so that the test can move the file while it is open.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_ALL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE) {
        WriteFile(file, content, static_cast<DWORD>(strlen(content)), &written, NULL);
    }
    return file;
}

}  // namespace

// A local user who can write to the dump folder swaps the dump's name for a link
// to a file of their choosing between the write and the grant. The grant works
// through the handle, so it reaches the dump and never the other file. Under Wine
// the access lists read back the same either way (they are derived from mode bits
// that do not show group rights), so the files are left in bin\grant-swap for the
// mode-bit check that runs after this program.
TEST(DumpFileAccessGrant, ReachesTheFileItWasGivenNotWhatItsNameLeadsTo)
{
    const std::string folder = GetProgramFolder() + "\\grant-swap";
    RemoveFolder(folder);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
    const std::string dumpName = folder + "\\MaroventTempFile1.dmp";
    const std::string movedName = folder + "\\moved.dmp";
    const std::string otherName = folder + "\\other.txt";

    HANDLE other = CreateSharedFile(otherName, "somebody else's file");
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
    HANDLE dump = CreateSharedFile(dumpName, "MDMP");
    ASSERT_NE(dump, INVALID_HANDLE_VALUE);
    const std::string ungranted = ReadDaclText(dumpName);
    const std::string otherBefore = ReadDaclText(otherName);
    ASSERT_FALSE(ungranted.empty());
    ASSERT_EQ(ungranted, otherBefore);

    ASSERT_TRUE(MoveFileA(dumpName.c_str(), movedName.c_str()));
    ASSERT_TRUE(CreateHardLinkA(dumpName.c_str(), otherName.c_str(), NULL));
    GrantDumpFileAccess(dump);
    CloseHandle(dump);

    EXPECT_EQ(otherBefore, ReadDaclText(otherName));
    EXPECT_EQ(otherBefore, ReadDaclText(dumpName));
    if (!IsRunningUnderWine()) {
        EXPECT_NE(ungranted, ReadDaclText(movedName)) << "the dump itself was not granted";
    }
    EXPECT_EQ("somebody else's file", ReadWholeFile(otherName));
    EXPECT_EQ("MDMP", ReadWholeFile(movedName));
}
