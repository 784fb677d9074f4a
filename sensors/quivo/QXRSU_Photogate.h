#pragma once

#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrGateUnit.h"
#include "sensors/quivo/QxrValueCalculators.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core {

class CQxrBleDualPhotogateAdapter;

namespace su_qxr_Photogate {
// One light gate: milliseconds (4) from the sensor's microseconds; the unit
// configures it from the sensor's gate reports, so it does not register.
using CQXRChannel_Photogate = CQxrChannelOf<CQXRValCalphotogate, 4, 0>;
}  // namespace su_qxr_Photogate

// The photogate (type id 10021, up to 1000 Hz): up to two light gates whose
// sensor reports events (gate, blocked or cleared, time stamp in µs). Each
// read turns the events into one value per event with the event's own time
// (snapped down to the rate's sampling grid): mode 0 the blocking time
// stamps, 1 shading times, 2 pendulum periods (first to third blocking),
// 3 counts of blockings.
//
// Gates come and go with the sensor's reports: position 0 of the channel
// list is gate 1, position 1 gate 2; the front end hears of gate 2 (code
// 200). The unit owns both gate channels; a gate that is not listed is kept
// aside and listed again when the sensor reports it.
class CQXRSU_Photogate : public CQxrGateUnit<CQXRSU_Photogate> {
public:
    static constexpr int kTypeId = 10021;
    static constexpr float kMaxRate = 1000.0f;
    static constexpr int kModeCount = 4;
    static constexpr int kGatePresent = 150;
    // Events one read takes at most (the adapter keeps the rest); sized so
    // that the output of two gates (two values and two times per row) fits
    // the sample area.
    static constexpr int kMaxEventsPerRead = 4000;

    struct Entry {
        float value;
        float time;  // s
    };

    explicit CQXRSU_Photogate(std::shared_ptr<CAdapter> adapter);
    ~CQXRSU_Photogate() override;

    // The adapter's channel callback: the gate at index (from 0) is present
    // (150) or not (0). The gate's channel, or null; never a position past
    // the list's end and never an empty position.
    CQxrChannel* provideChannel(int id, int index);

    // On: makes both gate channels and asks the sensor for its gates; off:
    // every gate channel goes.
    void activate(bool on) override;
    // Modes 0 to 3; false for the current mode or another number. The gate
    // channels show ms (modes 0 to 2) or counts (mode 3).
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override;
    // "additional.mode", then the channels' unit, tare, colour, line and
    // decimal places; no calibration.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    void onMeasuringStarted() override;
    void onMeasuringStopped() override;
    // The events since the last read as values and their times: 0, or the
    // adapter's negative answer.
    int readValues() override;
    // Frees the gate channels, listed or kept aside.
    void clearChannels() override;

private:
    using GateChannel = su_qxr_Photogate::CQXRChannel_Photogate;

    std::string gateAddedText(const CQxrChannel& channel);
    // Lists gate `index` at its position (the list has `index` positions); m_channelLock held.
    CQxrChannel* listGate(int index);
    float eventTime(float ms) const;
    void append(int gate, float value, float time);
    int writeRows(float* values, int activeGates);
    int writeTimeStamps(float* values, int activeGates);

    // Gate channels owned here while not listed, by gate.
    std::array<std::unique_ptr<CQxrChannel>, 2> m_aside;
    std::array<CQxrChannel*, 2> m_gates{};  // both gates' channels, listed or aside; m_channelLock

    // Evaluation state of the recording thread (start, reads, stop).
    float m_period = 1.0f;  // ms per sample
    float m_rate = 1000.0f;
    std::array<float, 2> m_start{0.0f, 0.0f};
    std::array<bool, 2> m_armed{false, false};
    std::array<Entry, 2> m_carried{};            // the newest entry of an earlier read
    std::array<std::vector<Entry>, 2> m_entries;  // this read's entries
    std::array<std::vector<float>, 2> m_stamps;   // mode 0: this read's time stamps
};

}  // namespace core
