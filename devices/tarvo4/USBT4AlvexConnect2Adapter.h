#pragma once

#include "core/IdentifyableAdapter.h"
#include "devices/tarvo4/USBT4Adapter.h"

#include <atomic>
#include <memory>
#include <vector>

namespace core {

// The Alvex-Connect and the Cordo-Link 2 on USB: the plain USB interface plus
// identification on request, one hardware trigger input, and a trigger mode
// that is sent to the interface again whenever it is locked or unlocked.
class CUSBT4AlvexConnect2Adapter : public CUSBT4Adapter, public IdentifyableAdapter {
public:
    CUSBT4AlvexConnect2Adapter();
    explicit CUSBT4AlvexConnect2Adapter(std::unique_ptr<IFTDIWrapper> transport,
                                        AdapterTiming timing = AdapterTiming::real());
    ~CUSBT4AlvexConnect2Adapter() override;

    // Stores the flag, then sends the stored trigger mode.
    void setLocked(bool locked) override;
    bool hasTriggerSettings() override { return true; }
    void getTriggerInputs(std::vector<TriggerInput>& inputs) override;
    // One read of the hardware version, no further rounds.
    void readHardwareInfo() override;
    // Makes the interface show itself; no answer is expected.
    void identify() override;

    // Writes interface parameter 12 on port 1: 2 with the flag set, 0
    // without. The flag is kept only when the interface answered; whether it
    // did.
    bool setTriggerMode(bool on);
    bool getTriggerMode() const { return m_triggerMode != 0; }

private:
    std::atomic<int> m_triggerMode{0};
};

// The Wavri-Link 2 on USB: the plain USB interface.
class CUSBT4WaLiAdapter : public CUSBT4Adapter {
public:
    CUSBT4WaLiAdapter();
    explicit CUSBT4WaLiAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing = AdapterTiming::real());
    ~CUSBT4WaLiAdapter() override;
};

}  // namespace core
