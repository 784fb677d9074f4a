#pragma once

#include "core/QxrCalibrationRecord.h"
#include "core/QxrValueCalculator.h"
#include "core/UnitChannel.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core {

// One measuring channel of a Quivo sensor unit and the base of the
// per-sensor channels: converts raw readings through a value calculator built
// from the channel's calibration record, tares by subtracting the value at
// the moment of taring, averages over the last `average` conversions and
// keeps the description the adapter fills in from the sensor.
//
// The channel's mutex guards every member. The unit converts while holding
// its channel lock, so the order is unit channel lock, then channel mutex;
// nothing here takes a unit's lock.
class CQxrChannel : public CUnitChannel<CQxrValueCalculator> {
public:
    CQxrChannel(std::shared_ptr<CAdapter> adapter, int channelNumber);
    ~CQxrChannel() override;

    // Converted value minus the tare value.
    float getValue() const override;
    // Stores the raw reading and, with a calculator, converts it (averaged
    // once the window has filled); returns the converted value.
    float calculateValue(float raw) override;

    // The calculator's unit code; the channel's own without a calculator.
    virtual int getValueUnit() const { return calculatorUnit(); }
    // Installs a new calculator built from the record; the unit code, mode,
    // factor and compensation input of the previous calculator carry over.
    virtual void setCalibration(QxrCalibrationRecord record);
    // The calculator's sample type, -1 without a calculator.
    virtual int getSampleType() const { return fromCalculator(&CQxrValueCalculator::getSampleType, -1); }
    // On: from now on getValue answers the conversion minus the current
    // converted value. Off: back to the calibration in force before the first
    // tare. Nothing without a calculator.
    virtual void setTare(bool on);
    virtual void markTared();
    // Replaces the whole description; a changed averaging window restarts the
    // moving average.
    void setDescription(const ChannelDescription& description) override;

    // Sets the converted value directly (units that compute a value themselves).
    void setValue(float value) { assign(m_currentValue, value); }
    float getTareValue() const { return locked(m_tareValue); }
    // The last raw reading as it arrived.
    float getRawValue() const { return locked(m_rawValue); }
    // The last raw reading after the calculator's raw stage: the input of the
    // linear scaling that calibrations solve for.
    float getRawStageValue() const;
    float getCalibrationGain() const { return 0.0f; }
    // The calculator's record; all zero without a calculator.
    QxrCalibrationRecord getCalibration() const
    {
        return fromCalculator(&CQxrValueCalculator::getCalibration, QxrCalibrationRecord{});
    }
    // Passes the unit's sensor mode to the calculator.
    void setCalculatorValue(int value) { toCalculator(&CQxrValueCalculator::setMode, value); }
    // The mode the calculator holds, -1 without a calculator.
    int getCalculatorMode() const { return fromCalculator(&CQxrValueCalculator::getMode, -1); }
    // Ignored above the maximum decimal places or below 0.
    void setDecimalPlaces(int places);
    // Window of the moving average; a negative window is ignored, 0 and 1
    // average nothing.
    void setAverage(int window);

protected:
    // The calculator a record gives this channel. Channels with their own
    // calculator kind override it, so calibration and taring keep that kind.
    virtual std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record);
    // Registers the channel with its Quivo adapter, which answers with the
    // channel's calibration and description. Per-sensor channels call it at
    // the end of their constructor.
    void registerWithAdapter(int code = 2);
    // Replaces the calculator; m_mutex held.
    void installCalibration(const QxrCalibrationRecord& record);
    // Empties the averaging buffer and sizes it for the window; m_mutex held.
    void restartAverage(int window);

    QxrCalibrationRecord m_savedCalibration;  // the record in force before the first tare
    float m_tareValue = 0.0f;
    std::vector<float> m_averageBuffer;
    int m_averageFill = 0;
    float m_rawValue = 0.0f;
};

}  // namespace core
