#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "devices/tarvo4/USBT4Adapter.h"

#include <memory>

namespace core {

// The Hall-effect unit on USB.
class CT4USBHallEffectUnitAdapter : public CUSBT4Adapter {
public:
    CT4USBHallEffectUnitAdapter();
    explicit CT4USBHallEffectUnitAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing = AdapterTiming::real());
    ~CT4USBHallEffectUnitAdapter() override;
};

// The Hall-effect unit.
class CT4USBHallEffectUnit : public CDeviceWithT4Sensor {
public:
    explicit CT4USBHallEffectUnit(std::shared_ptr<CAdapter> adapter);
    ~CT4USBHallEffectUnit() override;
};

}  // namespace core
