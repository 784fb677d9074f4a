#pragma once

#include "core/Channel.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core {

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

// What the channels of both unit families share: the value calculator of the
// family's kind, the description the front end edits, the name text id and
// the tare flag, each read and written under the channel's own mutex.
template <class Calculator>
class CUnitChannel : public virtual IChannel {
public:
    ~CUnitChannel() override = default;

    int getNameTextId() const override { return locked(m_nameTextId); }
    void setNameTextId(int id) override { assign(m_nameTextId, id); }
    std::string getName() const override { return locked(m_description.name); }
    std::string getSymbol() const override { return locked(m_description.symbol); }
    std::string getDataSymbol() const override { return locked(m_description.dataSymbol); }
    int getUnitAt(int position) const override { return lockedAt(m_description.units, position); }
    int getDecimalPlaces() const override { return locked(m_description.decimalPlaces); }
    int getLineType() const override { return locked(m_description.lineType); }
    float getLineThickness() const override { return locked(m_description.lineThickness); }
    int getAverage() const override { return locked(m_description.average); }
    ChannelRange getRangeAt(int position) const override { return lockedAt(m_description.ranges, position); }

    // Sets the unit code of the calculator (when there is one) and of the channel.
    virtual void setUnit(int unit)
    {
        std::lock_guard lock(m_mutex);
        if (m_calculator)
            m_calculator->setUnit(unit);
        m_unit = unit;
    }
    virtual std::string getColor() const { return locked(m_description.color); }
    virtual int getRangeCount() const { return lockedSize(m_description.ranges); }
    virtual int getUnitCount() const { return lockedSize(m_description.units); }
    virtual ChannelDescription getDescription() const { return locked(m_description); }
    virtual void setDescription(const ChannelDescription& description) { assign(m_description, description); }

    bool hasCalculator() const
    {
        std::lock_guard lock(m_mutex);
        return m_calculator != nullptr;
    }
    bool isTared() const { return locked(m_tared); }
    void setColor(const std::string& color) { assign(m_description.color, color); }
    void setLineType(int type) { assign(m_description.lineType, type); }
    void setLineThickness(float thickness) { assign(m_description.lineThickness, thickness); }
    int getRange() const { return locked(m_description.rangeIndex); }
    void setRange(int range) { assign(m_description.rangeIndex, range); }

protected:
    // IChannel is a virtual base: its members are set here, not through its constructor.
    CUnitChannel(std::shared_ptr<CAdapter> adapter, int channelNumber)
    {
        m_adapter = adapter;
        m_channelNumber = channelNumber;
    }

    // The calculator's unit code; the channel's own without a calculator.
    int calculatorUnit() const
    {
        std::lock_guard lock(m_mutex);
        return m_calculator ? m_calculator->getUnit() : m_unit;
    }
    // What `read` answers of the calculator, under the mutex; `otherwise`
    // without a calculator.
    template <class R>
    R fromCalculator(R (Calculator::*read)() const, R otherwise) const
    {
        std::lock_guard lock(m_mutex);
        return m_calculator ? ((*m_calculator).*read)() : otherwise;
    }
    // Hands the value to the calculator, under the mutex; nothing without one.
    template <class V>
    void toCalculator(void (Calculator::*write)(V), V value)
    {
        std::lock_guard lock(m_mutex);
        if (m_calculator)
            ((*m_calculator).*write)(value);
    }
    // A copy of one member, taken under the mutex.
    template <class T>
    T locked(const T& member) const
    {
        std::lock_guard lock(m_mutex);
        return member;
    }
    template <class T, class V>
    void assign(T& member, const V& value)
    {
        std::lock_guard lock(m_mutex);
        member = value;
    }
    // The element at the position; a value-initialised one outside the list.
    template <class T>
    T lockedAt(const std::vector<T>& list, int position) const
    {
        std::lock_guard lock(m_mutex);
        if (position < 0 || position >= static_cast<int>(list.size()))
            return T{};
        return list[position];
    }
    template <class T>
    int lockedSize(const std::vector<T>& list) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(list.size());
    }

    mutable std::mutex m_mutex;
    std::unique_ptr<Calculator> m_calculator;
    ChannelDescription m_description;
    bool m_tared = false;
};

}  // namespace core
