/*
 * Runs a dual photogate unit and its gate channels. Channels are created and deleted as the
 * adapter reports gates present or absent through gateReply, and each one posts a JSON message to
 * the front end when it is added, updated or removed. The sensor mode sets the channels' units and
 * decides which computed channels exist: speed and acceleration from pairs of gates in mode 4, or
 * from wheel pulses on gates 2 and 4 in mode 5. While measuring, readValues takes raw gate events
 * from the adapter, evaluateEvent turns state changes into records according to the mode, and
 * mergeRows lays the sorted records out as rows of the active columns. onMeasuringStarted must run
 * first, to reset the channels' event state and pick the computed channels.
 */
#include "sensors/quivo/QXRSU_DualPhotogate.h"

#include "common/ptreeExtension.h"
#include "devices/quivo/QxrBlePhotogateAdapter.h"
#include "devices/quivo/QxrGateEvents.h"
#include "mathcore/JsonText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace pt = boost::property_tree;

namespace core {

namespace su_qxr_DualPhotogate {

CQXRChannel_DualPhotogate::CQXRChannel_DualPhotogate(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    {
        std::lock_guard lock(m_mutex);
        m_description.decimalPlaces = 2;
        m_unit = 4;
        // Times convert before the sensor's report configures the channel.
        installCalibration(QxrCalibrationRecord{});
    }
    // The "added" message carries the serial, the channel number and, if one is set, the colour.
    std::string text = "{\"gate\": \"added\", \"serial\": \"" + serialText() +
                       "\",\"channel\":{\"index\":" + std::to_string(channelNumber);
    const std::string color = getColor();
    if (!color.empty())
        text += ",\"color\":\"" + mathcore::jsonEscape(color) + "\"";
    announce(text + "}}");
}

CQXRChannel_DualPhotogate::~CQXRChannel_DualPhotogate()
{
    // Removal is announced from the destructor, so every erase from m_channels in deleteChannels
    // tells the front end.
    announce("{\"gate\": \"removed\", \"serial\": \"" + serialText() +
             "\", \"channel\": " + std::to_string(getChannelNumber()) + "}");
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_DualPhotogate::createCalculator(int unit,
                                                                                  const QxrCalibrationRecord& record)
{
    return std::make_unique<CQXRValCalDualPhotogate>(unit, 1, record);
}

int CQXRChannel_DualPhotogate::getDecimalPlaces() const
{
    // setSensorMode gives unit 1 (counts) in mode 3, so gates 1 to 4 then show whole numbers. All
    // other cases keep the description's decimals.
    if (getValueUnit() == 1 && getChannelNumber() < 5)
        return 0;
    return CQxrChannel::getDecimalPlaces();
}

void CQXRChannel_DualPhotogate::setDescription(const ChannelDescription& description)
{
    CQxrChannel::setDescription(description);
    // Every description change is followed by an "updated" message carrying the decimals now in
    // force.
    announceUpdate();
}

void CQXRChannel_DualPhotogate::announceUpdate()
{
    std::string text = "{\"gate\": \"updated\", \"serial\": \"" + serialText() +
                       "\",\"channel\":{\"decimals\":" + std::to_string(getDecimalPlaces()) +
                       ",\"index\":" + std::to_string(getChannelNumber());
    const std::string color = getColor();
    if (!color.empty())
        text += ",\"color\":\"" + mathcore::jsonEscape(color) + "\"";
    announce(text + "}}");
}

std::string CQXRChannel_DualPhotogate::serialText()
{
    return qxrgate::serialText(m_adapter.lock());
}

void CQXRChannel_DualPhotogate::announce(const std::string& text)
{
    // Gone with its adapter: nobody to tell.
    qxrgate::post(m_adapter.lock(), text);
}

}  // namespace su_qxr_DualPhotogate

namespace {

// Predicates for deleteChannels: numbers from the reference on, numbers above it, and the
// reference number exactly.
bool numberedFrom(int number, int reference) { return number >= reference; }
bool numberedAbove(int number, int reference) { return number > reference; }
bool numberedAs(int number, int reference) { return number == reference; }

// Records skip non-finite values, such as a speed computed over an elapsed time of zero.
bool finite(float value) { return std::isfinite(value); }

}  // namespace

CQXRSU_DualPhotogate::CQXRSU_DualPhotogate(std::shared_ptr<CAdapter> adapter) : CQxrGateUnit(std::move(adapter))
{
    // The base-class call sets mode 0 locally without asking the sensor. Gate reports then reach
    // gateReply until the destructor withdraws the callback.
    CQxrSensor::setSensorMode(0);
    takeGateReports([this](int presence, int gateIndex) { return gateReply(presence, gateIndex); });
}

CQXRSU_DualPhotogate::~CQXRSU_DualPhotogate()
{
    takeGateReports({});
}

CQXRSU_DualPhotogate::GateChannel* CQXRSU_DualPhotogate::findChannel(int number)
{
    // Callers such as gateReply, readValues and evaluateEvent already hold m_channelLock when they
    // call this. The cast relies on makeChannel being the only place channels are created.
    std::lock_guard lock(m_channelLock);
    for (const auto& channel : m_channels)
        if (channel && channel->getChannelNumber() == number)
            return static_cast<GateChannel*>(channel.get());
    return nullptr;
}

IChannel* CQXRSU_DualPhotogate::getChannelAt(int index)
{
    // Turns the 0-based index into a channel number. The INT_MAX bound keeps index + 1 from
    // overflowing.
    return index >= 0 && index < INT_MAX ? findChannel(index + 1) : nullptr;
}

CQXRSU_DualPhotogate::GateChannel* CQXRSU_DualPhotogate::makeChannel(int number, int unit)
{
    // Every channel of this unit is a gate channel (findChannel relies on it).
    auto* channel = addChannel<GateChannel>(m_adapter, number);
    // A negative unit keeps the constructor's unit 4.
    if (unit >= 0)
        channel->setUnit(unit);
    return channel;
}

void CQXRSU_DualPhotogate::deleteChannels(bool (*which)(int number, int reference), int reference)
{
    std::lock_guard lock(m_channelLock);
    // Each channel announces its removal as it goes.
    m_channels.erase(std::remove_if(m_channels.begin(), m_channels.end(),
                                    [&](const std::unique_ptr<CQxrChannel>& channel) {
                                        // Null entries are removed as well.
                                        return !channel || which(channel->getChannelNumber(), reference);
                                    }),
                     m_channels.end());
}

void CQXRSU_DualPhotogate::announceAll(int first, int second)
{
    std::lock_guard lock(m_channelLock);
    // Re-announces the channels with either number, so announceAll(8, 8) announces just one.
    for (const auto& channel : m_channels)
        if (channel && (channel->getChannelNumber() == first || channel->getChannelNumber() == second))
            static_cast<GateChannel*>(channel.get())->announceUpdate();
}

CQxrChannel* CQXRSU_DualPhotogate::gateReply(int presence, int gateIndex)
{
    std::lock_guard lock(m_channelLock);
    if (gateIndex < 0)
        return nullptr;
    // gateIndex is 0-based, so index 1 is gate 2.
    const int number = gateIndex + 1;
    if (presence == 0) {
        // The active list follows the sensor's mask again before the gate goes.
        readChannelMask();
        // Gate 2 leaving also drops every channel numbered 5 and up, the computed channels
        // included.
        if (number == 2)
            deleteChannels(&numberedFrom, 5);
        deleteChannels(&numberedAs, number);
        return nullptr;
    }
    // Presence values other than 0 and kGatePresent are ignored.
    if (presence != CQxrBleDualPhotogateAdapter::kGatePresent)
        return nullptr;
    if (!findChannel(number))
        makeChannel(number, -1);

    const int mode = getSensorMode();
    // Mode 4: gate 5 brings speed channel 8 (unit 33), and gate 4 brings speed channel 9 (unit 33)
    // and acceleration channel 12 (unit 19). Channels that already exist are only re-announced.
    if (mode == 4 && number == 5) {
        if (findChannel(8))
            announceAll(8, 8);
        else
            makeChannel(8, 33);
    } else if (mode == 4 && number == 4) {
        if (findChannel(9))
            announceAll(9, 12);
        else {
            makeChannel(9, 33);
            makeChannel(12, 19);
        }
    } else if (mode == 5 && (number == 2 || number == 4)) {
        // Mode 5, gate 2: the gate gets unit 32, and speed channel 8 (unit 33) and acceleration
        // channel 10 (unit 19) are set or made. Gate 4 does the same with channels 9 and 11. Any
        // new channel leads to both being announced again.
        const int speed = number == 2 ? 8 : 9;
        const int acceleration = number == 2 ? 10 : 11;
        findChannel(number)->setUnit(32);
        bool created = false;
        for (const auto& [computed, unit] : {std::pair{speed, 33}, std::pair{acceleration, 19}}) {
            if (GateChannel* channel = findChannel(computed)) {
                channel->setUnit(unit);
                channel->announceUpdate();
            } else {
                makeChannel(computed, unit);
                created = true;
            }
        }
        if (created)
            announceAll(speed, acceleration);
    }
    // Modes 0 to 3 have no computed channels, so every channel above 5 is removed.
    if (mode <= 3)
        deleteChannels(&numberedAbove, 5);
    return findChannel(number);
}

void CQXRSU_DualPhotogate::activate(bool on)
{
    CQxrBleDualPhotogateAdapter* gates = gateAdapter();
    if (on) {
        CQxrSensor::activate(true);
        // Asking for channel info makes the sensor report its gates, and those reports arrive
        // through gateReply.
        if (gates)
            gates->requestChannelInfo();
    } else {
        switchOffGates();
    }
    m_idleValuesEnabled = true;
}

bool CQXRSU_DualPhotogate::setSensorMode(int mode)
{
    if (!takeMode(mode))
        return false;
    {
        std::lock_guard lock(m_channelLock);
        for (const auto& channel : m_channels) {
            if (!channel)
                continue;
            const int number = channel->getChannelNumber();
            // Units per mode: mode 3 gives 1 (counts), modes 0 to 2 give 4, and higher modes give
            // 19 to channels 6 to 12 and 0 to the rest.
            if (mode == 3)
                channel->setUnit(1);
            else if (mode <= 2)
                channel->setUnit(4);
            else
                channel->setUnit(number >= 6 && number <= 12 ? 19 : 0);
        }
    }
    // Outside the channel lock: the sensor's reports come back through it.
    if (CQxrBleDualPhotogateAdapter* gates = gateAdapter())
        gates->sensorModeChanged(1, 0, mode);
    return true;
}

bool CQXRSU_DualPhotogate::setSensorModeText(const std::string& text)
{
    // Non-numeric text gives mode 0 through atoi.
    return setSensorMode(std::atoi(text.c_str()));
}

pt::ptree CQXRSU_DualPhotogate::getSettingsFor(const std::string& request)
{
    pt::ptree settings = getSettings();
    // A request containing connectedsensors also refreshes the gate list. The settings returned
    // were read before the new reports arrive.
    if (request.find("connectedsensors") != std::string::npos)
        if (CQxrBleDualPhotogateAdapter* gates = gateAdapter())
            gates->requestChannelInfo();
    return settings;
}

void CQXRSU_DualPhotogate::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const int mode = ptreeExtension::getInt(diff, "additional.mode");
    // Outside the channel lock: the mode change waits for the sensor's reports.
    if (mode >= 0)
        setSensorMode(mode);
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes) {
        const ChannelChange c = readChange(change, channelField);
        if (!c.channel)
            continue;
        if (c.field == "unit")
            c.channel->setUnit(c.number);
        else if (c.fieldHas("tare"))
            c.channel->setTare(!c.fieldHas("untare"));
        else if (c.fieldHas("decimalplaces") && mode == 3)
            continue;  // the counts keep their whole numbers
        else
            applyDisplayChange(c);
    }
}

