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
    // Bytes the interface sends on its own between requests, such as the
    // rest of a slow transfer; asked whenever the host looks for bytes.
    virtual void produce(std::vector<std::uint8_t>& /*out*/) {}
    // Whether the kind answers a request of the common frames itself (a
    // kind with frames or port words of its own); handle then gets it.
    virtual bool ownsRequest(int /*code*/, int /*length*/, int /*port*/) const { return false; }
    // Unit parameters the kind adds to those of the plugged unit.
    virtual void addSensorParameters(std::map<int, std::uint32_t>& /*values*/) const {}
    // A common write the interface took (0x4C channel range, 0x63 unit
    // command: id the channel or command), for the kind's own reads.
    virtual void noteWrite(int /*code*/, int /*id*/, std::uint32_t /*value*/) {}
    // Kinds with data frames of their own layout: the most sample sets one
    // frame holds for the streamed channel bits; 0 keeps the common frames.
    virtual int maxSetsPerFrame(const std::vector<int>& /*channels*/) const { return 0; }
    // The payload after the port word of a data frame in the kind's own
    // layout with up to sets sample sets from set number first on: the sets
    // it holds, or 0 for the common layout.
    virtual int dataPayload(std::int64_t /*first*/, int /*sets*/, const std::vector<int>& /*channels*/,
                            std::vector<std::uint8_t>& /*payload*/) const
    {
        return 0;
    }
    // Bytes sent after the last data frame of a recording, before the common
    // end frames.
    virtual void afterLastData(std::vector<std::uint8_t>& /*out*/) const {}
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
