#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "devices/tarvo4/USBT4Adapter.h"

#include <memory>

namespace core {

// The four-input voltage and current meter on USB.
class CT4USBAlvexLinkAdapter : public CUSBT4Adapter {
public:
    CT4USBAlvexLinkAdapter();
    explicit CT4USBAlvexLinkAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing = AdapterTiming::real());
    ~CT4USBAlvexLinkAdapter() override;
};

// The four-input voltage and current meter.
class CT4USBAlvexLink : public CDeviceWithT4Sensor {
public:
    explicit CT4USBAlvexLink(std::shared_ptr<CAdapter> adapter);
    ~CT4USBAlvexLink() override;
};

}  // namespace core