// ---------------------------------------------------------------- recording

void CQXRSU_DualPhotogate::onMeasuringStarted()
{
    const float rate = m_adapter ? m_adapter->getMeasuringRateInHz() : 0.0f;
    // Sample period in ms: 100 Hz gives 10. A non-finite or non-positive rate keeps the previous
    // period.
    if (std::isfinite(rate) && rate > 0.0f)
        m_samplePeriod = 1000.0f / rate;
    std::lock_guard lock(m_channelLock);
    for (const auto& entry : m_channels) {
        auto* channel = static_cast<GateChannel*>(entry.get());
        if (!channel)
            continue;
        channel->eventTime = 0.0f;
        channel->heldCount = 0;
        channel->eventCount = 0;
        channel->latchTime();
        channel->gateState = 0;
        channel->setValue(0.0f);
        channel->heldValue = 0.0f;
    }
    // A computed channel that does not exist is picked as 0.
    auto picked = [this](int number) { return findChannel(number) ? number : 0; };
    const int mode = getSensorMode();
    m_channelA = m_channelB = m_channelC = m_channelD = 0;
    if (mode == 4) {
        m_channelA = picked(8);
        m_channelB = picked(9);
        m_channelC = picked(12);
    } else if (mode == 5) {
        m_channelA = picked(8);
        m_channelB = picked(9);
        m_channelC = picked(10);
        m_channelD = picked(11);
    }
    // Records from an earlier measurement are dropped.
    m_records.clear();
}

