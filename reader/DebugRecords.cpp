// Reading a module's CodeView record out of the image in a dump's memory.

#include "DebugRecords.h"

#include "ImageMemory.h"

#include "../symbols/DebugId.h"

#include <cstdio>
#include <cstring>

namespace marovent {

namespace {

// Works out the PDB name and debug id for the module a process crashed in, starting from an open
// dump. ReadCrashedModuleIdentity picks the module by the exception's address and passes it, with
// a file window, to ReadModuleIdentity, which tries the two places a record may lie.
// ReadImageCodeViewRecord serves the second, walking the debug directory of the dumped image. Both
// routes end in ParseCodeViewRecord, so a record faces the same checks wherever it came from.
const ULONG32 DebugDirectoryIndex = 6;          // IMAGE_DIRECTORY_ENTRY_DEBUG
const ULONG32 DebugEntryBytes = 28;             // IMAGE_DEBUG_DIRECTORY
const ULONG32 DebugTypeOffset = 12;
const ULONG32 DebugSizeOffset = 16;
const ULONG32 DebugAddressOffset = 20;          // AddressOfRawData: where it lies once loaded
const ULONG32 CodeViewType = 2;                 // IMAGE_DEBUG_TYPE_CODEVIEW
const ULONG32 RsdsSignature = 0x53445352;       // "RSDS"
// 4 + 16 + 4 bytes. A usable record must be longer than this, or it has no name.
const ULONG32 RsdsNameOffset = 24;              // after the signature, the GUID and the age

}  // namespace

bool ReadImageCodeViewRecord(READ_FILE_BYTES read, void* context, const std::vector<MEMORY_RANGE>& ranges,
                             const MINIDUMP_MODULE& module, std::vector<char>* record)
{
    record->clear();
    const IMAGE_READER image = {read, context, &ranges, module.BaseOfImage, module.SizeOfImage};
    ULONG32 directory = 0;
    ULONG32 directoryBytes = 0;
    if (!FindImageDirectory(image, DebugDirectoryIndex, &directory, &directoryBytes) ||
        directoryBytes < DebugEntryBytes) {
        return false;
    }
    char entries[MostDebugDirectoryEntries * DebugEntryBytes];
    // Whole entries only, capped to what the buffer holds: 60 bytes give 2 entries, while 1000
    // bytes would give 35 and are cut to 16.
    const ULONG32 count = directoryBytes / DebugEntryBytes < MostDebugDirectoryEntries
                              ? directoryBytes / DebugEntryBytes
                              : MostDebugDirectoryEntries;
    if (!ReadImage(image, directory, entries, count * DebugEntryBytes)) {
        return false;
    }
    for (ULONG32 e = 0; e < count; ++e) {
        ULONG32 type = 0;
        ULONG32 bytes = 0;
        ULONG32 address = 0;
        memcpy(&type, &entries[e * DebugEntryBytes + DebugTypeOffset], sizeof(type));
        memcpy(&bytes, &entries[e * DebugEntryBytes + DebugSizeOffset], sizeof(bytes));
        memcpy(&address, &entries[e * DebugEntryBytes + DebugAddressOffset], sizeof(address));
        // The size is the dump's claim, so it is bounded before it decides an allocation.
        if (type != CodeViewType || address == 0 || bytes <= RsdsNameOffset || bytes > MostCodeViewRecordBytes) {
            continue;
        }
        std::vector<char> found(bytes);
        DEBUG_IDENTITY identity;
        // Parsed here only as a test, so that an unusable entry leads on to the next one. The
        // caller's vector is filled only on success, and the caller parses it again for the
        // identity.
        if (ReadImage(image, address, &found[0], bytes) && ParseCodeViewRecord(found, &identity)) {
            record->swap(found);
            return true;
        }
    }
    return false;
}

bool ParseCodeViewRecord(const std::vector<char>& record, DEBUG_IDENTITY* identity)
{
    ULONG32 signature = 0;
    // Checked first: the fixed offsets read below, and the name's first byte, all need at least 25
    // bytes.
    if (record.size() <= RsdsNameOffset || record.size() > MostCodeViewRecordBytes) {
        return false;
    }
    memcpy(&signature, &record[0], sizeof(signature));
    const char* name = &record[RsdsNameOffset];
    // The search stops at the record's end. Without a terminator found there, building the string
    // from `name` would read past the vector.
    const void* end = memchr(name, '\0', record.size() - RsdsNameOffset);
    if (signature != RsdsSignature || end == NULL || end == name) {
        return false;
    }
    const std::string path(name);
    const size_t slash = path.find_last_of("\\/");
    // "C:\out\app.pdb" becomes "app.pdb". A path that ends in a slash leaves this empty and fails
    // at the return, with `identity` already changed.
    identity->DebugFile = slash == std::string::npos ? path : path.substr(slash + 1);
    ULONG32 age = 0;
    memcpy(&age, &record[sizeof(signature) + 16], sizeof(age));
    identity->DebugId = FormatDebugId(reinterpret_cast<const unsigned char*>(&record[sizeof(signature)]), age);
    return !identity->DebugFile.empty();
}

bool ReadModuleIdentity(FILE_WINDOW* window, const std::vector<MEMORY_RANGE>& ranges, const MINIDUMP_MODULE& module,
                        DEBUG_IDENTITY* identity)
{
    const MINIDUMP_LOCATION_DESCRIPTOR& cv = module.CvRecord;
    // A size out of bounds leaves the vector empty, which skips the dump's record and goes
    // straight to the image.
    std::vector<char> record(cv.DataSize > RsdsNameOffset && cv.DataSize <= MostCodeViewRecordBytes ? cv.DataSize : 0);
    if (!record.empty() && ReadThroughWindow(window, cv.Rva, &record[0], cv.DataSize) &&
        ParseCodeViewRecord(record, identity)) {
        return true;
    }
    return ReadImageCodeViewRecord(ReadWindowBytes, window, ranges, module, &record) &&
           ParseCodeViewRecord(record, identity);
}

bool ReadCrashedModuleIdentity(HANDLE file, DEBUG_IDENTITY* identity)
{
    ULONGLONG fileSize = 0;
    MINIDUMP_HEADER header;
    std::vector<MINIDUMP_DIRECTORY> directory;
    std::vector<MINIDUMP_MODULE> modules;
    std::vector<MEMORY_RANGE> ranges;
    MINIDUMP_EXCEPTION_STREAM exception;
    // The order matters: the first call sets the file size and directory that the other two use.
    if (!ReadDumpDirectory(file, &fileSize, &header, &directory) ||
        !ReadModuleList(file, fileSize, FindStream(directory, ModuleListStream), &modules) ||
        !ReadMemoryRanges(file, fileSize, directory, &ranges)) {
        return false;
    }
    const MINIDUMP_DIRECTORY* exceptionEntry = FindStream(directory, ExceptionStream);
    if (exceptionEntry == NULL || exceptionEntry->Location.DataSize < sizeof(exception) ||
        !ReadAt(file, fileSize, exceptionEntry->Location.Rva, &exception, sizeof(exception))) {
        return false;
    }
    const ULONGLONG address = exception.ExceptionRecord.ExceptionAddress;
    for (size_t m = 0; m < modules.size(); ++m) {
        const MINIDUMP_MODULE& module = modules[m];
        // Comparing first keeps the subtraction from wrapping, and no end address is computed that
        // could overflow. With base 0x10000 and size 0x2000, 0x11FFF is inside and 0x12000 is not.
        if (address < module.BaseOfImage || address - module.BaseOfImage >= module.SizeOfImage) {
            continue;
        }
        FILE_WINDOW window;
        OpenFileWindow(file, fileSize, &window);
        // The first module that holds the address decides, even if it yields no identity.
        return ReadModuleIdentity(&window, ranges, module, identity);
    }
    return false;
}

}  // namespace marovent
