#pragma once

#include "tests/core/ScriptedQxrAdapter.h"

#include <string>
#include <vector>

// The scripted Quivo adapter that also keeps, in order, what a device and its
// unit asked of it: "lock"/"unlock", "clock", "register <count>" and
// "mode <mode>" (the sensor-mode switch).
class RecordingQxrAdapter : public ScriptedQxrAdapter {
public:
    void setLocked(bool locked) override { events.push_back(locked ? "lock" : "unlock"); }
    void setDateTime() override
    {
        events.push_back("clock");
        ScriptedQxrAdapter::setDateTime();
    }
    void registerChannel(core::CQxrChannel* channel, int count, int channelNumber) override
    {
        events.push_back("register " + std::to_string(count));
        ScriptedQxrAdapter::registerChannel(channel, count, channelNumber);
    }
    int applySensorMode(int port, int first, int mode) override
    {
        events.push_back("mode " + std::to_string(port) + "," + std::to_string(first) + "," + std::to_string(mode));
        return 0;
    }
    void setRssi(int value) override { rssi = value; }

    std::vector<std::string> events;
    int rssi = 0;
};
