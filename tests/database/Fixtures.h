#pragma once

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <stdexcept>
#include <string>

// Golden files under tests/data/database.
inline std::filesystem::path databaseFixture(const std::string& name)
{
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "database" / name;
}

inline std::string readDatabaseFixture(const std::string& name)
{
    const auto path = databaseFixture(name);
    if (!std::filesystem::exists(path))
        throw std::runtime_error("missing fixture " + path.string());
    return testsupport::readFile(path);
}
