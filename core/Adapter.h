#pragma once

#include "core/TriggerInput.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class IDataListener;

namespace core {

class CSensor;

// The transport of one connected interface or sensor. Concrete adapters
// speak the interface's protocol; the adapter owns the plugged sensor unit.
class CAdapter {
public:
    CAdapter() = default;
    virtual ~CAdapter();
    CAdapter(const CAdapter&) = delete;
    CAdapter& operator=(const CAdapter&) = delete;

    virtual void open() = 0;
    virtual void close() = 0;
    // 1 started, -1 failed.
    virtual int startRecording() = 0;
    // 1 stopped, -1 failed.
    virtual int stopRecording() = 0;
    // A result above 0 means the rate was accepted.
    virtual int setMeasuringRateInHz(int port, float rateHz, int activeChannels) = 0;
    virtual float getMeasuringRateInHz() = 0;
    virtual std::string getSoftwareInfo() = 0;
    virtual std::string getHardwareInfo() = 0;
    virtual int getDeviceType() = 0;
    virtual int getPortCount() = 0;
    virtual int getDeviceNumber(int port) = 0;
    // Sensor id of the unit at the port, 255 for none.
    virtual int getSensorId(int port) = 0;
    virtual void setLocked(bool locked) = 0;
    virtual int getMode() = 0;
    virtual void setMode(int mode) = 0;
    virtual bool isConnected() = 0;
    virtual void setListener(IDataListener* listener) = 0;
    virtual std::string getSerial() = 0;
    virtual int getMaxChannelsMask(CSensor* sensor, int port) = 0;
    virtual bool hasTriggerSettings() = 0;
    virtual void getTriggerInputs(std::vector<TriggerInput>& inputs) = 0;
    virtual std::string getTriggerSettings();
    virtual void setStopFlag();
    virtual void reportError(const std::string& text, int code) = 0;
    // Writes a channel's offset and gain to the interface as the IEEE-754 bit
    // patterns of the two floats.
    virtual int setCalibrationValues(int port, int channel, float offset, float gain) = 0;
    virtual int getStatus() = 0;
    virtual bool resetSettings() = 0;
    virtual bool stopMeasurement() = 0;
    virtual int onDataReceived(const std::vector<std::uint8_t>& bytes) = 0;
    virtual int getSingleValues(int port, int count, int* values) = 0;

    // Replaces the owned unit, releasing the previous one.
    void setSensor(std::shared_ptr<CSensor> sensor);
    std::shared_ptr<CSensor> getSensor() const;
    void setSoftwareInfo(const std::string& text);
    // Hands a progress report to the listener, when one is set.
    void reportProgress(const std::string& text, float percent);
    bool getStopFlag() const { return m_stopFlag; }

    // Arrivals of measured data, for the thread that reads them: a count that
    // grows with every arrival (and with the end of a recording), and a wait
    // for it to pass a count seen before. Readers of an adapter that does not
    // signal arrivals wait out the limit they give.
    std::uint64_t dataArrivals() const;
    // True when the count passed seen within limit.
    bool waitForData(std::uint64_t seen, std::chrono::milliseconds limit);
    // Counts an arrival and wakes the waiters; also wakes a reader for a stop.
    void notifyData();
    virtual bool signalsData() const { return false; }

protected:
    std::atomic<bool> m_stopFlag{false};  // read by record threads
    int m_deviceType = 18;
    std::string m_serial;
    int m_rawSampleCount = 0;
    std::vector<std::int32_t> m_rawSamples;
    IDataListener* m_listener = nullptr;  // not owned
    std::list<std::pair<int, std::string>> m_queuedReports;
    mutable std::mutex m_adapterMutex;  // guards m_sensor and the members the concrete adapter says
    std::atomic<int> m_mode{0};  // read by recording threads while commands change it
    std::string m_softwareInfo;
    std::shared_ptr<CSensor> m_sensor;

private:
    mutable std::mutex m_dataMutex;
    std::condition_variable m_dataArrived;
    std::uint64_t m_dataArrivals = 0;
};

}  // namespace core
