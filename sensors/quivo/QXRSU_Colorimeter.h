#pragma once

#include "core/QxrValueCalculator.h"
#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace core {

class CQxrBleColorimeterAdapter;

namespace su_qxr_Colorimeter {

// Transmittance (23, "T") through the record's points.
using CQXRChannel_Transmitance = CQxrChannelOf<CQxrValueCalculator, 23, 0>;
// Absorbance (24, "A").
using CQXRChannel_Absorbance = CQxrChannelOf<su_qxr_Absorbance::CQXRValCalAbsorbance, 24, 0>;

}  // namespace su_qxr_Colorimeter

// Colorimeter. Type id 10016, up to 1 Hz. The sensor measures in one of three
// modes, each with channels of its own: 0 transmittance and 1 absorbance
// (five colours each), 2 turbidity. The unit holds all twelve channels by
// the sensor's channel id and lists those the sensor last announced, in the
// order it announced them; the mode is what the announcement shows, and each
// mode learnt is reported to the front end ({"mode": N, "serial": "S"}, code
// 200). Turbidity narrows the active channels to the first; the mask before
// it comes back with the next colour mode.
class CQXRSU_Colorimeter : public CQxrSensor {
public:
    static constexpr int kTypeId = 10016;
    static constexpr float kMaxRate = 1.0f;
    static constexpr int kColourMask = 31;
    static constexpr int kModeReportCode = 200;
    static constexpr std::array<int, 5> kTransmittanceIds{135, 137, 141, 143, 145};
    static constexpr std::array<int, 5> kAbsorbanceIds{136, 138, 142, 144, 146};
    static constexpr std::array<int, 2> kTurbidityIds{23, 36};

    explicit CQXRSU_Colorimeter(std::shared_ptr<CAdapter> adapter);
    ~CQXRSU_Colorimeter() override;

    // On: the twelve channels (once), mask 31, transmittance; off: the
    // channels go.
    void activate(bool on) override;
    int readCurrentValues() override;
    // Asks the sensor for the mode and its channels; false when the unit is
    // in that mode already. The mode itself follows the sensor's answer.
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // Frees the twelve channels; the adapter keeps nothing of them.
    void clearChannels() override;

    // The channel of a channel reply's id, listed unless it is already; a
    // reply with index 0 starts a new announcement (the list is emptied and
    // the mode learnt from its id). Null for unknown ids and without channels.
    CQxrChannel* channelForId(int id, int index);

    bool modeChangeBusy() const { return m_modeChangeBusy; }
    int savedChannelMask() const { return m_savedChannelMask; }

private:
    CQxrBleColorimeterAdapter* colorAdapter() const;
    void learnMode(int mode);
    // Empties the channel list without freeing: the map owns the channels.
    void unlistChannels();

    std::map<int, std::unique_ptr<CQxrChannel>> m_byId;  // guarded by m_channelLock
    std::atomic<int> m_savedChannelMask{-1};
    std::atomic<int> m_requestedMode{0};
    std::atomic<bool> m_modeChangeBusy{false};
};

}  // namespace core
