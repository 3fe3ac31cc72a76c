// What the system tests of the whole machine share: a file sandbox for each test's machine and the
// check of the machine's steps.
#pragma once

#include <gtest/gtest.h>

#include <host/files.h>

#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/scenario.h"

namespace machinetest
{

using sim::machine::Machine;

constexpr LONGLONG kSecond = 10'000'000;

class MachineTest : public ::testing::Test
{
  protected:
    // The names of the machine's steps from `from` on, each of which must have passed.
    static std::vector<std::string> PassedSteps(const Machine& machine, size_t from = 0)
    {
        std::vector<std::string> names;
        for (size_t i = from; i < machine.Steps().size(); i++) {
            const sim::machine::MachineStep& step = machine.Steps()[i];
            EXPECT_TRUE(step.passed) << step.name << ": " << step.why;
            names.push_back(step.name);
        }
        return names;
    }

    host::FilesTemporarySandbox sandbox_;
};

} // namespace machinetest
