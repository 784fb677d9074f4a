/*
 * Turns the photogate's gate events into samples and keeps the unit's gate channels in step with
 * the sensor's gate reports. The constructor registers provideChannel as the adapter's gate
 * callback, which lists a gate's channel or puts it aside; activate creates both channels and asks
 * for the reports, and m_channelLock guards the list, m_gates and m_aside. During recording,
 * onMeasuringStarted resets the evaluation state, and each readValues decodes the events into
 * per-gate entries or time stamps. writeRows or writeTimeStamps then merges the two gates into
 * rows, writing all values first and their times after them. m_carried and m_start carry each
 * gate's newest result over to the next read and to onMeasuringStopped.
 */
#include "sensors/quivo/QXRSU_Photogate.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"
#include "devices/quivo/QxrBlePhotogateAdapter.h"
#include "devices/quivo/QxrGateEvents.h"
#include "mathcore/JsonText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pt = boost::property_tree;

namespace core {

namespace {

// Marks "no time": carried entries start with it so writeRows adds them only once a real entry
// exists, and eventTime returns it when there is no valid rate.
constexpr float kNoTime = std::numeric_limits<float>::quiet_NaN();

}  // namespace

CQXRSU_Photogate::CQXRSU_Photogate(std::shared_ptr<CAdapter> adapter) : CQxrGateUnit(std::move(adapter))
{
    // The reserve matches the cap that append and the mode 0 branch enforce, so filling a list
    // during a read never grows it past this size.
    for (auto& list : m_entries)
        list.reserve(kMaxEventsPerRead);
    for (auto& list : m_stamps)
        list.reserve(kMaxEventsPerRead);
    m_carried.fill(Entry{0.0f, kNoTime});
    takeGateReports([this](int id, int index) { return provideChannel(id, index); });
}

CQXRSU_Photogate::~CQXRSU_Photogate()
{
    // Replaces the callback bound to this in the constructor with an empty one.
    takeGateReports({});
}

std::string CQXRSU_Photogate::gateAddedText(const CQxrChannel& channel)
{
    // Yields text such as {"gate": "added", "serial": "…","channel":{"decimals":2,"index":1}},
    // where the closing braces end the channel object and the outer object. The colour is added
    // only when it is non-empty.
    std::string text = "{\"gate\": \"added\", \"serial\": \"" + qxrgate::serialText(m_adapter.lock()) +
                       "\",\"channel\":{\"decimals\":" + std::to_string(channel.getDecimalPlaces()) +
                       ",\"index\":" + std::to_string(channel.getChannelNumber());
    const std::string color = channel.getColor();
    if (!color.empty())
        text += ",\"color\":\"" + mathcore::jsonEscape(color) + "\"";
    return text + "}}";
}

CQxrChannel* CQXRSU_Photogate::listGate(int index)
{
    // m_gates keeps the pointer whether the channel is listed or aside, so after the move the same
    // channel is returned.
    if (m_aside[index])
        addChannel(std::move(m_aside[index]));
    return m_gates[index];
}

CQxrChannel* CQXRSU_Photogate::provideChannel(int id, int index)
{
    std::lock_guard lock(m_channelLock);
    // Only the two sockets, and only while the unit has its gate channels.
    if (index < 0 || index > 1 || !m_gates[index])
        return nullptr;
    // Example: with only gate 1 listed, listed is 1. A present report for index 0 returns position
    // 0, index 1 lists gate 2 at position 1, and with nothing listed a report for index 1 gets
    // null.
    const int listed = static_cast<int>(m_channels.size());
    if (id == kGatePresent) {
        if (index < listed)
            return m_channels[index].get();
        // Gate 2 is listed after gate 1 only: a position never stays empty.
        if (index > listed)
            return nullptr;
        CQxrChannel* channel = listGate(index);
        // Only gate 2's arrival is announced to the front end, and the mask becomes 3; gate 1
        // alone sets mask 1.
        if (index == 1) {
            qxrgate::post(m_adapter.lock(), gateAddedText(*channel));
            setChannelMask(1, 3);
        } else {
            setChannelMask(1, 1);
        }
        return channel;
    }
    // Only the last listed gate can leave, so a removal report for gate 1 while gate 2 is listed
    // changes nothing.
    if (id == 0 && index == listed - 1) {
        // The gate goes aside; the unit keeps its channel for its return.
        m_aside[index] = std::move(m_channels.back());
        m_channels.pop_back();
        setChannelMask(1, 1);
        qxrgate::post(m_adapter.lock(),
                      "{\"gate\": \"removed\", \"serial\": \"" + qxrgate::serialText(m_adapter.lock()) + "\"}");
    }
    return nullptr;
}

void CQXRSU_Photogate::clearChannels()
{
    std::lock_guard lock(m_channelLock);
    CQxrSensor::clearChannels();
    for (auto& aside : m_aside)
        aside.reset();
    // With m_gates null, provideChannel returns null for every report until activate creates the
    // channels again.
    m_gates.fill(nullptr);
}

void CQXRSU_Photogate::activate(bool on)
{
    CQxrBleDualPhotogateAdapter* gates = gateAdapter();
    if (on) {
        CQxrSensor::activate(true);
        {
            std::lock_guard lock(m_channelLock);
            for (int gate = 0; gate < 2; ++gate) {
                if (!m_gates[gate]) {
                    // New channels start aside; the sensor's gate reports list them through
                    // provideChannel.
                    m_aside[gate] = std::make_unique<GateChannel>(m_adapter, 1);
                    // Times convert before the sensor's report configures the gate.
                    m_aside[gate]->setCalibration(QxrCalibrationRecord{});
                    m_gates[gate] = m_aside[gate].get();
                }
            }
        }
        // Outside the channel lock: the reports come back through it.
        if (gates)
            gates->requestChannelInfo();
        else if (IQxrBleOperations* ble = bleOperations())
            ble->requestChannelInfo();
        setSensorMode(0);
    } else {
        switchOffGates();
    }
    // Set on both paths, after the gates are switched on or off.
    m_idleValuesEnabled = true;
}

bool CQXRSU_Photogate::setSensorMode(int mode)
{
    if (!takeMode(mode))
        return false;
    std::lock_guard lock(m_channelLock);
    for (const auto& channel : m_channels)
        if (channel)
            channel->setUnit(mode < 3 ? 4 : 1);
    return true;
}

bool CQXRSU_Photogate::setSensorModeByName(const std::string& name)
{
    // atoi yields 0 for a name without a leading number, so such a name asks for mode 0.
    return setSensorMode(std::atoi(name.c_str()));
}

void CQXRSU_Photogate::applySettingsDiff(const pt::ptree& diff)
{
    // The default of -1 leaves the mode alone when the key is missing.
    const int mode = ptreeExtension::getIntWithDefault(diff, "additional.mode", -1);
    if (mode >= 0)
        setSensorMode(mode);
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    // The channel field is read only when there are diffs to apply.
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes)
        applyUnitTareOrDisplay(change, channelField);
}

