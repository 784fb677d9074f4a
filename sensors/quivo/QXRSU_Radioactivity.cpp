#include "sensors/quivo/QXRSU_Radioactivity.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"
#include "devices/quivo/QxrBleRadioactivityAdapter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace pt = boost::property_tree;

namespace core {

namespace su_qxr_radioactivity {

CQXRValCalRadioactivity::CQXRValCalRadioactivity(int unit, int variant, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record)
{
}

void CQXRValCalRadioactivity::scaleLinear(float& value)
{
    const float gate = m_gateTime == 0 ? 60.0f : static_cast<float>(m_gateTime);
    value = ((value - static_cast<float>(m_rawOffset)) * m_gain + static_cast<float>(m_valuePoint1)) /
            static_cast<float>(m_divisor) / gate;
}

CQXRChannel_Counter::CQXRChannel_Counter(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
    registerWithAdapter(1);
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_Counter::createCalculator(int, const QxrCalibrationRecord& record)
{
    auto calculator = std::make_unique<CQXRValCalRadioactivity>(kUnit, 1, record);
    if (const auto* adapter = dynamic_cast<const CQxrBleRadioactivityAdapter*>(m_adapter.get()))
        calculator->setGateTime(adapter->gateSeconds());
    return calculator;
}

void CQXRChannel_Counter::setGateTime(int seconds)
{
    std::lock_guard lock(m_mutex);
    if (auto* calculator = dynamic_cast<CQXRValCalRadioactivity*>(m_calculator.get()))
        calculator->setGateTime(seconds);
}

int CQXRChannel_Counter::getGateTime() const
{
    std::lock_guard lock(m_mutex);
    const auto* calculator = dynamic_cast<const CQXRValCalRadioactivity*>(m_calculator.get());
    return calculator ? calculator->getGateTime() : -1;
}

}  // namespace su_qxr_radioactivity

using namespace su_qxr_radioactivity;

CQXRSU_Radioactivity::CQXRSU_Radioactivity(std::shared_ptr<CAdapter> adapter) : CQxrUnit(std::move(adapter)) {}

CQxrBleRadioactivityAdapter* CQXRSU_Radioactivity::radioactivityAdapter() const
{
    return dynamic_cast<CQxrBleRadioactivityAdapter*>(m_adapter.get());
}

void CQXRSU_Radioactivity::buildChannels()
{
    addChannel<CQXRChannel_Counter>(m_adapter, 1);
}

void CQXRSU_Radioactivity::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        setChannelMask(0, 1);
        if (IQXRAdapter* adapter = quivoAdapter())
            adapter->applySensorMode(1, 0, 1);
        setSensorMode(0);
    }
    m_idleValuesEnabled = true;
}

bool CQXRSU_Radioactivity::setSensorMode(int mode)
{
    if (!m_active)
        return false;
    if (mode != 0)
        throw std::invalid_argument("sensor mode " + std::to_string(mode) +
                                    " refused: the radioactivity sensor has mode 0 only");
    return CQxrSensor::setSensorMode(mode);
}

pt::ptree CQXRSU_Radioactivity::getSettings()
{
    pt::ptree settings = CQxrSensor::getSettings();
    CQxrBleRadioactivityAdapter* adapter = radioactivityAdapter();
    settings.put("sonder.BuzzerAvailable", adapter ? adapter->queryBuzzer() : -1);
    return settings;
}

void CQXRSU_Radioactivity::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const int buzzer = ptreeExtension::getIntWithDefault(diff, "additional.buzzer", -1);
    const auto changes = diff.get_child_optional("diffs");

    // A gate index the sensor does not have refuses the request before
    // anything of it applies.
    if (changes) {
        std::lock_guard lock(m_channelLock);
        for (const auto& [key, change] : *changes) {
            const ChannelChange c = readChange(change, channelField);
            if (c.channel && c.fieldHas("range") && (c.number < 0 || c.number >= kGateIndexes))
                throw std::invalid_argument("gate time refused: the index must be a whole number from 0 to 6, not \"" +
                                            c.text + "\"");
        }
    }

    // The buzzer exchange waits for the sensor: no unit lock is held.
    if (buzzer >= 0)
        if (CQxrBleRadioactivityAdapter* adapter = radioactivityAdapter())
            adapter->setBuzzer(buzzer == 1);
    if (!changes)
        return;

    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes) {
        const ChannelChange c = readChange(change, channelField);
        if (!c.channel)
            continue;
        if (c.fieldHas("range")) {
            if (auto* counter = dynamic_cast<CQXRChannel_Counter*>(c.channel))
                selectGate(*counter, c.number);
        } else if (c.fieldHas("average")) {
            c.channel->setAverage(c.number);
        } else {
            applyUnitTareOrDisplay(change, channelField);
        }
    }
}

void CQXRSU_Radioactivity::selectGate(CQXRChannel_Counter& channel, int index)
{
    CQxrBleRadioactivityAdapter* adapter = radioactivityAdapter();
    if (!adapter)
        return;
    const int seconds = adapter->selectGateTime(index);
    if (seconds < 0)
        return;
    if (index != 0) {
        m_scale = adapter->getMeasuringRateInHz() * static_cast<float>(seconds);
        channel.setGateTime(seconds);
    } else {
        m_scale = 1.0f;
        channel.setGateTime(0);
    }
}

int CQXRSU_Radioactivity::readValues()
{
    const int status = CQxrSensor::readValues();
    if (status < 0)
        return status;
    const float scaled = static_cast<float>(status) * m_scale.load();
    if (!std::isfinite(scaled))
        return 0;
    // Truncated toward zero, within the int range.
    const double bound = double(std::numeric_limits<int>::max());
    return static_cast<int>(std::clamp(double(scaled), -bound, bound));
}

void CQXRSU_Radioactivity::readOfflineExperiment(int index, std::vector<float>& times,
                                                 std::vector<std::vector<float>>& values,
                                                 const std::string& progressId, bool moreToFollow, float rateHz)
{
    struct Restore {
        std::atomic<float>& scale;
        float saved;
        ~Restore() { scale = saved; }
    } restore{m_scale, m_scale.exchange(1.0f)};
    CQxrSensor::readOfflineExperiment(index, times, values, progressId, moreToFollow, rateHz);
}

}  // namespace core
