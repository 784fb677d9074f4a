#pragma once

#include "core/Adapter.h"
#include "core/T4Adapter.h"
#include "core/T4Channel.h"

#include <deque>
#include <map>
#include <vector>

// A Tarvo4 adapter at the model's seam: scripted masks, raw rows, answer
// codes and calibration blocks, and a record of what the model wrote.
class ScriptedT4Adapter : public core::CAdapter, public core::IT4Adapter {
public:
    struct CalibrationWrite {
        int port;
        int channel;
        float offset;
        float gain;
    };

    // Adapter side.
    void open() override {}
    void close() override {}
    int startRecording() override { return startResult; }
    int stopRecording() override { return stopResult; }
    int setMeasuringRateInHz(int port, float rate, int activeChannels) override
    {
        rates.push_back({rate, activeChannels});
        return rateResult;
    }
    float getMeasuringRateInHz() override { return rates.empty() ? 0.0f : rates.back().first; }
    std::string getSoftwareInfo() override { return softwareInfo; }
    std::string getHardwareInfo() override { return hardwareInfo; }
    int getDeviceType() override { return deviceType; }
    int getPortCount() override { return -2; }
    int getDeviceNumber(int) override { return -2; }
    int getSensorId(int) override { return sensorId; }
    void setLocked(bool locked) override { lockCalls.push_back(locked); }
    int getMode() override { return m_mode; }
    void setMode(int mode) override { m_mode = mode; }
    bool isConnected() override { return true; }
    void setListener(IDataListener* listener) override { m_listener = listener; }
    std::string getSerial() override { return serial; }
    int getMaxChannelsMask(core::CSensor*, int) override { return maxMask; }
    bool hasTriggerSettings() override { return false; }
    void getTriggerInputs(std::vector<TriggerInput>&) override {}
    void reportError(const std::string&, int) override {}
    int setCalibrationValues(int port, int channel, float offset, float gain) override
    {
        calibrationWrites.push_back({port, channel, offset, gain});
        return 1;
    }
    int getStatus() override { return 0; }
    bool resetSettings() override { return true; }
    bool stopMeasurement() override { return false; }
    int onDataReceived(const std::vector<std::uint8_t>&) override { return -1; }
    int getSingleValues(int, int count, int* values) override
    {
        if (singleValues.empty())
            return -1;
        int n = 0;
        for (; n < count && n < static_cast<int>(singleValues.size()); ++n)
            values[n] = singleValues[n];
        return n;
    }

    // Tarvo4 side.
    void getSensorCalibrationParameters(core::CT4Channel* channel, int, int channelNumber) override
    {
        auto block = calibration.find(channelNumber);
        if (block != calibration.end()) {
            auto record = block->second;
            record.blockNumber = channelNumber;
            channel->setValueCalculator(record);
        }
    }
    int getSensorChannelMask() override { return channelMask; }
    int readMeasuredValues(int* firstSampleIndex, int* valuesPerRow, int* buffer, int* count) override
    {
        if (readAnswer < 0)
            return readAnswer;
        const int perRow = *valuesPerRow > 0 ? *valuesPerRow : 1;
        const int available = std::min<int>(static_cast<int>(pending.size()), *count);
        const int n = handsPartRows ? available : available / perRow * perRow;
        for (int i = 0; i < n; ++i) {
            buffer[i] = pending.front();
            pending.pop_front();
        }
        *count = n;
        *firstSampleIndex = nextSetIndex;
        nextSetIndex += n / perRow;
        return 0;
    }
    int setSensorChannelMask(int, int mask) override
    {
        channelMask = mask;
        return maskAnswer;
    }

    int setSensorChannelRange(int port, int channel, int range) override
    {
        sensorCommands.push_back({0x4C, port, channel, range});
        return 1;
    }
    int sendSensorCommand(int port, int command, int parameter) override
    {
        return setSensorCommand(port == 0 ? 1 : port, command, parameter);
    }
    int setSensorCommand(int port, int command, int parameter) override
    {
        sensorCommands.push_back({0x63, port, command, parameter});
        return 1;
    }

    struct SensorCommand {
        int code;  // 0x4C range, 0x63 command
        int port;
        int what;
        int value;
    };
    std::vector<SensorCommand> sensorCommands;
    std::string serial = "SIM0001";
    std::string softwareInfo = "sw 1.0";
    std::string hardwareInfo = "hw 2.0";
    int deviceType = 4;
    int sensorId = 3;
    int maxMask = 0x3;
    int channelMask = 0;
    int maskAnswer = 1;
    int readAnswer = 0;
    int startResult = 1;
    int stopResult = 1;
    int rateResult = 1;
    int nextSetIndex = 0;
    std::deque<int> pending;
    bool handsPartRows = false;  // hand over a trailing part of a row too
    std::vector<int> singleValues;
    std::map<int, core::CalibrationCoefficients> calibration;
    std::vector<bool> lockCalls;
    std::vector<std::pair<float, int>> rates;
    std::vector<CalibrationWrite> calibrationWrites;
};