void CQXRSU_DualPhotogate::onMeasuringStopped()
{
    std::lock_guard lock(m_channelLock);
    for (const auto& entry : m_channels)
        if (auto* channel = static_cast<GateChannel*>(entry.get()))
            channel->setValue(channel->heldValue);
}

bool CQXRSU_DualPhotogate::isActive(int number) const
{
    // m_activeChannels holds 0-based numbers and ends at the first negative entry.
    for (int i = 0; i < kActiveListSize && m_activeChannels[i] >= 0; ++i)
        if (m_activeChannels[i] == number - 1)
            return true;
    return false;
}

int CQXRSU_DualPhotogate::sampleIndex(float time) const
{
    const double index = double(time) / double(m_samplePeriod);
    if (!std::isfinite(index))
        return 0;
    // Example: a 10 ms period and a time of 125 ms give index 12, truncated. A non-finite quotient
    // gives 0, and the clamp keeps the cast in range.
    return static_cast<int>(std::clamp(index, double(INT_MIN), double(INT_MAX)));
}

float CQXRSU_DualPhotogate::rowRate() const
{
    // Falls back to the sample period: 10 ms gives 100 Hz.
    return std::isfinite(m_rate) && m_rate > 0.0f ? m_rate : 1000.0f / m_samplePeriod;
}

