/*
 * Adds the Trekko-Link's own exchanges to the USB Tarvo4 adapter: lock mode, a card and battery
 * check inside every tenth single-value call, and the SD card listing and file loading. Card
 * exchanges take the base's I/O lock with a timed try, then switch the adapter to mode 4 through
 * ModeScope, which restores the earlier mode however the exchange ends. A load carries a ticket
 * that stops it once m_aborts moves past that ticket. Card state and battery level reach the
 * listener as JSON text through reportError, with codes 34 and 33.
 */
#include "devices/tarvo4/USBT4TrekkoLinkAdapter.h"

#include "core/T4Channel.h"
#include "devices/tarvo4/InterfaceParsers.h"
#include "mathcore/JsonText.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <limits>

namespace core {

namespace {

constexpr std::uint8_t kLockCode = 0x50;
constexpr std::uint8_t kUnlockCode = 0x53;
constexpr std::uint8_t kCardCode = 0x54;
constexpr std::uint8_t kLoadCode = 0x56;
constexpr int kCardMode = 4;

// Only ASCII letters, digits, dot, underscore and hyphen may appear in a load request's file name.
bool allowedNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Restores the adapter's mode when a card operation ends.
class ModeScope {
public:
    // The mode in force at construction comes back in the destructor, so early returns restore it
    // as well.
    ModeScope(CAdapter& adapter, int mode) : m_adapter(adapter), m_previous(adapter.getMode()) { adapter.setMode(mode); }
    ~ModeScope() { m_adapter.setMode(m_previous); }
    ModeScope(const ModeScope&) = delete;
    ModeScope& operator=(const ModeScope&) = delete;

private:
    CAdapter& m_adapter;
    int m_previous;
};

}  // namespace

CUSBT4TrekkoLinkAdapter::CUSBT4TrekkoLinkAdapter() : CUSBT4TrekkoLinkAdapter(createFTDIWrapper()) {}

CUSBT4TrekkoLinkAdapter::CUSBT4TrekkoLinkAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
    setParser(std::make_unique<CTrekkoLink2ProtParser>());
}

void CUSBT4TrekkoLinkAdapter::open()
{
    // Waits 300 ms before the base open. Recording is stopped only on an identified interface, and
    // a failure there is logged rather than thrown.
    sleepFor(300);
    CUSBT4Adapter::open();
    if (!isIdentified())
        return;
    try {
        stopRecording();
    } catch (const std::exception& e) {
        std::cout << "Trekko-Link " << getSerial() << ": stop after open failed: " << e.what() << std::endl;
    }
    sleepFor(100);
}

void CUSBT4TrekkoLinkAdapter::sendLockMode(bool locked)
{
    const std::uint8_t request[] = {0x7D, 0x03, locked ? kLockCode : kUnlockCode, 0x00, 0x00, 0x7E};
    std::uint8_t reply[16] = {};
    int got = transact(request, sizeof request, reply, 6);
    // The first answer is accepted with code 0x38 or 0x51; up to three retries 1 s apart (3 s
    // after a 0xCC answer) accept only 0x51. Nothing reports whether the mode took.
    bool accepted = got == 6 && (reply[2] == 0x38 || reply[2] == 0x51);
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
        if (got == 6 && reply[2] == 0xCC)
            sleepFor(2000);
        sleepFor(1000);
        std::memset(reply, 0, sizeof reply);
        got = transact(request, sizeof request, reply, 6);
        accepted = got == 6 && reply[2] == 0x51;
    }
    sleepFor(200);
}

void CUSBT4TrekkoLinkAdapter::setLocked(bool locked)
{
    sendLockMode(locked);
    // The base's lock state changes whatever the interface answered.
    CUSBT4Adapter::setLocked(locked);
}

