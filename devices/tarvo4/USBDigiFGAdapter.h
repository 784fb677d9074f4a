#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/DigiFGAdapter.h"
#include "devices/tarvo4/USBT4Adapter.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace core {

class CDigiFGProtParser;

// The digital function generator on USB. The generator answers at the port
// word 0x0100: its commands, start and stop, its parameters and versions; the
// rate parameters and the unit's parameters are at 0x0101. It measures one
// value, its output frequency in tenths of a hertz.
class CUSBDigiFGAdapter : public CUSBT4Adapter, public IDigiFGAdapter {
public:
    static constexpr int kGeneratorPort = 0x0100;
    static constexpr int kRatePort = 0x0101;
    static constexpr int kSensorId = 254;
    static constexpr int kDeviceType = 12;
    // The version reads of an open are retried up to this long, so an open of
    // a generator that does not answer ends soon.
    static constexpr std::chrono::seconds kVersionReadLimit{3};

    CUSBDigiFGAdapter();
    explicit CUSBDigiFGAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing = AdapterTiming::real());
    ~CUSBDigiFGAdapter() override;

    // Opens and configures the port, stops a recording left running, locks
    // the generator (0x4D) and reads its versions. Identified when the port
    // opened and the generator answered the lock or a version read.
    void open() override;
    // Generator command 0x4E, then the port is closed.
    void close() override;
    // Generator command 0x51, then the start frame and the record thread.
    int startRecording() override;
    // Generator command 0x52, then the stop frame; -1 instead of an exception.
    int stopRecording() override;
    int setMeasuringRateInHz(int port, float rateHz, int channelCount) override;
    // Locking sends 0x4D; the state is stored either way.
    void setLocked(bool locked) override;
    // Type 12, sensor id 254, no ports; none while measuring or unconnected.
    std::optional<DeviceInfo> getDeviceInfo() override;
    // The 11-byte reply with one 24-bit value: 1 and the value, -1 for any
    // other reply (a short one included).
    int getChannelsValue(int port, int* values, int n) override;
    std::int64_t readSensorParameter(int port, int id, int size) override;
    // Type 12 without asking the interface.
    int determineDeviceType() override;
    void readHardwareInfo() override;
    void readSoftwareInfo() override;

    // 7D 03 code 00 01 7E and its 6-byte reply: 1 when the parser's check
    // accepts it, else -1.
    int sendGeneratorCommand(int code);

    std::optional<std::int64_t> readGeneratorParameter(int id) override;
    int writeGeneratorParameter(int id, std::int64_t value) override;
    bool fitsGeneratorParameter(int id, std::int64_t value) const override;
    void pauseAfterChange(std::chrono::milliseconds pause) override;

    // The parameter accessors: setters answer 1 or -1, getters the value or
    // -1 when the read failed.
    int setSignal(int value) { return writeGeneratorParameter(kSignal, value); }
    int getSignal() { return getInt(kSignal); }
    int setOutput(int value) { return writeGeneratorParameter(kOutput, value); }
    int getOutput() { return getInt(kOutput); }
    int setFreq(int value) { return writeGeneratorParameter(kFreq, value); }
    float getFreq() { return static_cast<float>(getInt(kFreq)); }
    int setAmpl(int value) { return writeGeneratorParameter(kAmpl, value); }
    int getAmpl() { return getInt(kAmpl); }
    int setOffset(int value) { return writeGeneratorParameter(kOffset, value); }
    float getOffset() { return static_cast<float>(getInt(kOffset)); }
    int setStartFreq(int value) { return writeGeneratorParameter(kStartFreq, value); }
    int getStartFreq() { return getInt(kStartFreq); }
    int setStopFreq(int value) { return writeGeneratorParameter(kStopFreq, value); }
    int getStopFreq() { return getInt(kStopFreq); }
    int setPauseTimeFreq(int value) { return writeGeneratorParameter(kPauseTimeFreq, value); }
    int getPauseTimeFreq() { return getInt(kPauseTimeFreq); }
    int setIncrementFreq(int value) { return writeGeneratorParameter(kIncrementFreq, value); }
    int getIncrementFreq() { return getInt(kIncrementFreq); }
    int setSubSignal(int value) { return writeGeneratorParameter(kSubSignal, value); }
    int getSubSignal() { return getInt(kSubSignal); }
    int setStartVolt(int value) { return writeGeneratorParameter(kStartVolt, value); }
    int getStartVolt() { return getInt(kStartVolt); }
    int setStopVolt(int value) { return writeGeneratorParameter(kStopVolt, value); }
    int getStopVolt() { return getInt(kStopVolt); }
    int setPauseTimeVolt(int value) { return writeGeneratorParameter(kPauseTimeVolt, value); }
    int getPauseTimeVolt() { return getInt(kPauseTimeVolt); }
    int setIncrementVolt(int value) { return writeGeneratorParameter(kIncrementVolt, value); }
    int getIncrementVolt() { return getInt(kIncrementVolt); }
    int setAutoRampFreq(int value) { return writeGeneratorParameter(kAutoRampFreq, value); }
    int getAutoRampFreq() { return getInt(kAutoRampFreq); }
    int setAutoRampVolt(int value) { return writeGeneratorParameter(kAutoRampVolt, value); }
    int getAutoRampVolt() { return getInt(kAutoRampVolt); }
    int setOutScale(int value) { return writeGeneratorParameter(kOutScale, value); }
    int getOutScale() { return getInt(kOutScale); }
    int setSweep(int value) { return writeGeneratorParameter(kSweep, value); }
    int getSweep() { return getInt(kSweep); }
    int setUf(int value) { return writeGeneratorParameter(kUf, value); }
    int getUf() { return getInt(kUf); }
    int setAmplFreq(int value) { return writeGeneratorParameter(kAmplFreq, value); }
    int getAmplFreq() { return getInt(kAmplFreq); }
    int setOffsetFreq(int value) { return writeGeneratorParameter(kOffsetFreq, value); }
    int getOffsetFreq() { return getInt(kOffsetFreq); }

protected:
    // Its channel values come in a 0x0B frame.
    int replyCodeOf(const std::uint8_t* request, int length) const override;

private:
    int getInt(int id);
    CDigiFGProtParser& generatorParser();
};

// The digital function generator: keeps a copy of the generator parameters,
// read again by update.
class CUSBDigiFG : public CDeviceWithT4Sensor {
public:
    explicit CUSBDigiFG(std::shared_ptr<CAdapter> adapter);
    ~CUSBDigiFG() override;

    // Reads every generator parameter into its copy; a failed read leaves
    // the copy as it was.
    void update() override;

    int signal = -1;
    int output = -1;
    int outscale = -1;
    int uf = -1;
    float freq = 0.0f;
    int startfreq = 0;
    int stopfreq = 0;
    int startvolt = 0;
    int stopvolt = 0;
    int ampl = 0;
    int amplfreq = 0;
    int offsetfreq = 0;
    float offset = 0.0f;
    int subsignal = -1;
    int sweep = 0;
    int pausetimefreq = 0;
    int incrementfreq = 0;
    int pausetimevolt = 0;
    int incrementvolt = 0;
    bool autorampfreq = false;
    bool autorampvolt = false;
};

}  // namespace core
