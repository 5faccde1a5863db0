// Making a reduced dump out of a full-memory one. The full dump is outside input
// (any local user may rewrite it): every read is bounded by the file's size, every
// count and length by a bound of its own, and the result by MostReducedDumpBytes,
// so a forged dump costs no more than a real one of its size and never makes a
// large reduced dump.

#include "ReducedDump.h"

#include "../handoff/AnnotationBlock.h"
#include "../handoff/BreadcrumbRing.h"
#include "../reader/DebugRecords.h"
#include "../reader/DumpReader.h"

#include <dbghelp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace marovent {

namespace {

// Where each architecture's CONTEXT (winnt.h's layouts) keeps its instruction and
// stack pointers. A dump may be of either, whatever this build is.
const ULONG32 X86InstructionPointerOffset = 184;  // Eip
const ULONG32 X86StackPointerOffset = 196;        // Esp
const ULONG32 Amd64StackPointerOffset = 152;      // Rsp
const ULONG32 Amd64InstructionPointerOffset = 248;  // Rip

// Bounds on the records a dump points to, far beyond any real one: a forged length
// must not make us read or allocate without end.
const ULONG32 MostContextBytes = 16 * 1024;     // an x64 context with its extended state is a few KB
const ULONG32 MostDebugRecordBytes = MostCodeViewRecordBytes;
const ULONG32 MostMiscInfoBytes = 4 * 1024;
const ULONG32 MostThreads = 65536;
const ULONG32 MostUnloadedModules = 65536;
const ULONG32 LongestStringBytes = 32767 * sizeof(wchar_t);
const ULONG32 LongestUnloadedEntryBytes = 1024;
// Objects in a minidump start on four-byte boundaries.
const size_t ObjectAlignment = 4;

const ULONG32 DumpSignature = 0x504D444D;  // "MDMP"
// The streams a reduced dump has at most: threads, modules, memory, exception,
// system, misc, unloaded modules, and one to spare.
const size_t MostReducedStreams = 8;

static_assert(sizeof(MINIDUMP_THREAD) == 48, "minidump thread");
static_assert(sizeof(MINIDUMP_MEMORY_DESCRIPTOR) == 16, "minidump memory descriptor");
static_assert(sizeof(MINIDUMP_SYSTEM_INFO) == 56, "minidump system info");
static_assert(sizeof(MINIDUMP_UNLOADED_MODULE) == 24, "minidump unloaded module");

// A stretch of the process's addresses, [Start, End).
struct ADDRESS_SPAN {
    ULONGLONG Start;
    ULONGLONG End;
};

bool SpanStartsEarlier(const ADDRESS_SPAN& a, const ADDRESS_SPAN& b)
{
    return a.Start < b.Start;
}

// The full dump being read, its small reads served from a window of it: a forged
// dump of many threads' records and one-byte ranges side by side costs a read of
// the system per window, not per record. (A cache: reading through it changes
// nothing that the source says.)
struct SOURCE {
    HANDLE File;
    ULONGLONG Size;
    std::vector<MINIDUMP_DIRECTORY> Directory;
    std::vector<MEMORY_RANGE> Ranges;
    mutable FILE_WINDOW Window;
};

// Exactly `bytes` of the source from `offset`, within its size.
bool ReadSource(const SOURCE& source, ULONGLONG offset, void* buffer, DWORD bytes)
{
    return ReadThroughWindow(&source.Window, offset, buffer, bytes);
}

// The reduced dump being written, its bound, and whether it has passed it.
struct OUTPUT {
    std::string Bytes;
    size_t Most;
    bool Full;
};

// Appends `bytes` at the next aligned offset; its RVA, or 0 once past the bound.
RVA Append(OUTPUT* out, const void* data, size_t bytes)
{
    while (out->Bytes.size() % ObjectAlignment != 0) {
        out->Bytes += '\0';
    }
    if (out->Full || out->Bytes.size() > out->Most || bytes > out->Most - out->Bytes.size()) {
        out->Full = true;
        return 0;
    }
    const RVA at = static_cast<RVA>(out->Bytes.size());
    out->Bytes.append(static_cast<const char*>(data), bytes);
    return at;
}

// Copies the record at `where` of the source, up to `most` bytes; an empty
// location for none, one that is too long, or one that does not fit the file.
MINIDUMP_LOCATION_DESCRIPTOR CopyRecord(const SOURCE& source, const MINIDUMP_LOCATION_DESCRIPTOR& where,
                                        ULONG32 most, OUTPUT* out)
{
    MINIDUMP_LOCATION_DESCRIPTOR copied = {0, 0};
    if (where.DataSize == 0 || where.DataSize > most) {
        return copied;  // checked before anything is allocated for it
    }
    std::vector<char> bytes(where.DataSize);
    if (!ReadSource(source, where.Rva, &bytes[0], where.DataSize)) {
        return copied;
    }
    copied.Rva = Append(out, &bytes[0], bytes.size());
    copied.DataSize = copied.Rva != 0 ? where.DataSize : 0;
    return copied;
}

// Copies the MINIDUMP_STRING at `rva`, with its terminating zero. False for one
// that does not fit the file or its bound.
bool CopyString(const SOURCE& source, RVA rva, OUTPUT* out, RVA* copied)
{
    ULONG32 bytes = 0;
    if (!ReadSource(source, rva, &bytes, sizeof(bytes)) || bytes > LongestStringBytes ||
        bytes % sizeof(wchar_t) != 0) {
        return false;
    }
    std::vector<char> text(sizeof(bytes) + bytes + sizeof(wchar_t), '\0');
    memcpy(&text[0], &bytes, sizeof(bytes));
    if (bytes != 0 && !ReadSource(source, static_cast<ULONGLONG>(rva) + sizeof(bytes),
                              &text[sizeof(bytes)], bytes)) {
        return false;
    }
    *copied = Append(out, &text[0], text.size());
    return *copied != 0;
}

// Reads the stream `type` whole into `bytes` when it is no longer than `most`.
bool ReadStreamBytes(const SOURCE& source, ULONG32 type, ULONG32 least, ULONG32 most, std::vector<char>* bytes)
{
    const MINIDUMP_DIRECTORY* entry = FindStream(source.Directory, type);
    if (entry == NULL || entry->Location.DataSize < least || entry->Location.DataSize > most) {
        return false;
    }
    bytes->assign(entry->Location.DataSize, '\0');
    return bytes->empty() || ReadSource(source, entry->Location.Rva, &(*bytes)[0],
                                    entry->Location.DataSize);
}

// The instruction and stack pointers in a thread's context; false where the
// architecture is another or the context too short.
bool ReadPointers(const std::vector<char>& context, USHORT architecture, ULONGLONG* instruction,
                  ULONGLONG* stack)
{
    if (architecture == PROCESSOR_ARCHITECTURE_INTEL && context.size() >= X86StackPointerOffset + sizeof(ULONG32)) {
        ULONG32 ip = 0;
        ULONG32 sp = 0;
        memcpy(&ip, &context[X86InstructionPointerOffset], sizeof(ip));
        memcpy(&sp, &context[X86StackPointerOffset], sizeof(sp));
        *instruction = ip;
        *stack = sp;
        return true;
    }
    if (architecture == PROCESSOR_ARCHITECTURE_AMD64 &&
        context.size() >= Amd64InstructionPointerOffset + sizeof(ULONG64)) {
        memcpy(instruction, &context[Amd64InstructionPointerOffset], sizeof(*instruction));
        memcpy(stack, &context[Amd64StackPointerOffset], sizeof(*stack));
        return true;
    }
    return false;
}

// Adds [start, start + bytes), cut short where addresses end.
void Want(std::vector<ADDRESS_SPAN>* wanted, ULONGLONG start, ULONGLONG bytes)
{
    ADDRESS_SPAN span = {start, start + bytes < start ? ~0ULL : start + bytes};
    if (span.End > span.Start) {
        wanted->push_back(span);
    }
}

// Adds the memory around an instruction pointer.
void WantAround(std::vector<ADDRESS_SPAN>* wanted, ULONGLONG address)
{
    const ULONGLONG start = address > BytesAroundInstruction ? address - BytesAroundInstruction : 0;
    Want(wanted, start, address - start + BytesAroundInstruction);
}

// Adds a thread's stack from `stackPointer` up, within what is left of `budget`
// and, where the thread's own stack descriptor holds the pointer, within it.
void WantStack(std::vector<ADDRESS_SPAN>* wanted, ULONGLONG stackPointer, const MINIDUMP_MEMORY_DESCRIPTOR& stack,
               DWORD* budget)
{
    ULONGLONG bytes = *budget < MostStackBytesPerThread ? *budget : MostStackBytesPerThread;
    const ULONGLONG stackEnd = stack.StartOfMemoryRange + stack.Memory.DataSize;
    if (stackPointer >= stack.StartOfMemoryRange && stackPointer < stackEnd && stackEnd - stackPointer < bytes) {
        bytes = stackEnd - stackPointer;
    }
    Want(wanted, stackPointer, bytes);
    *budget -= static_cast<DWORD>(bytes);
}

// Copies the dump's memory that lies in `wanted` (merged first), piece by piece
// as the full dump holds it, into `out`; each piece's descriptor to `memory`.
void CopyWantedMemory(const SOURCE& source, std::vector<ADDRESS_SPAN> wanted, OUTPUT* out,
                std::vector<MINIDUMP_MEMORY_DESCRIPTOR>* memory)
{
    std::sort(wanted.begin(), wanted.end(), SpanStartsEarlier);
    std::vector<ADDRESS_SPAN> merged;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (!merged.empty() && wanted[i].Start <= merged.back().End) {
            merged.back().End = std::max(merged.back().End, wanted[i].End);
        } else {
            merged.push_back(wanted[i]);
        }
    }
    std::vector<char> bytes;
    ULONGLONG copiedTo = 0;  // ranges of a forged dump may overlap: no address twice
    for (size_t s = 0; s < merged.size() && !out->Full; ++s) {
        const ADDRESS_SPAN& span = merged[s];
        MEMORY_RANGE probe = {span.Start, 0, 0};
        std::vector<MEMORY_RANGE>::const_iterator range =
            std::upper_bound(source.Ranges.begin(), source.Ranges.end(), probe, IsRangeEarlier);
        if (range != source.Ranges.begin()) {
            --range;
        }
        for (; range != source.Ranges.end() && range->Start < span.End && !out->Full; ++range) {
            const ULONGLONG rangeEnd = range->Start + range->Size;
            const ULONGLONG start = std::max(std::max(range->Start, span.Start), copiedTo);
            const ULONGLONG end = std::min(rangeEnd, span.End);
            if (end <= start) {
                continue;
            }
            bytes.resize(static_cast<size_t>(end - start));
            if (!ReadSource(source, range->FileOffset + (start - range->Start), &bytes[0],
                        static_cast<DWORD>(bytes.size()))) {
                continue;
            }
            MINIDUMP_MEMORY_DESCRIPTOR piece;
            piece.StartOfMemoryRange = start;
            piece.Memory.Rva = Append(out, &bytes[0], bytes.size());
            piece.Memory.DataSize = static_cast<ULONG32>(bytes.size());
            memory->push_back(piece);
            copiedTo = end;
        }
    }
}

