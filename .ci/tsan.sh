#!/usr/bin/env bash
# The tests of sessions side by side (-j), the publishing options over them,
# the queue between the walk and the sessions and the listings they share,
# built with ThreadSanitizer: any report fails the stage (a report makes
# the reporting process, test or dorv, exit with 66).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-tsan"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DDORV_TSAN=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target dorv dorv_tests
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$top/.ci/tsan.supp"
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure \
    -R '^((Events|FileQueue|ListingSet|ParallelScript|ParallelOption|ParallelFaults|ParallelLimit|VerifyParallel|Servers/ParallelReal|Servers/LoginLimits|Servers/PruneReal)\.|Servers/PublishModes\.[A-Za-z]+/[a-z]+_FourSessions)' "$@"
