// A sample application that uses the crash hand-off and then crashes.
//   CrashSample.exe [KIND] [--watcher PATH] [--ids PATH]
// KIND: access-violation (default), stack-overflow, divide-by-zero,
//       illegal-instruction, abort, uncaught-exception, pure-virtual, two-threads
//       (with --ids, the two crashing threads' ids are written to PATH first),
//       heap-lock (an access violation while holding the process heap's lock, as
//       a crash inside the allocator does), exit (no crash: returns 0), wait (no
//       crash: waits until it is ended from outside)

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

HANDLE startTogether = NULL;
DWORD WINAPI CrashTogether(void*)
{
    WaitForSingleObject(startTogether, INFINITE);
    writeNowhere();
    return 0;
}

void CrashHoldingTheHeapLock()
{
    HeapLock(GetProcessHeap());
    writeNowhere();
}
void (*volatile crashHoldingTheHeapLock)() = CrashHoldingTheHeapLock;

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
    const char* kind = "access-violation";
    const char* watcher = NULL;
    const char* idsPath = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--watcher") == 0 && i + 1 < argc) {
            watcher = argv[++i];
        } else if (strcmp(argv[i], "--ids") == 0 && i + 1 < argc) {
            idsPath = argv[++i];
        } else {
            kind = argv[i];
        }
    }
    if (!MaroventInstallCrashHandoff(watcher)) {
        fprintf(stderr, "crash hand-off not installed\n");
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
    } else if (strcmp(kind, "two-threads") == 0) {
        startTogether = CreateEventA(NULL, TRUE, FALSE, NULL);
        HANDLE threads[2];
        DWORD ids[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = CreateThread(NULL, 0, CrashTogether, NULL, 0, &ids[i]);
        }
        FILE* idsFile = idsPath != NULL ? fopen(idsPath, "w") : NULL;
        if (idsFile != NULL) {
            fprintf(idsFile, "%lu %lu\n", ids[0], ids[1]);
            fclose(idsFile);
        }
        Sleep(100);
        SetEvent(startTogether);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    } else if (strcmp(kind, "heap-lock") == 0) {
        crashHoldingTheHeapLock();
    } else if (strcmp(kind, "exit") == 0) {
        return 0;
    } else if (strcmp(kind, "wait") == 0) {
        Sleep(INFINITE);
    } else {
        fprintf(stderr, "unknown crash kind %s\n", kind);
        return 2;
    }
    return 0;
}
