// The simulator runs the settings users get from the lan preset.
#include <gtest/gtest.h>

#include "core/presets.hpp"
#include "sim/cluster.hpp"

namespace corvane::sim {
namespace {

TEST(SimulatorSettings, NodesRunTheLanPresetUnlessToldOtherwise) {
    ClusterOptions o;
    o.nodes = 2;
    o.join_at_start = false;
    Cluster c(std::move(o));
    c.run_for(1'000'000);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(c.core(i).config(), core::preset_config(core::Preset::Lan));
}

}  // namespace
}  // namespace corvane::sim
