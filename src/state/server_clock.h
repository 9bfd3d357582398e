// What a run has learned of the server's clock: how far the file times it
// tells (MDTM, listings) stand from UTC. Servers set to local time tell
// them in their zone. Found once, from a file the run stored, and then
// used by every judgement of the run, whichever session makes it; each
// call takes the lock.
#pragma once

#include <cstdint>

namespace dorv {

// Forgets what was learned: a new run starts knowing nothing.
void server_clock_forget();
// Whether the run knows the offset; when it does, *offset_ms holds it
// (what the server tells minus UTC).
bool server_clock_known(int64_t *offset_ms);
// Records the offset found; true when this call set it, false when the
// run knew one already (the first finding stands).
bool server_clock_set(int64_t offset_ms);

} // namespace dorv
