#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/T4Sensor.h"

#include <memory>
#include <string>

namespace core {

namespace vsu_digifg {

// Frequency in Hz from tenths of a hertz; 0 stays 0.
class CT4CalValFrequency : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// The generator's output frequency, Hz (unit 25, name text 110). Its
// calculator is fixed; it reads no calibration block.
class CChannelFrequency : public CT4Channel {
public:
    CChannelFrequency(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

}  // namespace vsu_digifg

// The digital function generator's built-in unit (sensor id 254): one
// frequency channel, and the generator's parameters as the settings under
// "sonder". Reading the settings reads the parameters; a settings change
// writes them, each followed by the generator's pause.
class CVirtualSU_DigiFG : public CT4Sensor {
public:
    static constexpr int kSensorId = 254;
    // The generator answers at its own port; the unit's channel mask is set
    // at the sensor port.
    static constexpr int kGeneratorPort = 256;

    explicit CVirtualSU_DigiFG(std::shared_ptr<CAdapter> adapter);

    // Switches the generator's one channel on.
    void onCreated() override;
    // The current frequency from the generator's port; -1, and nothing
    // converted, when the read failed.
    int readCurrentValues() override;
    // Every generator setting.
    boost::property_tree::ptree getSettings() override;
    // "channels" and, for an empty key, every generator setting under
    // "sonder", or only the one of that request key. A setting whose read
    // failed is left out and its request key listed under "unread".
    boost::property_tree::ptree getSettingsFor(const std::string& key) override;
    // The channel fields of "diffs", then each generator change of
    // "additional" ("path" naming the setting, "lhs" its value), written and
    // followed by the 50 ms pause. Refused with std::invalid_argument before
    // anything changes: a change with members but no "path", an empty path,
    // or a value that is missing, not a number or outside the parameter.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;

protected:
    void buildChannels() override;
};

// Registers the function generator's built-in unit with the factory.
void registerDigiFGUnit(CT4SensorFactory& factory);

}  // namespace core
