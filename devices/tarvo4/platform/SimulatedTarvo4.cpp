#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include "devices/tarvo4/platform/SimulatedKinds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>

namespace sim {
namespace {

constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr unsigned kDefaultTimeoutMs = 100;
constexpr int kMaxPayload = 252;
constexpr int kNoSensor = 255;
constexpr double kPi = 3.14159265358979323846;

// Request codes of the frame protocol the interface answers.
enum Code : std::uint8_t {
    kReadChannelValues = 0x01,
    kDataFrame = 0x08,
    kChannelValues = 0x09,
    kWriteParameter = 0x11,
    kReadParameter = 0x12,
    kAck = 0x18,
    kParameter = 0x1A,
    kStart = 0x31,
    kStop = 0x32,
    kEndOfMeasurement = 0x38,
    kWriteSensorParameter = 0x41,
    kReadSensorParameters = 0x42,
    kSensorAck = 0x48,
    kSensorParameters = 0x4A,
    kChannelRange = 0x4C,
    kIdentify = 0x52,
    kSensorCommand = 0x63,
};

// Interface parameter ids.
enum Param : int {
    kHardwareVersion = 0,
    kSoftwareVersion = 1,
    kHardwareCode = 3,
    kPeriod = 9,
    kPortCount = 0x0B,
    kTimeUnit = 0x14,
    kSetsPerBlock = 0x1A,
    kChannelMask = 0x1C,
    kDeviceNumber = 0x1D,
};

// Sensor-unit parameter ids.
constexpr int kSensorIdParam = 1;
constexpr int kMaxMaskParam = 7;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::uint16_t productIdFor(const std::string& name) {
    if (startsWith(name, "Tarvo4 Cordo-Link") || startsWith(name, "Tarvo4 Cordo Link")) return 0xD095;
    if (startsWith(name, "Tarvo4 Pomi-Link")) return 0xD093;
    return 0xA303;
}

// The code the interface reports as parameter 3, which the adapter maps to
// its device type.
std::uint32_t hardwareCodeFor(const std::string& name) {
    if (name.find("Alvex Connect") != std::string::npos || name.find("Alvex-Connect") != std::string::npos)
        return 15;
    if (startsWith(name, "Tarvo4 Cordo-Link 2")) return 16;
    if (startsWith(name, "Tarvo4 Pomi-Link")) return 12;
    if (startsWith(name, "Tarvo4 Wavri-Link 2")) return 2;
    if (startsWith(name, "Tarvo4 Trekko-Link")) return 13;
    return 4;
}

// What a sensor unit reports and how its raw readings move.
struct Wave {
    int base = 0;
    int amplitude = 0;
    bool signMagnitude = false;  // words below 0 as bit 15 plus the magnitude; otherwise clamped at 0
};
// The words of one sample set of a unit that streams its own row layout,
// whatever channels are switched on: set number and sampling period in ns.
using RowWords = std::vector<std::uint16_t>;
using RowGenerator = RowWords (*)(std::int64_t set, std::int64_t periodNs);

struct SensorProfile {
    int sensorId;
    std::uint32_t maxMask;
    std::array<Wave, 8> waves;  // by interface channel bit
    RowGenerator row = nullptr;  // none: one wave value per switched-on channel
    int rowWords = 0;
};

// Timer/counter rows: high records (fifth word 1) and low records (fifth word
// the status: gate 1 connected, bit 8, and status nibble 1 in the pair that
// carries a pass) alternate. A pendulum swings through the light gate of gate
// 1, passes 0.6 to 1.4 s apart; the low record after a pass carries its time
// in ms since the start (high words 0), so mode 0 reads the first pass's time
// and mode 1 the time between two passes.
RowWords timerCounterRow(std::int64_t set, std::int64_t periodNs) {
    if (set % 2 == 0) return {0, 0, 0, 0, 1};
    const auto passTime = [](std::int64_t k) { return 1000 * k - 400 + std::lround(200.0 * std::sin(k)); };
    const auto ms = [periodNs](std::int64_t s) { return s * periodNs / 1'000'000; };
    const std::int64_t now = ms(set);
    const std::int64_t before = ms(set - 2);
    std::int64_t k = (now + 600) / 1000 + 1;
    while (k > 0 && passTime(k) > now) --k;
    const bool pass = k > 0 && passTime(k) > before;
    const auto time = static_cast<std::uint16_t>(pass ? passTime(k) & 0xFFFF : 0);
    return {time, 0, 0, 0, static_cast<std::uint16_t>(0x100 | (pass ? 0x10 : 0))};
}

// Raw values chosen to read as a room: PT100 720 = 22.5 °C (1/32 °C steps);
// cold junction 4621 = 22.0 °C (312/65535 °C steps); thermocouples 40 and 80
// = about 95 and 190 µV above the cold junction (156/65535 mV steps), a few
// degrees warmer; pressure 29789 = 1013 hPa (78/65535/35·1000 hPa steps);
// chemistry electrode around 0 = pH 7; conductivity probes 450 = 25 °C
// (tenths above -20 °C) and 17384 = 1000 µS (decade 1, bits 14-15); oxygen
// 209 = 20.9 Vol % and 220 = 22.0 °C (tenths); pH electrode 7000 = pH 7.
// chemistry electrode around 0 = pH 7. Weather (plain blocks): 1013 hPa,
// 22 °C, 45 %, 500 lx, 120 m; pulse 72 per minute (low byte); skin
// conductance 12500 = 12.5 µS; electro-physiology 30 = -30 mV; colorimeter
// 5000 of 10000 = absorbance 0.3.
const SensorProfile kProfiles[] = {
    {1, 0x0F, {{{4621, 15}, {40, 8}, {80, 8}, {60, 40}}}},
    {3, 0x01, {{{720, 32}}}},
    {12, 0x07, {{{4621, 15}, {40, 8}, {80, 8}}}},
    {13, 0x0F, {{{4621, 15}, {40, 8}, {80, 8}, {29789, 30}}}},
    {15, 0x03, {{{3100, 80}, {100, 10}}}},
    {19, 0x01, {{{6, 5}}}},
    // Spirometer at rest: a volume count near its zero (the first value reads
    // as the negated count before the unit zeroes on it), flows and speed
    // with the direction bit set and magnitudes of a few steps.
    {23, 0x0F, {{{2, 2}, {129, 1}, {129, 1}, {130, 2}}}},
    {24, 0x03, {{{3, 3}, {0, 0}}}},
    {39, 0x01, {{{9750, 150}}}},
    // Electricity: 12-bit words, 0..2047 positive; about +5.9 V and +0.3 A.
    {5, 0x03, {{{400, 20}, {100, 10}}}},
    // Magnetic field: signed 16-bit words, 4.92/65535 per step; about -0.015 at gain 1.
    {16, 0x01, {{{200, 20}}}},
    // Energy: an ac voltage and current in sign-magnitude words, about ±1.4 V
    // and ±0.27 A; about 5 W, 50 Hz.
    {20, 0x1F, {{{0, 1000, true}, {0, 1000, true}, {500, 20}, {500, 20}, {500, 5}}}},
    {9, 0x03, {{{450, 10}, {17384, 40}}}},
    {10, 0x03, {{{450, 10}, {17384, 40}}}},
    {11, 0x01, {{{7000, 60}}}},
    {32, 0x03, {{{209, 3}, {220, 5}}}},
    // Force: 4 N and 40 N in 0.01 N steps, about 1.5 N and 10 N; the force
    // plate's direction word 0, then about 25 N in 0.1 N steps; the 10 N
    // sensor's high word 0, then about 0.19 N in 1/154280 N steps.
    {7, 0x01, {{{150, 100}}}},
    {8, 0x01, {{{1000, 300}}}},
    {31, 0x03, {{{0, 0}, {250, 50}}}},
    {37, 0x03, {{{0, 0}, {30000, 10000}}}},
    // Pressure 7 bar: about 1013 hPa in the plain scale; sound level in
    // tenths of a dB, about 55 dB.
    {26, 0x01, {{{1013, 20}}}},
    {29, 0x01, {{{550, 80}}}},
    // Acceleration at rest, z up: 12-bit axes at 1024 counts per g; 16-bit
    // axes at 16384 counts per g (2 g full scale).
    {4, 0x07, {{{120, 60}, {80, 60}, {1024, 20}}}},
    {33, 0x07, {{{900, 600}, {700, 600}, {16384, 300}}}},
    {38, 0x07, {{{900, 600}, {700, 600}, {16384, 300}}}},
    // A cart on a track: position around 1.5 m (mm), speed around 0.3 m/s
    // (mm/s) and acceleration around 0.4 m/s² (0.01 m/s²), both forward.
    {25, 0x07, {{{1500, 500}, {300, 200}, {40, 30}}}},
    {6, 0x1F, {{{1013, 3}, {22, 2}, {45, 5}, {500, 100}, {120, 2}}}},
    {14, 0x03, {{{72, 6}, {128, 100}}}},
    {17, 0x01, {{{30, 20}}}},
    {30, 0x01, {{{12500, 2000}}}},
    {35, 0x0F, {{{5000, 400}, {2500, 300}, {7000, 500}, {9000, 300}}}},
    // Timer/counter: idle, four quiet gates and gate 1 connected.
    {18, 0x1F, {{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0x100, 0}}}, timerCounterRow, 5},
    // Hall-effect unit: 12.5 mV Hall voltage (hundredths), 22.5 °C, 2.0 V
    // (mV), 30 mA (hundredths) and 25 mT (tenths).
    {252, 0x1F, {{{1250, 300}, {2250, 20}, {2000, 50}, {3000, 40}, {250, 60}}}},
};
const SensorProfile kUnknownSensor{0, 0x01, {{{2048, 256}}}};
const SensorProfile kNoSensorProfile{kNoSensor, 0x00, {}};

const SensorProfile& profileFor(int sensorId) {
    if (sensorId == kNoSensor) return kNoSensorProfile;
    for (const auto& profile : kProfiles)
        if (profile.sensorId == sensorId) return profile;
    return kUnknownSensor;
}

std::uint16_t waveValue(const SensorProfile& profile, int bit, std::int64_t setIndex) {
    if (bit < 0 || bit >= static_cast<int>(profile.waves.size())) return 0;
    const Wave& wave = profile.waves[static_cast<std::size_t>(bit)];
    const double phase = 2.0 * kPi * static_cast<double>(setIndex % 200) / 200.0 + 1.3 * bit;
    const long value = wave.base + std::lround(wave.amplitude * std::sin(phase));
    if (wave.signMagnitude)
        return static_cast<std::uint16_t>((value < 0 ? 0x8000 : 0) | std::min<long>(std::labs(value), 0x7FFF));
    return static_cast<std::uint16_t>(std::clamp<long>(value, 0, 0xFFFF));
}

std::uint32_t floatBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void putLE(std::vector<std::uint8_t>& out, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t getLE(const std::uint8_t* bytes, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

std::vector<int> maskBits(std::uint32_t mask) {
    std::vector<int> bits;
    for (int bit = 0; bit < 8; ++bit)
        if (mask & (1u << bit)) bits.push_back(bit);
    return bits;
}

// Whether a frame start with this code and length byte can be a request; a
// stray 0x7D is dropped at once instead of holding up the frames behind it.
bool plausibleRequest(int code, int length) {
    switch (code) {
    case kReadChannelValues:
    case kStart:
    case kStop:
    case kIdentify: return length == 3;
    case kReadParameter: return length == 4;
    case kWriteParameter:
    case kWriteSensorParameter: return length >= 5 && length <= 8;
    case kReadSensorParameters: return length >= 4;
    case kChannelRange: return length == 5;
    case kSensorCommand: return length == 6;
    default: return false;
    }
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

class CInterface;

// A handle of the simulated driver: the interface it opened and the plug-in
// it belongs to. Its fields are guarded by the interface's mutex.
class CSimPort : public ftdi::Port {
public:
    CSimPort(std::shared_ptr<CInterface> device, unsigned generation)
        : device(std::move(device)), generation(generation) {}

    const std::shared_ptr<CInterface> device;
    const unsigned generation;
    bool closed = false;
    bool wakePending = false;  // a wakeWaiters not yet taken by a wait
    unsigned readTimeoutMs = kDefaultTimeoutMs;
    unsigned writeTimeoutMs = kDefaultTimeoutMs;
};

class CInterface : public CSimulatedTarvo4 {
public:
    // steadyClock: the clock is the steady clock, so waits can sleep until the
    // next data frame is due; any other clock is only looked at again soon.
    CInterface(const InterfaceSetup& setup, int slot, std::function<Clock::time_point()> clock, bool steadyClock)
        : m_setup(setup),
          m_productId(productIdFor(setup.productName)),
          m_locationId((static_cast<std::uint32_t>(0x14 + slot) & 0xFF) << 24 | 0x00100000u),
          m_address(static_cast<std::uint16_t>(2 + slot % 120)),
          m_clock(std::move(clock)),
          m_steadyClock(steadyClock),
          m_createdAt(m_clock()),
          m_kind(kindProtocolFor(setup)) {
        resetInterface();
        loadSensor(setup.sensorId);
    }

    // ---- CSimulatedTarvo4
    const InterfaceSetup& setup() const override { return m_setup; }

    void unplug() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_plugged) return;
        m_plugged = false;
        ++m_generation;  // every handle of this plug-in is dead from now on
        m_measuring = false;
        m_queue.clear();
        m_inbox.clear();
        m_changed.notify_all();
    }

    void plug() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_plugged) return;
        m_plugged = true;
        resetInterface();  // a fresh device; the sensor unit keeps its own memory
    }

