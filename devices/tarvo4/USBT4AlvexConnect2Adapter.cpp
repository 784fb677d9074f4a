/*
 * Implements two USB interfaces that add little to the plain Tarvo4 USB adapter. The first keeps a
 * trigger mode on the interface and reports one trigger input; the second adds nothing. The
 * trigger mode is written as a one-byte interface parameter and is remembered only after the
 * interface answers. Locking or unlocking the adapter sends the remembered mode again.
 */
#include "devices/tarvo4/USBT4AlvexConnect2Adapter.h"

#include <cstdint>

namespace core {

namespace {

constexpr int kTriggerPort = 1;
constexpr int kTriggerModeParameter = 12;
constexpr std::uint32_t kTriggerModeOn = 2;
constexpr std::uint32_t kTriggerModeOff = 0;
// The trigger-mode write and the identify request are each answered within this many bytes.
constexpr int kReplyLength = 6;

}  // namespace

CUSBT4AlvexConnect2Adapter::CUSBT4AlvexConnect2Adapter() = default;

CUSBT4AlvexConnect2Adapter::CUSBT4AlvexConnect2Adapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
}

CUSBT4AlvexConnect2Adapter::~CUSBT4AlvexConnect2Adapter() = default;

void CUSBT4AlvexConnect2Adapter::setLocked(bool locked)
{
    CUSBT4Adapter::setLocked(locked);
    // The result is ignored, so a failed resend leaves the stored flag as it was.
    setTriggerMode(m_triggerMode != 0);
}

bool CUSBT4AlvexConnect2Adapter::setTriggerMode(bool on)
{
    std::uint8_t request[16];
    const int length =
        parser().buildWriteParameter(kTriggerPort, kTriggerModeParameter, on ? kTriggerModeOn : kTriggerModeOff, 1, request);
    // A negative length means the request could not be built, so nothing is sent.
    if (length < 0)
        return false;
    std::uint8_t reply[16] = {};
    const int got = transact(request, length, reply, kReplyLength);
    if (got < 1)
        return false;
    // Any answer counts; its content is not looked at.
    parser().checkWriteReply(reply, got);
    m_triggerMode = on ? 1 : 0;
    return true;
}

void CUSBT4AlvexConnect2Adapter::getTriggerInputs(std::vector<TriggerInput>& inputs)
{
    TriggerInput input;
    // A single fixed entry: the same listing is appended on every call, and inputs is not cleared
    // first.
    input.slope = 7;
    input.type = 0;
    input.channel = "";
    input.triggerdfrom = "253";
    input.unit = -1;
    input.index = -1;
    inputs.push_back(input);
}

void CUSBT4AlvexConnect2Adapter::readHardwareInfo()
{
    // The hardware version is a 2-byte parameter 0 read from port 0.
    setHardwareInfo(hardwareVersionText(readParameter(0, 0, 2)));
}

void CUSBT4AlvexConnect2Adapter::identify()
{
    std::uint8_t request[16];
    const int length = parser().buildIdentify(request);
    std::uint8_t reply[16] = {};
    // The reply is read but its content and result are ignored.
    transact(request, length, reply, kReplyLength);
}

CUSBT4WaLiAdapter::CUSBT4WaLiAdapter() = default;

CUSBT4WaLiAdapter::CUSBT4WaLiAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
}

CUSBT4WaLiAdapter::~CUSBT4WaLiAdapter() = default;

}  // namespace core