int CQXRSU_DualPhotogate::readValues()
{
    m_sampleCount = 0;
    if (!quivoAdapter())
        return -1;
    // Channels are neither made nor deleted while the events are evaluated.
    std::lock_guard lock(m_channelLock);
    const int mode = getSensorMode();
    int answer = -1;
    // Records that wait keep further events in the adapter.
    if (m_records.size() < kMaxPendingRecords) {
        const RecordedData data = takeRecordedData(0, m_sampleCapacity, 0);
        answer = data.answer;
        if (answer >= 0) {
            m_rate = m_adapter ? m_adapter->getMeasuringRateInHz() : 0.0f;
            for (const auto& entry : m_channels)
                if (entry)
                    static_cast<GateChannel*>(entry.get())->latchTime();
            m_fresh.clear();
            evaluate(data.raw, data.length, mode, m_fresh);
            // Each new batch is sorted on its own and then appended, so records already pending
            // stay ahead of it.
            sortRecords(m_fresh, mode);
            m_records.insert(m_records.end(), m_fresh.begin(), m_fresh.end());
        }
    }
    // A failed fetch still merges the pending records and returns 0. The result is negative only
    // when no record is waiting.
    if (answer < 0 && m_records.empty())
        return answer;
    m_sampleCount = mergeRows(mode);
    return 0;
}

