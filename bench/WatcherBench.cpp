// Measures what the crash hand-off costs an application, and the watcher against a
// bare dbghelp call, alternating each pair in one run, and prints a Markdown table
// of medians with their spread (min-max) and the ratio of the medians.
//   WatcherBench.exe [ROUNDS]
//
// Every round is checked before it is timed: a program that exits with the wrong
// code, or a dump that is missing or not the size of the bare call's, is counted
// as a failed round and reported apart, never timed as a success.

#include "../dump/DumpNaming.h"
#include "../dump/DumpSpace.h"
#include "../reader/DumpReader.h"
#include "../tests/TestSupport.h"
#include "../upload/CrashUpload.h"
#include "../upload/ReducedDump.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The most that a watcher's dump may differ from the bare call's on the same
// process and still count as the same, complete dump: the two differ only in the
// few pages that the process touched in between.
const double DumpSizeTolerance = 0.02;
const DWORD InstallFailedExitCode = 0xFFFFFFFE;

double Now()
{
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Timed rounds of one side of a pair, and how many rounds failed their check.
struct SERIES {
    std::vector<double> Values;
    int Failed;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// "median (min-max) unit", in `scale` units of a second (1000: ms), and the
// failed rounds when there were any.
std::string Spread(const SERIES& series, double scale, const char* unit)
{
    char text[160];
    if (series.Values.empty()) {
        snprintf(text, sizeof(text), "no round passed (%d failed)", series.Failed);
        return text;
    }
    const double low = *std::min_element(series.Values.begin(), series.Values.end());
    const double high = *std::max_element(series.Values.begin(), series.Values.end());
    const int places = scale >= 1000 ? 1 : 2;
    snprintf(text, sizeof(text), "%.*f %s (%.*f-%.*f)", places, Median(series.Values) * scale, unit, places,
             low * scale, places, high * scale);
    std::string result = text;
    if (series.Failed > 0) {
        snprintf(text, sizeof(text), ", %d round(s) failed", series.Failed);
        result += text;
    }
    return result;
}

void PrintPair(const std::string& what, const SERIES& ours, const SERIES& baseline, const char* baselineName,
               double scale, const char* unit)
{
    const double a = Median(ours.Values);
    const double b = Median(baseline.Values);
    char ratio[32] = "-";
    if (a > 0 && b > 0) {
        snprintf(ratio, sizeof(ratio), "%.3f", a / b);
    }
    printf("| %s, %zu pairs | %s | %s (%s) | %s |\n", what.c_str(), std::min(ours.Values.size(), baseline.Values.size()),
           Spread(ours, scale, unit).c_str(), Spread(baseline, scale, unit).c_str(), baselineName, ratio);
    fflush(stdout);
}

// How often a program's working set is read while it runs.
const DWORD WorkingSetSampleMs = 5;

// Runs a program to its end; returns seconds, and its peak working set if asked.
double TimeProgram(const std::string& commandLine, DWORD* exitCode, SIZE_T* peakWorkingSet = NULL,
                   double* endedAt = NULL)
{
    PROCESS_INFORMATION info;
    const double started = Now();
    if (!StartProgram(commandLine, &info)) {
        *exitCode = 0xDEADDEAD;
        return 0;
    }
    // The peak read from the live process, every few milliseconds: Wine has no
    // counters for a process that has ended (it reports 0).
    SIZE_T peak = 0;
    while (WaitForSingleObject(info.hProcess, peakWorkingSet != NULL ? WorkingSetSampleMs : INFINITE) ==
           WAIT_TIMEOUT) {
        PROCESS_MEMORY_COUNTERS counters = {};
        counters.cb = sizeof(counters);
        if (GetProcessMemoryInfo(info.hProcess, &counters, sizeof(counters))) {
            peak = std::max(peak, std::max(counters.PeakWorkingSetSize, counters.WorkingSetSize));
        }
    }
    const double ended = Now();
    if (endedAt != NULL) {
        *endedAt = ended;
    }
    GetExitCodeProcess(info.hProcess, exitCode);
    if (peakWorkingSet != NULL) {
        *peakWorkingSet = peak;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return ended - started;
}

void Record(SERIES* series, bool passed, double value)
{
    if (passed) {
        series->Values.push_back(value);
    } else {
        ++series->Failed;
    }
}

LONGLONG FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool IsSameDumpSize(LONGLONG size, LONGLONG bareSize)
{
    return size > 0 && bareSize > 0 &&
           std::fabs(static_cast<double>(size - bareSize)) <= DumpSizeTolerance * static_cast<double>(bareSize);
}

// The first watcher process whose parent is `parentId`, or 0.
DWORD FindChildWatcher(DWORD parentId)
{
    DWORD found = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more && found == 0; more = Process32Next(snapshot, &entry)) {
        if (lstrcmpiA(entry.szExeFile, TEST_WATCHER_NAME) == 0 && entry.th32ParentProcessID == parentId) {
            found = entry.th32ProcessID;
        }
    }
    CloseHandle(snapshot);
    return found;
}

bool ReadMemory(HANDLE process, PROCESS_MEMORY_COUNTERS_EX* counters)
{
    memset(counters, 0, sizeof(*counters));
    counters->cb = sizeof(*counters);
    return GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(counters), sizeof(*counters)) !=
           FALSE;
}

// What an application pays for the install call: its start to its exit with and
// without the call, and the call itself as timed inside the application.
void MeasureApplicationStart(const std::string& bin, int rounds)
{
    const std::string tiny = "\"" + bin + "\\TinyApp.exe\" ";
    SERIES withInstall = {{}, 0};
    SERIES without = {{}, 0};
    SERIES installCall = {{}, 0};
    for (int round = 0; round < rounds; ++round) {
        DWORD exitCode = 0;
        const double installed = TimeProgram(tiny + "install", &exitCode);
        // The exit code is the call's time in microseconds; anything past a minute
        // is no time but a failure code.
        const bool passed = exitCode != InstallFailedExitCode && exitCode < 60000000;
        Record(&withInstall, passed, installed);
        Record(&installCall, passed, exitCode / 1e6);
        const double bare = TimeProgram(tiny + "bare", &exitCode);
        Record(&without, exitCode == 0, bare);
    }
    PrintPair("application start to exit, with the install call", withInstall, without, "without it", 1000, "ms");
    printf("| the install call itself, timed inside the application, %zu rounds | %s | | |\n",
           installCall.Values.size(), Spread(installCall, 1000, "ms").c_str());
}

// What an annotation costs the application: the set call against copying the
// same key and value, each the mean of many calls in one process.
// Two runs of TinyApp a round, one after the other, each of which returns its mean
// time in nanoseconds.
void TimeTinyAppPair(const std::string& first, const std::string& second, int rounds, SERIES* firstTimes,
                     SERIES* secondTimes)
{
    for (int round = 0; round < rounds; ++round) {
        DWORD exitCode = 0;
        TimeProgram(first, &exitCode);
        Record(firstTimes, exitCode < 1000000, exitCode / 1e9);
        TimeProgram(second, &exitCode);
        Record(secondTimes, exitCode < 1000000, exitCode / 1e9);
    }
}

void MeasureAnnotationSet(const std::string& bin, int rounds)
{
    const std::string tiny = "\"" + bin + "\\TinyApp.exe\" ";
    SERIES set = {{}, 0};
    SERIES copy = {{}, 0};
    TimeTinyAppPair(tiny + "annotate 100000", tiny + "copy 100000", rounds, &set, &copy);
    PrintPair("annotation set call, mean of 100,000", set, copy, "copying the same key and value", 1e9, "ns");
    SERIES added = {{}, 0};
    SERIES logged = {{}, 0};
    TimeTinyAppPair(tiny + "breadcrumb 100000", tiny + "log 100000", rounds, &added, &logged);
    PrintPair("breadcrumb call, mean of 100,000", added, set, "the annotation set call", 1e9, "ns");
    PrintPair("breadcrumb call, mean of 100,000", added, logged, "the same line written to a log file with WriteFile",
              1e9, "ns");
    SERIES attached = {{}, 0};
    SERIES setAgain = {{}, 0};
    TimeTinyAppPair(tiny + "attach 100000", tiny + "annotate 100000", rounds, &attached, &setAgain);
    PrintPair("attachment add and remove calls, mean of 100,000 pairs", attached, setAgain, "the annotation set call",
              1e9, "ns");
}

// Reading a dump's annotations back (the reader searches only the dump's memory of
// the process's modules) against reading the whole dump file once, on the same file.
void MeasureAnnotationRead(const std::string& path, const std::string& what, int rounds)
{
    std::wstring widePath(path.begin(), path.end());
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    SERIES annotations = {{}, 0};
    SERIES whole = {{}, 0};
    std::vector<char> chunk(1 << 20);
    for (int round = 0; round < rounds && file != INVALID_HANDLE_VALUE; ++round) {
        std::vector<marovent::ANNOTATION> found;
        double started = Now();
        marovent::ReadDumpAnnotations(file, &found);
        Record(&annotations, true, Now() - started);
        LARGE_INTEGER start;
        start.QuadPart = 0;
        DWORD read = 0;
        ULONGLONG total = 0;
        started = Now();
        SetFilePointerEx(file, start, NULL, FILE_BEGIN);
        while (ReadFile(file, &chunk[0], static_cast<DWORD>(chunk.size()), &read, NULL) && read != 0) {
            total += read;
        }
        Record(&whole, total == static_cast<ULONGLONG>(FileSize(path)), Now() - started);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    PrintPair(what, annotations, whole, "reading the whole dump once", 1000, "ms");
}

// Making the reduced dump of a dump (what goes to the crash server) against reading
// that dump's header and stream directory once, on the same file; and the reduced
// dump's size, which does not grow with the full one.
void MeasureReducedDump(const std::string& path, const std::string& what, int rounds, std::string* reduced)
{
    std::wstring widePath(path.begin(), path.end());
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    SERIES reducing = {{}, 0};
    SERIES directory = {{}, 0};
    for (int round = 0; round < rounds && file != INVALID_HANDLE_VALUE; ++round) {
        double started = Now();
        const bool made = marovent::MakeReducedDump(file, reduced);
        Record(&reducing, made, Now() - started);
        ULONGLONG fileSize = 0;
        MINIDUMP_HEADER header;
        std::vector<MINIDUMP_DIRECTORY> streams;
        started = Now();
        const bool read = marovent::ReadDumpDirectory(file, &fileSize, &header, &streams);
        Record(&directory, read, Now() - started);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    PrintPair(what, reducing, directory, "reading its header and directory once", 1000, "ms");
    printf("| size of that reduced dump (bound %lu MiB) | %.1f KiB | %.1f MiB (the full dump) | %.5f |\n",
           static_cast<unsigned long>(marovent::MostReducedDumpBytes >> 20), reduced->size() / 1024.0,
           FileSize(path) / 1048576.0, static_cast<double>(reduced->size()) / static_cast<double>(FileSize(path)));
}

// One upload of a reduced dump (gzip-compressed, as sent by default) to the crash
// server on loopback that the benchmark's script runs, against writing the same
// bytes to a local file and flushing it.
void MeasureUpload(const std::string& reduced, int rounds)
{
    const char* port = getenv("MAROVENT_TEST_UPLOAD_PORT");
    if (port == NULL || reduced.empty()) {
        printf("| one upload to a crash server on loopback | no server or no reduced dump | | |\n");
        return;
    }
    const std::string narrowUrl = std::string("http://127.0.0.1:") + port + "/submit";
    const std::wstring url(narrowUrl.begin(), narrowUrl.end());
    std::vector<marovent::ANNOTATION> fields(1);
    fields[0].Key = "release";
    fields[0].Value = "1.2.3";
    std::string boundary;
    std::string body;
    marovent::CompressForUpload(marovent::MakeUploadBody(reduced, "MaroventTempFile1.dmp", fields, &boundary), &body);
    const std::string local = GetProgramFolder() + "\\upload-baseline.bin";
    SERIES uploads = {{}, 0};
    SERIES writes = {{}, 0};
    for (int round = 0; round < rounds; ++round) {
        std::string id;
        ULONGLONG retryAfter = 0;
        marovent::UPLOAD_CAUSE cause;
        std::string sent = body;  // taken by the call
        double started = Now();
        const bool accepted = marovent::PostCrashReport(url, &sent, boundary, true, marovent::DefaultUploadTimeouts,
                                                        &id, &retryAfter, &cause) == marovent::UploadWasAccepted;
        Record(&uploads, accepted && !id.empty(), Now() - started);
        started = Now();
        HANDLE file = CreateFileA(local.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        DWORD written = 0;
        const bool whole = file != INVALID_HANDLE_VALUE &&
                           WriteFile(file, body.data(), static_cast<DWORD>(body.size()), &written, NULL) &&
                           written == body.size() && FlushFileBuffers(file);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        Record(&writes, whole, Now() - started);
    }
    DeleteFileA(local.c_str());
    char what[96];
    snprintf(what, sizeof(what), "one upload to a crash server on loopback (%.0f KiB sent)", body.size() / 1024.0);
    PrintPair(what, uploads, writes, "writing the same bytes to a local file", 1000, "ms");
}

// What the ready watcher holds while the application runs, against the
// application's own memory.
void MeasureReadyWatcherMemory(const std::string& bin)
{
    const std::string eventName = "Local\\WatcherBenchHold";
    HANDLE held = CreateEventA(NULL, TRUE, FALSE, eventName.c_str());
    PROCESS_INFORMATION app;
    if (held == NULL || !StartProgram("\"" + bin + "\\TinyApp.exe\" hold " + eventName, &app)) {
        printf("| ready watcher's memory | could not start | | |\n");
        return;
    }
    PROCESS_MEMORY_COUNTERS_EX appMemory;
    PROCESS_MEMORY_COUNTERS_EX watcherMemory;
    HANDLE watcher = NULL;
    bool measured = false;
    if (WaitForSingleObject(held, 60000) == WAIT_OBJECT_0) {
        const DWORD watcherId = FindChildWatcher(app.dwProcessId);
        watcher = watcherId != 0 ? OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, watcherId) : NULL;
        measured = watcher != NULL && ReadMemory(app.hProcess, &appMemory) && ReadMemory(watcher, &watcherMemory);
    }
    // Private bytes as the commit charge (PagefileUsage): on Windows the same
    // figure as PrivateUsage, which Wine leaves at 0.
    if (measured && appMemory.PagefileUsage > 0 && appMemory.WorkingSetSize > 0) {
        printf("| ready watcher's private bytes (commit), while the application runs | %.2f MiB | %.2f MiB (the "
               "application's) | %.3f |\n",
               watcherMemory.PagefileUsage / 1048576.0, appMemory.PagefileUsage / 1048576.0,
               static_cast<double>(watcherMemory.PagefileUsage) / appMemory.PagefileUsage);
        printf("| ready watcher's working set, while the application runs | %.2f MiB | %.2f MiB (the application's) | "
               "%.3f |\n",
               watcherMemory.WorkingSetSize / 1048576.0, appMemory.WorkingSetSize / 1048576.0,
               static_cast<double>(watcherMemory.WorkingSetSize) / appMemory.WorkingSetSize);
    } else {
        printf("| ready watcher's memory | could not be read | | |\n");
    }
    if (watcher != NULL) {
        CloseHandle(watcher);
    }
    TerminateProcess(app.hProcess, 0);
    WaitForSingleObject(app.hProcess, 60000);
    CloseHandle(app.hThread);
    CloseHandle(app.hProcess);
    CloseHandle(held);
}

// From the crash to the application's end: the ready watcher, against a watcher
// started at the crash (the way a crash goes once the ready one has gone).
void MeasureCrashToEnd(const std::string& bin, const std::string& dumpFolder, int rounds)
{
    const std::string crashTimePath = bin + "\\bench-crash-time.txt";
    const std::string sample = "\"" + bin + "\\HandoffDriver.exe\" access-violation --crash-time \"" + crashTimePath + "\"";
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    SERIES ready = {{}, 0};
    SERIES started = {{}, 0};
    for (int round = 0; round < 2 * rounds; ++round) {
        const bool startedAtCrash = round % 2 == 1;
        RemoveFolder(dumpFolder);
        DeleteFileA(crashTimePath.c_str());
        DWORD exitCode = 0;
        double endedAt = 0;
        TimeProgram(sample + (startedAtCrash ? " --end-ready-watcher" : ""), &exitCode, NULL, &endedAt);
        long long crashCounter = 0;
        FILE* file = fopen(crashTimePath.c_str(), "r");
        const bool read = file != NULL && fscanf(file, "%lld", &crashCounter) == 1;
        if (file != NULL) {
            fclose(file);
        }
        const double crashedAt = static_cast<double>(crashCounter) / static_cast<double>(frequency.QuadPart);
        // A crash's code, never a clean exit, and a dump of the crashed sample.
        const bool passed = read && (exitCode & 0xC0000000) == 0xC0000000 &&
                            FileSize(DumpFileName(dumpFolder, 1)) > (1 << 20);
        Record(startedAtCrash ? &started : &ready, passed, endedAt - crashedAt);
    }
    RemoveFolder(dumpFolder);
    DeleteFileA(crashTimePath.c_str());
    PrintPair("crash to the application's end, ready watcher", ready, started, "watcher started at the crash", 1000,
              "ms");
}

// The watcher end to end against a bare MiniDumpWriteDump on the same crashed
// process, and the space check's size estimate against the dump.
void MeasureEndToEnd(const std::string& bin, const std::string& dumpFolder, int rounds, int largestSize,
                     SIZE_T* peak, std::string* reduced)
{
    const std::string watcher = "\"" + bin + "\\" TEST_WATCHER_NAME "\"";
    const std::string bareDump = bin + "\\bench-bare.dmp";
    const int sizes[] = {16, 128, 512};
    for (int size : sizes) {
        if (size > largestSize) {
            break;
        }
        STAND_IN standIn;
        // Each round dumps the process twice: it must stay for all of them.
        if (!StartStandIn("normal+allocate=" + std::to_string(size) + "+stay=14400", &standIn)) {
            printf("| end to end, %d MiB process | could not start | | |\n", size);
            continue;
        }
        SERIES watcherTimes = {{}, 0};
        SERIES bareTimes = {{}, 0};
        SERIES estimateTimes = {{}, 0};
        ULONGLONG estimate = 0;
        LONGLONG dumpSize = 0;
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, standIn.ProcessId);
        for (int round = 0; round < rounds; ++round) {
            RemoveFolder(dumpFolder);
            DeleteFileA(bareDump.c_str());
            DWORD watcherExit = 0;
            DWORD bareExit = 0;
            SIZE_T roundPeak = 0;
            const double w = TimeProgram(watcher, &watcherExit, &roundPeak);
            const LONGLONG watcherSize = FileSize(DumpFileName(dumpFolder, 1));
            const double b = TimeProgram("\"" + bin + "\\BareDump.exe\" \"" + bareDump + "\"", &bareExit);
            const LONGLONG bareSize = FileSize(bareDump);
            const bool alive = WaitForSingleObject(standIn.Process, 0) == WAIT_TIMEOUT;
            const bool passed = alive && watcherExit == 0 && bareExit == 0 && IsSameDumpSize(watcherSize, bareSize);
            if (!passed) {
                printf("<!-- %d MiB round %d failed: watcher exit %lu, dump %lld bytes; bare exit %lu, %lld bytes; "
                       "crashed process %s -->\n",
                       size, round + 1, watcherExit, watcherSize, bareExit, bareSize, alive ? "alive" : "gone");
            }
            Record(&watcherTimes, passed, w);
            Record(&bareTimes, passed, b);
            if (passed) {
                dumpSize = watcherSize;
                *peak = std::max(*peak, roundPeak);
            }
            // The watcher's space check walks the process's memory before each dump.
            const double started = Now();
            estimate = process != NULL ? EstimateDumpSize(process) : 0;
            Record(&estimateTimes, process != NULL, Now() - started);
        }
        if (process != NULL) {
            CloseHandle(process);
        }
        StopStandIn(&standIn);
        if (size == 512) {
            // The largest dump, of a program that set none: the whole search.
            MeasureAnnotationRead(DumpFileName(dumpFolder, 1),
                                  "reading a dump's annotations back, 512 MiB process without any", rounds);
            MeasureReducedDump(DumpFileName(dumpFolder, 1), "reduced dump of the 512 MiB process's dump", rounds,
                               reduced);
        }
        RemoveFolder(dumpFolder);
        DeleteFileA(bareDump.c_str());
        char what[96];
        snprintf(what, sizeof(what), "end to end, %d MiB process (dump %.0f MiB)", size, dumpSize / 1048576.0);
        PrintPair(what, watcherTimes, bareTimes, "bare MiniDumpWriteDump", 1, "s");
        printf("| dump size estimate of the space check, %d MiB process (estimate / dump) | %s | | %.3f |\n", size,
               Spread(estimateTimes, 1000, "ms").c_str(),
               dumpSize > 0 ? static_cast<double>(estimate) / dumpSize : 0);
        fflush(stdout);
    }
}

// The calling thread's pause for a requested dump, against a bare dump call on the
// same process from another process (the request's record names the same thread).
void MeasureRequestedDumps(const std::string& bin, const std::string& dumpFolder, int rounds)
{
    const std::string bareDump = bin + "\\bench-bare.dmp";
    const std::string outPath = bin + "\\bench-request.txt";
    const int sizes[] = {16, 128};
    for (int size : sizes) {
        HANDLE go = CreateEventA(NULL, FALSE, FALSE, "Local\\WatcherBenchGo");
        HANDLE done = CreateEventA(NULL, FALSE, FALSE, "Local\\WatcherBenchDone");
        PROCESS_INFORMATION app;
        const std::string command = "\"" + bin + "\\TinyApp.exe\" request " + std::to_string(size) +
                                    " Local\\WatcherBenchGo Local\\WatcherBenchDone \"" + outPath + "\"";
        if (go == NULL || done == NULL || !StartProgram(command, &app)) {
            printf("| requested dump, %d MiB process | could not start | | |\n", size);
            continue;
        }
        SERIES pauses = {{}, 0};
        SERIES bareTimes = {{}, 0};
        for (int round = 0; round < rounds; ++round) {
            RemoveFolder(dumpFolder);
            DeleteFileA(bareDump.c_str());
            DeleteFileA(outPath.c_str());
            SetEvent(go);
            // The first round also waits for the application to grow and install.
            const bool answered = WaitForSingleObject(done, 600000) == WAIT_OBJECT_0;
            int written = 0;
            long long pauseUs = 0;
            FILE* out = answered ? fopen(outPath.c_str(), "r") : NULL;
            const bool read = out != NULL && fscanf(out, "%d %lld", &written, &pauseUs) == 2;
            if (out != NULL) {
                fclose(out);
            }
            const LONGLONG requestedSize = FileSize(DumpFileName(dumpFolder, 1));
            DWORD bareExit = 0;
            const double b = TimeProgram("\"" + bin + "\\BareDump.exe\" \"" + bareDump + "\"", &bareExit);
            const bool passed = read && written != 0 && bareExit == 0 && IsSameDumpSize(requestedSize, FileSize(bareDump));
            if (!passed) {
                printf("<!-- requested dump, %d MiB round %d failed: answered %d, written %d, dump %lld bytes, bare exit "
                       "%lu -->\n",
                       size, round + 1, answered, written, requestedSize, bareExit);
            }
            Record(&pauses, passed, pauseUs / 1e6);
            Record(&bareTimes, passed, b);
        }
        TerminateProcess(app.hProcess, 0);
        WaitForSingleObject(app.hProcess, 60000);
        CloseHandle(app.hThread);
        CloseHandle(app.hProcess);
        CloseHandle(go);
        CloseHandle(done);
        if (size == 128) {
            // A dump whose application set annotations: the block is found.
            MeasureAnnotationRead(DumpFileName(dumpFolder, 1),
                                  "reading a dump's annotations back, 128 MiB process that set three", rounds);
        }
        RemoveFolder(dumpFolder);
        DeleteFileA(bareDump.c_str());
        DeleteFileA(outPath.c_str());
        PrintPair("calling thread's pause for a requested dump, " + std::to_string(size) + " MiB process", pauses,
                  bareTimes, "bare MiniDumpWriteDump from another process", 1, "s");
    }
}

// Background, paid by nobody at run time any more: the watcher's start with
// nothing to do, the name scan, its peak working set and its size.
void MeasureBackground(const std::string& bin, int rounds, SIZE_T peak)
{
    const std::string watcher = "\"" + bin + "\\" TEST_WATCHER_NAME "\"";
    SERIES idle = {{}, 0};
    SERIES empty = {{}, 0};
    for (int round = 0; round < rounds; ++round) {
        DWORD exitCode = 0;
        const double w = TimeProgram(watcher, &exitCode);
        Record(&idle, exitCode == 0, w);
        const double e = TimeProgram("\"" + bin + "\\EmptyGui.exe\"", &exitCode);
        Record(&empty, exitCode == 0, e);
    }
    PrintPair("watcher's start with nothing to do (no application pays it)", idle, empty, "empty GUI program", 1000,
              "ms");

    const std::string scanFolder = bin + "\\bench-scan";
    RemoveFolder(scanFolder);
    CreateDirectoryA(scanFolder.c_str(), NULL);
    for (int n = 1; n <= 1000; ++n) {
        CloseHandle(CreateFileA(DumpFileName(scanFolder, n).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    }
    SERIES scans = {{}, 0};
    for (int round = 0; round < rounds; ++round) {
        const double started = Now();
        const std::string name = FindFreeDumpFileName(scanFolder);
        Record(&scans, name == DumpFileName(scanFolder, 1001), Now() - started);
    }
    RemoveFolder(scanFolder);
    printf("| name scan with 1,000 dumps, %zu rounds | %s | | |\n", scans.Values.size(),
           Spread(scans, 1000, "ms").c_str());
    printf("| peak working set of the watcher while it dumps | %.1f MiB | | |\n", peak / 1048576.0);
    printf("| size of %s | %.0f KiB | | |\n", TEST_WATCHER_NAME, FileSize(bin + "\\" TEST_WATCHER_NAME) / 1024.0);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 7;
    const std::string bin = GetProgramFolder();
    const std::string dumpFolder = GetDumpFolderPath();
    SIZE_T peak = 0;
    std::string reduced;

    // --dumps-only LABEL: the dump's rows alone (end to end up to 128 MiB, and the
    // requested dumps), under a heading of their own, to follow another build's
    // table in the same run: how the other architecture's watcher compares.
    if (argc > 3 && strcmp(argv[2], "--dumps-only") == 0) {
        printf("| **The dump, %s** | | | |\n", argv[3]);
        MeasureEndToEnd(bin, dumpFolder, rounds, 128, &peak, &reduced);
        MeasureRequestedDumps(bin, dumpFolder, rounds);
        // Wine gives no counters of an ended 64-bit process: the row says so.
        if (peak != 0) {
            printf("| peak working set of the watcher while it dumps | %.1f MiB | | |\n", peak / 1048576.0);
        } else {
            printf("| peak working set of the watcher while it dumps | not reported for the ended process | | |\n");
        }
        printf("| size of %s | %.0f KiB | | |\n", TEST_WATCHER_NAME, FileSize(bin + "\\" TEST_WATCHER_NAME) / 1024.0);
        return 0;
    }

    printf("| measurement | ours, median (min-max) | baseline, median (min-max) | ratio of medians |\n");
    printf("|---|---|---|---|\n");
    printf("| **What an application pays** | | | |\n");
    MeasureApplicationStart(bin, rounds);
    MeasureReadyWatcherMemory(bin);
    MeasureCrashToEnd(bin, dumpFolder, rounds);
    MeasureAnnotationSet(bin, rounds);
    printf("| **The dump** | | | |\n");
    MeasureEndToEnd(bin, dumpFolder, rounds, 512, &peak, &reduced);
    MeasureRequestedDumps(bin, dumpFolder, rounds);
    printf("| **Sending it to the team** | | | |\n");
    MeasureUpload(reduced, rounds);
    printf("| **Background** | | | |\n");
    MeasureBackground(bin, rounds, peak);
    return 0;
}
