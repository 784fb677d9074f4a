#pragma once

#include "tests/support/WsClient.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Waits of the road tests: each returns as soon as what it waits for has
// happened and gives up only after a generous bound.
namespace testsupport {

constexpr std::chrono::milliseconds kRoadTimeout = std::chrono::seconds(60);

// Looks at the condition again every few milliseconds (or every `poll`) until
// it holds; false when it still does not after the timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kRoadTimeout,
               std::chrono::microseconds poll = std::chrono::milliseconds(5));

// The frame a binary message carries; none for a text.
std::optional<Frame> frameOf(const WsMessage& message);

// Reads the tab's messages until one satisfies the predicate.
bool readMessagesUntil(WsClient& tab, const std::function<bool(const WsMessage&)>& done,
                       std::chrono::milliseconds timeout = kRoadTimeout);
// Reads the tab's binary frames until one satisfies the predicate.
bool readUntil(WsClient& tab, const std::function<bool(const Frame&)>& done,
               std::chrono::milliseconds timeout = kRoadTimeout);

// Asks the engine's device list (command 45) until the device of that serial
// is listed, or no longer listed when present is false.
bool waitForDevice(WsClient& tab, const std::string& serial, bool present = true,
                   std::chrono::milliseconds timeout = kRoadTimeout);

// Asks the engine's device information (command 7) until the device of that
// serial is listed; its entry, or none.
std::optional<boost::property_tree::ptree> listedDevice(WsClient& tab, const std::string& serial,
                                                        std::chrono::milliseconds timeout = kRoadTimeout);

// Writes a zeldim.ini in the folder that makes the engine listen on the port.
void writePort(const std::filesystem::path& folder, std::uint16_t port);

}  // namespace testsupport
