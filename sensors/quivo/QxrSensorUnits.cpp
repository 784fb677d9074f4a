#include "sensors/quivo/QxrSensorUnits.h"

#include "core/QxrBleDevice.h"
#include "sensors/quivo/QXRSU_Acceleration.h"
#include "sensors/quivo/QXRSU_Colorimeter.h"
#include "sensors/quivo/QXRSU_DualPhotogate.h"
#include "sensors/quivo/QXRSU_HighCurrent.h"
#include "sensors/quivo/QXRSU_HighPrecision.h"
#include "sensors/quivo/QXRSU_Light.h"
#include "sensors/quivo/QXRSU_Sound.h"
#include "sensors/quivo/QXRSU_Temperature.h"
#include "sensors/quivo/QXRSU_Voltage.h"
#include "sensors/quivo/QXRSU_3AxisMagneticField.h"
#include "sensors/quivo/QXRSU_Oxygen.h"
#include "sensors/quivo/QXRSU_Photogate.h"
#include "sensors/quivo/QXRSU_Spirometer.h"
#include "sensors/quivo/QXRSU_dropcounter.h"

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
        registerUnit<CQXRSU_Light>(factory);
        registerUnit<CQXRSU_HighPrecisionTemp>(factory);
        registerUnit<CQXRSU_Conductivity_High_Precise>(factory);
        registerUnit<CQXRSU_Colorimeter>(factory);
        registerUnit<CQXRSU_dropcounter>(factory);
        registerUnit<CQXRSU_DualPhotogate>(factory);
        registerUnit<CQXRSU_Sound>(factory);
        registerUnit<CQXRSU_Photogate>(factory);
        registerUnit<CQXRSU_Oxygen>(factory);
        registerUnit<CQXRSU_3AxisMagneticField>(factory);
        registerUnit<CQXRSU_Spirometer>(factory);
    });
}

}  // namespace core
