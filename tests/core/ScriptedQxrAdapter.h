#pragma once

#include "core/Adapter.h"
#include "core/QXRAdapter.h"
#include "core/QxrChannel.h"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

// A Quivo adapter at the model's seam: scripted channel records, recorded
// data chunks, idle values, rates and offline-transfer answers, and a record
// of what the model sent.
class ScriptedQxrAdapter : public core::CAdapter,
                           public virtual core::IQXRAdapter,
                           public core::IQxrBleOperations {
public:
    // One answer of getRecordedData.
    struct Chunk {
        int status = 0;
        int channelCount = 1;
        std::vector<int> data;
        int answer = 0;
    };
    struct Offset {
        int port;
        int channelIndex;
        float value;
    };

    // Adapter side.
    void open() override {}
    void close() override
    {
        ++closeCalls;
        registered.clear();
        channelList.clear();
    }
    int startRecording() override { return 1; }
    int stopRecording() override { return 1; }
    int setMeasuringRateInHz(int port, float rate, int activeChannels) override
    {
        rates.push_back({rate, activeChannels});
        return 1;
    }
    float getMeasuringRateInHz() override { return rates.empty() ? initialRate : rates.back().first; }
    std::string getSoftwareInfo() override { return "qxr 1.0"; }
    std::string getHardwareInfo() override { return "qxr"; }
    int getDeviceType() override { return 20; }
    int getPortCount() override { return 0; }
    int getDeviceNumber(int) override { return 0; }
    int getSensorId(int) override { return 12345; }
    void setLocked(bool) override {}
    int getMode() override { return m_mode; }
    void setMode(int mode) override { m_mode = mode; }
    bool isConnected() override { return true; }
    void setListener(IDataListener* listener) override { m_listener = listener; }
    std::string getSerial() override { return "QXR0001"; }
    int getMaxChannelsMask(core::CSensor*, int) override { return maxMask; }
    bool hasTriggerSettings() override { return false; }
    void getTriggerInputs(std::vector<TriggerInput>&) override {}
    void reportError(const std::string&, int) override {}
    int setCalibrationValues(int, int, float, float) override { return 0; }
    int getStatus() override { return 0; }
    bool resetSettings() override { return false; }
    bool stopMeasurement() override { return false; }
    int onDataReceived(const std::vector<std::uint8_t>&) override
    {
        ++dataNudges;
        return 1;
    }
    int getSingleValues(int, int count, int* values) override
    {
        if (singleValues.empty())
            return -1;
        const int n = std::min(count, static_cast<int>(singleValues.size()));
        std::copy(singleValues.begin(), singleValues.begin() + n, values);
        return n;
    }

    // Quivo side.
    void writeChannelCalibration(QxrCalibrationRecord record) override { writtenRecords.push_back(record); }
    void setChannelOffset(int port, int channelIndex, float value) override
    {
        offsets.push_back({port, channelIndex, value});
    }
    void resetCalibration() override { ++resetCalls; }
    // Answers at once with the scripted record and description of the channel number.
    void registerChannel(core::CQxrChannel* channel, int code, int channelNumber) override
    {
        registered.push_back(channel);
        auto record = records.find(channelNumber);
        if (record != records.end())
            channel->setCalibration(record->second);
        auto description = descriptions.find(channelNumber);
        if (description != descriptions.end())
            channel->setDescription(description->second);
    }
    int setChannelMask(int, int mask) override
    {
        channelMask = mask;
        return 0;
    }
    int getChannelMask() override { return channelMask; }
    int getRecordedData(int& status, int& channelCount, int* buffer, int& length) override
    {
        ++recordedReads;
        lastRoom = length;
        if (chunks.empty()) {
            length = 0;
            return -1;
        }
        Chunk chunk = chunks.front();
        chunks.pop_front();
        if (chunk.answer < 0) {
            length = 0;
            return chunk.answer;
        }
        const int n = std::min(length, static_cast<int>(chunk.data.size()));
        std::copy(chunk.data.begin(), chunk.data.begin() + n, buffer);
        length = n;
        status = chunk.status;
        channelCount = chunk.channelCount;
        return 0;
    }

    // Operations of the concrete Quivo adapter.
    void setDateTime() override
    {
        ++clockCalls;
        if (clockFails)
            throw std::runtime_error("transport closed");
    }
    void getSupportedRates(std::vector<float>& rates) override
    {
        rates.insert(rates.end(), supportedRates.begin(), supportedRates.end());
    }
    void setChannelList(const std::vector<core::CQxrChannel*>& channels) override
    {
        channelList = channels;
        ++channelListCalls;
    }
    void readOfflineData(int index) override { offlineIndex = index; }
    bool isChannelListEmpty() override { return ++listPolls >= pollsUntilListTaken; }
    int getOfflineSampleCount() override { return offlineTotal; }
    void requestChannelInfo() override { ++channelInfoRequests; }
    bool isOfflineTransferRunning() override { return transferRunning; }

    // Script.
    int maxMask = 0;  // Quivo adapters answer 0
    int channelMask = 0;
    float initialRate = 10.0f;
    std::map<int, QxrCalibrationRecord> records;  // by channel number
    std::map<int, core::ChannelDescription> descriptions;
    std::deque<Chunk> chunks;
    std::vector<int> singleValues;
    std::vector<float> supportedRates;
    bool clockFails = false;
    int pollsUntilListTaken = 1;
    int offlineTotal = 0;
    bool transferRunning = false;

    // What the model did.
    int closeCalls = 0;
    int clockCalls = 0;
    int resetCalls = 0;
    int dataNudges = 0;
    int recordedReads = 0;
    int lastRoom = -1;  // the room of the latest getRecordedData
    int listPolls = 0;
    int channelListCalls = 0;
    int channelInfoRequests = 0;
    int offlineIndex = -1;
    std::vector<core::CQxrChannel*> registered;
    std::vector<core::CQxrChannel*> channelList;
    std::vector<QxrCalibrationRecord> writtenRecords;
    std::vector<Offset> offsets;
    std::vector<std::pair<float, int>> rates;
};
