// The breadcrumb ring's writers, as tests reach them.
#pragma once

#include <windows.h>

namespace marovent {

// For tests: the last breadcrumb ticket taken set to `ticket` (near the round,
// say), and a hook that every writer calls at each of these steps (NULL: none),
// to hold one writer there.
void SetBreadcrumbTicket(LONG ticket);
const int BreadcrumbTicketTaken = 0;  // its entry not yet claimed
const int BreadcrumbHalfFilled = 1;   // claimed, its category in, its message not
void SetBreadcrumbWriterHook(void (*hook)(int step));

}  // namespace marovent
