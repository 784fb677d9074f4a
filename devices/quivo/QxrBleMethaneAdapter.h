#pragma once

#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrProtocol.h"

#include <cstddef>
#include <cstdint>

namespace core {

namespace qxr {

// The channel information of the sensors calibrated through a characteristic
// of several points (methane: four, ethanol vapour: five).
constexpr std::uint8_t kPointsChannelInfoReply = 0xF2;
constexpr int kMethanePoints = 4;
constexpr int kEthanolVaporPoints = 5;

// Bytes of an F2 message with `points` points: code, length, channel number,
// two code bytes, two bytes, then the raw points (2 bytes each) and the
// value points (3 bytes each, offset-coded).
constexpr std::size_t pointsChannelInfoLength(int points)
{
    return 7 + 5 * static_cast<std::size_t>(points);
}

// F2: the record with the channel number, sample type, decimals, the first
// two words, the raw points from word 11 and the value points from word 21
// (at most 10 points); every other word 0. False (record untouched) when the
// message is not an F2 or shorter than its points need.
bool decodePointsChannelInfo(Bytes message, int points, QxrCalibrationRecord& record);

// The weather sensor's sample types of 3-byte samples.
constexpr int kWeatherSampleA = 0xAE;
constexpr int kWeatherSampleB = 0xAF;

inline int weatherSampleWidth(int sampleType)
{
    return sampleType == kWeatherSampleA || sampleType == kWeatherSampleB ? 3 : baseSampleWidth(sampleType);
}

}  // namespace qxr

// The adapter of the sensors that answer the channel-information request
// with an F2 message of calibration points: the channel waiting for that
// channel number is configured from it. An F2 message shorter than its
// points need, or for a channel that does not wait, is dropped and logged.
class CQxrBlePointsAdapter : public CQxrBleAdapter {
public:
    CQxrBlePointsAdapter(int deviceType, int points) : CQxrBleAdapter(deviceType), m_points(points) {}

protected:
    std::size_t ownMinimumLength(std::uint8_t code) const override;
    bool onOwnMessage(const qxr::Bytes& message, int& result) override;

private:
    const int m_points;
};

// Methane (type id 10040): four calibration points.
class CQxrBleMethaneAdapter final : public CQxrBlePointsAdapter {
public:
    explicit CQxrBleMethaneAdapter(int deviceType) : CQxrBlePointsAdapter(deviceType, qxr::kMethanePoints) {}
};

// Ethanol vapour (type id 10042): five calibration points.
class CQxrBleEthanolVaporAdapter final : public CQxrBlePointsAdapter {
public:
    explicit CQxrBleEthanolVaporAdapter(int deviceType) : CQxrBlePointsAdapter(deviceType, qxr::kEthanolVaporPoints)
    {
    }
};

// Weather (type id 10044): samples of the types 0xAE and 0xAF are 3 bytes.
class CQxrBleWeatherAdapter final : public CQxrBleAdapter {
public:
    using CQxrBleAdapter::CQxrBleAdapter;

    int sampleWidth(int sampleType) const override { return qxr::weatherSampleWidth(sampleType); }
};

}  // namespace core
