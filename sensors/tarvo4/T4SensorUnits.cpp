/*
 * Registers every Tarvo4 sensor-unit class with the shared factory, each under its kSensorId,
 * together with a creator that builds the unit through attachSensor on the adapter it is given.
 * The whole registration runs only once per process through std::call_once, so repeated calls,
 * including calls from several threads at once, register nothing twice, and later callers wait
 * until the first has finished. Three units register through their own functions, which take the
 * factory directly, rather than through the template.
 */
#include "sensors/tarvo4/T4SensorUnits.h"

#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_2T.h"
#include "sensors/tarvo4/T4SU_CO2.h"
#include "sensors/tarvo4/T4SU_Chemistry.h"
#include "sensors/tarvo4/T4SU_Electricity.h"
#include "sensors/tarvo4/T4SU_Energy.h"
#include "sensors/tarvo4/T4SU_Conductivity.h"
#include "sensors/tarvo4/T4SU_Oxygen.h"
#include "sensors/tarvo4/T4SU_pH.h"
#include "sensors/tarvo4/T4SU_Acceleration.h"
#include "sensors/tarvo4/T4SU_Motion.h"
#include "sensors/tarvo4/T4SU_PT100.h"
#include "sensors/tarvo4/T4SU_Radioactivity.h"
#include "sensors/tarvo4/T4SU_Spirometer.h"
#include "sensors/tarvo4/T4SU_Tesla.h"
#include "sensors/tarvo4/T4SU_Force.h"
#include "sensors/tarvo4/T4SU_PressureSevenBar.h"
#include "sensors/tarvo4/T4SU_SoundLevel.h"
#include "sensors/tarvo4/T4SU_Thermodynamics.h"
#include "sensors/tarvo4/T4SU_TimerCounter.h"
#include "sensors/tarvo4/T4SU_dropcounter.h"
#include "sensors/tarvo4/T4SU_Colorimeter.h"
#include "sensors/tarvo4/T4SU_Physiology.h"
#include "sensors/tarvo4/T4SU_Pulse.h"
#include "sensors/tarvo4/T4SU_Weather.h"
#include "sensors/tarvo4/T4VirtualSU_AlvexLink.h"
#include "sensors/tarvo4/T4VirtualSU_HallEffectUnit.h"
#include "sensors/tarvo4/VirtualSU_DigiFG.h"

#include <mutex>

namespace core {

namespace {

// The lambda captures nothing, so the unit type alone decides what is created; two classes with
// the same kSensorId would both be handed to the factory under that id, and the factory decides
// what happens then.
template <class Unit>
void registerUnit(CT4SensorFactory& factory)
{
    factory.registerUnit(Unit::kSensorId,
                         [](const std::shared_ptr<CAdapter>& adapter) { return attachSensor<Unit>(adapter); });
}

}  // namespace

void registerT4SensorUnits()
{
    // If the registration throws, std::call_once does not mark the flag as done, so the next call
    // runs the whole registration again.
    static std::once_flag once;
    std::call_once(once, [] {
        // The factory is looked up inside the lambda, so later calls do not touch it at all.
        CT4SensorFactory& factory = CT4SensorFactory::instance();
        registerUnit<CT4SU_Chemistry>(factory);
        registerUnit<CT4SU_PT100>(factory);
        registerUnit<CT4SU_2T>(factory);
        registerUnit<CT4SU_Thermodynamics>(factory);
        registerUnit<CT4SU_dropcounter>(factory);
        registerUnit<CT4SU_CO2>(factory);
        registerUnit<CT4SU_CO2_60K>(factory);
        registerUnit<CT4SU_Radioactivity>(factory);
        registerUnit<CT4SU_Spirometer>(factory);
        registerUnit<CT4SU_Electricity>(factory);
        registerUnit<CT4SU_Tesla>(factory);
        registerUnit<CT4SU_Energy>(factory);
        registerUnit<CT4SU_ConductivityPlus>(factory);
        registerUnit<CT4SU_Conductivity>(factory);
        registerUnit<CT4SU_Oxygen>(factory);
        registerUnit<CT4SU_pH>(factory);
        registerUnit<CT4SU_Force4N>(factory);
        registerUnit<CT4SU_Force40N>(factory);
        registerUnit<CT4SU_Forceplate>(factory);
        registerUnit<CT4SU_Force10N>(factory);
        registerUnit<CT4SU_PressureSevenBar>(factory);
        registerUnit<CT4SU_SoundLevel>(factory);
        registerUnit<CT4SU_Acceleration>(factory);
        registerUnit<CT4SU_Acceleration_8G>(factory);
        registerUnit<CT4SU_TrekkoAcceleration>(factory);
        registerUnit<CT4SU_Motion>(factory);
        registerUnit<CT4SU_Pulse>(factory);
        registerUnit<CT4SU_GSR>(factory);
        registerUnit<CT4SU_ePhysiology>(factory);
        registerUnit<CT4SU_Weather>(factory);
        registerUnit<CT4SU_Colorimeter>(factory);
        registerUnit<CT4SU_TimerCounter>(factory);
        // These units choose their ids in their own code, not through kSensorId.
        registerAlvexLinkUnit(factory);
        registerHallEffectUnit(factory);
        registerDigiFGUnit(factory);
    });
}

}  // namespace core
