#include "sensors/quivo/QXRSU_3AxisMagneticField.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace su_3AxisMagneticField {

CQXRValCal3AxisMagnetic::CQXRValCal3AxisMagnetic(int unit, int variant, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record)
{
    m_mode = 0;
}

}  // namespace su_3AxisMagneticField

namespace su_qxr_3AxisMagneticField {

CQXRChannel_3AxisMagneticField::CQXRChannel_3AxisMagneticField(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
    registerWithAdapter(kRegistrationCount);
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_3AxisMagneticField::createCalculator(int,
                                                                                      const QxrCalibrationRecord& record)
{
    auto calculator = std::make_unique<su_3AxisMagneticField::CQXRValCal3AxisMagnetic>(kCalculatorUnit, 1, record);
    calculator->setMode(getChannelNumber());
    return calculator;
}

}  // namespace su_qxr_3AxisMagneticField

using su_qxr_3AxisMagneticField::CQXRChannel_3AxisMagneticField;

CQXRSU_3AxisMagneticField::CQXRSU_3AxisMagneticField(std::shared_ptr<CAdapter> adapter) : CQxrUnit(std::move(adapter))
{
    m_hardwareList.fill(-1);
}

void CQXRSU_3AxisMagneticField::rebuildHardware(int mask)
{
    std::lock_guard lock(m_channelLock);
    int hardware = 0;
    if (m_offline) {
        hardware = mask & 0x3F;
    } else {
        for (int axis = 0; axis < kAxes; ++axis)
            if ((mask >> axis) & 1)
                hardware |= 1 << (m_range[axis] == 1 ? axis + kAxes : axis);
    }
    m_hardwareList.fill(-1);
    m_hardwareMask = hardware;
    int listed = 0;
    for (int bit = 0; bit < 8; ++bit)
        if ((hardware >> bit) & 1)
            m_hardwareList[listed++] = bit;
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->setChannelMask(0, hardware);
}

int CQXRSU_3AxisMagneticField::setActiveChannels(int mask)
{
    std::lock_guard lock(m_channelLock);
    m_axisMask = mask;
    return listActiveChannels(static_cast<std::uint32_t>(mask), 8);
}

void CQXRSU_3AxisMagneticField::setChannelMask(int, int mask)
{
    std::lock_guard lock(m_channelLock);
    setActiveChannels(mask);
    rebuildHardware(mask);
}

int CQXRSU_3AxisMagneticField::readChannelMask()
{
    std::lock_guard lock(m_channelLock);
    return m_axisMask;
}

int CQXRSU_3AxisMagneticField::getActiveChannelPosition(int channel)
{
    if (channel < 0)
        return -1;
    std::lock_guard lock(m_channelLock);
    const int count = std::clamp(m_activeChannelCount, 0, int(kActiveListSize));
    for (int i = 0; i < count; ++i) {
        const int e = m_activeChannels[i];
        bool match;
        if (m_offline)
            match = e == channel;
        else if (channel >= kAxes && e < kAxes)
            match = e == channel - kAxes;
        else if (channel < kAxes && e >= kAxes)
            match = e - kAxes == channel;
        else
            match = e == channel;
        if (match)
            return i;
    }
    return -1;
}

std::set<int> CQXRSU_3AxisMagneticField::getActiveChannelsWithDependents()
{
    std::lock_guard lock(m_channelLock);
    std::set<int> result;
    for (int channel : m_hardwareList) {
        if (channel == -1)
            continue;
        result.insert(channel);
        auto dependents = m_channelDependencies.find(channel);
        if (dependents != m_channelDependencies.end())
            result.insert(dependents->second.begin(), dependents->second.end());
    }
    return result;
}

int CQXRSU_3AxisMagneticField::hardwareMask()
{
    std::lock_guard lock(m_channelLock);
    return m_hardwareMask;
}

std::vector<int> CQXRSU_3AxisMagneticField::hardwareList()
{
    std::lock_guard lock(m_channelLock);
    std::vector<int> list;
    for (int channel : m_hardwareList)
        if (channel != -1)
            list.push_back(channel);
    return list;
}

int CQXRSU_3AxisMagneticField::rangeOf(int axis)
{
    std::lock_guard lock(m_channelLock);
    return axis >= 0 && axis < kAxes ? m_range[axis] : -1;
}

void CQXRSU_3AxisMagneticField::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        {
            std::lock_guard lock(m_channelLock);
            if (m_channels.empty())
                for (int number = 1; number <= kHardwareChannels; ++number)
                    addChannel<CQXRChannel_3AxisMagneticField>(m_adapter, number);
        }
        IQXRAdapter* adapter = quivoAdapter();
        if (adapter)
            adapter->setChannelMask(0, 7);
        setChannelMask(0, 7);
        if (adapter)
            adapter->applySensorMode(1, 0, 1);
    }
    m_idleValuesEnabled = true;
}

int CQXRSU_3AxisMagneticField::readCurrentValues()
{
    m_status = 0;
    if (!m_active || !m_idleValuesEnabled || !m_adapter)
        return -1;
    const int answer = m_adapter->getSingleValues(1, kHardwareChannels, m_singleValues.data());
    if (answer == -1)
        return -1;
    IQXRAdapter* adapter = quivoAdapter();
    const int measured = adapter ? adapter->getChannelMask() : 0;
    std::lock_guard lock(m_channelLock);
    for (int i = 0; i < kHardwareChannels; ++i) {
        if (!((measured >> i) & 1))
            continue;
        float value = static_cast<float>(m_singleValues[i]);
        convertChannelValue(i, value, 0);
        if (i >= kAxes)
            if (CQxrChannel* axis = getChannel(i - kAxes))
                axis->setValue(value);
    }
    return answer;
}