bool PieceStartsEarlier(const MINIDUMP_MEMORY_DESCRIPTOR& a, const MINIDUMP_MEMORY_DESCRIPTOR& b)
{
    return a.StartOfMemoryRange < b.StartOfMemoryRange;
}

// The copied piece that holds `address`; an empty descriptor at it when none.
// The pieces are disjoint and by address (they are copied in that order), so a
// binary search finds it: a forged dump of many threads and many small ranges
// must not cost their product.
MINIDUMP_MEMORY_DESCRIPTOR FindPiece(const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& memory, ULONGLONG address)
{
    MINIDUMP_MEMORY_DESCRIPTOR probe;
    memset(&probe, 0, sizeof(probe));
    probe.StartOfMemoryRange = address;
    std::vector<MINIDUMP_MEMORY_DESCRIPTOR>::const_iterator piece =
        std::upper_bound(memory.begin(), memory.end(), probe, PieceStartsEarlier);
    if (piece != memory.begin()) {
        --piece;
        if (address - piece->StartOfMemoryRange < piece->Memory.DataSize) {
            return *piece;
        }
    }
    MINIDUMP_MEMORY_DESCRIPTOR none;
    none.StartOfMemoryRange = address;
    none.Memory.DataSize = 0;
    none.Memory.Rva = 0;
    return none;
}

