// What every run of the end-to-end cases shares.
#include "tool_harness.h"

namespace {

// A runner such as Wine may say things of its own on its first start; have that over before the
// cases compare standard error.
class WarmUp : public ::testing::Environment {
public:
    void SetUp() override {
        if (Runner.empty() || !Missing().empty()) return;
        Scratch s;
        run(s, s.path(""), {});
    }
};
const auto* const warmUp = ::testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace
