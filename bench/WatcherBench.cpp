// Measures the watcher side by side with a bare dbghelp call and an empty program,
// alternating them in one run, and prints a Markdown table of medians and ratios.
//   WatcherBench.exe [ROUNDS]

#include "../dump/DumpNaming.h"
#include "../dump/DumpSpace.h"
#include "../tests/TestSupport.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double Now()
{
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs a program to its end; returns seconds, and its peak working set if asked.
double TimeProgram(const std::string& commandLine, DWORD* exitCode, SIZE_T* peakWorkingSet = NULL)
{
    PROCESS_INFORMATION info;
    const double started = Now();
    if (!StartProgram(commandLine, &info)) {
        *exitCode = 0xDEADDEAD;
        return 0;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    const double elapsed = Now() - started;
    GetExitCodeProcess(info.hProcess, exitCode);
    if (peakWorkingSet != NULL) {
        PROCESS_MEMORY_COUNTERS counters = {};
        counters.cb = sizeof(counters);
        *peakWorkingSet = GetProcessMemoryInfo(info.hProcess, &counters, sizeof(counters)) ? counters.PeakWorkingSetSize : 0;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return elapsed;
}

LONGLONG FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 3;
    const std::string bin = GetProgramFolder();
    const std::string watcher = "\"" + bin + "\\MaroventAppWatcher.exe\"";
    const std::string dumpFolder = GetDumpFolderPath();
    const std::string bareDump = bin + "\\bench-bare.dmp";
    SIZE_T peak = 0;

    printf("| measurement | watcher | baseline | ratio |\n|---|---|---|---|\n");

    const int sizes[] = {16, 128, 512};
    for (int size : sizes) {
        STAND_IN standIn;
        if (!StartStandIn("normal+allocate=" + std::to_string(size), &standIn)) {
            printf("| %d MiB process | could not start | | |\n", size);
            continue;
        }
        std::vector<double> watcherTimes;
        std::vector<double> bareTimes;
        std::vector<double> estimateTimes;
        ULONGLONG estimate = 0;
        LONGLONG dumpSize = 0;
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, standIn.ProcessId);
        for (int round = 0; round < rounds; ++round) {
            RemoveFolder(dumpFolder);
            DWORD exitCode = 0;
            SIZE_T roundPeak = 0;
            watcherTimes.push_back(TimeProgram(watcher, &exitCode, &roundPeak));
            peak = std::max(peak, roundPeak);
            dumpSize = FileSize(DumpFileName(dumpFolder, 1));
            DeleteFileA(bareDump.c_str());
            bareTimes.push_back(TimeProgram("\"" + bin + "\\BareDump.exe\" \"" + bareDump + "\"", &exitCode));
            // The watcher's space check walks the process's memory before each dump.
            const double started = Now();
            estimate = process != NULL ? EstimateDumpSize(process) : 0;
            estimateTimes.push_back(Now() - started);
        }
        if (process != NULL) {
            CloseHandle(process);
        }
        StopStandIn(&standIn);
        RemoveFolder(dumpFolder);
        DeleteFileA(bareDump.c_str());
        const double w = Median(watcherTimes);
        const double b = Median(bareTimes);
        printf("| end to end, %d MiB process (dump %.0f MiB), median of %d | %.2f s | %.2f s (bare MiniDumpWriteDump) | %.3f |\n",
               size, dumpSize / 1048576.0, rounds, w, b, b > 0 ? w / b : 0);
        printf("| dump size estimate of the space check, %d MiB process (estimate / dump), median of %d | %.1f ms | | %.3f |\n",
               size, rounds, Median(estimateTimes) * 1000, dumpSize > 0 ? static_cast<double>(estimate) / dumpSize : 0);
        fflush(stdout);
    }

    // Nothing to do: no hand-off mapping.
    std::vector<double> idle;
    std::vector<double> empty;
    for (int round = 0; round < 15; ++round) {
        DWORD exitCode = 0;
        idle.push_back(TimeProgram(watcher, &exitCode));
        empty.push_back(TimeProgram("\"" + bin + "\\EmptyGui.exe\"", &exitCode));
    }
    printf("| start with nothing to do, median of 15 | %.1f ms | %.1f ms (empty GUI program) | %.3f |\n",
           Median(idle) * 1000, Median(empty) * 1000, Median(idle) / Median(empty));

    // The name scan with 1,000 dumps in the folder.
    const std::string scanFolder = bin + "\\bench-scan";
    RemoveFolder(scanFolder);
    CreateDirectoryA(scanFolder.c_str(), NULL);
    for (int n = 1; n <= 1000; ++n) {
        CloseHandle(CreateFileA(DumpFileName(scanFolder, n).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    }
    std::vector<double> scans;
    for (int round = 0; round < 5; ++round) {
        const double started = Now();
        const std::string name = FindFreeDumpFileName(scanFolder);
        scans.push_back(Now() - started);
        if (name != DumpFileName(scanFolder, 1001)) {
            printf("| name scan | wrong name %s | | |\n", name.c_str());
        }
    }
    RemoveFolder(scanFolder);
    printf("| name scan with 1,000 dumps, median of 5 | %.1f ms | | |\n", Median(scans) * 1000);
    printf("| peak working set of the watcher | %.1f MiB | | |\n", peak / 1048576.0);
    printf("| size of MaroventAppWatcher.exe | %.0f KiB | | |\n", FileSize(bin + "\\MaroventAppWatcher.exe") / 1024.0);
    return 0;
}
