#pragma once

#include <memory>
#include <utility>

namespace core {

class CAdapter;

// What every Tarvo4 unit's construction shares: the base on the adapter, then
// the unit's sensor id and highest rate, Unit::kSensorId and Unit::kMaxRate.
// A unit derives from CT4Unit<itself, its base> and inherits this constructor.
template <class Unit, class Base>
class CT4Unit : public Base {
public:
    explicit CT4Unit(std::shared_ptr<CAdapter> adapter) : Base(std::move(adapter))
    {
        this->m_sensorType = Unit::kSensorId;
        this->m_maxRate = Unit::kMaxRate;
    }
};

}  // namespace core