bool CQXRSU_3AxisMagneticField::setSensorMode(int mode)
{
    if (mode == getSensorMode())
        return false;
    if (IQxrBleOperations* ble = bleOperations()) {
        std::vector<CQxrChannel*> channels;
        getChannels(channels);
        ble->setChannelList(channels);
    }
    CQxrSensor::setSensorMode(mode);
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->applySensorMode(1, 0, mode + 1);
    return true;
}

bool CQXRSU_3AxisMagneticField::setSensorModeByName(const std::string& name)
{
    return setSensorMode(std::atoi(name.c_str()));
}

void CQXRSU_3AxisMagneticField::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const int mode = ptreeExtension::getInt(diff, "additional.mode");
    // A calibration request is the common handling's alone (it applies no
    // diffs either).
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") != -1) {
        CQxrSensor::applySettingsDiff(diff);
        return;
    }
    const auto changes = diff.get_child_optional("diffs");
    std::lock_guard lock(m_channelLock);
    // Ranges are checked before anything changes.
    std::vector<std::pair<int, int>> ranges;  // axis, range
    if (changes) {
        for (const auto& [key, change] : *changes) {
            const ChannelChange c = readChange(change, channelField);
            if (!c.channel || c.field != "range")
                continue;
            const int number = c.channel->getChannelNumber();
            if (number < 1 || number > kAxes)
                throw std::invalid_argument("range refused: channel " + std::to_string(number) + " has no axis");
            if (c.number != 0 && c.number != 1)
                throw std::invalid_argument("range refused: the sensor has no range " + std::to_string(c.number));
            ranges.emplace_back(number - 1, c.number);
        }
    }
    if (mode != -1)
        setSensorMode(mode);
    if (changes) {
        for (const auto& [key, change] : *changes) {
            const ChannelChange c = readChange(change, channelField);
            if (c.channel && c.field == "unit")
                c.channel->setUnit(c.number);
        }
    }
    if (!ranges.empty()) {
        for (const auto& [axis, range] : ranges)
            m_range[axis] = range;
        rebuildHardware(m_axisMask);
    }
    CQxrSensor::applySettingsDiff(diff);
}

int CQXRSU_3AxisMagneticField::readValues()
{
    m_sampleCount = 0;
    const RecordedData data = takeRecordedData(getActiveChannelCount(1), m_sampleCapacity);
    if (!data.adapter || data.channels < 1)
        return -1;
    if (data.answer < 0)
        return data.answer;
    const int status = data.status;
    const int n = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;
    float* converted = convertedSamples();

    std::lock_guard lock(m_channelLock);
    std::vector<int> measured;
    for (int bit = 0; bit < kHardwareChannels; ++bit)
        if ((m_hardwareMask >> bit) & 1)
            measured.push_back(bit);
    if (static_cast<int>(measured.size()) != n)
        measured.resize(static_cast<std::size_t>(n), -1);
    std::vector<int> column(measured.size());
    for (std::size_t i = 0; i < measured.size(); ++i)
        column[i] = measured[i] >= 0 ? getActiveChannelPosition(measured[i]) : -1;
    std::vector<std::int64_t> row(measured.size(), 0);
    int total = 0;
    int start = 0;
    // Blocks of n counts, then each channel's samples; a block that is cut
    // off ends the walk. A column outside the rows (-1 among them) is not
    // written, nor a cell past the sample area.
    while (start < length && n <= length - start) {
        const std::int32_t* counts = raw + start;
        std::int64_t samples = 0;
        bool valid = true;
        for (int i = 0; i < n; ++i) {
            valid = valid && counts[i] >= 0;
            samples += counts[i];
        }
        if (!valid || samples > length - start - n)
            break;
        const std::int32_t* data = counts + n;
        for (int i = 0; i < n; ++i) {
            const int p = column[static_cast<std::size_t>(i)];
            for (int j = 0; j < counts[i]; ++j, ++data) {
                if (p < 0 || p >= n)
                    continue;
                const std::int64_t at = p + row[static_cast<std::size_t>(i)] * n;
                if (at >= m_sampleCapacity)
                    continue;
                float& cell = converted[at];
                cell = static_cast<float>(*data);
                convertChannelValue(measured[static_cast<std::size_t>(i)], cell, status);
                ++row[static_cast<std::size_t>(i)];
                ++total;
            }
        }
        start += n + static_cast<int>(samples);
    }
    m_sampleCount = total;
    m_status = status;
    return status;
}

std::pair<int, int> CQXRSU_3AxisMagneticField::getChannelModeAndIndex(const IChannel* channel)
{
    if (!channel)
        return {0, -1};
    const int number = channel->getChannelNumber();
    if (number >= 4)
        return {number - 3, 1};
    return {number - 1, 0};
}

void CQXRSU_3AxisMagneticField::readOfflineExperiment(int index, std::vector<float>& times,
                                                      std::vector<std::vector<float>>& values,
                                                      const std::string& progressId, bool moreToFollow, float rateHz)
{
    struct Direct {
        CQXRSU_3AxisMagneticField& unit;
        ~Direct()
        {
            unit.m_offline = false;
            unit.rebuildHardware(unit.readChannelMask());
        }
    };
    m_offline = true;
    Direct direct{*this};
    CQxrSensor::readOfflineExperiment(index, times, values, progressId, moreToFollow, rateHz);
}

}  // namespace core
