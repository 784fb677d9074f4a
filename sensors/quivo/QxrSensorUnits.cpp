/*
 * Fills the process-wide Quivo sensor factory with one creator for each sensor-unit class, keyed
 * by the class's type id. Each creator is a lambda that takes the adapter and an int and returns
 * what attachSensor builds for that unit. Most units ignore the int, while the ion class registers
 * one creator for each of five ids and passes the int through as its type. The whole registration
 * runs once per process under std::call_once, so later or concurrent calls wait for the first one
 * and then return without touching the factory.
 */
#include "sensors/quivo/QxrSensorUnits.h"

#include "core/QxrBleDevice.h"
#include "sensors/quivo/QXRSU_Acceleration.h"
#include "sensors/quivo/QXRSU_Colorimeter.h"
#include "sensors/quivo/QXRSU_DualPhotogate.h"
#include "sensors/quivo/QXRSU_HighCurrent.h"
#include "sensors/quivo/QXRSU_HighPrecision.h"
#include "sensors/quivo/QXRSU_Light.h"
#include "sensors/quivo/QXRSU_Radioactivity.h"
#include "sensors/quivo/QXRSU_RotaryMotion.h"
#include "sensors/quivo/QXRSU_SimpleUnits.h"
#include "sensors/quivo/QXRSU_Sound.h"
#include "sensors/quivo/QXRSU_Standard.h"
#include "sensors/quivo/QXRSU_StirlingEngine.h"
#include "sensors/quivo/QXRSU_Temperature.h"
#include "sensors/quivo/QXRSU_Voltage.h"
#include "sensors/quivo/QXRSU_Weather.h"
#include "sensors/quivo/QXRSU_3AxisMagneticField.h"
#include "sensors/quivo/QXRSU_Oxygen.h"
#include "sensors/quivo/QXRSU_Photogate.h"
#include "sensors/quivo/QXRSU_Spirometer.h"
#include "sensors/quivo/QXRSU_dropcounter.h"

#include <mutex>

namespace core {

namespace {

// Ties a unit class to its own kTypeId. The creator drops its int argument because such a class is
// built the same way whatever the factory passes.
template <class Unit>
void registerUnit(CQxrSensorFactory& factory)
{
    factory.registerUnit(Unit::kTypeId,
                         [](const std::shared_ptr<CAdapter>& adapter, int) { return attachSensor<Unit>(adapter); });
}

}  // namespace

void registerQxrSensorUnits()
{
    // The first caller runs the lambda and concurrent callers block until it finishes. If the
    // lambda throws, the flag stays unset and the next call runs the registration again.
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
        registerUnit<CQXRSU_RotaryMotion>(factory);
        registerUnit<CQXRSU_Radioactivity>(factory);
        registerUnit<CQXRSU_Force>(factory);
        registerUnit<CQXRSU_Current>(factory);
        registerUnit<CQXRSU_MagneticField>(factory);
        registerUnit<CQXRSU_Humidity>(factory);
        registerUnit<CQXRSU_Pressure>(factory);
        registerUnit<CQXRSU_Motion>(factory);
        registerUnit<CQXRSU_EKG>(factory);
        registerUnit<CQXRSU_Heartrate>(factory);
        registerUnit<CQXRSU_WideRangeTemp>(factory);
        registerUnit<CQXRSU_SkinResistance>(factory);
        registerUnit<CQXRSU_Methane>(factory);
        registerUnit<CQXRSU_EthanolVapor>(factory);
        registerUnit<CQXRSU_Blood_Pressure>(factory);
        registerUnit<CQXRSU_StirlingEngine>(factory);
        registerUnit<CQXRSU_Conductivity>(factory);
        registerUnit<CQXRSU_Thermocouple>(factory);
        registerUnit<CQXRSU_CO2>(factory);
        registerUnit<CQXRSU_ph>(factory);
        registerUnit<CQXRSU_ORP>(factory);
        registerUnit<CQXRSU_SurfaceTemperature>(factory);
        registerUnit<CQXRSU_Energy>(factory);
        registerUnit<CQXRSU_Weather>(factory);
        registerUnit<CQXRSU_Force_Acceleration>(factory);
        // Ids 10030 to 10034 inclusive, five in all, share CQXRSU_ion. Their creator forwards its
        // int argument as the ion unit's type, so one class serves all five ids.
        for (int typeId = 10030; typeId <= 10034; ++typeId)
            factory.registerUnit(typeId, [](const std::shared_ptr<CAdapter>& adapter, int type) {
                return attachSensor<CQXRSU_ion>(adapter, type);
            });
        registerUnit<CQXRSU_Photogate>(factory);
        registerUnit<CQXRSU_Oxygen>(factory);
        registerUnit<CQXRSU_3AxisMagneticField>(factory);
        registerUnit<CQXRSU_Spirometer>(factory);
    });
}

}  // namespace core
