#pragma once

namespace core {

// What the Hall-effect unit's built-in unit asks of its adapter beyond the
// common Tarvo4 adapter operations.
class IHallEffectUnitAdapter {
public:
    virtual ~IHallEffectUnitAdapter() = default;
    // Whether the unit's memory holds a valid calibration; false until the
    // first calibration read has looked.
    virtual bool getIsEEPROMvalid() = 0;
};

}  // namespace core
