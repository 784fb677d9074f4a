#pragma once

#include "tests/core/ScriptedT4Adapter.h"

#include <ostream>
#include <vector>

// The range (0x4C) and sensor (0x63) commands a scripted Tarvo4 adapter
// received, without their port, for comparing as one list.
struct SentCommand {
    static constexpr int kRange = 0x4C;
    static constexpr int kCommand = 0x63;

    int code;
    int what;
    int value;
    bool operator==(const SentCommand& o) const { return code == o.code && what == o.what && value == o.value; }
};

inline std::ostream& operator<<(std::ostream& out, const SentCommand& s)
{
    return out << "{" << s.code << "," << s.what << "," << s.value << "}";
}

inline std::vector<SentCommand> sentCommands(const ScriptedT4Adapter& adapter)
{
    std::vector<SentCommand> result;
    for (const auto& c : adapter.sensorCommands)
        result.push_back({c.code, c.what, c.value});
    return result;
}
