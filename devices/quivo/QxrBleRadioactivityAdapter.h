#pragma once

#include "devices/quivo/QxrBleAdapter.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace core {

// The adapter of the radioactivity sensor, whose channel counts events. With
// a gate time selected, the sensor counts over that time: the idle poll asks
// for a count (C9, answered by D9) instead of idle values, and a recording
// runs with C1 (its frames are D1). The sensor's buzzer is switched and
// queried with CC (answered by DC).
class CQxrBleRadioactivityAdapter : public CQxrBleAdapter {
public:
    // Gate-time codes by the unit's index; index 0 is no gate time.
    static constexpr int kGateCodes[] = {0, 9, 10, 11, 12, 13, 14};
    static constexpr int kGateSeconds[] = {1, 1, 2, 5, 10, 20, 60};

    explicit CQxrBleRadioactivityAdapter(int deviceType);

    // Stores the gate code of the index (0 to 6) and answers its gate time in
    // seconds; -1 for any other index, which changes nothing. Nothing is
    // sent: the code counts from the next start, stop or idle poll.
    int selectGateTime(int index);
    int gateCode() const { return m_gateCode; }
    // The gate time in seconds of the gate code in force, 0 without one.
    int gateSeconds() const;
    // Switches the buzzer, or asks for its state; both answer the state of
    // the sensor's last DC reply (-1 before any).
    int setBuzzer(bool on);
    int queryBuzzer();

    // The idle poll: with a gate time it starts the next count (C9) and reads
    // the count of the last gate period; without, an A3 exchange. Waits at
    // most one pause for the send lock and gives up (-1) when it stays busy.
    int getSingleValues(int port, int count, int* values) override;

protected:
    std::string startCommand(const std::set<int>& active) override;
    std::string stopCommand() override;
    std::size_t ownMinimumLength(std::uint8_t code) const override;
    bool onOwnMessage(const qxr::Bytes& message, int& result) override;

private:
    int buzzerCommand(const char* text);

    std::atomic<int> m_gateCode{0};
    std::atomic<bool> m_gateCountingOff{true};
    std::atomic<int> m_buzzerState{-1};
    int m_identPollCounter = 100;  // command lock

    std::mutex m_keptMutex;  // guards the kept idle reply
    std::vector<std::uint8_t> m_idleReply;
};

}  // namespace core