// One stream of the reduced dump, ready for its directory entry.
void AddStream(std::vector<MINIDUMP_DIRECTORY>* directory, ULONG32 type, RVA rva, size_t bytes)
{
    MINIDUMP_DIRECTORY entry;
    entry.StreamType = type;
    entry.Location.Rva = rva;
    entry.Location.DataSize = static_cast<ULONG32>(bytes);
    directory->push_back(entry);
}

// A count followed by its entries, as the list streams are laid out.
template <typename ENTRY>
RVA AppendList(OUTPUT* out, const std::vector<ENTRY>& entries, size_t* bytes)
{
    std::string list(sizeof(ULONG32) + entries.size() * sizeof(ENTRY), '\0');
    const ULONG32 count = static_cast<ULONG32>(entries.size());
    memcpy(&list[0], &count, sizeof(count));
    if (!entries.empty()) {
        memcpy(&list[sizeof(count)], &entries[0], entries.size() * sizeof(ENTRY));
    }
    *bytes = list.size();
    return Append(out, list.data(), list.size());
}

// What the reduce reads of the full dump before it writes anything.
struct SOURCE_RECORDS {
    MINIDUMP_HEADER Header;
    MINIDUMP_SYSTEM_INFO System;
    MINIDUMP_EXCEPTION_STREAM Exception;
    std::vector<MINIDUMP_THREAD> Threads;
    std::vector<MINIDUMP_MODULE> Modules;
};