// ---------------------------------------------------------------- recording

void CQXRSU_Photogate::onMeasuringStarted()
{
    const float rate = m_adapter ? m_adapter->getMeasuringRateInHz() : 0.0f;
    // Example: at 50 Hz the period is 20 ms; a rate that is zero, negative or not finite gives 1
    // ms.
    m_period = std::isfinite(rate) && rate > 0.0f ? 1000.0f / rate : 1.0f;
    // -1 marks a gate with no start yet; modes 0 and 3 raise it to 0 on the first read.
    m_start.fill(-1.0f);
    m_armed.fill(false);
    m_carried.fill(Entry{0.0f, kNoTime});
    for (auto& list : m_entries)
        list.clear();
    for (auto& list : m_stamps)
        list.clear();
}

void CQXRSU_Photogate::onMeasuringStopped()
{
    std::lock_guard lock(m_channelLock);
    for (int gate = 0; gate < 2; ++gate) {
        // A gate that is inactive or whose start is still 0 keeps its value; any other gate shows
        // the value of its carried entry.
        if (m_start[gate] == 0.0f || m_activeChannels[gate] == -1)
            continue;
        if (CQxrChannel* channel = getChannel(gate))
            channel->setValue(m_carried[gate].value);
    }
}

float CQXRSU_Photogate::eventTime(float ms) const
{
    // Snapped down to the sampling grid of the rate.
    const double samples = std::trunc(double(ms) / double(m_period));
    // Example: with a period of 20 ms and a rate of 50 Hz, 47 ms gives trunc(2.35) = 2 samples,
    // and 2 / 50 = 0.04 s. A non-finite sample count or a rate that is not positive gives NaN.
    if (!std::isfinite(samples) || !(m_rate > 0.0f))
        return kNoTime;
    // Clamping keeps the int32 cast defined for very large times.
    const double clamped = std::clamp(samples, double(INT_MIN), double(INT_MAX));
    return static_cast<float>(double(static_cast<std::int32_t>(clamped)) / double(m_rate));
}

