// The rate limit of a run (-l): one budget of bytes per second that every
// data connection of the run draws from, whichever session sends.
#pragma once

#include <cstdint>

namespace dorv {

// Sets the run's rate in bytes per second; 0: no limit. Called before any
// session starts.
void rate_set(int64_t bytes_per_s);
// The rate set, 0 when there is no limit.
int64_t rate_limit();
// The most one send should carry under the limit: a few hundredths of a
// second's worth, so the bytes leave evenly rather than in bursts.
int64_t rate_piece();
// Counts n bytes just sent and sleeps for as long as the run is ahead of
// its rate. Nothing happens without a limit.
void rate_take(int64_t n);
// The bytes the limit lets through in ms milliseconds; INT64_MAX without one.
int64_t rate_bytes_in(int64_t ms);

} // namespace dorv
