// The control connection lost between PASS and SIZE: an empty reply there
// is a lost connection, not a refused directory or a server without
// restarts, so the attempt is retried and the whole file still arrives.
#include "fault/control_steps.h"

namespace dorv::test {
namespace {

struct ControlLostEarly : ::testing::TestWithParam<step_case> {};

TEST_P(ControlLostEarly, RunEndsWithTheWholeFile) {
    check_step(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    EarlySteps, ControlLostEarly,
    ::testing::Values(
        step_case{"after_pass", {close_at("PASS", 0, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"at_syst", {close_at("SYST")}, false, 2},
        step_case{"after_syst", {close_at("SYST", 0, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"at_type", {close_at("TYPE")}, false, 2},
        step_case{"at_rest_probe", {close_at("REST", 1)}, false, 2},
        step_case{"after_rest_probe", {close_at("REST", 1, REPLY_THEN_CLOSE)}, false, 2},
        step_case{"at_rest_reset", {close_at("REST", 2)}, false, 2},
        step_case{"at_cwd", {close_at("CWD", 1)}, false, 2},
        step_case{"at_cwd_component", {refuse("CWD", 1), close_at("CWD", 2)}, false, 2},
        step_case{"at_mkd", {refuse("CWD", 1), refuse("CWD", 2), close_at("MKD", 1)}, false, 2},
        step_case{"after_mkd",
                  {refuse("CWD", 1), refuse("CWD", 2), close_at("MKD", 1, REPLY_THEN_CLOSE)},
                  false,
                  2}),
    [](const ::testing::TestParamInfo<step_case> &i) { return std::string(i.param.name); });

} // namespace
} // namespace dorv::test