// The memory chosen to keep, and where each thread's stack is kept from (0: it
// keeps none).
struct KEPT_MEMORY {
    std::vector<ADDRESS_SPAN> Wanted;
    std::vector<ULONGLONG> StackPointers;
};

// What the reduced dump's streams hold besides the records the source gave.
struct REDUCED_STREAMS {
    std::vector<MINIDUMP_MEMORY_DESCRIPTOR> Memory;
    bool HasUnloaded;
    std::vector<MINIDUMP_UNLOADED_MODULE> Unloaded;
};

// The source's header, directory and memory list, and the records the reduced
// dump is made of, each within its bound. False for anything that is no complete
// dump.
bool ReadSourceRecords(HANDLE file, SOURCE* source, SOURCE_RECORDS* records)
{
    source->File = file;
    DUMP_FACTS facts;
    if (!ReadDumpFacts(file, &facts) || !ReadDumpDirectory(file, &source->Size, &records->Header, &source->Directory) ||
        !ReadMemoryRanges(file, source->Size, source->Directory, &source->Ranges)) {
        return false;
    }
    OpenFileWindow(file, source->Size, &source->Window);
    std::vector<char> systemBytes;
    std::vector<char> exceptionBytes;
    std::vector<char> threadBytes;
    if (!ReadStreamBytes(*source, SystemInfoStream, sizeof(MINIDUMP_SYSTEM_INFO), MostMiscInfoBytes, &systemBytes) ||
        !ReadStreamBytes(*source, ExceptionStream, sizeof(MINIDUMP_EXCEPTION_STREAM), MostMiscInfoBytes,
                         &exceptionBytes) ||
        !ReadStreamBytes(*source, ThreadListStream, sizeof(ULONG32),
                         sizeof(ULONG32) + MostThreads * sizeof(MINIDUMP_THREAD), &threadBytes)) {
        return false;
    }
    ULONG32 threadCount = 0;
    memcpy(&records->System, &systemBytes[0], sizeof(records->System));
    memcpy(&records->Exception, &exceptionBytes[0], sizeof(records->Exception));
    memcpy(&threadCount, &threadBytes[0], sizeof(threadCount));
    if (threadCount > (threadBytes.size() - sizeof(threadCount)) / sizeof(MINIDUMP_THREAD)) {
        return false;
    }
    records->Threads.assign(threadCount, MINIDUMP_THREAD());
    if (threadCount != 0) {
        memcpy(&records->Threads[0], &threadBytes[sizeof(threadCount)], threadCount * sizeof(MINIDUMP_THREAD));
    }
    return ReadModuleList(file, source->Size, FindStream(source->Directory, ModuleListStream), &records->Modules);
}

// The instruction and stack pointers of the context at `where`; false where it
// is too long, not in the file, or of another architecture.
bool ReadContextPointers(const SOURCE& source, const MINIDUMP_LOCATION_DESCRIPTOR& where, USHORT architecture,
                         std::vector<char>* context, ULONGLONG* instruction, ULONGLONG* stackPointer)
{
    context->resize(where.DataSize <= MostContextBytes ? where.DataSize : 0);
    return !context->empty() && ReadSource(source, where.Rva, &(*context)[0], where.DataSize) &&
           ReadPointers(*context, architecture, instruction, stackPointer);
}