    bool isPlugged() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_plugged;
    }

    void setSensorId(int sensorId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        loadSensor(sensorId);
    }

    bool isMeasuring() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_measuring;
    }

    std::vector<Write> writes() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

    int startCount() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_startCount;
    }

    long long requestCount() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    long long setsStreamed() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_setsSent;
    }

    void setLinkDown(bool down) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_linkDown = down;
        m_changed.notify_all();
    }

    // ---- what the bus needs
    std::uint16_t productId() const { return m_productId; }
    std::uint32_t locationId() const { return m_locationId; }
    std::uint16_t address() const { return m_address; }
    // The number an open by location names: high byte of the location id
    // times 256 plus the address.
    std::uint32_t locationNumber() const { return (m_locationId >> 24) * 256u + m_address; }

    bool isOpen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return openLocked();
    }

    ftdi::Status open(const std::shared_ptr<CInterface>& self, ftdi::Handle& handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_plugged) return ftdi::kDeviceNotFound;
        if (openLocked()) return ftdi::kDeviceNotOpened;  // one handle at a time, as the chip
        auto port = std::make_shared<CSimPort>(self, m_generation);
        m_openPort = port;
        handle = port;
        return ftdi::kOk;
    }

    // Runs op on a live handle under the interface's mutex.
    template <typename Op>
    ftdi::Status withPort(CSimPort& port, Op op) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (port.closed) return ftdi::kInvalidHandle;
        if (!alive(port)) return ftdi::kIoError;
        return op(lock);
    }

    ftdi::Status close(CSimPort& port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (port.closed) return ftdi::kInvalidHandle;
        const bool wasAlive = alive(port);
        port.closed = true;
        m_changed.notify_all();
        return wasAlive ? ftdi::kOk : ftdi::kIoError;
    }

    // The caller holds the mutex (inside withPort).
    void receiveLocked(const std::uint8_t* data, unsigned count) {
        pumpLocked();
        m_inbox.insert(m_inbox.end(), data, data + count);
        std::size_t pos = 0;
        for (;;) {
            while (pos < m_inbox.size() && m_inbox[pos] != 0x7D) ++pos;
            if (pos + 3 > m_inbox.size()) break;  // need start, length and code
            const int length = m_inbox[pos + 1];
            const int code = m_inbox[pos + 2];
            if (!plausibleRequest(code, length) && !(m_kind && m_kind->plausible(code, length))) {
                ++pos;
                continue;
            }
            const std::size_t end = pos + static_cast<std::size_t>(length) + 2;
            if (end >= m_inbox.size()) break;  // the rest comes with a later write
            if (m_inbox[end] != 0x7E) {
                ++pos;
                continue;
            }
            handleRequest(&m_inbox[pos], length);
            pos = end + 1;
        }
        m_inbox.erase(m_inbox.begin(), m_inbox.begin() + static_cast<std::ptrdiff_t>(pos));
        m_changed.notify_all();
    }

    unsigned queuedLocked() {
        pumpLocked();
        return static_cast<unsigned>(m_queue.size());
    }

    void purgeLocked(int mask) {
        if (mask & ftdi::kPurgeReceive) {
            pumpLocked();  // what arrived before the purge goes with it
            m_queue.clear();
        }
        if (mask & ftdi::kPurgeTransmit) m_inbox.clear();
    }

    // Waits, with the lock, until count bytes are queued or the port's read
    // time-out (real time) has passed; then hands over what is there.
    ftdi::Status readLocked(std::unique_lock<std::mutex>& lock, CSimPort& port, std::uint8_t* buffer, unsigned count,
                            unsigned& got) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(port.readTimeoutMs);
        for (;;) {
            pumpLocked();
            if (m_queue.size() >= count || std::chrono::steady_clock::now() >= deadline) break;
            m_changed.wait_until(lock, nextLook(deadline));
            if (port.closed) return ftdi::kInvalidHandle;
            if (!alive(port)) return ftdi::kIoError;
        }
        const auto n = std::min<std::size_t>(count, m_queue.size());
        std::copy_n(m_queue.begin(), n, buffer);
        m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(n));
        got = static_cast<unsigned>(n);
        return ftdi::kOk;
    }

    // Waits, with the lock, until bytes are queued, the time-out (real time)
    // has passed or a wakeWaiters came; then gives the count queued.
    ftdi::Status waitLocked(std::unique_lock<std::mutex>& lock, CSimPort& port, unsigned timeoutMs,
                            unsigned& queued) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pumpLocked();
            if (!m_queue.empty() || port.wakePending || std::chrono::steady_clock::now() >= deadline) break;
            m_changed.wait_until(lock, nextLook(deadline));
            if (port.closed) return ftdi::kInvalidHandle;
            if (!alive(port)) return ftdi::kIoError;
        }
        port.wakePending = false;
        queued = static_cast<unsigned>(m_queue.size());
        return ftdi::kOk;
    }

    void wakeLocked(CSimPort& port) {
        port.wakePending = true;
        m_changed.notify_all();
    }

