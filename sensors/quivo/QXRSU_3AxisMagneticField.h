#pragma once

#include "sensors/quivo/QxrSensorUnit.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace core {

namespace su_3AxisMagneticField {

// mT: the signed 16-bit reading (32768 and above negative) through the
// record's linear stage, then divided by 10.
class CQXRValCal3AxisMagnetic : public CQxrValueCalculator {
public:
    CQXRValCal3AxisMagnetic(int unit, int variant, QxrCalibrationRecord record);
    void postProcess(float& value) override { value /= 10.0f; }
};

}  // namespace su_3AxisMagneticField

namespace su_qxr_3AxisMagneticField {

// One hardware channel: axis (number - 1) % 3 in range (number - 1) / 3.
// T (49) until the sensor's record installs the mT (50) calculator, which
// takes the channel's number as its mode. The unit registers six.
class CQXRChannel_3AxisMagneticField final : public CQxrChannel {
public:
    static constexpr int kUnit = 49;
    static constexpr int kCalculatorUnit = 50;
    static constexpr int kRegistrationCount = 6;

    CQXRChannel_3AxisMagneticField(std::shared_ptr<CAdapter> adapter, int channelNumber);

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

}  // namespace su_qxr_3AxisMagneticField

// The 3-axis magnetic field sensor (type id 10036, up to 1000 Hz): axes X,
// Y, Z, each measured in one of two ranges on six hardware channels
// (hardware channel a is axis a in range 0, a + 3 the same axis in range 1).
// The active channels the rest of the system sees are the axes (an axis
// mask over bits 0 to 2); a hardware selection (mask and list) says which
// hardware channel the sensor measures for each selected axis, from the
// axis's range. Samples of either range land in the axis's column.
class CQXRSU_3AxisMagneticField : public CQxrUnit<CQXRSU_3AxisMagneticField, CQxrSensor> {
public:
    static constexpr int kTypeId = 10036;
    static constexpr float kMaxRate = 1000.0f;
    static constexpr int kHardwareChannels = 6;
    static constexpr int kAxes = 3;

    explicit CQXRSU_3AxisMagneticField(std::shared_ptr<CAdapter> adapter);

    void activate(bool on) override;
    // The measured hardware channels' idle values; a range-1 value also
    // shows on the axis's range-0 channel.
    int readCurrentValues() override;
    // A new mode: the channels are configured anew and the sensor told.
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override;
    // "unit" and "range" (0 or 1, per axis: channels 1 to 3), then the
    // common handling of the whole tree. A range for a channel without an
    // axis, or a range the sensor does not have, is refused
    // (std::invalid_argument) and nothing changes.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // The measured hardware channels and their dependencies.
    std::set<int> getActiveChannelsWithDependents() override;
    // The axis mask, and the hardware selection from it.
    void setChannelMask(int port, int mask) override;
    // The axis mask; the adapter is not asked.
    int readChannelMask() override;
    // The column of a hardware channel: its axis's place in the axis list.
    int getActiveChannelPosition(int channel) override;
    int setActiveChannels(int mask) override;
    int readValues() override;
    // (axis, 0) for the range-0 channels 1 to 3, (number - 3, 1) for the
    // range-1 channels.
    std::pair<int, int> getChannelModeAndIndex(const IChannel* channel) override;
    // With the hardware selection following the read's mask directly.
    void readOfflineExperiment(int index, std::vector<float>& times, std::vector<std::vector<float>>& values,
                               const std::string& progressId, bool moreToFollow, float rateHz) override;

    int hardwareMask();
    std::vector<int> hardwareList();
    int rangeOf(int axis);

private:
    void rebuildHardware(int mask);

    int m_axisMask = 7;  // m_channelLock
    std::array<int, kActiveListSize> m_hardwareList;  // m_channelLock
    int m_hardwareMask = 0;  // m_channelLock
    std::array<int, kAxes> m_range{0, 0, 0};  // m_channelLock
    std::atomic<bool> m_offline{false};
};

}  // namespace core
