// A test fixture on the simulated COM1 line (support/sim_line.h).
#pragma once

#include <gtest/gtest.h>

#include "support/sim_line.h"

namespace qp::testing {

class LineTest : public ::testing::Test, public SimLine {};

}  // namespace qp::testing