private:
    // When a waiter looks at the queue again: on the steady clock when the
    // next data frame is due (or at the deadline), on any other clock soon,
    // as nobody signals its time.
    std::chrono::steady_clock::time_point nextLook(std::chrono::steady_clock::time_point deadline) const {
        if (!m_steadyClock) return std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        if (!m_measuring || m_periodNs <= 0 || m_channels.empty()) return deadline;
        const auto due = m_startTime + std::chrono::nanoseconds((m_setsSent + m_setsPerFrame) * m_periodNs);
        return std::min(deadline, due);
    }

    bool openLocked() const {
        auto port = m_openPort.lock();
        return port && !port->closed && port->generation == m_generation && m_plugged;
    }

    bool alive(const CSimPort& port) const { return m_plugged && !m_linkDown && port.generation == m_generation; }

    void resetInterface() {
        m_params = {
            {kHardwareVersion, 0x0002},  // shown "2.0"
            {kSoftwareVersion, 0x0107},  // shown "1.7"
            {kHardwareCode, hardwareCodeFor(m_setup.productName)},
            {kPeriod, 100},
            {kPortCount, 0},
            {kTimeUnit, 2},
            {kSetsPerBlock, 4},
            {kChannelMask, 0x01},
            {kDeviceNumber, 0},
        };
        m_paramSizes.clear();
        if (m_kind) m_kind->addParameters(m_params, m_paramSizes);
        m_measuring = false;
        m_queue.clear();
        m_inbox.clear();
    }

    void loadSensor(int sensorId) {
        m_sensorId = sensorId;
        const SensorProfile& profile = profileFor(sensorId);
        m_sensorParams.clear();
        m_sensorParamSizes.clear();
        m_sensorParams[kSensorIdParam] = static_cast<std::uint32_t>(sensorId) & 0xFF;
        m_sensorParams[kMaxMaskParam] = profile.maxMask;
        if (m_kind) m_kind->addSensorParameters(m_sensorParams);
        for (int k = 1; k <= 5; ++k) {
            m_sensorParams[3 * k + 15] = floatBits(0.0f);  // offset
            m_sensorParams[3 * k + 16] = floatBits(1.0f);  // gain
            m_sensorParams[3 * k + 17] = floatBits(0.0f);  // third factor
            m_sensorParams[2 * k + 31] = floatBits(0.0f);  // calibration offset
            m_sensorParams[2 * k + 32] = floatBits(1.0f);  // calibration gain
        }
        if (m_kind) m_kind->addSensorParameters(m_sensorParams);
    }

    int paramSize(int id) const {
        switch (id) {
        case kHardwareVersion:
        case kSoftwareVersion:
        case kHardwareCode:
        case kPortCount: return 2;
        case kPeriod: return 4;
        case kTimeUnit:
        case kSetsPerBlock:
        case kChannelMask:
        case kDeviceNumber: return 1;
        default: {
            const auto written = m_paramSizes.find(id);
            return written != m_paramSizes.end() ? written->second : 2;
        }
        }
    }

    int sensorParamSize(int id) const {
        if (id == kSensorIdParam || id == kMaxMaskParam) return 1;
        if (id >= 18 && id <= 42) return 4;
        const auto written = m_sensorParamSizes.find(id);
        return written != m_sensorParamSizes.end() ? written->second : 1;
    }

    std::uint32_t valueOf(const std::map<int, std::uint32_t>& values, int id) const {
        const auto found = values.find(id);
        return found != values.end() ? found->second : 0;
    }

    // One entry of a parameter reply: the id, then its value in size bytes.
    void putEntry(std::vector<std::uint8_t>& reply, const std::map<int, std::uint32_t>& values, int id,
                  int size) const {
        reply.push_back(static_cast<std::uint8_t>(id));
        putLE(reply, valueOf(values, id), size);
    }

    void queueFrame(std::uint8_t code, int port, const std::vector<std::uint8_t>& payload) {
        m_queue.push_back(0x7D);
        m_queue.push_back(static_cast<std::uint8_t>(payload.size() + 3));
        m_queue.push_back(code);
        m_queue.push_back(static_cast<std::uint8_t>(port & 0xFF));
        m_queue.push_back(static_cast<std::uint8_t>((port >> 8) & 0xFF));
        m_queue.insert(m_queue.end(), payload.begin(), payload.end());
        m_queue.push_back(0x7E);
    }

    // A parameter write: keeps the value and its size and records the write.
    void storeWrite(std::map<int, std::uint32_t>& values, std::map<int, int>& sizes, int code, int port,
                    const std::uint8_t* payload, int payloadSize) {
        const int id = payload[0];
        const int size = payloadSize - 1;
        const std::uint32_t value = getLE(payload + 1, size);
        values[id] = value;
        sizes[id] = size;
        m_writes.push_back({code, port, id, value});
    }

    void handleRequest(const std::uint8_t* frame, int length) {
        const int code = frame[2];
        const int port = frame[3] | frame[4] << 8;
        const std::uint8_t* payload = frame + 5;
        const int payloadSize = length - 3;
        std::vector<std::uint8_t> reply;
        ++m_requests;
        if (m_kind && m_kind->ownsRequest(code, length, port)) {
            handleKindRequest(frame, length, port);
            return;
        }

        switch (code) {
        case kReadParameter:
            putEntry(reply, m_params, payload[0], paramSize(payload[0]));
            queueFrame(kParameter, port, reply);
            break;
        case kWriteParameter:
            storeWrite(m_params, m_paramSizes, code, port, payload, payloadSize);
            queueFrame(kAck, 0, reply);
            break;
        case kReadSensorParameters: {
            if (payloadSize == 1) {
                putEntry(reply, m_sensorParams, payload[0], sensorParamSize(payload[0]));
            } else {
                if (payloadSize * 5 > kMaxPayload) break;  // the answer would not fit one frame
                for (int i = 0; i < payloadSize; ++i) putEntry(reply, m_sensorParams, payload[i], 4);
            }
            queueFrame(kSensorParameters, port, reply);
            break;
        }
        case kWriteSensorParameter:
            storeWrite(m_sensorParams, m_sensorParamSizes, code, port, payload, payloadSize);
            queueFrame(kSensorAck, 0, reply);
            break;
        case kChannelRange:
            m_writes.push_back({code, port, payload[0], payload[1]});
            if (m_kind) m_kind->noteWrite(code, payload[0], payload[1]);
            queueFrame(kAck, 0, reply);
            break;
        case kSensorCommand:
            m_writes.push_back({code, port, payload[0], getLE(payload + 1, 2)});
            if (m_kind) m_kind->noteWrite(code, payload[0], getLE(payload + 1, 2));
            queueFrame(kAck, 0, reply);
            break;
        case kReadChannelValues: {
            const SensorProfile& profile = profileFor(m_sensorId);
            std::vector<int> bits = maskBits(valueOf(m_sensorParams, kMaxMaskParam));
            if (bits.empty()) bits.push_back(0);
            if (bits.size() > 5) bits.resize(5);
            const auto tenths =
                std::chrono::duration_cast<std::chrono::milliseconds>(m_clock() - m_createdAt).count() / 100;
            for (int bit : bits) putLE(reply, waveValue(profile, bit, tenths), 2);
            queueFrame(kChannelValues, port, reply);
            break;
        }
        case kStart: start(); break;
        case kStop: stop(); break;
        case kIdentify:  // the interface blinks; nothing comes back
            m_writes.push_back({code, port, 0, 0});
            break;
        default: handleKindRequest(frame, length, port); break;
        }
    }

    void handleKindRequest(const std::uint8_t* frame, int length, int port) {
        std::vector<std::uint8_t> out;
        std::uint32_t recorded = 0;
        if (!m_kind || !m_kind->handle(frame, length, out, recorded)) return;
        m_queue.insert(m_queue.end(), out.begin(), out.end());
        // Reads of the common frames that the kind answers are no writes; a
        // parameter write names its parameter.
        const int code = frame[2];
        if (code == kReadParameter || code == kReadSensorParameters || code == kReadChannelValues) return;
        m_writes.push_back({code, port, code == kWriteParameter && length > 3 ? frame[5] : 0, recorded});
    }

    void start() {
        ++m_startCount;
        m_measuring = true;
        m_startTime = m_clock();
        m_setsSent = 0;
        m_channels = maskBits(valueOf(m_params, kChannelMask));
        static constexpr std::int64_t kUnitNs[] = {1, 1000, 1000000, 1000000000};
        const std::uint32_t unit = valueOf(m_params, kTimeUnit);  // 0 ns, 1 µs, 2 ms, 3 s; others read as ms
        m_periodNs = static_cast<std::int64_t>(valueOf(m_params, kPeriod)) * kUnitNs[unit < 4 ? unit : 2];
        const SensorProfile& profile = profileFor(m_sensorId);
        const int channels = profile.row ? profile.rowWords : std::max<int>(1, static_cast<int>(m_channels.size()));
        const int fit = (kMaxPayload - 4) / (2 * channels);
        m_setsPerFrame = std::clamp<int>(static_cast<int>(valueOf(m_params, kSetsPerBlock)), 1, fit);
        if (const int kindFit = m_kind ? m_kind->maxSetsPerFrame(m_channels) : 0; kindFit > 0) {
            // About 25 frames a second.
            const std::int64_t perFrame = 40'000'000 / std::max<std::int64_t>(m_periodNs, 1);
            m_setsPerFrame = static_cast<int>(std::clamp<std::int64_t>(perFrame, 1, kindFit));
        }
    }

    void stop() {
        if (m_measuring) {
            pumpLocked();
            // The sets already due go out too, in frames that may be short.
            std::int64_t rest = setsDue() - m_setsSent;
            while (rest > 0) {
                const int sets = static_cast<int>(std::min<std::int64_t>(rest, m_setsPerFrame));
                rest -= queueDataFrame(sets);
            }
            m_measuring = false;
            if (m_kind) {
                std::vector<std::uint8_t> after;
                m_kind->afterLastData(after);
                m_queue.insert(m_queue.end(), after.begin(), after.end());
            }
        }
        queueFrame(kEndOfMeasurement, 0, {});
        queueFrame(kEndOfMeasurement, 0, {});
    }

    std::int64_t setsDue() const {
        if (m_periodNs <= 0 || m_channels.empty()) return 0;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock() - m_startTime).count();
        return elapsed > 0 ? elapsed / m_periodNs : 0;
    }

    // Appends the whole data frames due by now.
    void pumpLocked() {
        if (m_kind) {
            std::vector<std::uint8_t> out;
            m_kind->produce(out);
            m_queue.insert(m_queue.end(), out.begin(), out.end());
        }
        if (!m_measuring) return;
        const std::int64_t due = setsDue();
        while (due - m_setsSent >= m_setsPerFrame) queueDataFrame(m_setsPerFrame);
    }

    // The sets put into the frame.
    int queueDataFrame(int sets) {
        const SensorProfile& profile = profileFor(m_sensorId);
        std::vector<std::uint8_t> payload;
        if (m_kind) {
            if (const int own = m_kind->dataPayload(m_setsSent, sets, m_channels, payload); own > 0) {
                queueFrame(kDataFrame, 0, payload);
                m_setsSent += own;
                return own;
            }
        }
        payload.reserve(4 + 2 * sets * m_channels.size());
        putLE(payload, static_cast<std::uint32_t>(m_setsSent), 4);
        for (int s = 0; s < sets; ++s) {
            if (profile.row) {
                for (std::uint16_t word : profile.row(m_setsSent + s, m_periodNs)) putLE(payload, word, 2);
                continue;
            }
            for (int bit : m_channels) putLE(payload, waveValue(profile, bit, m_setsSent + s), 2);
        }
        queueFrame(kDataFrame, 0, payload);
        m_setsSent += sets;
        return sets;
    }

    const InterfaceSetup m_setup;
    const std::uint16_t m_productId;
    const std::uint32_t m_locationId;
    const std::uint16_t m_address;
    const std::function<Clock::time_point()> m_clock;
    const bool m_steadyClock;
    const Clock::time_point m_createdAt;
    const std::unique_ptr<CKindProtocol> m_kind;  // requests of this kind only; may be null

    mutable std::mutex m_mutex;  // guards everything below and the fields of its handles
    std::condition_variable m_changed;
    bool m_plugged = true;
    bool m_linkDown = false;
    unsigned m_generation = 0;  // counts unplugs; a handle lives within one
    std::weak_ptr<CSimPort> m_openPort;
    std::map<int, std::uint32_t> m_params;
    std::map<int, int> m_paramSizes;  // sizes of written parameters the table does not know
    int m_sensorId = kNoSensor;
    std::map<int, std::uint32_t> m_sensorParams;
    std::map<int, int> m_sensorParamSizes;
    std::vector<std::uint8_t> m_inbox;  // request bytes not yet forming a whole frame
    std::deque<std::uint8_t> m_queue;   // bytes to the host
    std::vector<Write> m_writes;
    int m_startCount = 0;
    long long m_requests = 0;
    bool m_measuring = false;
    Clock::time_point m_startTime{};
    std::int64_t m_setsSent = 0;
    std::int64_t m_periodNs = 0;
    int m_setsPerFrame = 1;
    std::vector<int> m_channels;  // interface channel bits streamed, ascending
};

