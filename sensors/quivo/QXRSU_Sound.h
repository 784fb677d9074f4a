#pragma once

#include "core/QxrChannel.h"
#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace core {

class CQxrBleSoundAdapter;

namespace su_qxr_Sound {

// IMA ADPCM blocks of the sound signal: 64 words, as bytes (each word low
// byte first) the predictor (signed 16 bits, low byte first), the step
// index, one unused byte and 124 bytes of 4-bit codes, the low nibble first.
constexpr int kBlockWords = 64;
constexpr int kBlockBytes = 2 * kBlockWords;
constexpr int kBlockHeaderBytes = 4;
constexpr int kBlockSamples = 2 * (kBlockBytes - kBlockHeaderBytes);  // 248
constexpr int kMaxStepIndex = 88;

// The standard's tables: the index adjustment of each code and the 89 step
// sizes (7 to 32767), followed by one zero entry.
extern const std::int8_t kAdpcmIndexTable[16];
extern const std::int16_t kAdpcmStepTable[kMaxStepIndex + 2];

// Decodes the block's codes into at most `count` samples (never more than
// 248); the samples written. The predictor stays within -32767 to 32767 and
// the step index within 0 to 88 (a header index above 88 is clamped).
int decodeAdpcmBlock(const std::uint8_t (&block)[kBlockBytes], std::int16_t* out, int count);

// The sound signal in mV (16), as decoded from the sensor's ADPCM blocks;
// configured by the unit, not registered with the adapter.
class CQXRChannel_Sound_Signal final : public CQxrChannel {
public:
    static constexpr int kUnit = 16;

    CQXRChannel_Sound_Signal(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // One block of 64 words (the sensor's data words in the order received)
    // into at most `count` 16-bit samples; the samples written.
    int decodeBlock(const std::uint16_t* block, std::int16_t* out, int count) const;

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

}  // namespace su_qxr_Sound

// Sound. Type id 10039, up to 100 Hz; one channel, number 1, in one of two
// configurations that the sensor announces: the sound level (sensor mode 0,
// channel code 0xA4, dB) or the sound signal (sensor mode 1, code 0xA1,
// ADPCM blocks decoded into mV). The unit keeps a channel object for each and
// lists the one in force at index 0; a switch is asked of the sensor and
// takes effect with its announcement.
class CQXRSU_Sound : public CQxrUnit<CQXRSU_Sound, CQxrSensor> {
public:
    static constexpr int kTypeId = 10039;
    static constexpr float kMaxRate = 100.0f;
    static constexpr int kLevelCode = 0xA4;
    static constexpr int kSignalCode = 0xA1;

    explicit CQXRSU_Sound(std::shared_ptr<CAdapter> adapter);
    ~CQXRSU_Sound() override;

    // The adapter's callback for each channel announcement: 0xA1 lists the
    // signal channel (mode 1), 0xA4 the level channel (mode 0); other codes
    // change nothing. Unless an offline read runs, asks the adapter for a
    // rate report. The channel at index 0, or null without channels.
    CQxrChannel* channelForCode(int code, int index);

    // On: both channel objects, the level channel listed and registered (the
    // adapter asks for the configuration), mask 1, and a switch to the level
    // when the sensor announced the signal. Off: the channels go.
    void activate(bool on) override;
    // False when already in that mode; else the adapter switches the sensor.
    bool setSensorMode(int mode) override;
    void onMeasuringStarted() override { m_decodedTotal = 0; }
    // Level: the samples as the base converts them; the hand-off start.
    // Signal: every whole block decoded into 248 values; the values decoded
    // since the recording started.
    int readValues() override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    void readOfflineExperiment(int index, std::vector<float>& times, std::vector<std::vector<float>>& values,
                               const std::string& progressId, bool moreToFollow, float rateHz) override;
    void clearChannels() override;
    // Writes the record to the sensor and installs it in the channel it names.
    void setChannelCalibration(QxrCalibrationRecord record) override;

    su_qxr_Sound::CQXRChannel_Sound_Level* levelChannel() const { return m_levelChannel; }
    su_qxr_Sound::CQXRChannel_Sound_Signal* signalChannel() const { return m_signalChannel; }
    int decodedTotal() const { return m_decodedTotal; }

private:
    CQxrBleSoundAdapter* soundAdapter() const;
    // Lists the channel object at index 0, keeping the other one aside.
    void listChannel(CQxrChannel* channel);
    int readSignal();
    // The one-point calibration: the raw offset that makes the channel's
    // last raw value read as the target.
    void calibrateOffset(const CalibrationRequest& request);
    void calibrateTwoPoint(const CalibrationRequest& request);

    // The channel objects; the one not listed is owned here. Guarded by the
    // channel lock.
    su_qxr_Sound::CQXRChannel_Sound_Level* m_levelChannel = nullptr;
    su_qxr_Sound::CQXRChannel_Sound_Signal* m_signalChannel = nullptr;
    std::unique_ptr<CQxrChannel> m_standby;
    std::atomic<int> m_decodedTotal{0};
    std::atomic<bool> m_readingOffline{false};
};

}  // namespace core
