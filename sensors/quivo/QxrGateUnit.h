#pragma once

#include "core/QxrSensor.h"
#include "devices/quivo/QxrBlePhotogateAdapter.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <memory>
#include <mutex>
#include <string>

namespace core {

// The gate messages of the photogate units to the front end (code 200).
namespace qxrgate {

constexpr int kMessageCode = 200;

// The adapter's serial as the inside of a JSON string; empty without an adapter.
std::string serialText(const std::shared_ptr<CAdapter>& adapter);
// Tells the front end through the adapter; nothing without a Quivo adapter.
void post(const std::shared_ptr<CAdapter>& adapter, const std::string& text);

}  // namespace qxrgate

// What the photogate units share: the photogate adapter's gate reports, no
// idle values (the adapter's poll keeps the link alive), a mode taken from a
// fixed count (Unit::kModeCount), and a value with its own time for each gate
// event, streamed one by one.
template <class Unit>
class CQxrGateUnit : public CQxrUnit<Unit, CQxrSensor> {
public:
    using CQxrUnit<Unit, CQxrSensor>::CQxrUnit;

    // No idle values: keeps the link alive; 1 while active.
    int readCurrentValues() override
    {
        if (!this->m_active || !this->m_idleValuesEnabled || !this->m_adapter)
            return -1;
        this->m_adapter->getSingleValues(1, 0, nullptr);
        return 1;
    }
    bool hasSampleTimes() override { return true; }
    // Every gate event is a value of its own: the live stream thins none.
    bool streamsEverySample() override { return true; }

protected:
    CQxrBleDualPhotogateAdapter* gateAdapter() const
    {
        return dynamic_cast<CQxrBleDualPhotogateAdapter*>(this->m_adapter.get());
    }
    // The gate reports go to `report` from now on; an empty one ends them
    // (the adapter waits for a report being handled), as a unit's destructor
    // must before its members go.
    void takeGateReports(CQxrBleDualPhotogateAdapter::ChannelCallback report)
    {
        if (CQxrBleDualPhotogateAdapter* gates = gateAdapter())
            gates->setChannelCallback(std::move(report));
    }
    // Off: the channels go while no gate report is configuring one.
    void switchOffGates()
    {
        std::unique_lock<std::recursive_mutex> hold;
        if (CQxrBleDualPhotogateAdapter* gates = gateAdapter())
            hold = gates->holdGateReports();
        CQxrSensor::activate(false);
    }
    // Takes the mode: false for one out of [0, Unit::kModeCount) or the current one.
    bool takeMode(int mode)
    {
        if (mode < 0 || mode >= Unit::kModeCount)
            return false;
        std::lock_guard lock(this->m_settingsMutex);
        if (this->m_sensorMode == mode)
            return false;
        this->m_sensorMode = mode;
        return true;
    }
};

}  // namespace core
