#pragma once

#include "core/QxrValueCalculator.h"

namespace core::su_qxr_thermocouple {

// Lowest and highest voltage (mV) the inverse type K function covers.
constexpr double kTypeKLowestMillivolts = -5.891;
constexpr double kTypeKHighestMillivolts = 54.886;

// The type K reference function (ITS-90) without its exponential term: the
// voltage in mV at a temperature in °C against 0 °C.
float typeKVoltage(double celsius);
// The inverse type K function (ITS-90): °C at a voltage in mV within the
// range above (the nearest range's polynomial outside it).
float typeKTemperature(double millivolts);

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
