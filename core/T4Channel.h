#pragma once

#include "core/T4ValueCalculator.h"
#include "core/UnitChannel.h"

#include <memory>
#include <mutex>
#include <utility>

namespace core {

enum eLinetype { LINE_SOLID = 0 };

// Base of every Tarvo4 channel: owns its value calculator, converts raw
// readings through it, keeps the display properties and does taring.
// Every member is guarded by the channel's own mutex.
class CT4Channel : public CUnitChannel<CT4ValueCalculator> {
public:
    CT4Channel(std::shared_ptr<CAdapter> adapter, int channelNumber);
    ~CT4Channel() override;

    float calculateValue(float raw) override;
    float getValue() const override { return locked(m_currentValue); }
    // The calculator's unit when the channel has a calculator, else the channel's.
    virtual int getUnit() const { return calculatorUnit(); }
    // Installs the plain calculator built from the interface's coefficients.
    virtual void setValueCalculator(const CalibrationCoefficients& coefficients);
    virtual void setTare(bool on);
    virtual void tareWithOffset(float offset);

    // Asks the interface for this channel's calibration block, which installs
    // the calculator; channel classes call it at the end of their constructor.
    void requestCalibration(int port = 1);
    // Asks for a block other than the channel's number (channels with one
    // block per quantity or range).
    void requestCalibrationBlock(int block, int port = 1);
    // Installs a calculator of a unit-specific kind; the previous one is freed.
    void installCalculator(std::unique_ptr<CT4ValueCalculator> calculator);
    void setCurrentValue(float value) { assign(m_currentValue, value); }
    float getTareOffset() const { return locked(m_tareOffset); }
    void setTareOffset(float offset);
    float getOffset() const { return fromCalculator(&CT4ValueCalculator::getOffset, 0.0f); }
    float getGain() const { return fromCalculator(&CT4ValueCalculator::getGain, 0.0f); }
    void setOffsetAndGain(float offset, float gain);
    // Offset and gain back to the calibration pair; returns (offset, gain).
    std::pair<float, float> restoreDefaultCalibration();
    void setCalculatorRange(int range) { toCalculator(&CT4ValueCalculator::setRange, range); }
    void setCalculatorVariant(int variant) { toCalculator(&CT4ValueCalculator::setVariant, variant); }
    void setDecimalPlaces(int places) { assign(m_description.decimalPlaces, places); }
    void setAverage(int average) { assign(m_description.average, average); }
    void setScaleFactor(float factor) { assign(m_scaleFactor, factor); }
    float getScaleFactor() const { return locked(m_scaleFactor); }
    void setFlag(bool flag) { assign(m_flag, flag); }
    bool getFlag() const { return locked(m_flag); }
    // A fixed number between 101 and 110 that some channel classes carry; -1 unset.
    void setChannelKind(int kind) { assign(m_channelKind, kind); }
    int getChannelKind() const { return locked(m_channelKind); }

protected:
    bool m_flag = true;
    int m_channelKind = -1;
    float m_tareOffset = 0.0f;
    float m_scaleFactor = 1.0f;
};

}  // namespace core
