#include "sensors/quivo/QXRSU_HighPrecision.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace pt = boost::property_tree;

namespace core {

namespace su_qxr_Conductivity_High_Precise {

CQXRChannel_Conductivity_High_Precise::CQXRChannel_Conductivity_High_Precise(std::shared_ptr<CAdapter> adapter,
                                                                             int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
    registerWithAdapter(kRegistrationCount);
}

float CQXRChannel_Conductivity_High_Precise::setTemperature(float raw)
{
    std::lock_guard lock(m_mutex);
    m_temperature = raw;
    if (auto* calculator = dynamic_cast<CQXRValCalConductivity_High_Precise*>(m_calculator.get()))
        calculator->setTemperatureInput(raw);
    return raw;
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_Conductivity_High_Precise::createCalculator(
    int, const QxrCalibrationRecord& record)
{
    auto calculator = std::make_unique<CQXRValCalConductivity_High_Precise>(kUnit, 1, record);
    calculator->setTemperatureInput(m_temperature);
    return calculator;
}

}  // namespace su_qxr_Conductivity_High_Precise

using su_qxr_Conductivity_High_Precise::CQXRChannel_Conductivity_High_Precise;

void CQXRSU_Conductivity_High_Precise::buildChannels()
{
    addChannel<CQXRChannel_Conductivity_High_Precise>(m_adapter, 1);
    addChannel<su_qxr_Conductivity_High_Precise::CQXRChannel_Temperatur_High_Precise>(m_adapter, 2);
}

void CQXRSU_Conductivity_High_Precise::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        // The sensor's channel information arrives meanwhile.
        pause(std::chrono::milliseconds(100));
        setChannelMask(0, kChannelMask);
        if (IQXRAdapter* adapter = quivoAdapter())
            adapter->applySensorMode(1, 0, 1);
        CQxrSensor::setSensorMode(0);
    }
    m_idleValuesEnabled = true;
}

CQXRChannel_Conductivity_High_Precise* CQXRSU_Conductivity_High_Precise::conductivityChannel()
{
    return dynamic_cast<CQXRChannel_Conductivity_High_Precise*>(getChannel(0));
}

int CQXRSU_Conductivity_High_Precise::readCurrentValues()
{
    m_status = 0;
    if (!m_active || !m_idleValuesEnabled || !m_adapter)
        return -1;
    const int count = std::min(getChannelCount(0), kSingleValueCount);
    const int answer = m_adapter->getSingleValues(1, count, m_singleValues.data());
    if (answer == -1)
        return -1;
    float conductivity = static_cast<float>(m_singleValues[0]);
    float temperature = static_cast<float>(m_singleValues[1]);
    std::lock_guard lock(m_channelLock);
    if (auto* channel = conductivityChannel())
        channel->setTemperature(temperature);
    convertChannelValue(0, conductivity, 0);
    convertChannelValue(1, temperature, 0);
    return answer;
}

int CQXRSU_Conductivity_High_Precise::readValues()
{
    m_sampleCount = 0;
    const int stride = std::max(getActiveChannelCount(1), 1);
    const RecordedData data = takeRecordedData(0, m_sampleCapacity);
    if (data.answer < 0 || data.length == 0)
        return data.answer;
    if (data.channels < 1)
        return -1;
    const int status = data.status;
    const int channels = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;
    float* converted = convertedSamples();

    std::lock_guard lock(m_channelLock);
    CQXRChannel_Conductivity_High_Precise* conductivity = conductivityChannel();
    const bool conductivityFirst = m_activeChannels[0] == 0;
    const bool temperatureOnly = m_activeChannels[0] == 1;
    // Each group: one count per slot, then the slots' entries in turn; the
    // values of a slot go down its column of rows `stride` wide. A group cut
    // off by the end of the hand-off ends the walk.
    int values = 0;
    int rowStart = 0;  // the group's first row, as a position in the sample area
    int position = 0;
    while (position < length && channels <= length - position) {
        const std::int32_t* counts = raw + position;
        int entry = position + channels;
        int rows = 0;
        bool whole = true;
        for (int slot = 0; slot < channels && whole; ++slot) {
            const std::int32_t count = counts[slot];
            if (count < 0 || count > length - entry) {
                whole = false;
                break;
            }
            const int slotEnd = entry + count;
            int out = rowStart + slot;
            int put = 0;
            if (slot == 0) {
                // Pairs of the conductivity value and the 16-bit temperature measured with it.
                for (; entry + 1 < slotEnd; entry += 2) {
                    if (!conductivityFirst)
                        continue;
                    if (out >= m_sampleCapacity) {
                        whole = false;
                        break;
                    }
                    const auto temperature = static_cast<std::int16_t>(raw[entry + 1] & 0xFFFF);
                    if (conductivity)
                        conductivity->setTemperature(static_cast<float>(temperature));
                    float& value = converted[out];
                    value = static_cast<float>(raw[entry]);
                    convertChannelValue(0, value, status);
                    out += stride;
                    ++put;
                }
            } else {
                const bool temperatureSlot =
                    (slot < kActiveListSize && m_activeChannels[slot] == 1) || (slot == 1 && temperatureOnly);
                for (; entry < slotEnd && temperatureSlot; ++entry) {
                    if (out >= m_sampleCapacity) {
                        whole = false;
                        break;
                    }
                    float& value = converted[out];
                    value = static_cast<float>(raw[entry]);
                    convertChannelValue(1, value, status);
                    out += stride;
                    ++put;
                }
            }
            // Entries of a slot that is not converted are passed over.
            entry = slotEnd;
            values += put;
            rows = std::max(rows, put);
        }
        if (!whole)
            break;
        rowStart += rows * stride;
        position = entry;
    }
    m_sampleCount = values;
    m_status = status;
    return status;
}

