#include "tests/support/RoadSupport.h"

#include "tests/support/TestSupport.h"

#include <fstream>
#include <thread>

namespace testsupport {

using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::microseconds poll)
{
    const auto until = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

bool readMessagesUntil(WsClient& tab, const std::function<bool(const WsMessage&)>& done,
                       std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        auto message = tab.receive(std::chrono::milliseconds(100));
        if (message && done(*message))
            return true;
    }
    return false;
}

std::optional<Frame> frameOf(const WsMessage& message)
{
    return message.binary ? decodeFrame(message.payload) : std::nullopt;
}

bool readUntil(WsClient& tab, const std::function<bool(const Frame&)>& done, std::chrono::milliseconds timeout)
{
    return readMessagesUntil(
        tab,
        [&](const WsMessage& message) {
            auto frame = frameOf(message);
            return frame && done(*frame);
        },
        timeout);
}

std::optional<boost::property_tree::ptree> listedDevice(WsClient& tab, const std::string& serial,
                                                        std::chrono::milliseconds timeout)
{
    static int next = 0;
    std::optional<boost::property_tree::ptree> found;
    waitUntil(
        [&] {
            auto reply = tab.request(7, "information" + std::to_string(++next), "{}", timeout);
            if (!reply)
                return false;
            try {
                const auto tree = parseJson(reply->payload);
                for (const auto& [key, entry] : tree.get_child("devices"))
                    if (entry.get<std::string>("serial", "") == serial)
                        found = entry;
            } catch (const std::exception&) {
                return false;
            }
            return found.has_value();
        },
        timeout);
    return found;
}

bool waitForDevice(WsClient& tab, const std::string& serial, bool present, std::chrono::milliseconds timeout)
{
    static int next = 0;
    return waitUntil(
        [&] {
            auto reply = tab.request(45, "devices" + std::to_string(++next), "{}", timeout);
            if (!reply)
                return false;
            bool listed = false;
            try {
                const auto tree = parseJson(reply->payload);
                for (const auto& [key, entry] : tree.get_child("devices"))
                    listed = listed || entry.get<std::string>("serial", "") == serial;
            } catch (const std::exception&) {
                return false;
            }
            return listed == present;
        },
        timeout);
}

void writePort(const std::filesystem::path& folder, std::uint16_t port)
{
    std::ofstream ini(folder / "zeldim.ini");
    ini << "[Communication]\nwebSocketPort=" << port << "\n";
}

}  // namespace testsupport
