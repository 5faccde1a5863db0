// Whose an object is: what the library asks of every file in the shared dump
// folder and of the named objects that the instances of an application in one
// session share, and the owner it names on what it makes.
#pragma once

#include <windows.h>
#include <aclapi.h>

// The SIDs of this process's token that ownership is decided by.
struct TOKEN_OWNERS {
    BYTE User[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    BYTE DefaultOwner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
    PSID UserSid;  // the account's own SID
    PSID DefaultOwnerSid;  // the owner the system gives what this token makes
    // The owner of the named objects that instances share. The user's own for an
    // ordinary token. For an elevated one (Vista and later) the token's default
    // owner, which is the Administrators group for an elevated administrator: a
    // normal process of the same user, which could write the record that an
    // elevated watcher acts on, then never shares with an elevated instance, nor
    // an elevated one with it.
    PSID SharedSid;
};

inline bool ReadTokenOwners(TOKEN_OWNERS* owners)
{
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD length = 0;
    bool read = GetTokenInformation(token, TokenUser, owners->User, sizeof(owners->User), &length) != FALSE;
    owners->UserSid = read ? reinterpret_cast<TOKEN_USER*>(owners->User)->User.Sid : NULL;
    read = read &&
           GetTokenInformation(token, TokenOwner, owners->DefaultOwner, sizeof(owners->DefaultOwner), &length);
    owners->DefaultOwnerSid = read ? reinterpret_cast<TOKEN_OWNER*>(owners->DefaultOwner)->Owner : NULL;
    owners->SharedSid = owners->UserSid;
    // Windows before Vista knows no elevation: the call fails there, and the
    // token counts as an ordinary one.
    TOKEN_ELEVATION elevation = {0};
    if (read && GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &length) &&
        elevation.TokenIsElevated != 0) {
        owners->SharedSid = owners->DefaultOwnerSid;
    }
    CloseHandle(token);
    return read && owners->UserSid != NULL && owners->DefaultOwnerSid != NULL && owners->SharedSid != NULL;
}

// Whether the owner of the object behind `handle` (of `type`, such as
// SE_FILE_OBJECT or SE_KERNEL_OBJECT; the handle needs READ_CONTROL) is exactly
// `which` of this process's token's owners (&TOKEN_OWNERS::UserSid: this user's
// own SID, never a group the token holds, whose other members are other
// accounts). False when the owner cannot be read.
inline bool IsOwnedBy(HANDLE handle, SE_OBJECT_TYPE type, PSID TOKEN_OWNERS::*which)
{
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor) !=
        ERROR_SUCCESS) {
        return false;
    }
    TOKEN_OWNERS owners;
    const bool ours = owner != NULL && ReadTokenOwners(&owners) && EqualSid(owners.*which, owner);
    LocalFree(descriptor);
    return ours;
}

// A file of this user: owned by the user's own SID.
inline bool IsOwnedByThisUser(HANDLE handle, SE_OBJECT_TYPE type)
{
    return IsOwnedBy(handle, type, &TOKEN_OWNERS::UserSid);
}

// A named object that this process may share: owned as it would own it.
inline bool IsSharedWithThisToken(HANDLE handle)
{
    return IsOwnedBy(handle, SE_KERNEL_OBJECT, &TOKEN_OWNERS::SharedSid);
}

// Security attributes naming an owner for a new object, its access list left to
// the default (inherited, or the token's), as without attributes. Windows gives
// every object an owner anyway, but not always the one wanted: an elevated
// administrator's objects belong to the Administrators group unless told; Wine
// gives a named object none unless asked. Filled in place: the attributes point
// into the record itself.
struct OWNED_SECURITY {
    SECURITY_ATTRIBUTES Attributes;
    SECURITY_DESCRIPTOR Descriptor;
    TOKEN_OWNERS Owners;
};

inline bool MakeOwnedSecurity(OWNED_SECURITY* security, PSID TOKEN_OWNERS::*which)
{
    const bool made = ReadTokenOwners(&security->Owners) &&
                      InitializeSecurityDescriptor(&security->Descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                      SetSecurityDescriptorOwner(&security->Descriptor, security->Owners.*which, FALSE);
    security->Attributes.nLength = sizeof(security->Attributes);
    security->Attributes.lpSecurityDescriptor = &security->Descriptor;
    security->Attributes.bInheritHandle = FALSE;
    return made;
}

// For a named object shared with the other instances.
inline bool MakeSharedObjectSecurity(OWNED_SECURITY* security)
{
    return MakeOwnedSecurity(security, &TOKEN_OWNERS::SharedSid);
}

// For a file that this user's processes find again as their own.
inline bool MakeUserOwnedSecurity(OWNED_SECURITY* security)
{
    return MakeOwnedSecurity(security, &TOKEN_OWNERS::UserSid);
}
