#include "devices/tarvo4/USBT4HallEffectUnitAdapter.h"

namespace core {

CT4USBHallEffectUnitAdapter::CT4USBHallEffectUnitAdapter() = default;

CT4USBHallEffectUnitAdapter::CT4USBHallEffectUnitAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
}

CT4USBHallEffectUnitAdapter::~CT4USBHallEffectUnitAdapter() = default;

CT4USBHallEffectUnit::CT4USBHallEffectUnit(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter)) {}

CT4USBHallEffectUnit::~CT4USBHallEffectUnit() = default;

}  // namespace core