int CUSBT4TrekkoLinkAdapter::getSingleValues(int port, int count, int* values)
{
    // The counter cycles 0..9 atomically: seen 5 gives call 6 and a card check, seen 9 gives call
    // 10, stores 0 and reads the battery. Those two calls return -1 with no values, and concurrent
    // callers each get their own slot.
    int call = 0;
    int seen = m_valueCalls.load();
    do
        call = seen % 10 + 1;
    while (!m_valueCalls.compare_exchange_weak(seen, call % 10));
    if (call == 6) {
        checkSdCard();
        return -1;
    }
    if (call == 10) {
        readBatteryLevel();
        return -1;
    }
    return CUSBT4Adapter::getSingleValues(port, count, values);
}

void CUSBT4TrekkoLinkAdapter::getSensorCalibrationParameters(CT4Channel* channel, int port, int channelNumber)
{
    // Channel numbers without a calibration block leave the channel alone.
    if (!channel || parser().getCalibrationParameterList(channelNumber).size() < 5)
        return;
    const int k = channelNumber;
    float* targets[5] = {};
    CalibrationCoefficients record;
    // Parameter ids come from the channel number, each read as 4 bytes: k = 2 reads 21, 22, 23, 36
    // and 35 into offset, gain, third factor, calibration gain and calibration offset.
    const int ids[5] = {3 * k + 15, 3 * k + 16, 3 * k + 17, 2 * k + 32, 2 * k + 31};
    targets[0] = &record.offset;
    targets[1] = &record.gain;
    targets[2] = &record.thirdFactor;
    targets[3] = &record.calibrationGain;
    targets[4] = &record.calibrationOffset;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t value = readSensorParameter(port, ids[i], 4);
        // A failed read leaves the channel as it was, uncalibrated.
        if (value < 0)
            return;
        const auto bits = static_cast<std::uint32_t>(value);
        std::memcpy(targets[i], &bits, sizeof bits);
    }
    record.blockNumber = k;
    channel->setValueCalculator(record);
}

void CUSBT4TrekkoLinkAdapter::parseReceived(int channelCount)
{
    // The first batch is dropped after a 1 s pause when the rate is below 10 Hz; every later batch
    // is parsed as usual.
    const bool first = m_firstBatch;
    m_firstBatch = false;
    if (first && getMeasuringRateInHz() < 10.0f) {
        sleepFor(1000);
        return;
    }
    CUSBT4Adapter::parseReceived(channelCount);
}

int CUSBT4TrekkoLinkAdapter::cardStateOf(const std::uint8_t* bytes, int length)
{
    // Only a 7-byte answer with 0x52 at index 2, 2 at index 4 and 7 at index 5 gives 0. Anything
    // else, an empty answer included, gives 1.
    const bool refused = length == 7 && bytes[2] == 0x52 && bytes[4] == 2 && bytes[5] == 7;
    return refused ? 0 : 1;
}

std::vector<std::uint8_t> CUSBT4TrekkoLinkAdapter::readWaiting(int limit)
{
    std::vector<std::uint8_t> bytes;
    // Reads only bytes already queued, capped at limit; a failed read gives an empty vector.
    const int waiting = transport().getQueueStatus();
    if (waiting <= 0)
        return bytes;
    bytes.resize(static_cast<std::size_t>(std::min(waiting, limit)));
    const int got = transport().read(bytes.data(), static_cast<int>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max(got, 0)));
    return bytes;
}

bool CUSBT4TrekkoLinkAdapter::lockForCard(std::unique_lock<std::timed_mutex>& io)
{
    io = std::unique_lock(ioLock(), std::defer_lock);
    // A card exchange writes to the interface: none to one that is gone.
    return !isGone() && io.try_lock_for(kCardLockWait);
}

void CUSBT4TrekkoLinkAdapter::reportCard(const char* action)
{
    // Sends the escaped serial, the cached card state and the action as JSON, with code 34.
    reportError("{\"serial\":\"" + mathcore::jsonEscape(getSerial()) + "\",\"removed\":" +
                    std::to_string(m_cardState.load()) + ",\"action\":\"" + action + "\"}",
                34);
}

