// What a run has learned of the server's clock: how far the file times it
// tells (MDTM, listings) stand from UTC. Servers set to local time tell
// them in their zone. Found once, from a file the run stored, and then
// used by every judgement of the run, whichever session makes it; each
// call takes the lock.
#pragma once

#include <cstdint>

namespace dorv {

// Forgets what was learned (both findings): a new run starts knowing nothing.
void server_clock_forget();
// Whether the run knows the offset; when it does, *offset_ms holds it
// (what the server tells minus UTC).
bool server_clock_known(int64_t *offset_ms);
// Records the offset found; true when this call set it, false when the
// run knew one already (the first finding stands).
bool server_clock_set(int64_t offset_ms);
// Directory listings (LIST) may tell times in another zone than MDTM does
// (some servers list in local time and answer MDTM in UTC): how far a
// listing's times stand from MDTM's, found once from a file told by both.
// Whether the run knows it; when it does, *delta_ms holds it (MDTM's time
// minus the listing's).
bool server_list_delta_known(int64_t *delta_ms);
// Records that difference; true when this call set it.
bool server_list_delta_set(int64_t delta_ms);

} // namespace dorv