void CQXRSU_DualPhotogate::evaluate(const std::int32_t* ints, int count, int mode, std::vector<Record>& records)
{
    // Only whole events are read; a trailing partial event is ignored.
    for (int at = 0; at + qxr::kGateEventInts <= count; at += qxr::kGateEventInts) {
        const qxr::GateEvent event = qxr::gateEventAt(ints + at);
        evaluateEvent(mode, event.gate, event.state, event.time, records);
    }
}

void CQXRSU_DualPhotogate::evaluateEvent(int mode, int gate, int state, std::uint32_t time,
                                         std::vector<Record>& records)
{
    GateChannel* channel = findChannel(gate);
    // Events of unknown gates, or events repeating the gate's current state, are ignored.
    if (!channel || state == channel->gateState)
        return;
    // The converted time of the event, in ms.
    auto convert = [&] {
        // calculateValue also leaves the converted time as the channel's value, which modes 1 and
        // 2 later read back as the previous time.
        channel->calculateValue(static_cast<float>(time));
        return channel->getValue();
    };
    auto record = [&](int number, float at, float value, int count) {
        if (finite(value))
            records.push_back({number, sampleIndex(at), value, count});
    };
    const int previous = channel->gateState;
    switch (mode) {
    case 0:
        channel->gateState = state;
        // Mode 0: each blocking of the gate records its time.
        if (previous == 0 && state == 1) {
            const float t = convert();
            channel->eventTime = t;
            if (isActive(gate))
                record(gate, t, t, channel->nextCount());
        }
        break;
    case 1:
        channel->gateState = state;
        // Mode 1: unblocking records how long the gate was blocked (blocked at 100 ms and freed at
        // 130 ms gives 30). Blocking records the last duration again at the new time.
        if (previous == 1 && state == 0) {
            const float p = channel->getValue();
            const float t = convert();
            if (isActive(gate)) {
                const int count = channel->nextCount();
                channel->heldValue = t - p;
                record(gate, t, t - p, count);
            }
        } else if (previous == 0 && state == 1) {
            const float t = convert();
            if (isActive(gate))
                record(gate, t, channel->heldValue, channel->nextCount());
        }
        break;
    case 2:
        if (state != 1)
            break;
        // Mode 2 counts only blockings and cycles between states 2 and 3. Blocks at 0, 500 and
        // 1000 ms record 1000 at 1000; then 1500 is skipped and 2000 records 1000.
        if (previous == 0) {
            channel->gateState = 2;
            convert();
        } else if (previous == 2) {
            channel->gateState = 3;
        } else if (previous == 3) {
            channel->gateState = 2;
            const float p = channel->getValue();
            const float t = convert();
            if (isActive(gate))
                record(gate, t, t - p, channel->nextCount());
        }
        break;
    case 3:
        channel->gateState = state;
        // Mode 3: each unblocking advances the count.
        if (state == 0) {
            const int count = channel->nextCount();
            const float t = convert();
            // The record keeps the time, which orders a sample's records;
            // the row gives the count.
            if (isActive(gate))
                record(gate, t, t, count);
        }
        break;
    case 4:
        channel->gateState = state;
        // Mode 4: every blocking feeds the pair timing, whether or not the gate is active.
        if (state == 1) {
            const float t = convert();
            channel->eventTime = t;
            evaluatePair(gate, t, records);
        }
        break;
    case 5:
        channel->gateState = state;
        // Mode 5: each blocking of an active gate counts as one wheel pulse.
        if (previous == 0 && state == 1 && isActive(gate))
            evaluatePulse(*channel, convert(), records);
        break;
    default:
        break;
    }
}

