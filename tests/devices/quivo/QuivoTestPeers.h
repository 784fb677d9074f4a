#pragma once

#include "devices/quivo/platform/SimulatedQuivoUsb.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quivotest {

inline std::string hex(const std::uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// Sends back every host write.
class EchoPeer : public qusb::ISimulatedQuivoPeer {
public:
    void setToHost(ToHost toHost) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_toHost = std::move(toHost);
    }
    void onHostBytes(const std::uint8_t* data, std::size_t size) override { send(data, size); }
    void send(const std::uint8_t* data, std::size_t size)
    {
        ToHost toHost;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            toHost = m_toHost;
        }
        toHost(data, size);
    }
    void send(const std::vector<std::uint8_t>& bytes) { send(bytes.data(), bytes.size()); }

private:
    std::mutex m_mutex;
    ToHost m_toHost;
};

// Answers the identification exchange of the scan: AD 02 with BD and the
// serial and information bytes, CD 02 with a name when it has one (else
// nothing), A5 02 with B5 and the type code. Records each host write as hex.
class ScanPeer : public qusb::ISimulatedQuivoPeer {
public:
    std::vector<std::uint8_t> serialBytes{0x0A, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<std::uint8_t> infoBytes{1, 2, 3, 4, 5, 6, 7, 0xEF};
    std::string name;           // answered to CD 02 with DD when not empty
    int typeCode = 161;         // byte 3 of the B5 answer
    std::vector<std::uint8_t> channelAnswer;  // replaces the B5 answer when not empty
    bool answerIdentify = true;
    // While set, a data frame follows every host write; A4 02 clears it.
    bool streaming = false;

    void setToHost(ToHost toHost) override { m_toHost = std::move(toHost); }
    void onHostBytes(const std::uint8_t* data, std::size_t size) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_writes.push_back(hex(data, size));
        }
        const std::string text = hex(data, size);
        streaming = streaming && text != "A402";
        if (streaming)
            send({0xB2, 4, 0, 0});
        if (text == "AD02" && answerIdentify) {
            std::vector<std::uint8_t> answer{0xBD, 16};
            answer.insert(answer.end(), serialBytes.begin(), serialBytes.end());
            answer.insert(answer.end(), infoBytes.begin(), infoBytes.end());
            send(answer);
        } else if (text == "CD02" && !name.empty()) {
            std::vector<std::uint8_t> answer{0xDD, static_cast<std::uint8_t>(name.size() + 2)};
            answer.insert(answer.end(), name.begin(), name.end());
            send(answer);
        } else if (text == "A502") {
            send(channelAnswer.empty()
                     ? std::vector<std::uint8_t>{0xB5, 4, 0, static_cast<std::uint8_t>(typeCode)}
                     : channelAnswer);
        }
    }
    void send(const std::vector<std::uint8_t>& bytes) { m_toHost(bytes.data(), bytes.size()); }
    std::vector<std::string> writes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

private:
    ToHost m_toHost;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_writes;
};

// Collects bytes delivered on another thread; waits are bounded only as a
// safeguard against a hang.
class Collector {
public:
    void add(const std::uint8_t* data, int length)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + length);
        ++m_calls;
        m_changed.notify_all();
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_bytes.size() >= count; });
    }
    std::vector<std::uint8_t> bytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    int calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint8_t> m_bytes;
    int m_calls = 0;
};

}  // namespace quivotest
