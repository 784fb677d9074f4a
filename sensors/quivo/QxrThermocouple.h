#pragma once

#include "core/QxrValueCalculator.h"

namespace core::su_qxr_thermocouple {

// A type K thermocouple: the record's points give the thermocouple voltage
// in mV; the cold junction's voltage is added and the NIST ITS-90 inverse
// function gives °C. Outside -5.891 to 54.886 mV the result is the record's
// value low / 10 below and its value high above.
class CQXRValCalThermocouple : public CQxrValueCalculator {
public:
    CQXRValCalThermocouple(int unit, int variant, int channelNumber, QxrCalibrationRecord record);

    void postProcess(float& value) override;
    // The cold junction's voltage in mV.
    void setCompensationVoltage(float millivolts) { setCompensationInput(millivolts); }
    float getCompensationVoltage() const { return getCompensationInput(); }
    int getChannel() const { return m_channel; }

private:
    int m_channel;
};

// The cold junction: the element's reading looked up in the cold-junction
// table gives °C, and the type K reference function (without its
// exponential term above 0 °C) the voltage in mV that the junction adds.
class CQXRValCalThermocoupleComp : public CQXRValCalThermocouple {
public:
    using CQXRValCalThermocouple::CQXRValCalThermocouple;

    float calculate(float& value) override;
    void convertRaw(float& value) override;
};

}  // namespace core::su_qxr_thermocouple