// What memory goes in: the crashed thread's stack and instruction first (from
// the exception's context, where it stood when it faulted), then every thread's,
// within the stacks' budget, then the annotation block and the breadcrumb ring.
void ChooseMemoryToKeep(const SOURCE& source, const SOURCE_RECORDS& records, KEPT_MEMORY* kept)
{
    const MINIDUMP_EXCEPTION_STREAM& exception = records.Exception;
    const USHORT architecture = records.System.ProcessorArchitecture;
    std::vector<ADDRESS_SPAN>* wanted = &kept->Wanted;
    DWORD stackBudget = MostStackBytes;
    std::vector<char> context;
    ULONGLONG instruction = 0;
    ULONGLONG stackPointer = 0;
    WantAround(wanted, exception.ExceptionRecord.ExceptionAddress);
    // Where the crashed thread stood when it faulted: its stack is kept from there
    // (a debugger and a crash server unwind it from the exception's context), not
    // from where its own context in the thread list shows it waiting, deeper, in
    // the crash handler.
    ULONGLONG faultStackPointer = 0;
    if (ReadContextPointers(source, exception.ThreadContext, architecture, &context, &instruction, &stackPointer)) {
        WantAround(wanted, instruction);
        MINIDUMP_MEMORY_DESCRIPTOR crashedStack;
        memset(&crashedStack, 0, sizeof(crashedStack));
        for (size_t t = 0; t < records.Threads.size(); ++t) {
            crashedStack = records.Threads[t].ThreadId == exception.ThreadId ? records.Threads[t].Stack : crashedStack;
        }
        WantStack(wanted, stackPointer, crashedStack, &stackBudget);
        faultStackPointer = stackPointer;
    }
    kept->StackPointers.assign(records.Threads.size(), 0);
    for (size_t t = 0; t < records.Threads.size(); ++t) {
        const MINIDUMP_THREAD& thread = records.Threads[t];
        if (ReadContextPointers(source, thread.ThreadContext, architecture, &context, &instruction, &stackPointer)) {
            WantAround(wanted, instruction);
            const bool crashed = thread.ThreadId == exception.ThreadId && faultStackPointer != 0;
            if (!crashed) {
                WantStack(wanted, stackPointer, thread.Stack, &stackBudget);
            }
            kept->StackPointers[t] = crashed ? faultStackPointer : stackPointer;
        }
    }
    std::vector<ANNOTATION> annotations;
    ULONGLONG block = 0;
    if (FindDumpAnnotations(source.File, &annotations, &block)) {
        Want(wanted, block, LargestAnnotationBlock);
    }
    std::vector<BREADCRUMB> breadcrumbs;
    ULONGLONG ring = 0;
    if (ReadDumpBreadcrumbs(source.File, &breadcrumbs, &ring)) {
        Want(wanted, ring, LargestBreadcrumbRing);
    }
}

// The unloaded modules, where the dump has them (a crash in code that is gone),
// their names copied.
void CopyUnloadedModules(const SOURCE& source, OUTPUT* out, REDUCED_STREAMS* streams)
{
    std::vector<char> unloadedBytes;
    streams->HasUnloaded = false;
    if (!ReadStreamBytes(source, UnloadedModuleListStream, sizeof(MINIDUMP_UNLOADED_MODULE_LIST),
                         sizeof(MINIDUMP_UNLOADED_MODULE_LIST) + MostUnloadedModules * LongestUnloadedEntryBytes,
                         &unloadedBytes)) {
        return;
    }
    MINIDUMP_UNLOADED_MODULE_LIST list;
    memcpy(&list, &unloadedBytes[0], sizeof(list));
    streams->HasUnloaded = list.SizeOfHeader >= sizeof(list) && list.SizeOfHeader <= unloadedBytes.size() &&
                           list.SizeOfEntry >= sizeof(MINIDUMP_UNLOADED_MODULE) &&
                           list.SizeOfEntry <= LongestUnloadedEntryBytes &&
                           list.NumberOfEntries <= (unloadedBytes.size() - list.SizeOfHeader) / list.SizeOfEntry;
    for (ULONG32 u = 0; streams->HasUnloaded && u < list.NumberOfEntries; ++u) {
        MINIDUMP_UNLOADED_MODULE entry;
        memcpy(&entry, &unloadedBytes[list.SizeOfHeader + u * list.SizeOfEntry], sizeof(entry));
        if (CopyString(source, entry.ModuleNameRva, out, &entry.ModuleNameRva)) {
            streams->Unloaded.push_back(entry);
        }
    }
}

