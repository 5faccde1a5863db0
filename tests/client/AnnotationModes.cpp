// The driver's kinds that set annotations while dumps are taken, and their bounds.

#include "../DriverModes.h"

#include <MaroventCrashHandoff.h>
#include "../../client/Breadcrumbs.h"
#include "../../calls/DumpFolderCalls.h"
#include "../../handoff/BreadcrumbRing.h"
#include "../../upload/UploadCalls.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sets its key to values of one letter repeated, a different letter each time,
// until told to stop: a dump that showed a mix would show two letters. Every key
// but the first is removed before each new value (an entry freed and taken again).
volatile LONG stopAnnotating = 0;
DWORD WINAPI AnnotateRepeatedly(void* keyNumber)
{
    const ULONG_PTR number = reinterpret_cast<ULONG_PTR>(keyNumber);
    char key[16];
    snprintf(key, sizeof(key), "thread%lu", static_cast<unsigned long>(number));
    char value[1001];
    for (unsigned round = 0; stopAnnotating == 0; ++round) {
        memset(value, 'a' + static_cast<char>(round % 26), sizeof(value) - 1);
        value[sizeof(value) - 1] = '\0';
        if (number != 0) {
            MaroventSetCrashAnnotation(key, NULL);
        }
        MaroventSetCrashAnnotation(key, value);
    }
    return 0;
}

int AnnotateDuringRequest(const DRIVER_RUN&)
{
    // Four threads set annotations as fast as they can while a dump is written.
    const ULONG_PTR annotators = 4;
    HANDLE threads[annotators];
    for (ULONG_PTR i = 0; i < annotators; ++i) {
        threads[i] = CreateThread(NULL, 0, AnnotateRepeatedly, reinterpret_cast<void*>(i), 0, NULL);
    }
    Sleep(100);
    const bool written = dumpOnRequest() != FALSE;
    InterlockedExchange(&stopAnnotating, 1);
    WaitForMultipleObjects(annotators, threads, TRUE, INFINITE);
    return written ? 0 : 1;
}

int AnnotateAgainAfterRemoval(const DRIVER_RUN&)
{
    // A key set, dumped, removed and set again, dumped again: the two dumps
    // must show the entry under two sequence numbers.
    const bool written = MaroventSetCrashAnnotation("again", "before") && dumpOnRequest() &&
                         MaroventSetCrashAnnotation("again", NULL) &&
                         MaroventSetCrashAnnotation("again", "after") && dumpOnRequest();
    return written ? 0 : 1;
}

int CheckAnnotationBounds(const DRIVER_RUN&)
{
    // Each refused call changes nothing; then the table is filled to its bound
    // and a dump on request taken.
    const std::string longestKey(MAROVENT_LONGEST_ANNOTATION_KEY, 'k');
    const std::string longestValue(MAROVENT_LONGEST_ANNOTATION_VALUE, 'v');
    const bool refused = !MaroventSetCrashAnnotation(NULL, "x") && !MaroventSetCrashAnnotation("", "x") &&
                         !MaroventSetCrashAnnotation((longestKey + "k").c_str(), "x") &&
                         !MaroventSetCrashAnnotation("key", (longestValue + "v").c_str());
    bool filled = MaroventSetCrashAnnotation(longestKey.c_str(), longestValue.c_str()) != FALSE;
    for (unsigned long i = 1; filled && i < MAROVENT_MOST_ANNOTATIONS; ++i) {
        filled = MaroventSetCrashAnnotation(("key" + std::to_string(i)).c_str(), "") != FALSE;
    }
    const bool full = !MaroventSetCrashAnnotation("one too many", "x") &&
                      MaroventSetCrashAnnotation("key1", "replaced in a full table") &&
                      MaroventSetCrashAnnotation("no such key", NULL);
    if (!refused || !filled || !full) {
        fprintf(stderr, "refused %d filled %d full %d\n", refused, filled, full);
        return 31;
    }
    return dumpOnRequest() ? 0 : 1;
}

}  // namespace

const DRIVER_MODE AnnotationModes[] = {
    {"annotate-during-request", AnnotateDuringRequest},
    {"annotate-again-after-removal", AnnotateAgainAfterRemoval},
    {"annotation-bounds", CheckAnnotationBounds},
    {NULL, NULL},
};