int CUSBT4TrekkoLinkAdapter::checkSdCard()
{
    const std::uint8_t request[] = {0x7D, 0x03, kCardCode, 0x00, 0x00, 0x7E};
    {
        std::unique_lock<std::timed_mutex> io;
        if (!lockForCard(io))
            return m_cardState;  // busy with a load: the card was there when it began
        // A short write returns 0 without touching m_cardState or reporting.
        if (transport().write(request, sizeof request) != static_cast<int>(sizeof request))
            return 0;
        sleepFor(500);
        const std::vector<std::uint8_t> answer = readWaiting(kMaxListBytes);
        m_cardState = cardStateOf(answer.data(), static_cast<int>(answer.size()));
    }
    // Reported after the I/O lock is released at the end of the block.
    reportCard("sdcard");
    return m_cardState;
}

std::vector<SdCardFile> CUSBT4TrekkoLinkAdapter::parseFileList(const std::uint8_t* bytes, std::size_t length)
{
    // Name bytes are collected outside parentheses and size digits inside them. A blank inside
    // skips itself and the next five bytes, and each ')' skips two more: "A.TXT(12 abcde)xy" gives
    // {"A.TXT", 12}.
    std::vector<SdCardFile> files;
    std::string name;
    std::string digits;
    bool inside = false;
    bool unreadable = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '(') {
            inside = true;
        } else if (c == ')') {
            int size = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
            // Entries with an empty, non-numeric or overflowing size are left out.
            if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() && size >= 0)
                files.push_back({name, size});
            else
                unreadable = true;
            name.clear();
            digits.clear();
            inside = false;
            i += 2;  // the two bytes after each entry
        } else if (!inside) {
            name += c;
        } else if (c == ' ') {
            i += 5;  // the blank and the five bytes after it
        } else {
            digits += c;
        }
    }
    if (unreadable)
        std::cout << "Trekko-Link card listing: entries with unreadable sizes left out" << std::endl;
    return files;
}

std::vector<SdCardFile> CUSBT4TrekkoLinkAdapter::listSdCardFiles()
{
    // checkSdCard takes and releases the I/O lock itself and reports the state. The listing takes
    // the lock again afterwards, with mode 4 held only while the card sends it.
    if (checkSdCard() == 0) {
        reportCard("sdcarderror");
        return {};
    }
    const std::uint8_t request[] = {0x7D, 0x03, kCardCode, 0x00, 0x00, 0x7E};
    std::unique_lock<std::timed_mutex> io;
    if (!lockForCard(io))
        return {};
    ModeScope mode(*this, kCardMode);
    if (transport().write(request, sizeof request) != static_cast<int>(sizeof request))
        return {};
    // Waits 300 ms, reads at most kMaxListBytes, then pauses 200 ms before the mode and lock are
    // given back.
    sleepFor(300);
    const std::vector<std::uint8_t> listing = readWaiting(kMaxListBytes);
    std::vector<SdCardFile> files = parseFileList(listing.data(), listing.size());
    sleepFor(200);
    return files;
}

std::vector<std::uint8_t> CUSBT4TrekkoLinkAdapter::buildLoadRequest(const std::string& name)
{
    const std::size_t n = name.size();
    // The last four characters are dropped and the length byte is n - 1: "LOG01.CSV" gives 7D 08
    // 56 FF FE, then "LOG01", then 7E. A name shorter than 5 characters, too long or with other
    // characters gives an empty frame.
    if (n < 5 || n > kMaxFileNameLength || !std::all_of(name.begin(), name.end(), allowedNameCharacter))
        return {};
    std::vector<std::uint8_t> frame = {0x7D, static_cast<std::uint8_t>(n - 1), kLoadCode, 0xFF, 0xFE};
    frame.insert(frame.end(), name.begin(), name.end() - 4);
    frame.push_back(0x7E);
    return frame;
}

std::string CUSBT4TrekkoLinkAdapter::loadSdCardFile(const std::string& name, int size, const std::string& progressId)
{
    // Takes a fresh ticket, so only aborts that come after this call stop the load.
    return loadSdCardFile(name, size, progressId, beginLoadFiles());
}

