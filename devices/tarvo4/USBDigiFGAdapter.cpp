#include "devices/tarvo4/USBDigiFGAdapter.h"

namespace core {

CUSBDigiFGAdapter::CUSBDigiFGAdapter() = default;

CUSBDigiFGAdapter::CUSBDigiFGAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
}

CUSBDigiFGAdapter::~CUSBDigiFGAdapter() = default;

CUSBDigiFG::CUSBDigiFG(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter)) {}

CUSBDigiFG::~CUSBDigiFG() = default;

}  // namespace core
