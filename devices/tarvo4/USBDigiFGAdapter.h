#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "devices/tarvo4/USBT4Adapter.h"

#include <memory>

namespace core {

// The digital function generator on USB.
class CUSBDigiFGAdapter : public CUSBT4Adapter {
public:
    CUSBDigiFGAdapter();
    explicit CUSBDigiFGAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing = AdapterTiming::real());
    ~CUSBDigiFGAdapter() override;
};

// The digital function generator.
class CUSBDigiFG : public CDeviceWithT4Sensor {
public:
    explicit CUSBDigiFG(std::shared_ptr<CAdapter> adapter);
    ~CUSBDigiFG() override;
};

}  // namespace core
