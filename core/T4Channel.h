#pragma once

#include "core/Channel.h"
#include "core/T4ValueCalculator.h"

#include <memory>
#include <mutex>
#include <utility>

namespace core {

enum eLinetype { LINE_SOLID = 0 };

// Display properties of a channel, copied as a whole.
struct ChannelDescription {
    std::string name;
    std::string symbol;
    std::string dataSymbol;
    int decimalPlaces = 2;
    int maxDecimalPlaces = 2;
    std::string color;
    int lineType = 0;
    float lineThickness = 1.0f;
    int average = 1;
    int reserved = 0;
    std::vector<int> units;
    std::vector<ChannelRange> ranges;
    int rangeIndex = 0;
};

// Base of every Tarvo4 channel: owns its value calculator, converts raw
// readings through it, keeps the display properties and does taring.
// Every member is guarded by the channel's own mutex.
class CT4Channel : public virtual IChannel {
public:
    CT4Channel(std::shared_ptr<CAdapter> adapter, int channelNumber);
    ~CT4Channel() override;

    float calculateValue(float raw) override;
    float getValue() const override;
    virtual int getUnit() const;
    virtual void setUnit(int unit);
    int getNameTextId() const override;
    void setNameTextId(int id) override;
    // Installs the plain calculator built from the interface's coefficients.
    virtual void setValueCalculator(const CalibrationCoefficients& coefficients);
    virtual void setTare(bool on);
    virtual void tareWithOffset(float offset);
    std::string getName() const override;
    std::string getSymbol() const override;
    std::string getDataSymbol() const override;
    int getUnitAt(int position) const override;
    virtual std::string getColor() const;
    int getDecimalPlaces() const override;
    int getLineType() const override;
    float getLineThickness() const override;
    int getAverage() const override;
    ChannelRange getRangeAt(int position) const override;
    virtual int getRangeCount() const;
    virtual int getUnitCount() const;
    virtual ChannelDescription getDescription() const;
    virtual void setDescription(const ChannelDescription& description);

    // Asks the interface for this channel's calibration block, which installs
    // the calculator; channel classes call it at the end of their constructor.
    void requestCalibration(int port = 1);
    // Asks for a block other than the channel's number (channels with one
    // block per quantity or range).
    void requestCalibrationBlock(int block, int port = 1);
    // Installs a calculator of a unit-specific kind; the previous one is freed.
    void installCalculator(std::unique_ptr<CT4ValueCalculator> calculator);
    bool hasCalculator() const;
    void setCurrentValue(float value);
    float getTareOffset() const;
    void setTareOffset(float offset);
    bool isTared() const;
    float getOffset() const;
    float getGain() const;
    void setOffsetAndGain(float offset, float gain);
    // Offset and gain back to the calibration pair; returns (offset, gain).
    std::pair<float, float> restoreDefaultCalibration();
    void setCalculatorRange(int range);
    void setCalculatorVariant(int variant);
    void setColor(const std::string& color);
    void setDecimalPlaces(int places);
    void setLineType(int type);
    void setLineThickness(float thickness);
    void setAverage(int average);
    int getRange() const;
    void setRange(int range);
    void setScaleFactor(float factor);
    float getScaleFactor() const;
    void setFlag(bool flag);
    bool getFlag() const;
    // A fixed number between 101 and 110 that some channel classes carry; -1 unset.
    void setChannelKind(int kind);
    int getChannelKind() const;

protected:
    mutable std::mutex m_mutex;
    bool m_flag = true;
    int m_channelKind = -1;
    float m_tareOffset = 0.0f;
    bool m_tared = false;
    std::unique_ptr<CT4ValueCalculator> m_calculator;
    ChannelDescription m_description;
    float m_scaleFactor = 1.0f;
};

}  // namespace core
