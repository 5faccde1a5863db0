#include "DumpAccess.h"

#include <aclapi.h>
#include <sddl.h>

PACL MergeLocalFullAccess(PACL oldDacl)
{
    PSID localSid = NULL;
    PACL newDacl = NULL;

    if (ConvertStringSidToSidA("S-1-2-0", &localSid)) {
        EXPLICIT_ACCESS_A entry;
        entry.grfAccessPermissions = 0x10000000;  // GENERIC_ALL
        entry.grfAccessMode = SET_ACCESS;
        entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        entry.Trustee.pMultipleTrustee = NULL;
        entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        entry.Trustee.ptstrName = static_cast<LPSTR>(localSid);

        if (SetEntriesInAclA(1, &entry, oldDacl, &newDacl) != ERROR_SUCCESS) {
            newDacl = NULL;
        }
    }

    // SetEntriesInAclA copies the SID into the new list, so ours can go now.
    if (localSid != NULL) {
        LocalFree(localSid);
    }
    return newDacl;
}

void GrantDumpFileAccess(HANDLE dumpFile)
{
    PSECURITY_DESCRIPTOR descriptor = NULL;
    PACL oldDacl = NULL;  // points into `descriptor`: valid only while it lives
    PACL newDacl = NULL;

    // Through the handle the dump was written with, never by name: in a folder that
    // every local user may write to, the name could lead to another file by now.
    const DWORD read = GetSecurityInfo(dumpFile, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &oldDacl,
                                       NULL, &descriptor);
    // A NULL DACL already admits everybody. Merging into it would produce a list
    // that admits LOCAL alone and so take access away from every other user.
    if (read == ERROR_SUCCESS && oldDacl != NULL) {
        newDacl = MergeLocalFullAccess(oldDacl);
    }
    if (newDacl != NULL) {
        // Only the DACL is written: owner, group and SACL stay as they are. When the
        // write fails the file keeps its old list, which is all we could do anyway.
        SetSecurityInfo(dumpFile, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, newDacl, NULL);
    }

    if (newDacl != NULL) {
        LocalFree(newDacl);
    }
    if (descriptor != NULL) {
        LocalFree(descriptor);
    }
}
