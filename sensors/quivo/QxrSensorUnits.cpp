#include "sensors/quivo/QxrSensorUnits.h"

#include "core/QxrBleDevice.h"
#include "sensors/quivo/QXRSU_Acceleration.h"
#include "sensors/quivo/QXRSU_HighCurrent.h"
#include "sensors/quivo/QXRSU_Sound.h"
#include "sensors/quivo/QXRSU_Temperature.h"
#include "sensors/quivo/QXRSU_Voltage.h"

#include <mutex>

namespace core {

namespace {

template <class Unit>
void registerUnit(CQxrSensorFactory& factory)
{
    factory.registerUnit(Unit::kTypeId,
                         [](const std::shared_ptr<CAdapter>& adapter, int) { return attachSensor<Unit>(adapter); });
}

}  // namespace

void registerQxrSensorUnits()
{
    static std::once_flag once;
    std::call_once(once, [] {
        CQxrSensorFactory& factory = CQxrSensorFactory::instance();
        registerUnit<CQXRSU_Temperature>(factory);
        registerUnit<CQXRSU_Voltage>(factory);
        registerUnit<CQXRSU_Acceleration>(factory);
        registerUnit<CQXRSU_HighCurrent>(factory);
        registerUnit<CQXRSU_Sound>(factory);
    });
}

}  // namespace core
