#include "devices/quivo/QxrBleSoundAdapter.h"

#include "core/QxrChannel.h"
#include "core/QxrSensor.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

namespace core {

using namespace qxr;

CQxrBleSoundAdapter::CQxrBleSoundAdapter(int deviceType) : CQxrBleAdapter(deviceType) {}

CQxrBleSoundAdapter::~CQxrBleSoundAdapter()
{
    {
        std::lock_guard lock(m_reportMutex);
        m_reportStop = true;
    }
    m_reportWake.notify_all();
    if (m_reportThread.joinable())
        m_reportThread.join();
}

void CQxrBleSoundAdapter::setChannelCallback(ChannelCallback callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_channelCallback = std::move(callback);
}

// ---------------------------------------------------------------- receive

bool CQxrBleSoundAdapter::onOwnMessage(const Bytes& message, int& result)
{
    if (message[0] != kChannelInfoReply)
        return false;
    // The size is checked by the base: every message here has at least its
    // code and length. Byte 2 numbers the channel from 1, byte 3 is its code.
    const int code = message.size > 3 ? message[3] : -1;
    const int index = message.size > 2 ? static_cast<int>(message[2]) - 1 : -1;
    result = kChannelInfoReply;

    // The unit's channel lock first, as the unit takes it: the channel the
    // callback answers cannot go while the reply configures it.
    std::shared_ptr<CSensor> sensor = getSensor();
    std::unique_lock<std::recursive_mutex> unitLock;
    if (auto* unit = dynamic_cast<CQxrSensor*>(sensor.get()))
        unitLock = std::unique_lock(unit->channelLock());
    std::lock_guard lock(m_callbackMutex);
    CQxrChannel* channel = nullptr;
    if (m_channelCallback) {
        try {
            channel = m_channelCallback(code, index);
        } catch (const std::exception& e) {
            logOnce(kUnmatchedChannel, std::string("channel information the unit refused: ") + e.what());
            return true;
        }
    }
    m_signalStreaming = code == kSignalCode ? 1 : 0;
    if (!channel)
        return true;
    QxrCalibrationRecord record;
    if (!decodeChannelInfo(message, record)) {
        logOnce(kShortMessage, "channel information shorter than 23 bytes, dropped");
        return true;
    }
    configureChannel(*channel, record);
    return true;
}

// ---------------------------------------------------------------- mode switch and idle poll

int CQxrBleSoundAdapter::sensorModeChanged(int, int, int mode)
{
    std::lock_guard lock(m_modeSwitchMutex);
    m_mode = kBusy;
    pause(std::chrono::milliseconds(300));
    send("0A02", true, {kSwitchCommand, kChannelInfoReply});
    m_signalStreaming = mode;
    pause(std::chrono::milliseconds(300));
    m_mode = kIdle;
    return 0;
}

int CQxrBleSoundAdapter::getSingleValues(int port, int count, int* values)
{
    std::lock_guard lock(m_modeSwitchMutex);
    if (m_signalStreaming == 1)
        return -1;
    return CQxrBleAdapter::getSingleValues(port, count, values);
}

// ---------------------------------------------------------------- rate report

void CQxrBleSoundAdapter::publishSampleRatesAsync()
{
    std::lock_guard lock(m_reportMutex);
    if (m_reportStop)
        return;
    ++m_reportRequests;
    m_reportRequested = true;
    if (!m_reportThread.joinable())
        m_reportThread = std::thread(&CQxrBleSoundAdapter::reportLoop, this);
    m_reportWake.notify_all();
}

std::size_t CQxrBleSoundAdapter::rateReportRequests()
{
    std::lock_guard lock(m_reportMutex);
    return m_reportRequests;
}

std::size_t CQxrBleSoundAdapter::rateReportsFinished()
{
    std::lock_guard lock(m_reportMutex);
    return m_reportsFinished;
}

bool CQxrBleSoundAdapter::waitForRateReports(std::size_t count, std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_reportMutex);
    return m_reportWake.wait_for(lock, bound, [&] { return m_reportsFinished >= count; });
}

void CQxrBleSoundAdapter::reportLoop()
{
    std::unique_lock lock(m_reportMutex);
    for (;;) {
        m_reportWake.wait(lock, [this] { return m_reportRequested || m_reportStop; });
        if (m_reportStop)
            return;
        m_reportRequested = false;
        lock.unlock();
        try {
            reportRates();
        } catch (const std::exception& e) {
            std::cout << "Quivo sensor " << getSerial() << ": rate report failed: " << e.what() << std::endl;
        }
        lock.lock();
        ++m_reportsFinished;
        m_reportWake.notify_all();
    }
}

void CQxrBleSoundAdapter::reportRates()
{
    const std::vector<int> before = getRateCodes();
    const int remembered = m_mode.exchange(kBusy);
    // Gives the mode back unless someone else changed it meanwhile; a busy
    // mode remembered from a switch running then ends as idle, so the
    // adapter never stays busy for good.
    auto restore = [&] {
        int expected = kBusy;
        m_mode.compare_exchange_strong(expected, remembered == kBusy ? kIdle : remembered);
    };

    const auto start = now();
    while (now() - start < std::chrono::milliseconds(100)) {
        {
            std::lock_guard lock(m_reportMutex);
            if (m_reportStop) {
                restore();
                return;
            }
        }
        pause(std::chrono::milliseconds(10));
    }
    send("AD02", true, {kIdentify, kIdentifyReply});

    // Lists of another length count as changed and stay as they are; lists
    // of one length are compared as sorted lists, and the adapter's own list
    // stays sorted.
    bool changed = false;
    std::vector<int> after;
    withRateCodes([&](std::vector<int>& codes) {
        if (codes.size() == before.size()) {
            std::sort(codes.begin(), codes.end());
            std::vector<int> sorted = before;
            std::sort(sorted.begin(), sorted.end());
            changed = sorted != codes;
        } else {
            changed = true;
        }
        after = codes;
    });

    // A list without rates has no largest or smallest one: nothing to report.
    if (changed && !after.empty()) {
        std::vector<float> rates;
        for (int code : after)
            rates.push_back(rateFromCode(code));
        const auto largest = std::max_element(rates.begin(), rates.end());
        const auto smallest = std::min_element(rates.begin(), rates.end());
        boost::property_tree::ptree report;
        report.put("reason", "samplerates");
        report.put("rate.max", *largest);
        report.put("rate.min", *smallest);
        boost::property_tree::ptree list;
        for (float rate : rates) {
            boost::property_tree::ptree entry;
            entry.put("", std::to_string(rate));
            list.push_back({"", entry});
        }
        report.add_child("measurerates", list);
        report.put("serial", getSerial());
        std::ostringstream text;
        boost::property_tree::write_json(text, report, true);
        notify(text.str(), kRatesReportCode);
    }
    restore();
}

}  // namespace core
