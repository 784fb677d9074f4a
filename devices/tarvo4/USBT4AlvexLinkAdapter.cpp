#include "devices/tarvo4/USBT4AlvexLinkAdapter.h"

namespace core {

CT4USBAlvexLinkAdapter::CT4USBAlvexLinkAdapter() = default;

CT4USBAlvexLinkAdapter::CT4USBAlvexLinkAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
}

CT4USBAlvexLinkAdapter::~CT4USBAlvexLinkAdapter() = default;

CT4USBAlvexLink::CT4USBAlvexLink(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter)) {}

CT4USBAlvexLink::~CT4USBAlvexLink() = default;

}  // namespace core
