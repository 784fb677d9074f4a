#pragma once

#include "core/AlvexLinkAdapter.h"
#include "core/DeviceWithT4Sensor.h"
#include "core/IdentifyableAdapter.h"
#include "devices/tarvo4/USBT4Adapter.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace core {

class CT4AlvexLinkProtParser;
struct AlvexCachedParameter;

// The four-input voltage and current meter on USB: two current and two
// voltage inputs, a hardware trigger with two trigger units, per-input
// ranges, averaging and sample types, AC/DC on the voltage inputs and a
// relay. It has no plug-in unit and always reports the virtual sensor id 253.
//
// Its settings are cached: open resets the interface and the cache to known
// defaults, so the getters answer from the cache and read the interface only
// for values not known yet. Setters cache a value once the interface
// acknowledged it. The cache words are atomic: the built-in unit reads them
// from other threads without a lock. Failures go to the listener as an
// error tree {"device": "253", "reason": text} with event code 20.
class CT4USBAlvexLinkAdapter : public CUSBT4Adapter, public IdentifyableAdapter, public IAlvexLinkAdapter {
public:
    static constexpr int kSensorId = 253;
    static constexpr int kDeviceType = 15;
    static constexpr int kErrorEvent = 20;
    static constexpr int kCalibrationAttempts = 30;
    static constexpr int kMaxAverage = 2048;

    CT4USBAlvexLinkAdapter();
    explicit CT4USBAlvexLinkAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing = AdapterTiming::real());
    ~CT4USBAlvexLinkAdapter() override;

    // As every Tarvo4 interface, then the settings reset and a pause of 1 s.
    void open() override;
    // Checks that the interface answers (its hardware code), but the type is
    // always the meter's.
    int determineDeviceType() override;
    // Puts the cache to its defaults and asks the interface to do the same.
    bool resetSettings() override;
    // Period and time unit; nothing is sent for the rate and channel count of
    // the previous request.
    int setMeasuringRateInHz(int port, float rateHz, int channelCount) override;
    // Unit parameter 1 of the port.
    int getSensorId(int port) override;
    bool hasTriggerSettings() override { return true; }
    // The sixteen trigger possibilities of T1 and T2.
    void getTriggerInputs(std::vector<TriggerInput>& inputs) override;
    // The trigger settings as a JSON object text.
    std::string getTriggerSettings() override;
    // Sends the error tree to the listener; the code is not used.
    void reportError(const std::string& text, int code) override;
    // The kind's ten gains and offsets, read one by one, for a channel that
    // takes a whole record; the default record when a read fails.
    void getSensorCalibrationParameters(CT4Channel* channel, int port, int kind) override;
    // Parameter 28 on port 0; cached once acknowledged.
    int setSensorChannelMask(int port, int mask) override;
    int getSensorChannelMask() override;
    // Range code of an input (position 0-3).
    int setSensorChannelRange(int port, int position, int range) override;
    std::optional<DeviceInfo> getDeviceInfo() override;
    // Calibration-memory status 1 or 208; false when it cannot be read.
    bool getIsEEPROMvalid() override;
    // The raw values of the four inputs, of which the first n (at most 4)
    // are handed over. One failed exchange in a row is not reported, each
    // further one is.
    int getChannelsValue(int port, int* values, int n) override;
    int getSingleValues(int port, int count, int* values) override;
    void identify() override;

    // ---- IAlvexLinkAdapter
    ParameterCache getParameterCache() const override;
    int getTriggerMode() override;
    int getTriggerFunction(int trigger) override;
    int getTriggerSource(int trigger) override;
    int getTriggerFlank(int trigger) override;
    int getTriggerDelay(int trigger) override;
    int getTriggerThresold() override;
    int getTimeUnit() override;
    int getFilter() override;
    int getPretriggerbasis() override;
    int getTriggerAverage() override;
    int getPacketSize() override;
    int getChannelAverage(int position) override;
    int getOperatingMode(int position) override;
    int getRange(int unused, int position) override;
    int getACDC(int position) override;
    int getRelayState() override { return 1; }

    // Setters write only a value that differs from the cache, and cache it
    // only when the interface acknowledged it; false (-1) when it did not.
    bool setTriggerMode(int mode) override;
    // 0 on success.
    int setTriggerFunction(int trigger, int value) override;
    bool setTriggerFlank(int trigger, int value) override;
    bool setPretriggerbasis(int value) override;
    // 0 or below becomes 1; above 2048 nothing is sent.
    bool setChannelAverage(int position, int value) override;
    bool setOperatingMode(int position, int sampleType) override;
    // Voltage input positions 2 and 3: the acknowledgement check, -1 when
    // nothing came back.
    int setACDC(int position, int value) override;
    // Sent without waiting for an answer.
    bool setRelayState(int state) override;
    // Up to thirty requests for the block; its records when a whole frame came
    // before the last attempt, default records otherwise.
    void readCalibrationBlock(int lastRecord, std::vector<AlvexCalibrationRecord>& records) override;

protected:
    // The meter answers a channel-values request with 0x0B, and its own reads
    // (calibration block, ranges, coupling, reset, sample types) with their
    // request's code.
    int replyCodeOf(const std::uint8_t* request, int length) const override;

private:
    // The cached setting, reading the interface when it is not known yet.
    int cached(const AlvexCachedParameter& parameter);
    // Writes the parameter and caches the value once acknowledged; true then.
    bool writeCached(const AlvexCachedParameter& parameter, int value);
    // Writes a value that differs from the cached one.
    bool changeCached(const AlvexCachedParameter& parameter, int value);
    // One of the meter's own exchanges: bytes received, or below 0.
    int exchange(const std::uint8_t* request, int length, std::uint8_t* reply, int replyLength);
    // An exchange whose reply must be one whole frame of that length;
    // anything else is logged once.
    bool readFrame(const std::uint8_t* request, int length, std::uint8_t* reply, int replyLength);
    void logBadReply(const char* what);
    const CT4AlvexLinkProtParser& alvexParser() const { return *m_alvexParser; }
    int cacheAt(int position) const { return m_cache[static_cast<std::size_t>(position)]; }
    void setCacheAt(int position, int value) { m_cache[static_cast<std::size_t>(position)] = value; }

    const CT4AlvexLinkProtParser* m_alvexParser;  // owned by the base
    std::atomic<int> m_channelMaskCache{-1};
    std::array<std::atomic<int>, 2> m_acdc{};
    std::array<std::atomic<int>, kParameterCacheSize> m_cache{};
    std::atomic<int> m_eepromStatus{-1};
    std::atomic<int> m_rateChannelCount{-1};
    std::atomic<float> m_rateAsked{0.0f};
    std::atomic<bool> m_badReplyLogged{false};
};

// The four-input voltage and current meter.
class CT4USBAlvexLink : public CDeviceWithT4Sensor {
public:
    explicit CT4USBAlvexLink(std::shared_ptr<CAdapter> adapter);
    ~CT4USBAlvexLink() override;
};

}  // namespace core
