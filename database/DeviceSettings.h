#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace database {

// What the project remembers about one channel of a device: identified
// within its device entry by its number.
struct ChannelSettings {
    int number = -1;
    int range = 0;
    int decimalPlaces = 2;
    int averaging = 1;
    int sampleType = 1;
    int acDc = 0;
    int channelMode = 0;
    std::string color;
    float tare = 0.0f;

    bool operator==(const ChannelSettings& other) const;
    bool operator!=(const ChannelSettings& other) const { return !(*this == other); }
};

// What the project remembers about one device (sensor unit). The pair
// (sensor id, duplicate index) identifies the entry; several devices of one
// kind are told apart by the duplicate index, 0 for the first. The special
// parameters hold the sensor's own settings tree (a "channels" list in
// array form and a "mode").
struct DeviceSettings {
    int sensorId = -1;
    int duplicateIndex = 0;
    int mode = 0;
    std::vector<ChannelSettings> channels;
    boost::property_tree::ptree specialParams;

    bool operator==(const DeviceSettings& other) const;
    bool operator!=(const DeviceSettings& other) const { return !(*this == other); }
};

}  // namespace database