void CQXRSU_Conductivity_High_Precise::getChannels(std::vector<CQxrChannel*>& channels)
{
    std::lock_guard lock(m_channelLock);
    channels.clear();
    if (CQxrChannel* channel = getChannel(0))
        channels.push_back(channel);
}

void CQXRSU_Conductivity_High_Precise::applySettingsDiff(const pt::ptree& diff)
{
    const int calibrationStatus = ptreeExtension::getInt(diff, "additional.calibrationStatus");
    if (calibrationStatus == -1) {
        CQxrSensor::applySettingsDiff(diff);
        return;
    }
    std::lock_guard lock(m_channelLock);
    const CalibrationRequest request = CalibrationRequest::from(diff);
    if (request.type == 3)
        resetCalibration();
    else if (request.type == 2)
        calibrateTwoPoint(request);
}

void CQXRSU_Conductivity_High_Precise::calibrateTwoPoint(const CalibrationRequest& request)
{
    CQxrChannel* channel = getChannel(request.channelIndex);
    if (!channel)
        return;
    QxrCalibrationRecord record = channel->getCalibration();
    const float raw = channel->getRawValue() * kRawUnit;
    const double scale = std::pow(10.0, record.decimals);
    if (request.point == 1) {
        const double value = double(request.target1) * scale;
        calibrationWord(value, "the first target");
        m_calibrationRaw1 = raw;
        m_calibrationTarget1 = static_cast<float>(value);
        return;
    }
    const double value = double(request.target2) * scale;
    calibrationWord(value, "the second target");
    m_calibrationRaw2 = raw;
    m_calibrationTarget2 = static_cast<float>(value);
    if (m_calibrationRaw1 > m_calibrationRaw2 || m_calibrationTarget1 > m_calibrationTarget2) {
        std::swap(m_calibrationRaw1, m_calibrationRaw2);
        std::swap(m_calibrationTarget1, m_calibrationTarget2);
    }
    record.rawOffset = calibrationWord(512.0 * m_calibrationRaw1, "the first raw reading");
    record.rawPoint1 = calibrationWord(m_calibrationRaw1, "the first raw reading");
    record.rawPoint2 = calibrationWord(m_calibrationRaw2, "the second raw reading");
    record.valuePoint1 = calibrationWord(m_calibrationTarget1, "the first target");
    record.valuePoint2 = calibrationWord(m_calibrationTarget2, "the second target");
    setChannelCalibration(record);
}

void CQXRSU_Conductivity_High_Precise::setChannelCalibration(QxrCalibrationRecord record)
{
    if (!m_active)
        return;
    std::vector<CQxrChannel*> channels;
    {
        std::lock_guard lock(m_channelLock);
        if (!getChannel(record.channelNumber > 0 ? record.channelNumber - 1 : -1))
            throw std::runtime_error("channel not present");
        for (const auto& channel : m_channels)
            channels.push_back(channel.get());
    }
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->writeChannelCalibration(record);
    if (IQxrBleOperations* ble = bleOperations()) {
        ble->setChannelList(channels);
        ble->requestChannelInfo();
    }
}

}  // namespace core