class CBus : public CSimulatedBus {
public:
    explicit CBus(std::function<Clock::time_point()> clock) : m_clock(std::move(clock)), m_steadyClock(!m_clock) {
        if (!m_clock) m_clock = [] { return Clock::now(); };
    }

    std::shared_ptr<CSimulatedTarvo4> add(const InterfaceSetup& setup) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto device = std::make_shared<CInterface>(setup, static_cast<int>(m_interfaces.size()), m_clock, m_steadyClock);
        m_interfaces.push_back(device);
        return device;
    }

    std::shared_ptr<CSimulatedTarvo4> find(const std::string& serial) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& device : m_interfaces)
            if (device->setup().serial == serial) return device;
        return nullptr;
    }

    // ---- usbregistry::Registry
    bool walk(std::vector<usbregistry::Entry>& entries) override {
        entries.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& device : m_interfaces) {
            if (!device->isPlugged()) continue;
            entries.push_back({device->setup().productName, kFtdiVendor, device->productId(), device->locationId(),
                               device->address(), true});
        }
        return true;
    }

    // ---- ftdi::Driver
    ftdi::Status createDeviceInfoList(unsigned& count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_infoList.clear();
        for (const auto& device : m_interfaces) {
            if (!device->isPlugged()) continue;
            ftdi::DeviceDetail detail;
            detail.flags = device->isOpen() ? ftdi::kFlagOpened : 0;
            detail.type = 5;
            detail.id = static_cast<unsigned>(kFtdiVendor) << 16 | device->productId();
            detail.locationId = device->locationNumber();
            detail.serialNumber = device->setup().serial;
            detail.description = device->setup().productName;
            m_infoList.push_back(detail);
        }
        count = static_cast<unsigned>(m_infoList.size());
        return ftdi::kOk;
    }

    ftdi::Status getDeviceInfoDetail(unsigned index, ftdi::DeviceDetail& detail) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_infoList.size()) return ftdi::kDeviceNotFound;
        detail = m_infoList[index];
        return ftdi::kOk;
    }

    ftdi::Status setVidPid(unsigned, unsigned) override { return ftdi::kOk; }

    ftdi::Status openEx(const std::string& arg, int by, ftdi::Handle& handle) override {
        handle.reset();
        std::shared_ptr<CInterface> target;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const unsigned long location = std::strtoul(arg.c_str(), nullptr, 10);
            for (const auto& device : m_interfaces) {
                if (!device->isPlugged()) continue;
                const bool match = (by == ftdi::kOpenBySerialNumber && device->setup().serial == arg) ||
                                   (by == ftdi::kOpenByDescription && device->setup().productName == arg) ||
                                   (by == ftdi::kOpenByLocation && device->locationNumber() == location);
                if (match) {
                    target = device;
                    break;
                }
            }
        }
        if (!target) return ftdi::kDeviceNotFound;
        return target->open(target, handle);
    }

    ftdi::Status setBaudRate(const ftdi::Handle& handle, unsigned) override { return accept(handle); }
    ftdi::Status setDataCharacteristics(const ftdi::Handle& handle, int, int, int) override { return accept(handle); }
    ftdi::Status setFlowControl(const ftdi::Handle& handle, int, int, int) override { return accept(handle); }

    ftdi::Status setTimeouts(const ftdi::Handle& handle, unsigned readMs, unsigned writeMs) override {
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [&](std::unique_lock<std::mutex>&) {
            port->readTimeoutMs = readMs;
            port->writeTimeoutMs = writeMs;
            return ftdi::kOk;
        });
    }

    ftdi::Status purge(const ftdi::Handle& handle, int mask) override {
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [&](std::unique_lock<std::mutex>&) {
            port->device->purgeLocked(mask);
            return ftdi::kOk;
        });
    }

    ftdi::Status write(const ftdi::Handle& handle, const std::uint8_t* data, unsigned count,
                       unsigned& written) override {
        written = 0;
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [&](std::unique_lock<std::mutex>&) {
            port->device->receiveLocked(data, count);
            written = count;
            return ftdi::kOk;
        });
    }

    ftdi::Status read(const ftdi::Handle& handle, std::uint8_t* buffer, unsigned count, unsigned& got) override {
        got = 0;
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [&](std::unique_lock<std::mutex>& lock) {
            return port->device->readLocked(lock, *port, buffer, count, got);
        });
    }

    ftdi::Status getQueueStatus(const ftdi::Handle& handle, unsigned& queued) override {
        queued = 0;
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [&](std::unique_lock<std::mutex>&) {
            queued = port->device->queuedLocked();
            return ftdi::kOk;
        });
    }

    ftdi::Status waitForReceive(const ftdi::Handle& handle, unsigned timeoutMs, unsigned& queued) override {
        queued = 0;
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [&](std::unique_lock<std::mutex>& lock) {
            return port->device->waitLocked(lock, *port, timeoutMs, queued);
        });
    }

    ftdi::Status wakeWaiters(const ftdi::Handle& handle) override {
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [&](std::unique_lock<std::mutex>&) {
            port->device->wakeLocked(*port);
            return ftdi::kOk;
        });
    }

    ftdi::Status getStatus(const ftdi::Handle& handle, unsigned& rxQueue, unsigned& txQueue,
                           unsigned& events) override {
        rxQueue = txQueue = events = 0;
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [&](std::unique_lock<std::mutex>&) {
            rxQueue = port->device->queuedLocked();
            return ftdi::kOk;
        });
    }

    ftdi::Status resetDevice(const ftdi::Handle& handle) override { return accept(handle); }

    ftdi::Status close(const ftdi::Handle& handle) override {
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->close(*port);
    }

