#pragma once

namespace core {

// Receives device arrivals, removals and lock changes from the device managers.
class IDevicesListener {
public:
    virtual ~IDevicesListener() = default;
};

}  // namespace core
