#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/HallEffectUnitAdapter.h"
#include "core/IdentifyableAdapter.h"
#include "devices/tarvo4/USBT4Adapter.h"

#include <atomic>
#include <memory>
#include <string>

namespace core {

// The Hall-effect unit on USB: a Tarvo4 interface that measures by itself and
// always reports its built-in unit. It tells the listener when it has no
// sample to measure, and refuses to record meanwhile.
class CT4USBHallEffectUnitAdapter : public CUSBT4Adapter, public IdentifyableAdapter, public IHallEffectUnitAdapter {
public:
    static constexpr int kDeviceType = 14;
    static constexpr int kSensorId = 252;
    // Listener events: a channel-values exchange failed; the unit has no
    // sample; it has one again.
    static constexpr int kFailureEvent = 20;
    static constexpr int kNoSampleEvent = 21;
    static constexpr int kSampleBackEvent = 22;
    // The channel-values reply code of a unit without a sample.
    static constexpr int kNoSampleCode = 0x39;

    CT4USBHallEffectUnitAdapter();
    explicit CT4USBHallEffectUnitAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing = AdapterTiming::real());
    ~CT4USBHallEffectUnitAdapter() override;

    // -1 and nothing sent while the unit has no sample.
    int startRecording() override;
    // Reads the block's gain and offset (the unit's memory flag on the first
    // call) and hands them to the channel; a failed or unreadable read leaves
    // the channel as it is.
    void getSensorCalibrationParameters(CT4Channel* channel, int port, int channelNumber) override;
    // Device type 14 and the built-in unit, whatever else is plugged.
    std::optional<DeviceInfo> getDeviceInfo() override;
    bool getIsEEPROMvalid() override { return m_eepromValid; }
    // Also follows the unit's "no sample" answers (with a listener only).
    int getChannelsValue(int port, int* values, int n) override;
    // Device type 14, without asking the unit.
    int determineDeviceType() override;
    // The identify frame; no reply is expected.
    void identify() override;

    bool isSamplePresent() const { return m_samplePresent; }

private:
    // The event {"device": "252", "reason": reason} to the listener, if any.
    void notifyError(const std::string& reason, int code);
    bool hasListener() const;

    std::atomic<bool> m_samplePresent{true};
    std::atomic<bool> m_eepromValid{false};
    std::atomic<bool> m_eepromChecked{false};
    std::atomic<bool> m_badReplyLogged{false};
};

// The Hall-effect unit.
class CT4USBHallEffectUnit : public CDeviceWithT4Sensor {
public:
    explicit CT4USBHallEffectUnit(std::shared_ptr<CAdapter> adapter);
    ~CT4USBHallEffectUnit() override;
};

}  // namespace core
