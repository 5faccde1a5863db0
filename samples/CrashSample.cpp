// A sample application: what an application does with the crash hand-off.
//   CrashSample.exe [KIND]
// It sets how many of its dumps to keep, installs the hand-off first thing, says
// in annotations which release it is and what it is about to do, lists the dumps
// that its earlier runs left with theirs (what an application reads back at its
// next start, to learn that it crashed), and then:
// KIND: access-violation (the default), stack-overflow, divide-by-zero,
//       illegal-instruction, abort, uncaught-exception, pure-virtual: crashes
//       that way, and the watcher writes its dump;
//       request: writes a dump of itself on request and goes on (exits 0);
//       list: only lists its dumps.

#include <MaroventCrashHandoff.h>

#include <windows.h>
#ifdef _MSC_VER
#include <intrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

volatile int zero = 0;

void WriteNowhere()
{
    volatile int* volatile nowhere = reinterpret_cast<int*>(0x10);
    *nowhere = 42;
}

int Recurse(volatile int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (zero != 0) {
        return 0;
    }
    return Recurse(depth + 1) + frame[0];
}

// The crash functions are called through volatile pointers, so that the optimiser
// keeps each one out of line: a debugger then names it in the crashed thread's
// backtrace, with its source line.
void (*volatile writeNowhere)() = WriteNowhere;
int (*volatile recurse)(volatile int) = Recurse;

// One line for each dump of this application, newest first.
BOOL CALLBACK PrintDump(const MAROVENT_CRASH_DUMP* dump, PVOID)
{
    const wchar_t* kind = dump->Kind == MAROVENT_DUMP_REQUESTED ? L"requested"
                          : dump->Kind == MAROVENT_DUMP_HANG    ? L"hang"
                                                                : L"crash";
    const wchar_t* slash = wcsrchr(dump->Module, L'\\');
    wprintf(L"  %ls  %-9ls code 0x%08lX in %ls+0x%llx, %llu bytes\n", dump->Path, kind,
            static_cast<unsigned long>(dump->ExceptionCode), slash != NULL ? slash + 1 : L"?",
            static_cast<unsigned long long>(dump->ModuleOffset), static_cast<unsigned long long>(dump->Size));
    // What that run said about itself (UTF-8).
    for (DWORD i = 0; i < dump->AnnotationCount; ++i) {
        wprintf(L"      %hs = %hs\n", dump->Annotations[i].Key, dump->Annotations[i].Value);
    }
    return TRUE;
}

}  // namespace

// Outside the anonymous namespace: with internal linkage the compiler knows every
// override there is and drops the call.
struct Base {
    Base();
    virtual ~Base() {}
    virtual void Run() = 0;
};
void RunIt(Base* object)
{
    object->Run();
}
// Called through a volatile pointer, so that the compiler cannot see which object's
// Run is called (it would drop a call it can prove to be pure virtual).
void (*volatile runIt)(Base*) = RunIt;
// Calling a virtual function while the base is being constructed, when the object's
// vtable is still the base's, is the classic way to reach a pure virtual one.
Base::Base()
{
    runIt(this);
}
struct Derived : Base {
    void Run() override { std::puts("running"); }
};

int main(int argc, char** argv)
{
    const char* kind = argc > 1 ? argv[1] : "access-violation";

    // Keep the newest 5 dumps of this application, at most 1 GiB in all (the
    // default: 10 and 2 GiB); each start deletes the older ones, so a crash loop
    // cannot fill the disk.
    MaroventSetDumpRetention(5, 1ULL << 30);
    // First thing: from here on every crash of this process becomes a dump.
    if (!MaroventInstallCrashHandoff(NULL)) {
        fprintf(stderr, "no crash dumps for this run: MaroventAppWatcher.exe is not next to this program\n");
    }

    // What every dump of this run says about it: which build, what it was doing.
    MaroventSetCrashAnnotation("release", "1.0.0");
    MaroventSetCrashAnnotation("kind", kind);

    // What earlier runs left: a crash dump here means the last run crashed.
    wprintf(L"Dumps of earlier runs of this application:\n");
    if (MaroventFindCrashDumps(PrintDump, NULL) == 0) {
        wprintf(L"  none\n");
    }
    fflush(stdout);

    if (strcmp(kind, "list") == 0) {
        return 0;
    }
    // What the user asked for, as it runs: the dump shows the newest such events.
    MaroventAddCrashBreadcrumb("command", kind);
    if (strcmp(kind, "request") == 0) {
        // The process goes on; the dump shows this thread at the call.
        return MaroventWriteDump() ? 0 : 1;
    }
    if (strcmp(kind, "access-violation") == 0) {
        writeNowhere();
    } else if (strcmp(kind, "stack-overflow") == 0) {
        return recurse(0);
    } else if (strcmp(kind, "divide-by-zero") == 0) {
        return 100 / zero;
    } else if (strcmp(kind, "illegal-instruction") == 0) {
#ifdef _MSC_VER
        __ud2();
#else
        __asm__ volatile("ud2");
#endif
    } else if (strcmp(kind, "abort") == 0) {
        abort();
    } else if (strcmp(kind, "uncaught-exception") == 0) {
        throw std::runtime_error("nobody catches this");
    } else if (strcmp(kind, "pure-virtual") == 0) {
        Derived derived;
    } else {
        fprintf(stderr, "unknown crash kind %s\n", kind);
        return 2;
    }
    return 0;
}
