// The fixture of the platform tests: each test starts on a machine as the
// process had it before machine_start, and a host that has learnt nothing
// of the tree, whatever the tests before it in the same process did.
#pragma once

#include <gtest/gtest.h>

#include "platform/platform.h"

class FreshMachine : public testing::Test {
protected:
    void SetUp() override { machine_reset(); }
};
