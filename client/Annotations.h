// What the library itself sets among the annotations.
#pragma once

namespace marovent {

// Sets `key` to `value` (terminated, UTF-8) for the application where it has not
// set that key itself; such an entry gives way to a key of the application's in
// a full table. False where the key is set, or the value passes its bound.
bool SetLibraryAnnotation(const char* key, const char* value);

}  // namespace marovent
