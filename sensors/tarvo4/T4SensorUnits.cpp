#include "sensors/tarvo4/T4SensorUnits.h"

#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_2T.h"
#include "sensors/tarvo4/T4SU_Chemistry.h"
#include "sensors/tarvo4/T4SU_Colorimeter.h"
#include "sensors/tarvo4/T4SU_PT100.h"
#include "sensors/tarvo4/T4SU_Physiology.h"
#include "sensors/tarvo4/T4SU_Pulse.h"
#include "sensors/tarvo4/T4SU_Thermodynamics.h"
#include "sensors/tarvo4/T4SU_Weather.h"

#include <mutex>

namespace core {

namespace {

template <class Unit>
void registerUnit(CT4SensorFactory& factory)
{
    factory.registerUnit(Unit::kSensorId,
                         [](const std::shared_ptr<CAdapter>& adapter) { return attachSensor<Unit>(adapter); });
}

}  // namespace

void registerT4SensorUnits()
{
    static std::once_flag once;
    std::call_once(once, [] {
        CT4SensorFactory& factory = CT4SensorFactory::instance();
        registerUnit<CT4SU_Chemistry>(factory);
        registerUnit<CT4SU_PT100>(factory);
        registerUnit<CT4SU_2T>(factory);
        registerUnit<CT4SU_Thermodynamics>(factory);
        registerUnit<CT4SU_Pulse>(factory);
        registerUnit<CT4SU_GSR>(factory);
        registerUnit<CT4SU_ePhysiology>(factory);
        registerUnit<CT4SU_Weather>(factory);
        registerUnit<CT4SU_Colorimeter>(factory);
    });
}

}  // namespace core