// Copies the CodeView record of the module's image in the dump's memory; an empty
// location where there is none to trust.
MINIDUMP_LOCATION_DESCRIPTOR CopyImageRecord(const SOURCE& source, const MINIDUMP_MODULE& module, OUTPUT* out)
{
    MINIDUMP_LOCATION_DESCRIPTOR copied = {0, 0};
    std::vector<char> record;
    if (ReadImageCodeViewRecord(ReadWindowBytes, &source.Window, source.Ranges, module, &record)) {
        copied.Rva = Append(out, &record[0], record.size());
        copied.DataSize = copied.Rva != 0 ? static_cast<ULONG32>(record.size()) : 0;
    }
    return copied;
}

// Copies what the records point to into `out`, each record made to point to its
// copy: the contexts (the exception's first), the memory kept (each thread's
// stack the piece that holds its stack pointer), the modules' names and the
// records a server finds their symbols by (in the newest format, each CodeView
// record the full dump lacks read from the module's image in its memory, for the
// first MostImagesReadForRecords modules), the unloaded modules' names and the
// system's service pack. False where a module's name cannot be copied.
bool CopyRecords(const SOURCE& source, const KEPT_MEMORY& kept, REDUCED_DUMP_FORMAT format, SOURCE_RECORDS* records,
                 OUTPUT* out, REDUCED_STREAMS* streams)
{
    records->Exception.ThreadContext = CopyRecord(source, records->Exception.ThreadContext, MostContextBytes, out);
    std::vector<MINIDUMP_THREAD>& threads = records->Threads;
    // A dump whose threads' records alone pass the bound makes none: no need to
    // copy the rest of them.
    for (size_t t = 0; t < threads.size() && !out->Full; ++t) {
        threads[t].ThreadContext = CopyRecord(source, threads[t].ThreadContext, MostContextBytes, out);
    }
    CopyWantedMemory(source, kept.Wanted, out, &streams->Memory);
    MINIDUMP_MEMORY_DESCRIPTOR noStack;
    memset(&noStack, 0, sizeof(noStack));
    for (size_t t = 0; t < threads.size(); ++t) {
        threads[t].Stack = kept.StackPointers[t] != 0 ? FindPiece(streams->Memory, kept.StackPointers[t]) : noStack;
    }
    for (size_t m = 0; m < records->Modules.size(); ++m) {
        MINIDUMP_MODULE& module = records->Modules[m];
        if (!CopyString(source, module.ModuleNameRva, out, &module.ModuleNameRva)) {
            return false;
        }
        module.CvRecord = CopyRecord(source, module.CvRecord, MostDebugRecordBytes, out);
        module.MiscRecord = CopyRecord(source, module.MiscRecord, MostDebugRecordBytes, out);
        if (module.CvRecord.DataSize == 0 && format == ReducedDumpWithImageRecords && m < MostImagesReadForRecords) {
            module.CvRecord = CopyImageRecord(source, module, out);
        }
    }
    CopyUnloadedModules(source, out, streams);
    MINIDUMP_SYSTEM_INFO& system = records->System;
    if (system.CSDVersionRva != 0 && !CopyString(source, system.CSDVersionRva, out, &system.CSDVersionRva)) {
        system.CSDVersionRva = 0;
    }
    return true;
}

