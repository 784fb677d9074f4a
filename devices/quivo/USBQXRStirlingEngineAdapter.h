#pragma once

#include "devices/quivo/QxrBleAdapter.h"

#include <mutex>
#include <string>
#include <vector>

namespace core {

// The adapter of the Stirling engine sensor on USB (device kind 21). Five
// measuring channels: two temperatures (1, 2), the angle (3), the pressure
// (4) and the speed (5). Beyond the common adapter it writes the sensor's
// factory configuration, calibrates the two temperatures (EE 06, answered
// by FE into the channel's record), sets the angle offset and reports the
// sensor's angle mark (FE with byte 2 = 3) to the front end.
class CUSBQXRStirlingEngineAdapter : public CQxrBleAdapter {
public:
    static constexpr int kDeviceKind = 21;
    // Front-end message code of the angle mark.
    static constexpr int kAngleMarkCode = 200;
    // The factory configuration of channels 1 to 4, in the order it is written.
    static const char* const kConfiguration[4];

    explicit CUSBQXRStirlingEngineAdapter(int deviceType = kDeviceKind);

    // Writes the factory configuration, then reads the given channels'
    // information back.
    void writeConfiguration(const std::vector<CQxrChannel*>& channels);
    // The angle offset of channel 3 (A7 05); the send result.
    int setAngleOffset(const std::vector<CQxrChannel*>& channels, float offset);
    using CQxrBleAdapter::resetCalibration;
    // Sets the calibration value of temperature channel 1 or 2 to 0; -1 and
    // nothing sent for any other channel.
    int resetCalibration(int channelNumber);
    // Sends a temperature channel's calibration value.
    void setCalibrationValue(CQxrChannel* channel, float value);
    // Asks for a temperature channel's calibration value; the FE reply puts
    // it into the channel's record.
    void requestCalibration(CQxrChannel* channel);

    // Forgets the pending channels and the channel waiting for calibration.
    void close() override;
    // The idle poll, always for the five channels. A failed exchange is
    // reported (-6) and answers -1.
    int getSingleValues(int port, int count, int* values) override;

protected:
    std::string startCommand(const std::set<int>& active) override;
    std::size_t ownMinimumLength(std::uint8_t code) const override;
    bool onOwnMessage(const qxr::Bytes& message, int& result) override;

private:
    void onCalibrationReply(const qxr::Bytes& message);
    void reportAngleMark();

    std::mutex m_calibrationMutex;  // guards m_calibrationChannel; held while the channel is used
    CQxrChannel* m_calibrationChannel = nullptr;  // owned by the unit

    std::mutex m_keptMutex;  // guards the kept idle reply
    std::vector<std::uint8_t> m_idleReply;
};

}  // namespace core
