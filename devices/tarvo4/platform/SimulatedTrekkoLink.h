#pragma once

// The memory card of the simulated data loggers.
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct CardFile {
    std::string name;
    std::string content;
};

// The files every simulated logger's card holds.
const std::vector<CardFile>& simulatedCardFiles();

// Takes the card of the simulated logger with that serial out or puts it
// back (every card starts inserted).
void setCardInserted(const std::string& serial, bool inserted);
// While slow, the card of the logger with that serial sends a loaded file
// one byte each time the host looks for bytes (cards start fast).
void setCardSlow(const std::string& serial, bool slow);
// Runs the hook at each card check of the logger with that serial, on the
// thread that sent the check and before it is answered, with the number of
// file loads the logger has served; an empty hook ends it.
void setCardCheckHook(const std::string& serial, std::function<void(int loadsServed)> hook);

}  // namespace sim
