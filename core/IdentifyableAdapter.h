#pragma once

namespace core {

// An adapter whose interface can show the user which one it is (for
// example by blinking), offered next to core::CAdapter by the interfaces
// that support it.
class IdentifyableAdapter {
public:
    virtual ~IdentifyableAdapter() = default;
    virtual void identify() = 0;
};

}  // namespace core
