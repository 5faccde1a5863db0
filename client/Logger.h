// The application's logger (MaroventSetLogger): one line for each upload and each
// of the library's own failures. Never called on the crash path, nor by a writer
// of the annotations or breadcrumbs.
#pragma once

namespace marovent {

// Hands `line` (UTF-8, no line break) to the application's logger, if it set one.
// Calls are one at a time; a C++ exception from the logger ends at this call.
void WriteLogLine(const char* line);

}  // namespace marovent
