#include "sensors/tarvo4/T4SensorUnits.h"

#include <gtest/gtest.h>

namespace {

// Every test of this binary finds the units in the factory, also when ctest
// runs it alone.
class RegisteredUnits : public ::testing::Environment {
public:
    void SetUp() override { core::registerT4SensorUnits(); }
};

const auto* const kRegisteredUnits = ::testing::AddGlobalTestEnvironment(new RegisteredUnits);

}  // namespace
