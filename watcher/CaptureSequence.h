// The watcher's one job: turn the published crash into a dump file.
#pragma once

// One straight pass: read the hand-off record, open the crashed process, make sure
// the dump folder exists, pick the next free dump name, write the dump and open it
// to local users. Every failed step ends the pass quietly; nothing is reported.
void RunCaptureSequence();