std::string CUSBT4TrekkoLinkAdapter::loadSdCardFile(const std::string& name, int size, const std::string& progressId,
                                                    LoadTicket load)
{
    const auto aborted = [this, load] { return m_aborts.load() != load; };
    if (aborted())
        return "abort";
    const std::vector<std::uint8_t> request = buildLoadRequest(name);
    if (request.empty()) {
        std::cout << "Trekko-Link " << getSerial() << ": file name refused" << std::endl;
        return "";
    }
    if (checkSdCard() == 0) {
        reportCard("sdcarderror");
        return "";
    }
    std::unique_lock<std::timed_mutex> io;
    if (!lockForCard(io)) {
        std::cout << "Trekko-Link " << getSerial() << ": card busy, file not loaded" << std::endl;
        return "";
    }
    // An abort that came while the card was checked ends the load before the
    // card sends anything.
    if (aborted())
        return "abort";
    // Progress 0 is reported only once the name, the card and the lock have all passed.
    reportProgress(progressId, 0.0f);

    std::string text;
    bool failed = false;
    {
        ModeScope mode(*this, kCardMode);
        failed = transport().write(request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size());
        // Two bytes are expected per unit of size: size 500 expects 1000 bytes, so 250 bytes read
        // report 25.
        const long long expected = 2LL * std::max(size, 0);
        long long lastReported = -10;
        int roundsSinceReport = 0;
        int idleRounds = 0;
        // Polls every 100 ms and ends after six idle rounds in a row, on a read error, on an
        // abort, or at kMaxLoadBytes.
        while (!failed && !aborted()) {
            sleepFor(100);
            ++roundsSinceReport;
            const int waiting = transport().getQueueStatus();
            if (waiting <= 0) {
                if (++idleRounds > 5)
                    break;
                continue;
            }
            idleRounds = 0;
            const std::size_t room = kMaxLoadBytes - text.size();
            std::vector<std::uint8_t> chunk(std::min<std::size_t>(static_cast<std::size_t>(waiting), room));
            const int got = transport().read(chunk.data(), static_cast<int>(chunk.size()));
            if (got < 0)
                break;
            text.append(chunk.begin(), chunk.begin() + got);
            const long long percent = expected > 0 ? static_cast<long long>(text.size()) * 100 / expected : 0;
            // Reports when the percentage rose by more than 5 or after 21 rounds; lastReported
            // starts at -10, so the first data are always reported.
            if (percent - lastReported > 5 || roundsSinceReport >= 21) {
                reportProgress(progressId, static_cast<float>(percent));
                lastReported = percent;
                roundsSinceReport = 0;
            }
            if (text.size() >= kMaxLoadBytes) {
                std::cout << "Trekko-Link " << getSerial() << ": file longer than the load limit" << std::endl;
                break;
            }
        }
        // Decided before the card is given back: an abort after this belongs
        // to the next file of the load.
        failed = failed || aborted();
    }
    // A failed write or an abort returns "abort"; silence or a read error returns the text read so
    // far.
    return failed ? "abort" : text;
}

void CUSBT4TrekkoLinkAdapter::readBatteryLevel()
{
    const std::int64_t value = readParameter(0, 16, 1);
    // Scales the 0-255 reading to 0-100, truncated: 128 gives 50. A failed read gives 0.
    const int level = value < 0 ? 0 : static_cast<int>(static_cast<float>(value) * (100.0f / 255.0f));
    {
        // Written under m_adapterMutex, the same mutex getBatteryLevel reads under.
        std::lock_guard lock(m_adapterMutex);
        m_batteryLevel = level;
    }
    reportError("{\"serial\":\"" + mathcore::jsonEscape(getSerial()) + "\",\"battery\":" + std::to_string(level) +
                    "}",
                33);
}

int CUSBT4TrekkoLinkAdapter::getBatteryLevel() const
{
    std::lock_guard lock(m_adapterMutex);
    return m_batteryLevel;
}

}  // namespace core
