// The operations a Tarvo4 sensor unit asks of its USB interface: recorded
// samples, rate, channel masks, calibration, current values, ranges and
// sensor commands.
#include "devices/tarvo4/USBT4Adapter.h"

#include "core/T4Channel.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace core {

namespace {

// Copies the float's bytes into a 32-bit word so a parameter write can send its bit pattern
// unchanged; memcpy avoids reading a float through an integer pointer.
std::uint32_t bitsOf(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

// Runs in two phases: under m_receiveLock it cuts complete frames out of the shared byte buffer,
// and after releasing the lock it decodes them into m_store. Decoding works on m_frames and
// m_store, so other threads only contend for the short copy step.
void CUSBT4Adapter::parseReceived(int channelCount)
{
    int end = 0;
    {
        std::lock_guard lock(m_receiveLock);
        // A frame carrying the awaited reply code is moved into m_replyFrame before any data
        // frames are extracted, but only while no reply is already waiting there.
        if (const int awaited = m_awaitedReply; awaited != 0 && m_replyFrame.empty())
            takeFrameLocked(awaited, m_replyFrame);
        if (m_received.empty())
            return;
        // m_frames grows to at least the number of received bytes so extractFrames has room for
        // all of them; it is never shrunk.
        if (m_frames.size() < m_received.size())
            m_frames.resize(m_received.size());
        // The result is the index of the last byte consumed. Zero or less means no complete frame,
        // and the bytes stay in the buffer for the next call.
        end = m_parser->extractFrames(m_received.data(), static_cast<int>(m_received.size()), m_frames.data());
        if (end <= 0)
            return;
        // Removes end + 1 bytes. For example, end 41 erases bytes 0 to 41. Waiters on
        // m_receivedTaken are woken only once the buffer is fully drained.
        m_received.erase(m_received.begin(), m_received.begin() + end + 1);
        if (m_received.empty())
            m_receivedTaken.notify_all();
    }

    const int length = end + 1;
    const int before = m_storeCount;
    // The store is grown so that the largest decode the parser allows for these length bytes fits
    // after the values already held.
    const std::size_t needed = static_cast<std::size_t>(before) + m_parser->maxDecodedValues(length);
    if (m_store.size() < needed)
        m_store.resize(needed);
    int dropped = 0;
    // Values are appended at m_storeCount, which the decode advances. A channel count of at least
    // 1 is passed even when the caller has none, and the result is then discarded below.
    const std::uint32_t flags = m_parser->decodeDataFrames(m_frames.data(), length, m_store.data(), m_storeCount,
                                                           std::max(1, channelCount), &dropped);
    // fetch_add returns the count before adding, so the message prints only when no frame had been
    // dropped before.
    if (dropped > 0 && m_droppedFrames.fetch_add(dropped) == 0)
        std::cout << "Tarvo4 interface " << getSerial() << ": malformed frames dropped" << std::endl;

    if (m_storeCount > before) {
        // The first value a decode appends is the index word of its first
        // data frame: it names the first set when the store was empty, and is
        // never handed on as a sample.
        const std::int32_t indexWord = m_store[before];
        // Shifts the new values down by one over the index word. For example, with before 3 and
        // appended [idx, a, b], the count goes from 6 to 5 and a now sits at position 3.
        std::copy(m_store.begin() + before + 1, m_store.begin() + m_storeCount, m_store.begin() + before);
        --m_storeCount;
        if (before == 0)
            m_storeFirstIndex = indexWord;
        if (channelCount <= 0)
            m_storeCount = before;  // no channels to hand the samples to
    }

    // End flags are acted on only in mode 1. Bits 8 to 15 of the flags give how many end
    // indications this batch held. The measurement counts as ended on the second indication
    // overall, and exchange ensures the waiter is woken only once.
    if ((flags & CTarvo4ProtParser::kEndFlag) && getMode() == 1) {
        const int ends = static_cast<int>((flags >> 8) & 0xFF);
        if ((m_firstEndSeen || ends >= 2) && !m_measurementEnded.exchange(true))
            transport().wakeWaiter();  // the record thread ends now
        m_firstEndSeen = true;
    }
}

// Returns 0 with whole sample sets copied out, -3 when a set is not complete yet, and -2 once no
// more data can come. *count holds the capacity on entry and the number of values copied on
// return.
int CUSBT4Adapter::readMeasuredValues(int* firstSampleIndex, int* channelCount, int* values, int* count)
{
    const int c = channelCount ? *channelCount : 0;
    const int capacity = count ? *count : 0;
    if ((c <= 0 || m_storeCount < c) && timing().steady) {
        // The reader waits for the next arrival itself (signalsData), so
        // what is there is decoded without waiting here.
        parseReceived(c);
    } else if (c <= 0 || m_storeCount < c) {
        // Without steady timing, this retries up to five times with a short sleep before each
        // decode, and stops as soon as one full set of c values is stored.
        for (int attempt = 0; attempt < 5; ++attempt) {
            sleepFor(1);
            parseReceived(c);
            if (c > 0 && m_storeCount >= c)
                break;
        }
    }
    if (c <= 0 || m_storeCount < c) {
        if (count)
            *count = 0;
        // Once the record thread has ended and its bytes are taken, nothing
        // more will come, whether or not the end indications were seen.
        bool drained = false;
        // The buffer is checked for emptiness only after recording has stopped. While recording,
        // more bytes may still arrive.
        if (!m_recording) {
            std::lock_guard lock(m_receiveLock);
            drained = m_received.empty();
        }
        if (m_measurementEnded || drained) {
            // A partial set after the end never completes.
            if (c > 0 && m_storeCount > 0 && !m_partSetLogged.exchange(true))
                std::cout << "Tarvo4 interface " << getSerial() << ": a sample set of " << m_storeCount
                          << " values, shorter than its " << c << ", dropped at the end" << std::endl;
            // Clearing the store discards the incomplete set, so later calls keep returning -2
            // instead of waiting on it.
            m_storeCount = 0;
            return -2;
        }
        return -3;
    }

    if (firstSampleIndex)
        *firstSampleIndex = m_storeFirstIndex;
    *count = CTarvo4ProtParser::takeWholeSets(m_store, m_storeCount, m_storeFirstIndex, c, capacity, values);
    // m_nextIndex follows m_storeFirstIndex as it stands after the take.
    m_nextIndex = m_storeFirstIndex;
    return 0;
}

int CUSBT4Adapter::setMeasuringRateInHz(int port, float rateHz, int channelCount)
{
    // The form !(rateHz > 0) also rejects NaN.
    if (!(rateHz > 0.0f))
        return -1;
    m_rate = rateHz;
    int period = 0;
    int setsPerBlock = 0;
    int timeUnit = 0;
    // The parser derives the sampling period, sets per block and time unit from the channel count
    // and rate. m_rate and m_samplingPeriod are updated before any write is made.
    m_parser->computeRateSettings(channelCount, rateHz, period, setsPerBlock, timeUnit);
    m_samplingPeriod = period;
    // Port 0 is sent as port 1. The three parameters (26, then 9, then 20) are written in that
    // order, stopping at the first write that returns -1. The result of the last write is
    // returned.
    const int p = port == 0 ? 1 : port;
    if (writeParameter(p, 26, 1, static_cast<std::uint32_t>(setsPerBlock)) == -1)
        return -1;
    if (writeParameter(p, 9, 4, static_cast<std::uint32_t>(period)) == -1)
        return -1;
    return writeParameter(p, 20, 1, static_cast<std::uint32_t>(timeUnit));
}

int CUSBT4Adapter::getMaxChannelsMask(CSensor*, int port)
{
    // The mask is read as the one-byte sensor parameter 7 on the given port.
    return static_cast<int>(readSensorParameter(port, 7, 1));
}

int CUSBT4Adapter::setSensorChannelMask(int port, int mask)
{
    // The mask is stored locally before the write, whatever the write returns.
    m_channelMask = mask;
    return writeParameter(port == 0 ? 1 : port, 28, 1, static_cast<std::uint32_t>(mask));
}

int CUSBT4Adapter::getSensorChannelMask()
{
    // Returns the last mask passed to setSensorChannelMask; it never asks the device.
    return m_channelMask;
}

CTarvo4ProtParser::ParameterValues CUSBT4Adapter::readSensorParameters(int port,
                                                                       const CTarvo4ProtParser::ParameterList& ids)
{
    // Device type 11, an empty list and lists longer than 200 ids all get no values.
    if (m_deviceType == 11 || ids.empty() || ids.size() > 200)
        return {};
    std::uint8_t request[256];
    const int length = m_parser->buildReadSensorParameters(port, ids, request);
    int total = 0;
    for (const auto& [id, size] : ids)
        total += size;
    // The expected reply is the request length plus the sum of the parameter sizes. For example,
    // two 4-byte ids give length + 8. The buffer keeps 8 spare bytes.
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(length + total) + 8);
    // Up to 11 attempts are made. A transport failure waits 10 time units before retrying. A reply
    // that parses to no values is retried at once.
    for (int attempt = 0; attempt < 11; ++attempt) {
        const int got = transact(request, length, reply.data(), length + total);
        if (got < 0) {
            sleepFor(10);
            continue;
        }
        if (auto values = m_parser->parseSensorParametersReply(reply.data(), got, ids, total); values && !values->empty())
            return values;
    }
    return {};
}

void CUSBT4Adapter::getSensorCalibrationParameters(CT4Channel* channel, int port, int channelNumber)
{
    if (!channel)
        return;
    const auto ids = m_parser->getCalibrationParameterList(channelNumber);
    const auto values = readSensorParameters(port, ids);
    // A reply without the whole block leaves the channel uncalibrated.
    if (!values || values->size() < 5 || ids.size() < 5)
        return;
    // The record is set on the channel only when calibrationFromValues accepts the values for this
    // channel number.
    CalibrationCoefficients record;
    if (!CTarvo4ProtParser::calibrationFromValues(*values, channelNumber, record))
        return;
    channel->setValueCalculator(record);
}

int CUSBT4Adapter::setCalibrationValues(int port, int channelIndex, float offset, float gain)
{
    // Offset and gain go to ids 3 * channelIndex + 18 and 3 * channelIndex + 19. Channel 2, for
    // example, writes ids 24 and 25, each as a 4-byte float pattern.
    const std::pair<int, float> writes[] = {{3 * channelIndex + 18, offset}, {3 * channelIndex + 19, gain}};
    int result = -1;
    for (const auto& [id, value] : writes) {
        std::uint8_t request[16];
        const int length = m_parser->buildWriteSensorParameter(port, id, bitsOf(value), 4, request);
        // Stops at the first write that returns -1. Otherwise the gain write's result is returned.
        result = acknowledgedWrite(request, length, true);
        if (result == -1)
            return -1;
    }
    return result;
}

int CUSBT4Adapter::getChannelsValue(int port, int* values, int n)
{
    std::uint8_t request[16];
    const int length = m_parser->buildReadChannelValues(port, request);
    // Asks for two bytes per value plus six; n = 3, for example, reads 12 bytes. The buffer holds
    // at least 16 bytes.
    const int replyLength = 2 * n + 6;
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(std::max(16, replyLength)));
    const int got = transact(request, length, reply.data(), replyLength);
    // Only a transport result of exactly -1 is reported; other negative results fail silently.
    if (got == -1) {
        reportError("getChannelsValue", 20);
        return -1;
    }
    if (got < 0)
        return -1;
    std::int32_t read[5] = {};
    // Only counts from 1 to 5 are accepted. values is written only after a successful parse.
    if (n < 1 || n > 5 || m_parser->parseChannelValuesReply(reply.data(), got, read, n) != 1)
        return -1;
    std::copy_n(read, n, values);
    return 1;
}

int CUSBT4Adapter::getSingleValues(int port, int count, int* values)
{
    // Only the argument order differs from getChannelsValue.
    return getChannelsValue(port, values, count);
}

int CUSBT4Adapter::setSensorChannelRange(int port, int channel, int range)
{
    std::uint8_t request[16];
    const int length = m_parser->buildChannelRange(port, channel, range, request);
    // acknowledgedWrite is called here with false, while setCalibrationValues passes true.
    return acknowledgedWrite(request, length, false);
}

int CUSBT4Adapter::setSensorCommand(int port, int command, int parameter)
{
    std::uint8_t request[16];
    const int length = m_parser->buildSensorCommand(port, command, parameter, request);
    return acknowledgedWrite(request, length, false);
}

int CUSBT4Adapter::sendSensorCommand(int port, int command, int parameter)
{
    // Port 0 is sent as port 1 before the command is built.
    return setSensorCommand(port == 0 ? 1 : port, command, parameter);
}

}  // namespace core