void CQXRSU_Photogate::append(int gate, float value, float time)
{
    // Entries past the cap are dropped, so the rows written later fit the sample area.
    if (m_entries[gate].size() < static_cast<std::size_t>(kMaxEventsPerRead))
        m_entries[gate].push_back({value, time});
}

int CQXRSU_Photogate::readValues()
{
    m_sampleCount = 0;
    const RecordedData data = takeRecordedData(getActiveChannelCount(1), kMaxEventsPerRead * qxr::kGateEventInts, 0);
    // A negative adapter answer is returned as it is, with m_sampleCount still 0.
    if (data.answer < 0)
        return data.answer;
    const int answer = data.answer;
    const int status = data.status;
    const int length = data.length;
    const std::int32_t* raw = data.raw;

    std::lock_guard lock(m_channelLock);
    const int mode = getSensorMode();
    if (mode < 0 || mode >= kModeCount)
        return answer;  // nothing converted
    const float rate = m_adapter ? m_adapter->getMeasuringRateInHz() : 0.0f;
    // Without a usable rate from the adapter, the rate comes from the period of the last start,
    // for example 1000 / 20 ms = 50 Hz.
    m_rate = std::isfinite(rate) && rate > 0.0f ? rate : 1000.0f / m_period;
    const int first = m_activeChannelCount > 0 ? m_activeChannels[0] : -1;
    const int second = m_activeChannelCount > 1 ? m_activeChannels[1] : -1;
    // Example: with one active channel whose index is 0, first is 0, second is -1 and activeGates
    // is 1.
    const int activeGates = first < 0 ? 0 : second < 0 ? 1 : 2;
    if (mode == 0 || mode == 3)
        for (float& start : m_start)
            if (start < 0.0f)
                start = 0.0f;
    for (auto& list : m_entries)
        list.clear();
    for (auto& list : m_stamps)
        list.clear();

    for (int at = 0; at + qxr::kGateEventInts <= length; at += qxr::kGateEventInts) {
        const qxr::GateEvent event = qxr::gateEventAt(raw + at);
        const int index = event.gate - 1;
        if (activeGates == 0 || (index != first && index != second))
            continue;
        // With a single active gate, its values go to slot 0 whichever gate it is; with two gates,
        // gate 1 uses slot 0 and gate 2 slot 1.
        const int x = activeGates == 1 || event.gate == 1 ? 0 : 1;
        const bool blocked = event.state == 1;
        // Only mode 1 uses cleared events; the other modes evaluate blockings only.
        if (mode != 1 && !blocked)
            continue;
        float v = static_cast<float>(event.time);
        convertChannelValue(x, v, status);
        CQxrChannel* channel = getChannel(x);
        switch (mode) {
        case 0:
            // The first stamp of a read becomes the start for a single gate, or for a gate whose
            // start is not yet positive.
            if (m_stamps[x].empty() && (activeGates == 1 || m_start[x] <= 0.0f))
                m_start[x] = v;
            if (m_stamps[x].size() < static_cast<std::size_t>(kMaxEventsPerRead))
                m_stamps[x].push_back(v);
            break;
        case 1:
            // Example: blocked at 120 ms and cleared at 135 ms gives a shading time of 15 ms.
            if (blocked) {
                m_start[x] = v;
            } else {
                append(x, v - m_start[x], eventTime(v));
                if (channel)
                    channel->setValue(eventTime(v));
            }
            break;
        case 2:
            // Example: blockings at 100, 600 and 1100 ms. The first sets the start, the second
            // arms the gate, and the third appends a period of 1000 ms and resets the start to -1.
            if (!m_armed[x]) {
                if (m_start[x] < 0.0f)
                    m_start[x] = v;
                else if (m_start[x] > 0.0f)
                    m_armed[x] = true;
            } else if (m_start[x] > 0.0f) {
                append(x, v - m_start[x], eventTime(v));
                if (channel)
                    channel->setValue(eventTime(v));
                m_start[x] = -1.0f;
                m_armed[x] = false;
            }
            break;
        case 3:
            // The count continues across reads because m_start is not reset between them.
            m_start[x] += 1.0f;
            append(x, m_start[x], eventTime(v));
            if (channel && activeGates == 2)
                channel->setValue(eventTime(v));
            break;
        default:
            break;
        }
    }

    float* values = convertedSamples();
    // Mode 0 writes stamps and every other mode writes entries; with no active gate no samples are
    // written, and the answer is then 0.
    m_sampleCount = activeGates == 0 ? 0 : mode == 0 ? writeTimeStamps(values, activeGates) : writeRows(values, activeGates);
    return 0;
}

