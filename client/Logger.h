// The application's logger (MaroventSetLogger): one line for each upload and each
// of the library's own failures. Never called on the crash path, nor by a writer
// of the annotations or breadcrumbs.
#pragma once

namespace marovent {

// Hands `line` (UTF-8, no line break) to the application's logger, if it set one.
// Calls are one at a time; a C++ exception from the logger ends at this call.
// A line from the logger's own call (a logger that calls the library) is left
// out: the calls are one at a time, and it would wait for itself.
void WriteLogLine(const char* line);
// "<call>: failed: error <the last error> (<the system's text for it>)", for a
// call of the library's that is about to return FALSE; the last error is kept.
// Not for the annotation and breadcrumb calls: a writer of those never waits on
// the logger.
void LogCallFailure(const char* call);

}  // namespace marovent
