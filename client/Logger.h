// The application's logger (MaroventSetLogger): one line for each upload and each
// of the library's own failures. Never called on the crash path, nor by a writer
// of the annotations or breadcrumbs, nor with a lock of the library's held or
// under the loader lock.
#pragma once

namespace marovent {

// Hands `line` (UTF-8, no line break) to the application's logger, if it set one:
// at once where no other thread is handing lines to it, else in the turn of the
// thread that is. Never waits for the logger: a line of the logger's own call of
// the library is left out (that call runs, or fails at once); one written under
// the loader lock waits for the next line written outside it; one that finds the
// queue full is dropped and counted. The logger may change the last error: a caller that
// returns a cause sets it after this.
void WriteLogLine(const char* line);
// Queues `line` without handing it over: for a thread that holds a lock of the
// library's. DeliverLogLines hands it over once the lock is left.
void QueueLogLine(const char* line);
void DeliverLogLines();
// "<call>: failed: error <the last error> (<the system's text for it>)[: <subject>]",
// for a call of the library's that is about to return FALSE; `subject` (a path,
// may be NULL) fills the text's inserts. The last error is kept.
// Not for the annotation and breadcrumb calls: a writer of those never waits on
// the logger.
void LogCallFailure(const char* call, const wchar_t* subject = 0);

}  // namespace marovent
