#pragma once

#include "core/AdapterRef.h"

#include <memory>
#include <string>
#include <vector>

namespace core {
class CAdapter;
}

// One measuring range a channel offers.
struct ChannelRange {
    std::string label;  // reported as "minmax"
    int id = 0;
    float min = 0.0f;
    float max = 0.0f;
    float resolution = 0.0f;
    int reserved = 0;
};

// One measuring channel of a sensor unit as containers, sessions and
// commands see it.
class IChannel {
public:
    IChannel(std::shared_ptr<core::CAdapter> adapter, int channelNumber);
    virtual ~IChannel();

    virtual float getValue() const = 0;
    virtual float calculateValue(float raw) = 0;
    virtual void setNameTextId(int id) = 0;
    virtual int getNameTextId() const = 0;
    virtual std::string getName() const = 0;
    virtual std::string getSymbol() const = 0;
    virtual std::string getDataSymbol() const = 0;
    // The unit member (callers of a Tarvo4 channel may prefer its calculator's unit).
    int getUnit() const { return m_unit; }
    virtual int getUnitAt(int position) const = 0;
    virtual int getDecimalPlaces() const = 0;
    virtual int getLineType() const = 0;
    virtual float getLineThickness() const = 0;
    virtual int getAverage() const = 0;
    virtual ChannelRange getRangeAt(int position) const = 0;
    int getChannelNumber() const { return m_channelNumber; }
    void setChannelNumber(int number) { m_channelNumber = number; }
    std::shared_ptr<core::CAdapter> getAdapter() const { return m_adapter.lock(); }

protected:
    // For channel classes that derive from IChannel virtually: the kind base
    // stores the adapter and the channel number itself.
    IChannel() = default;

    float m_currentValue = 0.0f;
    int m_nameTextId = -1;
    core::AdapterRef m_adapter;
    int m_unit = 0;
    int m_channelNumber = 0;
    bool m_enabled = true;
};
