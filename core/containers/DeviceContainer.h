#pragma once

#include "core/containers/Container.h"
#include "core/containers/ScopeSpectrum.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IChannel;

namespace database {
class DataPool;
}

namespace core {

class CDevice;
class CDeviceWithSensor;
class CSensor;

// The container of one measuring device. Its worker thread polls current
// values while idle and streams while recording; its recording thread reads
// sample blocks from the sensor, hands every sample to the trigger and stores it.
class CDeviceContainer : public CContainer {
public:
    struct XRange {
        float from = 0.0f;
        float to = 0.0f;
        float triggerX = 0.0f;
    };

    CDeviceContainer(const std::string& name, std::shared_ptr<CDeviceWithSensor> device);
    ~CDeviceContainer() override;

    void setDataListener(IDataListener* listener) override;
    void setRate(float rateHz) override;
    void start() override;
    void stop() override;
    void setState(int state) override;
    void startHold() override;
    void stopHold() override { setState(0); }
    void holdValue(float x) override;
    std::string getDataSlice(int mode, const std::shared_ptr<database::CVisualElement>& element, float fromX, float toX,
                             float a, float b, float pointLimit) override;
    void detachFromVisualElements() override;
    void addVisualElement(const std::shared_ptr<database::CVisualElement>& element) override;
    void addConsumer(const std::shared_ptr<CContainer>& consumer, RangeCallback rangeCallback,
                     ValueCallback valueCallback, int channel, int option) override;
    bool removeConsumerChannel(const std::shared_ptr<CContainer>& consumer, int channel) override;
    void sendData() override {}
    // Turns every recorded channel into a data file; empties the store.
    virtual void createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files);
    virtual void pollCurrentValues();

    std::shared_ptr<CDeviceWithSensor> getDevice() const { return m_device; }
    CSensor* getSensor() const { return m_sensor; }
    void setTriggerKey(const std::string& key) { m_triggerKey = key; }
    std::string getTriggerKey() const { return m_triggerKey; }
    void setFftMode(bool on) { m_fftMode = on; }
    bool isRecording() const { return m_recording; }
    // Ends the worker and the recording thread for good; afterwards the
    // container no longer reads the device's channels. Not from those threads.
    void stopThreads();

protected:
    // For the software container, which has no sensor unit.
    explicit CDeviceContainer(const std::string& name);

    void startWorker();
    void workerLoop();
    // Wakes the threads that wait on the container: a change of state, a
    // stop, the end of the recording or of the worker.
    void wakeWorker();
    // Counts a block of rows the recording thread stored and wakes the worker
    // when it waits for rows.
    void signalRows();
    std::uint64_t storedBlocks();
    // Waits on the container until done holds (looked at under the wake
    // lock) or the time has come; true when done holds.
    bool waitForEvent(std::chrono::steady_clock::time_point until, const std::function<bool()>& done);
    // The same, on the worker thread, also woken when rows beyond the block count seen were stored.
    bool waitForRows(std::chrono::steady_clock::time_point until, std::uint64_t seen,
                     const std::function<bool()>& done);
    // The worker has nothing to stream any more: it ends, the state left 1 or the recording ended.
    bool streamingEnded() const;
    void recordingLoop();
    // One pass over the bound elements and the consumers while recording.
    virtual void streamOnce();
    void joinThreads();
    // The bits of the channels somebody displays or consumes.
    int wantedChannelMask();
    void writeChannelMask(int mask);
    // Read positions of every binding of every bound element back to 0.
    void resetReadPositions();
    // Consumers read from the start again and learn their sorted channel lists.
    void restartConsumers();
    void appendDescriptor(int channelIndex);
    IChannel* channelAt(int index) const;
    // A data file of type 6 described by the channel's descriptor, holding x and values.
    static std::shared_ptr<database::DataPool> makeDataFile(const mathcore::DataSetDescriptor& descriptor,
                                                            int sensorMode, std::time_t now,
                                                            const std::vector<float>& x, const std::vector<float>& y);
    // x and the values of one store channel.
    void readChannel(int channel, std::vector<float>& x, std::vector<float>& y);
    using DataFileMaker = std::function<std::shared_ptr<database::DataPool>(
        const std::vector<mathcore::DataSetDescriptor*>& descriptors, std::size_t channel, std::time_t now,
        std::vector<float>& x, std::vector<float>& y)>;
    // Appends the file makeFile makes of each described channel's x and
    // values (descriptors[channel] is set), then empties the store.
    void collectDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files, const DataFileMaker& makeFile);
    // The oscilloscope's windows around the trigger point, one per trigger channel.
    void streamScope(database::CVisualElement& element, const std::vector<int>& triggerChannels, float triggerX,
                     float window, bool prepared);

    std::shared_ptr<CDeviceWithSensor> m_device;
    bool m_unattended = false;
    std::mutex m_consumerMutex;
    std::atomic<bool> m_fftMode{false};  // switched by the session while the stream loop reads it
    std::vector<std::vector<std::chrono::steady_clock::time_point>> m_channelStartTimes;
    std::vector<XRange> m_xRanges;
    std::vector<CScopeSpectrum> m_spectra;  // one per channel, used by the worker only
    bool m_startTimePending = false;
    float m_startTime = 0.0f;
    CSensor* m_sensor = nullptr;  // owned by the device's adapter
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_workerRunning{true};
    std::atomic<bool> m_destroying{false};
    std::thread m_worker;
    std::thread m_recordingThread;
    std::string m_triggerKey;
    int m_xUnit = 5;
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_stopRequested{false};
    float m_pretriggerSeconds = 0.0f;
    std::atomic<bool> m_streamingOff{false};
    // Orders the recording thread's device start against stop: a stop that
    // comes first keeps the device from being started at all.
    std::mutex m_deviceStartMutex;
    bool m_startCancelled = false;  // guarded by m_deviceStartMutex
    bool m_deviceStarted = false;   // guarded by m_deviceStartMutex
    std::mutex m_stopMutex;         // one stop at a time
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::uint64_t m_storedBlocks = 0;  // guarded by m_wakeMutex
    bool m_rowsWanted = false;         // guarded by m_wakeMutex: the worker waits for rows
};

}  // namespace core
