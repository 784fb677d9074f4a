#pragma once

// Requests that only some kinds of simulated interface answer, beyond the
// frames every Tarvo4 interface knows.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct InterfaceSetup;

class CKindProtocol {
public:
    virtual ~CKindProtocol() = default;
    // Parameters the kind adds to or changes in the common table: id to
    // value and size.
    virtual void addParameters(std::map<int, std::uint32_t>& values, std::map<int, int>& sizes) const = 0;
    // Whether a frame with this code and length byte is a request of the kind.
    virtual bool plausible(int code, int length) const = 0;
    // Answers a whole request frame of the kind (start byte to end byte)
    // with the bytes to the host; false when the code is not the kind's.
    // recorded is the value to keep as the request's write record.
    virtual bool handle(const std::uint8_t* frame, int length, std::vector<std::uint8_t>& out,
                        std::uint32_t& recorded) = 0;
    // Unit parameters the kind sets over those of the plugged sensor unit.
    virtual void addSensorParameters(std::map<int, std::uint32_t>&) const {}
    // Answers a common request (start byte to end byte) in place of the
    // common answer; false leaves it to the common one.
    virtual bool answerInstead(const std::uint8_t*, int, std::vector<std::uint8_t>&) { return false; }
};

// The kind's requests for an interface of that product name; null for
// interfaces with only the common ones.
std::unique_ptr<CKindProtocol> kindProtocolFor(const InterfaceSetup& setup);
// The data logger's ("Tarvo4 Trekko-Link..."); null for other names.
std::unique_ptr<CKindProtocol> trekkoLinkProtocol(const InterfaceSetup& setup);
// The four-input meter's ("Tarvo4 Alvex-Link..."); null for other names.
std::unique_ptr<CKindProtocol> alvexLinkProtocol(const InterfaceSetup& setup);
// The Hall-effect unit's ("Hall-effect-unit..."); null for other names.
std::unique_ptr<CKindProtocol> hallEffectUnitProtocol(const InterfaceSetup& setup);
// The function generator's ("Function Generator 40817.55..."); null for other names.
std::unique_ptr<CKindProtocol> digiFGProtocol(const InterfaceSetup& setup);

}  // namespace sim
