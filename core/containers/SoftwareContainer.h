#pragma once

#include "core/containers/DeviceContainer.h"

namespace core {

// The container of a device without sensor unit: the session's time base.
// While recording, a generator appends one row per sample period with the
// elapsed time in channel 0 and the sample number in channel 1.
class CSoftwareContainer : public CDeviceContainer {
public:
    CSoftwareContainer(const std::string& name, std::shared_ptr<CDevice> device);
    ~CSoftwareContainer() override;

    // Rates of 0 or below are refused.
    void setRate(float rateHz) override;
    void start() override;
    void stop() override;
    void startHold() override;
    void stopHold() override { setState(0); }
    void holdValue(float x) override;
    void addVisualElement(const std::shared_ptr<database::CVisualElement>& element) override;
    void addConsumer(const std::shared_ptr<CContainer>& consumer, RangeCallback rangeCallback,
                     ValueCallback valueCallback, int channel, int option) override;
    bool removeConsumerChannel(const std::shared_ptr<CContainer>& consumer, int channel) override;
    void createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files) override;
    void pollCurrentValues() override {}

    int getXUnit() const { return m_xUnit; }
    std::shared_ptr<CDevice> getTimeDevice() const { return m_timeDevice; }

private:
    // False when the store has no descriptors afterwards.
    bool prepareStore(bool reset);
    void runGenerator();
    void runWorker();
    void feedConsumers(unsigned total);

    std::shared_ptr<CDevice> m_timeDevice;
    std::mutex m_feedMutex;  // serialises feeding the consumers between worker and hold
};

}  // namespace core
