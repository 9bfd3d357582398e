// The control connection lost at every step of the conversation: the
// scripted server closes it once, in the first attempt, at one point; the
// built dorv must retry, get the whole file onto the server and exit 0,
// within a bounded time.
#include "fault/control_steps.h"

namespace dorv::test {
namespace {

struct ControlLost : ::testing::TestWithParam<step_case> {};

TEST_P(ControlLost, RunEndsWithTheWholeFile) {
    check_step(GetParam());
}

// The first attempt's conversation: greeting, USER, PASS, SYST, TYPE, REST
// 100, REST 0, CWD in/sub/, SIZE, PASV (or PORT), REST 0, STOR, the data,
// the final reply, SIZE, QUIT. Closing instead of a reply, and right after one.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, ControlLost,
    ::testing::Values(
        step_case{"before_greeting", {close_at(GREETING)}, false, 2},
        step_case{"after_greeting", {close_at(GREETING, 0, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"at_user", {close_at("USER")}, false, 2},
        step_case{"after_user", {close_at("USER", 0, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"at_pass", {close_at("PASS")}, false, 2},
        step_case{"at_rest_restart", {close_at("REST", 3)}, false, 2},
        step_case{"after_rest_restart", {close_at("REST", 3, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"at_size", {close_at("SIZE")}, false, 2},
        step_case{"after_size", {close_at("SIZE", 0, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"at_pasv", {close_at("PASV")}, false, 2},
        step_case{"after_pasv", {close_at("PASV", 0, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"at_port", {close_at("PORT")}, true, 2},
        step_case{"after_port", {close_at("PORT", 0, REPLY_THEN_CLOSE)}, true, 2},
        step_case{"at_stor", {close_at("STOR")}, false, 2},
        step_case{"at_stor_active", {close_at("STOR")}, true, 2},
        step_case{"after_stor", {close_at("STOR", 0, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"mid_data", {stor_with(REPLY_CLOSE, DATA_CLOSE_AFTER, 1 << 20)}, false, 2},
        step_case{"mid_data_active", {stor_with(REPLY_CLOSE, DATA_CLOSE_AFTER, 1 << 20)}, true, 2},
        // All bytes arrived, but neither a final reply nor the size says
        // so: the next attempt sends the file again.
        step_case{"before_final_reply", {stor_with(REPLY_CLOSE)}, false, 2},
        // The completion reply decides when the size cannot be asked.
        step_case{"after_final_reply", {stor_with(REPLY_THEN_CLOSE)}, false, 1},
        step_case{"at_size_after_transfer", {close_at("SIZE", 2)}, false, 1},
        step_case{"after_size_after_transfer", {close_at("SIZE", 2, REPLY_THEN_CLOSE)}, false, 1},
        step_case{"at_quit", {close_at("QUIT")}, false, 1}),
    [](const ::testing::TestParamInfo<step_case> &i) { return std::string(i.param.name); });

} // namespace
} // namespace dorv::test