// Appends the streams, then fills in the header and the directory that the
// output begins with. False once the output has passed its bound.
bool WriteDirectory(const SOURCE& source, const SOURCE_RECORDS& records, const REDUCED_STREAMS& streams,
                    OUTPUT* out)
{
    std::vector<MINIDUMP_DIRECTORY> directory;
    size_t bytes = 0;
    RVA rva = AppendList(out, records.Threads, &bytes);
    AddStream(&directory, ThreadListStream, rva, bytes);
    rva = AppendList(out, records.Modules, &bytes);
    AddStream(&directory, ModuleListStream, rva, bytes);
    rva = AppendList(out, streams.Memory, &bytes);
    AddStream(&directory, MemoryListStream, rva, bytes);
    rva = Append(out, &records.Exception, sizeof(records.Exception));
    AddStream(&directory, ExceptionStream, rva, sizeof(records.Exception));
    rva = Append(out, &records.System, sizeof(records.System));
    AddStream(&directory, SystemInfoStream, rva, sizeof(records.System));
    std::vector<char> misc;
    if (ReadStreamBytes(source, MiscInfoStream, sizeof(MINIDUMP_MISC_INFO), MostMiscInfoBytes, &misc)) {
        rva = Append(out, &misc[0], misc.size());
        AddStream(&directory, MiscInfoStream, rva, misc.size());
    }
    if (streams.HasUnloaded) {
        MINIDUMP_UNLOADED_MODULE_LIST list;
        list.SizeOfHeader = sizeof(list);
        list.SizeOfEntry = sizeof(MINIDUMP_UNLOADED_MODULE);
        list.NumberOfEntries = static_cast<ULONG32>(streams.Unloaded.size());
        std::string stream(reinterpret_cast<const char*>(&list), sizeof(list));
        if (!streams.Unloaded.empty()) {
            stream.append(reinterpret_cast<const char*>(&streams.Unloaded[0]),
                          streams.Unloaded.size() * sizeof(streams.Unloaded[0]));
        }
        rva = Append(out, stream.data(), stream.size());
        AddStream(&directory, UnloadedModuleListStream, rva, stream.size());
    }
    if (out->Full) {
        return false;
    }
    MINIDUMP_HEADER header;
    memset(&header, 0, sizeof(header));
    header.Signature = DumpSignature;
    header.Version = records.Header.Version;
    header.NumberOfStreams = static_cast<ULONG32>(directory.size());
    header.StreamDirectoryRva = sizeof(MINIDUMP_HEADER);
    header.TimeDateStamp = records.Header.TimeDateStamp;
    header.Flags = MiniDumpNormal | (streams.HasUnloaded ? MiniDumpWithUnloadedModules : 0);
    memcpy(&out->Bytes[0], &header, sizeof(header));
    memcpy(&out->Bytes[sizeof(header)], &directory[0], directory.size() * sizeof(directory[0]));
    return true;
}

}  // namespace

bool MakeReducedDump(HANDLE file, std::string* reduced, REDUCED_DUMP_FORMAT format)
{
    reduced->clear();
    SOURCE source;
    SOURCE_RECORDS records;
    if (!ReadSourceRecords(file, &source, &records)) {
        return false;
    }
    KEPT_MEMORY kept;
    ChooseMemoryToKeep(source, records, &kept);
    // Never larger than the dump it came from: a forged dump of many small records
    // must not grow into a larger file. The header and the directory come first;
    // they are filled in at the end.
    OUTPUT out;
    out.Full = false;
    out.Most = source.Size < MostReducedDumpBytes ? static_cast<size_t>(source.Size) : MostReducedDumpBytes;
    out.Bytes.assign(sizeof(MINIDUMP_HEADER) + MostReducedStreams * sizeof(MINIDUMP_DIRECTORY), '\0');
    REDUCED_STREAMS streams;
    if (!CopyRecords(source, kept, format, &records, &out, &streams) ||
        !WriteDirectory(source, records, streams, &out)) {
        return false;
    }
    reduced->swap(out.Bytes);
    return true;
}

bool ReadReducedDumpFields(const std::string& reduced, std::vector<ANNOTATION>* annotations,
                           std::vector<BREADCRUMB>* breadcrumbs)
{
    annotations->clear();
    breadcrumbs->clear();
    // The reader reads files: the bytes go to a file of this user's temporary
    // folder that nobody else may open (no sharing) and that is gone with its
    // handle, whatever ends the process.
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        return false;
    }
    static volatile LONG made = 0;
    wchar_t name[64];
    _snwprintf(name, sizeof(name) / sizeof(name[0]), L"MaroventReduced%lu-%lu-%ld.tmp",
               static_cast<unsigned long>(GetCurrentProcessId()), static_cast<unsigned long>(GetTickCount()),
               static_cast<long>(InterlockedIncrement(&made)));
    name[sizeof(name) / sizeof(name[0]) - 1] = L'\0';
    HANDLE file = CreateFileW((std::wstring(folder) + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                              CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool whole = WriteFile(file, reduced.data(), static_cast<DWORD>(reduced.size()), &written, NULL) &&
                       written == reduced.size();
    if (whole) {
        ReadDumpAnnotations(file, annotations);
        ReadDumpBreadcrumbs(file, breadcrumbs);
    }
    CloseHandle(file);
    return whole;
}

}  // namespace marovent
