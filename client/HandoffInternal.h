// What the client library's files share: the bounds of every wait, the hand-off
// section, and the watcher processes. Not part of the public header.
#pragma once

#include "../handoff/CrashHandoff.h"

#include <windows.h>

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
// Everything the crash path may spend on watchers, starts and retries included.
const DWORD HandoffTimeoutMs = WatcherStartTimeoutMs + WatcherFinishTimeoutMs;
// A requested dump waits for the one before it, and a crash for a requested dump
// being written, at most one whole hand-off and a start.
const DWORD RequestWaitTimeoutMs = HandoffTimeoutMs + WatcherStartTimeoutMs;
// A thread that crashes while another one hands off its crash, or that runs the
// process's exit meanwhile, waits for that one to end the process, and ends it
// itself when that has not happened by then.
const DWORD SecondCrashTimeoutMs = RequestWaitTimeoutMs + HandoffTimeoutMs + 30 * 1000;
// A watcher refused beside another one (it exits with this code at once) is
// followed by another start after this pause, until the other one has finished.
const DWORD WatcherRefusedExitCode = 0xFFFFFFFF;
const DWORD RefusedWatcherPauseMs = 250;
// A watcher that ended any other way than by finishing or being refused (ended
// from outside, or failed itself) is replaced this many times at most: one that
// fails on this crash would fail again.
const int MaxLostWatchers = 2;

// The hand-off section, mapped at install and never released after success.
extern CRASH_HANDOFF_RECORD* handoffView;

// Writes the whole record into the section for a watcher to find: the exception
// record and context as given, `threadId` and this process's id. Copies only:
// safe on the crash path.
void PublishHandoff(const EXCEPTION_RECORD* exceptionRecord, const CONTEXT* context, DWORD threadId);

// Closes `*handle` when it is open and marks it closed.
void CloseIfOpen(HANDLE* handle);

// Makes the watcher's absolute path and command line from `watcherPath`, or from
// the watcher next to this process's executable when it is NULL. False when the
// path cannot be had.
bool SetWatcherPath(const wchar_t* watcherPath);

// Whether the watcher's file is a Windows program (it exists, is no folder, and
// its headers are a program's): install's promise that a watcher can be started.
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
// Has the start thread make a new ready watcher, after a requested dump used it.
void RemakeReadyWatcher();

// The gate that keeps requested and hang dumps apart, made at install.
bool MakeRequestGate();
// Whether a crash has been claimed: requests then end at once.
bool IsCrashClaimed();
// The crash path's side of requests: before a crash is published, a requested or
// hang dump being written on another thread is waited for, bounded.
void WaitForRequestToEnd();