private:
    static CSimPort* portOf(const ftdi::Handle& handle) { return dynamic_cast<CSimPort*>(handle.get()); }

    ftdi::Status accept(const ftdi::Handle& handle) {
        auto* port = portOf(handle);
        if (!port) return ftdi::kInvalidHandle;
        return port->device->withPort(*port, [](std::unique_lock<std::mutex>&) { return ftdi::kOk; });
    }

    std::function<Clock::time_point()> m_clock;
    const bool m_steadyClock;  // no clock was given
    mutable std::mutex m_mutex;  // guards the two lists; taken before an interface's mutex
    std::vector<std::shared_ptr<CInterface>> m_interfaces;  // in the order they were added
    std::vector<ftdi::DeviceDetail> m_infoList;             // the last createDeviceInfoList
};

}  // namespace

std::vector<InterfaceSetup> parseInterfaceSetups(const std::string& text) {
    std::vector<InterfaceSetup> specs;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        auto end = text.find(';', begin);
        if (end == std::string::npos) end = text.size();
        const std::string entry = trim(text.substr(begin, end - begin));
        begin = end + 1;
        if (entry.empty()) continue;
        // Quivo sensors and network interfaces have parsers of their own.
        if (const auto bar = entry.find('|'); bar != std::string::npos) {
            const std::string kind = trim(entry.substr(0, bar));
            if (kind == "Quivo USB" || kind == "Quivo BLE" || kind == "Wavri-Link 2 network")
                continue;
        }

        std::vector<std::string> fields;
        std::size_t fieldBegin = 0;
        for (;;) {
            const auto bar = entry.find('|', fieldBegin);
            fields.push_back(trim(entry.substr(fieldBegin, bar == std::string::npos ? bar : bar - fieldBegin)));
            if (bar == std::string::npos) break;
            fieldBegin = bar + 1;
        }
        bool ok = fields.size() == 3 && !fields[0].empty() && !fields[1].empty() && !fields[2].empty();
        int sensorId = 0;
        if (ok) {
            char* rest = nullptr;
            const long value = std::strtol(fields[2].c_str(), &rest, 10);
            ok = *rest == '\0' && value >= 0 && value <= 255;
            sensorId = static_cast<int>(value);
        }
        if (!ok) {
            std::cout << "Skipping simulated interface \"" << entry
                      << "\": expected <USB product name>|<serial>|<sensor id>" << std::endl;
            continue;
        }
        specs.push_back({fields[0], fields[1], sensorId});
    }
    return specs;
}

std::unique_ptr<CKindProtocol> kindProtocolFor(const InterfaceSetup& setup) {
    for (auto* make : {trekkoLinkProtocol, alvexLinkProtocol, hallEffectUnitProtocol, digiFGProtocol})
        if (auto kind = make(setup))
            return kind;
    return nullptr;
}

std::shared_ptr<CSimulatedBus> createSimulatedBus(std::function<Clock::time_point()> clock) {
    return std::make_shared<CBus>(std::move(clock));
}

std::shared_ptr<CSimulatedBus> installSimulatedBus(const std::vector<InterfaceSetup>& interfaces) {
    auto bus = createSimulatedBus();
    for (const auto& setup : interfaces) bus->add(setup);
    ftdi::installDriver(bus);
    usbregistry::installRegistry(bus);
    return bus;
}

}  // namespace sim
