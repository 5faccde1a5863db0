// What the client library's files share: the bounds of every wait, the hand-off
// section, and the watcher processes. Not part of the public header.
#pragma once

#include "ErrorReportingRegistration.h"
#include "../handoff/CrashHandoff.h"

#include <windows.h>

#include <string>

namespace marovent {

// Every wait of the crash path, in one place.
//
// Starting a watcher at crash time: process creation takes well under a second on
// Windows and a few seconds under emulation, but it needs the process heap, and a
// crash inside the allocator holds that heap's lock for good. Past this bound that
// watcher is given up for lost.
const DWORD WatcherStartTimeoutMs = 15 * 1000;
// The dump itself: a full-memory dump of a large 32-bit process (up to 4 GiB) to a
// slow disk takes minutes. The application ends with its crash code after this
// bound whether the watcher has finished or not.
const DWORD WatcherFinishTimeoutMs = 10 * 60 * 1000;
// A watcher still running when the hand-off gives up on it is ended, with this
// code, and waited for this long: ending a process takes moments, but the wait
// must have its bound too.
const DWORD WatcherGivenUpExitCode = 0xE0A0000F;
const DWORD WatcherEndTimeoutMs = 5 * 1000;
// Everything the crash path may spend on watchers, starts and retries included,
// ending one it gave up on too.
const DWORD HandoffTimeoutMs = WatcherStartTimeoutMs + WatcherFinishTimeoutMs;
// Every instance of the application in a Windows session shares the section, and
// one at a time writes its record: a crash or a request waits for the hand-off of
// each instance ahead of it (or of the error-reporting helper) at most one whole
// hand-off and a start. When the lock has not changed hands within that, its
// holder is taken for hung, and the crash ends without its dump, as when no
// watcher can be had. Instances that crash together queue up; a wait covers this
// many ahead of it, which is more than crash at one moment in practice.
const DWORD HandoffLockTimeoutMs = HandoffTimeoutMs + WatcherStartTimeoutMs;
const DWORD MostInstancesAhead = 3;
const DWORD HandoffQueueTimeoutMs = MostInstancesAhead * HandoffLockTimeoutMs;
// A requested dump waits for the one before it, and a crash or the process's exit
// for a requested dump being written: that one's wait for other instances, its
// own hand-off and a start.
const DWORD RequestWaitTimeoutMs = HandoffQueueTimeoutMs + HandoffTimeoutMs + WatcherStartTimeoutMs;
// The longest a crash keeps the process from its claim to its end: a requested
// dump being written, other instances' hand-offs, then its own. The same for a
// request, from its call to its return: the one before it, then its own.
const DWORD LongestCrashMs = RequestWaitTimeoutMs + HandoffQueueTimeoutMs + HandoffTimeoutMs;
// A thread that crashes while another one hands off its crash, or that runs the
// process's exit meanwhile, waits for that one to end the process, and ends it
// itself when that has not happened by then.
const DWORD SecondCrashTimeoutMs = LongestCrashMs + 30 * 1000;
// A watcher refused beside another one (it exits with this code at once) is
// followed by another start after this pause, until the other one has finished.
const DWORD WatcherRefusedExitCode = 0xFFFFFFFF;
const DWORD RefusedWatcherPauseMs = 250;
// A watcher that ended any other way than by finishing or being refused (ended
// from outside while it ran, or failed itself) is lost. The hand-off gives up at
// this many lost watchers, so a lost one is replaced once: the next may work (the
// first was ended from outside), but one that fails on this crash would fail
// again. A ready watcher that had gone before the crash was never run and is not
// counted.
const int MaxLostWatchers = 2;

// Install, uninstall and the start of a window watch one at a time, whatever
// thread calls them.
void EnterInstallGate();
void LeaveInstallGate();

// The hand-off lock: a mutex named in the same namespace as the section, shared by
// every instance of the application in the session and by the error-reporting
// helper. Whoever writes the record holds it until the watcher that reads that
// record has ended, so that no other instance writes in between. One that died
// holding it leaves it abandoned, which the next one takes over.
#ifdef _WIN64
#define MAROVENT_HANDOFF_LOCK_NAME "Local\\MaroventHandoffLock64"
#else
#define MAROVENT_HANDOFF_LOCK_NAME "Local\\MaroventHandoffLock"
#endif
// Made or opened at install (it must be this user's), closed at uninstall.
bool OpenHandoffLock();
void CloseHandoffLock();
// Waits for the lock, at most HandoffLockTimeoutMs for each instance ahead (up to
// MostInstancesAhead of them); false when it could not be had.
bool TakeHandoffLock();
void GiveHandoffLockBack();
// For tests that cannot wait for the real bound: how long TakeHandoffLock waits.
void SetHandoffLockWait(DWORD waitMs);

// The hand-off section, mapped at install and released at uninstall.
extern CRASH_HANDOFF_RECORD* handoffView;

// Past the record, in bytes that no watcher reads, the section holds two words of
// the instances' own: the count of turns taken in it, which whoever takes the
// hand-off lock steps on, so that a waiting instance can tell a queue moving
// ahead of it from a holder that hangs; and the error-reporting helper's mark.
const SIZE_T HandoffTurnsOffset = MaroventHandoffViewSize - 2 * sizeof(ULONG32);
const SIZE_T HandoffMarkOffset = MaroventHandoffViewSize - sizeof(ULONG32);

// Waits for `lock` in rounds of `roundMs` while it changes hands (the turn count
// in `view` moves on) from one round to the next, at most MostInstancesAhead
// rounds, and steps the count on once it holds the lock. WAIT_OBJECT_0 or
// WAIT_ABANDONED (the holder died; its record is simply overwritten) when it got
// the lock. A kernel wait and a word of the section: safe on the crash path.
inline DWORD WaitForHandoffTurn(HANDLE lock, void* view, DWORD roundMs)
{
    volatile LONG* turns =
        view != NULL ? reinterpret_cast<volatile LONG*>(static_cast<char*>(view) + HandoffTurnsOffset) : NULL;
    DWORD taken = WAIT_FAILED;
    for (DWORD round = 0; round < MostInstancesAhead && lock != NULL; ++round) {
        const LONG seen = turns != NULL ? *turns : 0;
        taken = WaitForSingleObject(lock, roundMs);
        if (taken != WAIT_TIMEOUT || turns == NULL || *turns == seen) {
            break;  // got it, or failed, or nobody had a turn all round: a holder hangs
        }
    }
    if ((taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) && turns != NULL) {
        InterlockedIncrement(turns);
    }
    return taken;
}

// Writes the whole record into the section for a watcher to find: the exception
// record and context as given, `threadId` and this process's id. Copies only:
// safe on the crash path.
void PublishHandoff(const EXCEPTION_RECORD* exceptionRecord, const CONTEXT* context, DWORD threadId);

// Closes `*handle` when it is open and marks it closed.
void CloseIfOpen(HANDLE* handle);
// An unnamed event, made once and kept for the process's life (a thread may wait
// on it at any moment), and cleared when it is used again. False when it cannot
// be made.
bool MakeOrReset(HANDLE* event, BOOL manualReset);

// Makes the watcher's absolute path and command line from `watcherPath`, or from
// the watcher next to this process's executable when it is NULL. False when the
// path cannot be had.
bool SetWatcherPath(const wchar_t* watcherPath);

// The watcher's absolute path, as install fixed it.
const wchar_t* GetWatcherPath();

// Whether the watcher's file is a Windows program (it exists, is no folder, and
// its headers are a program's, built for the machine this library is): install's
// promise that a watcher can be started and can read this architecture's record.
bool IsWatcherAProgram();
// The start thread: it makes the ready watcher first (created suspended, in a job
// that ends it when this process ends), then starts a watcher whenever the crash
// path asks, so that a ready watcher that has gone is replaced. Made at install;
// a thread cannot be taken back, so it is made last.
bool MakeStartThread();





// Whether the ready watcher is made and waiting, waiting at most `waitMs` while
// the start thread makes it.
bool WaitForReadyWatcher(DWORD waitMs);
// Holds the process's exit back, bounded, while a ready watcher exists outside its
// job (where the system cannot create it inside): it would be left behind.
void WaitWhileWatcherOutsideJob();

// Whether `thread` is the library's start thread, which must never wait on itself.
bool IsStartThread(DWORD threadId);

// Runs watchers until one has finished with the published record: the ready one
// first, then, where it has gone or was refused beside another watcher (a dump
// of another crash in progress), one started now, again and again until one has
// finished or the hand-off's bound has run out. True when a watcher finished
// (exited 0) within the bound.
bool RunWatchers();
// For tests that cannot wait for the real bound: how long RunWatchers may take
// (HandoffTimeoutMs).
void SetHandoffWait(DWORD waitMs);
// Has the start thread make a new ready watcher, after a requested dump used it.
void RemakeReadyWatcher();

// The one word that says who holds the hand-off (the section, the watchers):
// a crash, a dump on request and uninstall each take it from HandoffFree before
// they touch anything, and only its holder uses them. Before install and from
// the moment uninstall begins it is HandoffOff, and a crash then goes where it
// would have gone without us. The error-reporting helper reads it from outside
// and takes a crash only while it is HandoffFree, by writing HandoffCrash.
const LONG HandoffFree = 0;
const LONG HandoffCrash = 1;
const LONG HandoffRequest = 2;
const LONG HandoffOff = 3;
// The word itself, for the helper's registration.
volatile LONG* GetCrashClaim();
// Who holds it now.
LONG GetHandoffHolder();
// Whether a crash holds it: requests and window watches then stand down.
bool IsCrashClaimed();
// Takes the word from HandoffFree for `holder`; false when somebody holds it.
bool TakeHandoff(LONG holder);
// Gives the word back to HandoffFree, when `holder` still holds it (a crash may
// have taken a request's over).
void GiveHandoffBack(LONG holder);
// Install's last step: from HandoffOff to HandoffFree.
void TurnHandoffOn();
// Uninstall's first step: takes the word from HandoffFree to HandoffOff, waiting
// for a dump on request being written, within its bound. False when a crash
// holds it, or a request outlasted the bound.
bool TurnHandoffOff();

// The gate that keeps requested and hang dumps apart, made at the first install
// and kept for the process's life: a thread may be waiting on it at any moment.
bool MakeRequestGate();
// Whether `threadId` is writing a dump on request.
bool IsRequestingThread(DWORD threadId);
// Waits at most `waitMs` for a dump on request being written on another thread to
// end; true when none is being written (any more).
bool WaitForRequestToEnd(DWORD waitMs);
// The exit's side: no request starts any more.
void StopRequests();

// Turns off the system's swallowing of faults in timer callbacks and in window
// procedures called back from the kernel, and registers the error-reporting
// helper for crashes that reach no handler of ours (fast fail). Each where this
// Windows has it.
void ReachHiddenCrashes();
// What the helper reads back from this process.
const MAROVENT_WER_REGISTRATION* GetErrorReportingRegistration();
// Ends the start thread, the ready watcher and its job, and forgets every watcher
// handle, so that install can start afresh. Its events are kept for the next.
void StopWatchers();
// A library thread's start, decided once between the thread and uninstall: a
// thread made while the loader lock is held (or before another thread let go of
// it) cannot begin until the lock is free, and uninstall may run under it, in a
// plug-in's DllMain, whose module is unmapped as soon as it returns.
const LONG LibraryThreadMade = 0;     // made, none of its own code run yet
const LONG LibraryThreadRunning = 1;  // begun: it sets its done event as its last step
const LONG LibraryThreadLeft = 2;     // uninstall came first: it runs nothing of ours
// The thread's first step: true when it may go on (the state was Made).
bool LibraryThreadStarts(volatile LONG* state);
// Uninstall's side: waits for a thread that has begun to leave this library's
// code: first for `done`, which the thread sets as its very last step, within
// `timeoutMs`, then a moment for the thread itself (a thread cannot end while
// another holds the loader lock, as uninstall may, from a plug-in's DllMain; at
// the process's exit it has ended already). One that has not begun never will (it
// ends in the system's code before its start routine), and is waited for only a
// moment.
void WaitForLibraryThread(HANDLE thread, volatile LONG* state, HANDLE done, DWORD timeoutMs);
// What the library's threads call that must be looked up (a look-up takes the
// loader lock): done before the first of them is made. False when the system
// lacks a call every thread's end relies on.
bool LookUpThreadNeeds();
// Withdraws what install registered with the system for this process.
void ForgetHiddenCrashes();
// Set by the window watch once used (so that applications that never watch a
// window never import user32): ends every watch and waits for its thread.
extern void (*volatile stopWindowWatches)();

// What the window watch knows of one window: how long it has been asked without
// an answer since its last answer, and whether this silence has had its dump.
struct WINDOW_SILENCE {
    DWORD UnansweredMs;
    bool Dumped;
};
// Counts one round of the watch: the window answered, or it was asked for
// `roundMs` by the tick count and did not answer. Only time in which the window
// was asked counts, each round at most a little more than one question, so a
// machine resuming from sleep (the tick count has run on) is no hang. True when
// the hang dump is due now: once per silence of `unresponsiveMs`.
bool CountWindowRound(WINDOW_SILENCE* silence, bool answered, DWORD roundMs, DWORD unresponsiveMs);

}  // namespace marovent