void CQXRSU_DualPhotogate::evaluatePair(int gate, float time, std::vector<Record>& records)
{
    // Gates 1 and 2 time pair A, gates 3 and 4 pair B.
    GateChannel* pair = gate == 1 || gate == 2 ? pickedChannel(m_channelA)
                        : gate == 3 || gate == 4 ? pickedChannel(m_channelB)
                                                 : nullptr;
    if (pair) {
        const int first = gate <= 2 ? gate : gate - 2;
        // Pair state: 0 means idle, 1 or 2 names the pair's gate that fired first, and -1 means
        // the speed is done.
        if (pair->gateState <= 0) {
            pair->setValue(time);
            pair->gateState = first;
        } else {
            const float firstTime = pair->getValue();
            pair->eventTime = time;
            // The gate that fired first sets the sign: gate 1 or 3 first gives a negative elapsed
            // time. Example: gate 2 at 100 ms and then gate 1 at 150 ms give an elapsed 50 and a
            // speed of kSpeedDistance / 50.
            const float elapsed = pair->gateState == 1 ? firstTime - time : time - firstTime;
            const float speed = kSpeedDistance / elapsed;
            if (finite(speed))
                records.push_back({pair->getChannelNumber(), sampleIndex(time), speed, 0});
            pair->gateState = -1;
            pair->setValue(speed);
        }
    }
    GateChannel* a = pickedChannel(m_channelA);
    GateChannel* b = pickedChannel(m_channelB);
    // Acceleration is computed only once both pairs have a speed, and then both pairs start over.
    if (!a || !b || a->gateState != -1 || b->gateState != -1)
        return;
    const float tA = a->eventTime;
    const float tB = b->eventTime;
    const float vA = a->getValue();
    const float vB = b->getValue();
    a->gateState = 0;
    b->gateState = 0;
    const bool aLater = tA > tB;
    // The later speed minus the earlier, over the seconds between them. With vA 2 at 1000 ms and
    // vB 3 at 1500 ms this gives (3 - 2) / 0.5 = 2, recorded on channel 12 at 1500. Equal times
    // give a non-finite acceleration, which channel C still takes but no record does.
    const float acceleration = aLater ? (vA - vB) / ((tA - tB) / 1000.0f) : (vB - vA) / ((tB - tA) / 1000.0f);
    const float later = aLater ? tA : tB;
    if (GateChannel* c = pickedChannel(m_channelC))
        c->setValue(acceleration);
    if (finite(acceleration))
        records.push_back({12, sampleIndex(later), acceleration, 0});
}

void CQXRSU_DualPhotogate::evaluatePulse(GateChannel& gate, float time, std::vector<Record>& records)
{
    const float previous = gate.eventTime;
    gate.eventTime = time;
    const int count = gate.nextCount();
    // Each pulse is one step of kStepLengthFactor × π / kStepLengthDivisor, and the distance is
    // count × step / 1000.
    const float step = static_cast<float>(double(kStepLengthFactor) * 3.141592 / double(kStepLengthDivisor));
    const float distance = static_cast<float>(count) * step / 1000.0f;
    gate.setValue(distance);
    const int index = sampleIndex(time);
    records.push_back({gate.getChannelNumber(), index, distance, count});
    // Speed is one step per ms since the previous pulse. The first pulse measures from the start,
    // because eventTime was reset to 0 there.
    const float speed = step / (time - previous);

    const int number = gate.getChannelNumber();
    GateChannel* computed = number == 2 ? pickedChannel(m_channelA) : number == 4 ? pickedChannel(m_channelB) : nullptr;
    // Without a picked computed channel, only the distance is recorded.
    if (!computed)
        return;
    const float previousSpeed = computed->getValue();
    const float previousTime = computed->eventTime;
    computed->setValue(speed);
    computed->eventTime = time;
    const float acceleration = (speed - previousSpeed) / ((time - previousTime) / 1000.0f);
    // Gate 2 records its speed on channel 8 and its acceleration on 10; gate 4 uses 9 and 11.
    if (finite(speed))
        records.push_back({number == 2 ? 8 : 9, index, speed, count});
    if (finite(acceleration))
        records.push_back({number == 2 ? 10 : 11, index, acceleration, count});
}