int CQXRSU_Photogate::writeRows(float* values, int activeGates)
{
    std::vector<float> times;
    // Two gates write two times per row, and the extra 2 leaves room for the carried entries.
    times.reserve(static_cast<std::size_t>(2 * (m_entries[0].size() + m_entries[1].size() + 2)));
    int n = 0;
    if (activeGates == 1) {
        for (const Entry& entry : m_entries[0]) {
            values[n++] = entry.value;
            times.push_back(entry.time);
        }
    } else {
        // A gate without new entries takes part with its carried entry: its
        // row is written again at its earlier time with the other gate's
        // value, which the recording overwrites in place.
        std::array<std::vector<Entry>*, 2> lists{&m_entries[0], &m_entries[1]};
        for (int gate = 0; gate < 2; ++gate)
            if (lists[gate]->empty() && !std::isnan(m_carried[gate].time))
                lists[gate]->push_back(m_carried[gate]);
        std::vector<Entry>& l1 = *lists[0];
        std::vector<Entry>& l2 = *lists[1];
        const std::size_t n1 = l1.size();
        const std::size_t n2 = l2.size();
        std::size_t a = 0;
        std::size_t b = 0;
        auto row = [&](float v1, float v2, float time) {
            values[n++] = v1;
            values[n++] = v2;
            times.push_back(time);
            times.push_back(time);
        };
        // Each step writes a row at the earlier head time, and ties go to gate 2. Once one gate's
        // list is used up, its last value is repeated and that entry's time moves to the row's
        // time, so the entry carried over ends at the latest time.
        while (a < n1 || b < n2) {
            const float t1 = a < n1 ? l1[a].time : kNoTime;
            const float t2 = b < n2 ? l2[b].time : kNoTime;
            if (std::isnan(t1) || t1 >= t2) {
                float v1 = a < n1 ? l1[a].value : 0.0f;
                if (std::isnan(t1) && a > 0) {
                    v1 = l1[a - 1].value;
                    l1[a - 1].time = t2;
                }
                row(v1, b < n2 ? l2[b].value : 0.0f, t2);
                ++b;
            } else {
                float v2 = b < n2 ? l2[b].value : 0.0f;
                if (std::isnan(t2) && b > 0) {
                    v2 = l2[b - 1].value;
                    l2[b - 1].time = t1;
                }
                row(l1[a].value, v2, t1);
                ++a;
            }
        }
    }
    for (int gate = 0; gate < 2; ++gate) {
        // Copied after the merge, so a time moved during the merge is carried into the next read.
        if (!m_entries[gate].empty())
            m_carried[gate] = m_entries[gate].back();
        m_entries[gate].clear();
    }
    std::copy(times.begin(), times.end(), values + n);
    return n;
}

int CQXRSU_Photogate::writeTimeStamps(float* values, int activeGates)
{
    std::vector<float> times;
    times.reserve(static_cast<std::size_t>(2 * (m_stamps[0].size() + m_stamps[1].size())));
    int n = 0;
    // Starting from m_start, a gate without a new stamp repeats its previous stamp in every row.
    float last1 = m_start[0];
    float last2 = m_start[1];
    auto keep = [&] {
        if (!std::isnan(last1))
            m_carried[0].value = last1;
        if (!std::isnan(last2))
            m_carried[1].value = last2;
    };
    if (activeGates == 1) {
        for (float stamp : m_stamps[0]) {
            values[n++] = stamp;
            times.push_back(eventTime(stamp));
            last1 = stamp;
            keep();
        }
    } else {
        const std::vector<float>& s1 = m_stamps[0];
        const std::vector<float>& s2 = m_stamps[1];
        std::size_t a = 0;
        std::size_t b = 0;
        while (a < s1.size() || b < s2.size()) {
            const bool has1 = a < s1.size();
            const bool has2 = b < s2.size();
            const float t1 = has1 ? eventTime(s1[a]) : kNoTime;
            const float t2 = has2 ? eventTime(s2[b]) : kNoTime;
            float time;
            if (!has1 || (has2 && t1 > t2)) {
                last2 = s2[b++];
                time = t2;
            } else if (has2 && t1 == t2) {
                last1 = s1[a++];
                last2 = s2[b++];
                time = t1;
            } else {
                last1 = s1[a++];
                time = t1;
            }
            values[n++] = last1;
            values[n++] = last2;
            times.push_back(time);
            times.push_back(time);
            keep();
        }
    }
    // The next read continues from the latest stamps of both gates.
    m_start[0] = last1;
    m_start[1] = last2;
    std::copy(times.begin(), times.end(), values + n);
    return n;
}

}  // namespace core
