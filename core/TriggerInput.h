#pragma once

#include <string>

// One hardware trigger input of an interface with device-side triggers.
struct TriggerInput {
    int slope = 0;
    int type = 0;
    std::string channel;
    std::string triggerdfrom;
    int unit = 0;
    int index = 0;
};
