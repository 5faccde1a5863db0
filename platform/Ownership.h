// Whether an object belongs to the user this process runs as: what the library
// asks of every file in the shared dump folder and of the named objects that the
// instances of an application in one session share.
#pragma once

#include <windows.h>
#include <aclapi.h>

// Whether the owner of the object behind `handle` (of `type`, such as
// SE_FILE_OBJECT or SE_KERNEL_OBJECT; the handle needs READ_CONTROL) is this user,
// or a group that this user's token holds (an elevated administrator's objects
// belong to Administrators). False when the owner cannot be read.
inline bool IsOwnedByThisUser(HANDLE handle, SE_OBJECT_TYPE type)
{
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor) !=
        ERROR_SUCCESS) {
        return false;
    }
    bool ours = false;
    HANDLE token = NULL;
    if (owner != NULL && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD length = 0;
        ours = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length) &&
               EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, owner);
        CloseHandle(token);
    }
    BOOL member = FALSE;
    if (!ours && owner != NULL && CheckTokenMembership(NULL, owner, &member)) {
        ours = member != FALSE;
    }
    LocalFree(descriptor);
    return ours;
}

// Security attributes naming this user as the owner of a new named object, its
// access list left to the token's default, as without attributes. Windows gives
// every object an owner anyway; Wine gives none unless asked, and the owner is
// what another instance checks before it shares the object. Filled in place: the
// attributes point into the record itself.
struct OWNED_SECURITY {
    SECURITY_ATTRIBUTES Attributes;
    SECURITY_DESCRIPTOR Descriptor;
    BYTE User[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
};

inline bool MakeOwnedSecurity(OWNED_SECURITY* security)
{
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD length = 0;
    const bool made = GetTokenInformation(token, TokenUser, security->User, sizeof(security->User), &length) &&
                      InitializeSecurityDescriptor(&security->Descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                      SetSecurityDescriptorOwner(&security->Descriptor,
                                                 reinterpret_cast<TOKEN_USER*>(security->User)->User.Sid, FALSE);
    CloseHandle(token);
    security->Attributes.nLength = sizeof(security->Attributes);
    security->Attributes.lpSecurityDescriptor = &security->Descriptor;
    security->Attributes.bInheritHandle = FALSE;
    return made;
}