void CQXRSU_DualPhotogate::sortRecords(std::vector<Record>& records, int mode) const
{
    // Orders by sample index, then in mode 3 by event time so the counts keep their order, then by
    // channel. Being stable, the sort keeps the evaluation order among equal records.
    std::stable_sort(records.begin(), records.end(), [mode](const Record& x, const Record& y) {
        if (x.index != y.index)
            return x.index < y.index;
        if (mode == 3 && x.value != y.value)
            return x.value < y.value;
        return x.channel < y.channel;
    });
}

int CQXRSU_DualPhotogate::mergeRows(int mode)
{
    // The buffer receives count values followed by count times.
    float* values = convertedSamples();
    std::vector<float> times;
    times.reserve(kMaxValues);
    // The channels of the active entries, in the list's order; null for an
    // entry without a channel, which gives a gap (NaN) to keep the columns.
    std::vector<GateChannel*> columns;
    for (int i = 0; i < kActiveListSize && m_activeChannels[i] >= 0; ++i)
        columns.push_back(m_activeChannels[i] < INT_MAX ? findChannel(m_activeChannels[i] + 1) : nullptr);
    const float rate = rowRate();
    const int width = static_cast<int>(columns.size());
    int count = 0;
    std::size_t next = 0;
    // Builds one row per sample index. It stops before a full row would exceed kMaxValues, and the
    // remaining records wait for the next read.
    while (next < m_records.size() && width > 0 && count + width <= kMaxValues) {
        const int index = m_records[next].index;
        const float rowTime = static_cast<float>(double(index) / double(rate));
        const std::size_t first = next;
        for (GateChannel* channel : columns) {
            float value = std::numeric_limits<float>::quiet_NaN();
            if (channel) {
                // A record is taken only when it is next in sorted order and belongs to the
                // current column. Example: columns gate 1 and gate 2 with records (5, gate 1,
                // 0.3), (5, gate 2, 0.4), (7, gate 1, 0.5) give the rows 0.3, 0.4 and then 0.5
                // with 0.4 held.
                if (next < m_records.size() && m_records[next].index == index &&
                    m_records[next].channel == channel->getChannelNumber()) {
                    value = mode == 3 ? static_cast<float>(m_records[next].count) : m_records[next].value;
                    channel->heldValue = value;
                    // In mode 3 a row shows the count, and the channel keeps both the count and
                    // the row's time.
                    if (mode == 3) {
                        channel->heldCount = m_records[next].count;
                        channel->eventTime = rowTime;
                    }
                    ++next;
                } else {
                    value = mode == 3 ? static_cast<float>(channel->heldCount) : channel->heldValue;
                }
            }
            values[count] = value;
            times.push_back(rowTime);
            ++count;
        }
        if (next == first) {
            // The record's channel is not shown or gone: the record is
            // dropped. The time modes keep the row of held values; the speed
            // modes take it back (so records of computed channels that are
            // not shown vanish).
            if (mode >= 4) {
                count -= width;
                times.resize(static_cast<std::size_t>(count));
            }
            ++next;
        }
    }
    if (width == 0)
        next = m_records.size();  // nothing is shown: nothing waits
    // Merged and dropped records leave the queue.
    m_records.erase(m_records.begin(), m_records.begin() + static_cast<std::ptrdiff_t>(next));
    // The times are placed after the values in the same buffer.
    std::copy(times.begin(), times.end(), values + count);
    return count;
}

}  // namespace core
