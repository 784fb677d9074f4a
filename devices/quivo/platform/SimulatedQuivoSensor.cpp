#include "devices/quivo/platform/SimulatedQuivoSensor.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kMaxCommandLog = 4096;
constexpr std::size_t kMaxOutboxBytes = 4u << 20;
constexpr std::size_t kMaxPacket = 65536;
constexpr int kMaxMessage = 255;
constexpr std::uint8_t kSampleType = 0x01;  // 16-bit samples

// Host commands and the sensor's replies and events.
enum Code : std::uint8_t {
    kEvent = 0xA0,
    kStart = 0xA2,
    kIdleValues = 0xA3,
    kStop = 0xA4,
    kChannelInfo = 0xA5,
    kChannelParameters = 0xA6,
    kChannelOffset = 0xA7,
    kRate = 0xA8,
    kSetName = 0xAA,
    kPrepare = 0xAB,
    kIdentify = 0xAD,
    kSetClock = 0xAE,
    kFactoryCalibration = 0xAF,
    kList = 0xC2,
    kRead = 0xC3,
    kScheduledInfo = 0xC4,
    kScheduledDuration = 0xC5,
    kCreate = 0xCA,
    kNameRequest = 0xCD,
    kDelete = 0xCE,
    kData = 0xB2,
    kIdleReply = 0xB3,
    kChannelReply = 0xB5,
    kIdentReply = 0xBD,
    kListEntry = 0xD2,
    kOfflineData = 0xD3,
    kScheduledReply = 0xD4,
    kDurationReply = 0xD5,
    kCreateReply = 0xDA,
    kNameReply = 0xDD,
    kDeleteReply = 0xDE,
};

constexpr std::uint8_t kCreateAccepted = 1;
constexpr std::uint8_t kCreateRefused = 2;
constexpr std::uint8_t kDeleted = 1;
constexpr std::uint8_t kNotFound = 2;

// 24-bit offset coding: v >= 0 as v + 0x800000, v < 0 as |v|.
void put24(std::uint8_t* at, int v) {
    std::uint32_t field = v >= 0 ? static_cast<std::uint32_t>(v) + 0x800000u : static_cast<std::uint32_t>(-v);
    at[0] = field & 0xFF;
    at[1] = (field >> 8) & 0xFF;
    at[2] = (field >> 16) & 0xFF;
}

void put16(std::uint8_t* at, std::uint32_t v) {
    at[0] = v & 0xFF;
    at[1] = (v >> 8) & 0xFF;
}

std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t toSeconds(const QuivoCivilTime& t) {
    return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

QuivoCivilTime fromSeconds(std::int64_t s) {
    std::int64_t z = (s >= 0 ? s : s - 86399) / 86400;
    const std::int64_t secs = s - z * 86400;
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    QuivoCivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    return t;
}

bool validCivil(int year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// The rate codes' Hz in double precision, for the stream's clock.
double rateHz(int code) {
    switch (code) {
    case 2: return 200;
    case 3: return 100;
    case 4: return 50;
    case 5: return 20;
    case 6: return 10;
    case 7: return 5;
    case 8: return 2;
    case 9: return 1;
    case 10: return 0.5;
    case 11: return 0.2;
    case 12: return 0.1;
    case 13: return 0.05;
    case 14: return 1.0 / 60;
    case 15: return 1.0 / 120;
    case 16: return 1.0 / 300;
    case 17: return 1.0 / 600;
    case 18: return 1.0 / 1200;
    case 19: return 1.0 / 3600;
    case 20: return 1000;
    case 21: return 2000;
    case 24: return 5000;
    case 25: return 500;
    case 26: return 10000;
    case 27: return 20000;
    case 28: return 50000;
    case 29: return 100000;
    case 30: return 8000;
    case 31: return 16000;
    case 32: return 32000;
    default: return -1;
    }
}

std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

std::vector<int> CSimulatedQuivoSensor::simulatedTypeIds() {
    std::vector<int> ids;
    for (const auto& kind : simulatedQuivoKinds()) ids.push_back(kind.typeId);
    return ids;
}

bool CSimulatedQuivoSensor::isSimulatedType(int typeId) { return findSimulatedQuivoKind(typeId) != nullptr; }

float CSimulatedQuivoSensor::rateFromCode(int code) { return static_cast<float>(rateHz(code)); }

CSimulatedQuivoSensor::CSimulatedQuivoSensor(QuivoSensorSetup setup, std::function<Clock::time_point()> clock)
    : CSimulatedQuivoSensor(std::move(setup), Options{}, std::move(clock)) {}

CSimulatedQuivoSensor::CSimulatedQuivoSensor(QuivoSensorSetup setup, Options options,
                                             std::function<Clock::time_point()> clock)
    : typeId_(setup.typeId), options_(options), clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {
    const SimulatedQuivoKind* kind = findSimulatedQuivoKind(typeId_);
    if (!kind) throw std::invalid_argument("no simulated Quivo sensor of type " + std::to_string(typeId_));
    kind_ = kind;
    if (kind->behaviour) behaviour_ = kind->behaviour();
    typeCode_ = kind->typeCode;
    kindName_ = kind->name;
    rateCodes_ = kind->rateCodes;
    rateCode_ = defaultRateCode();

    const std::string& s = setup.serial;
    bool hex = s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) { return hexDigitValue(c) >= 0; });
    if (hex) {
        for (int i = 0; i < 6; ++i) serial_[i] = static_cast<std::uint8_t>(hexDigitValue(s[2 * i]) * 16 + hexDigitValue(s[2 * i + 1]));
    } else {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        for (int i = 0; i < 6; ++i) serial_[i] = static_cast<std::uint8_t>(h >> (8 * i));
        serial_[0] |= 0xA0;  // a letter among the digits, so the serial text stays as it is
    }

    options_.delivery.packetSize = std::clamp<std::size_t>(options_.delivery.packetSize, 1, kMaxPacket);
    options_.samplesPerFrame = std::max(1, options_.samplesPerFrame);
    options_.maxSetsPerTick = std::max(1LL, options_.maxSetsPerTick);
    options_.offlineFramesPerTick = std::max(0, options_.offlineFramesPerTick);

    int number = 1;
    for (const auto& c : kind->channels) {
        Channel ch;
        ch.number = number++;
        std::uint8_t* b = ch.factory;
        b[0] = kChannelReply;
        b[1] = 23;
        b[2] = static_cast<std::uint8_t>(ch.number);
        b[3] = typeCode_;
        b[4] = static_cast<std::uint8_t>(c.exponent);
        // The offset field: below 0x7FFF as it is, a negative one as 0x8000 - v.
        put16(b + 5, static_cast<std::uint32_t>(c.offset >= 0 ? c.offset : 0x8000 - c.offset));
        put16(b + 7, static_cast<std::uint32_t>(c.rawLow));
        put16(b + 9, static_cast<std::uint32_t>(c.rawHigh));
        put24(b + 11, c.valueLow);
        put24(b + 14, c.valueHigh);
        put24(b + 17, c.rangeLow);
        put24(b + 20, c.rangeHigh);
        std::memcpy(ch.current, ch.factory, sizeof ch.current);
        channels_.push_back(ch);
    }

    epoch_ = clock_();
    clockSetAt_ = epoch_;
    clockBase_ = toSeconds(options_.initialTime);
}

void CSimulatedQuivoSensor::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void CSimulatedQuivoSensor::setDelivery(Delivery delivery) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivery.packetSize = std::clamp<std::size_t>(delivery.packetSize, 1, kMaxPacket);
    options_.delivery = delivery;
}

std::string CSimulatedQuivoSensor::serialText() const {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : serial_) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

void CSimulatedQuivoSensor::onHostText(const std::string& text) {
    onHostBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::vector<CQuivoWriteJoiner::Bytes> CQuivoWriteJoiner::add(const std::uint8_t* data, std::size_t size,
                                                            bool& disconnect) {
    std::vector<Bytes> transfers;
    disconnect = false;
    if (data) pending_.insert(pending_.end(), data, data + size);
    Bytes& buffer = pending_;
    while (!buffer.empty()) {
        if (buffer[0] == 0) {  // fill between messages
            buffer.erase(buffer.begin());
            continue;
        }
        const std::size_t length = buffer.size() >= 2 ? buffer[1] : 0;
        if (hexDigitValue(static_cast<char>(buffer[0])) >= 0 || (buffer.size() >= 2 && length < 2)) {
            // Hex text, or no message: the sensor reads or counts it as it is.
            transfers.push_back(std::move(buffer));
            buffer.clear();
            break;
        }
        if (buffer.size() < 2 || buffer.size() < length) break;
        transfers.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        if (transfers.back() == Bytes{0xA1, 0x02}) {
            disconnect = true;
            buffer.clear();
        }
    }
    return transfers;
}

void CSimulatedQuivoSensor::onHostBytes(const std::uint8_t* data, std::size_t size) {
    if (!data || size == 0) return;
    std::vector<Bytes> out;
    std::unique_lock<std::mutex> lock(mutex_);
    // A command code (A0 to EF) is never an ASCII hex digit, so the first
    // byte tells hex text from raw bytes.
    if (hexDigitValue(static_cast<char>(data[0])) >= 0) {
        std::size_t end = size;
        while (end > 0 && (data[end - 1] == '\r' || data[end - 1] == '\n' || data[end - 1] == ' ' || data[end - 1] == 0))
            --end;
        Bytes bytes;
        bytes.reserve(end / 2);
        // An odd last digit is dropped, as the host's conversion does.
        for (std::size_t i = 0; i + 1 < end; i += 2) {
            int hi = hexDigitValue(static_cast<char>(data[i]));
            int lo = hexDigitValue(static_cast<char>(data[i + 1]));
            if (hi < 0 || lo < 0) {
                ++garbage_;
                return;
            }
            bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        handleTransfer(bytes, true, out);
    } else {
        handleTransfer(Bytes(data, data + size), false, out);
    }
    lock.unlock();
    deliver(std::move(out));
}

void CSimulatedQuivoSensor::handleTransfer(const Bytes& bytes, bool hexText, std::vector<Bytes>& out) {
    std::size_t p = 0;
    while (p < bytes.size()) {
        // Zero bytes after a whole message fill the transfer.
        if (p > 0 && bytes[p] == 0) {
            ++p;
            continue;
        }
        if (bytes.size() - p < 2) {
            ++garbage_;
            return;
        }
        const std::uint8_t code = bytes[p];
        const std::size_t length = bytes[p + 1];
        const bool known = (code >= 0xA0 && code <= 0xEF) || (behaviour_ && behaviour_->ownsCode(code));
        if (!known || length < 2 || p + length > bytes.size()) {
            ++garbage_;
            return;
        }
        Bytes msg(bytes.begin() + static_cast<std::ptrdiff_t>(p), bytes.begin() + static_cast<std::ptrdiff_t>(p + length));
        recordCommand(msg, hexText);
        CQuivoKindAccess access(*this);
        if (!behaviour_ || !behaviour_->onMessage(access, msg, out)) handleMessage(msg, out);
        p += length;
    }
}

void CSimulatedQuivoSensor::recordCommand(const Bytes& msg, bool hexText) {
    if (commands_.size() >= kMaxCommandLog) commands_.pop_front();
    commands_.push_back(Command{msg[0], msg, hexText});
}

void CSimulatedQuivoSensor::handleMessage(const Bytes& msg, std::vector<Bytes>& out) {
    const std::size_t length = msg.size();
    auto tooShort = [&](std::size_t need) {
        if (length >= need) return false;
        ++garbage_;
        return true;
    };
    auto channelList = [&] {
        std::vector<int> list;
        for (std::size_t i = 2; i < length; ++i)
            if (findChannel(msg[i]) && std::find(list.begin(), list.end(), msg[i]) == list.end()) list.push_back(msg[i]);
        return list;
    };
    const Clock::time_point now = clock_();

    switch (msg[0]) {
    case kStart: {
        if (streaming_) streamDue(now, out);
        std::vector<int> list = channelList();
        if (length == 2)
            for (const auto& ch : channels_) list.push_back(ch.number);
        if (list.empty()) {
            ++garbage_;
            return;
        }
        streaming_ = true;
        streamChannels_ = list;
        streamStart_ = now;
        streamBase_ = 0;
        streamSent_ = 0;
        return;
    }
    case kStop:
        if (streaming_) streamDue(now, out);
        streaming_ = false;
        return;
    case kIdleValues:
        out.push_back(idleValues(channelList(), now));
        return;
    case kChannelInfo:
        for (const auto& ch : channels_) out.push_back(channelInfo(ch));
        return;
    case kChannelParameters: {
        if (tooShort(23)) return;
        if (Channel* ch = findChannel(msg[2])) std::memcpy(ch->current + 3, msg.data() + 3, 20);
        return;
    }
    case kChannelOffset:
        if (tooShort(5)) return;
        if (Channel* ch = findChannel(msg[2])) {
            ch->current[5] = msg[3];
            ch->current[6] = msg[4];
        }
        return;
    case kRate: {
        if (tooShort(3)) return;
        const int code = msg[2];
        if (std::find(rateCodes_.begin(), rateCodes_.end(), code) == rateCodes_.end()) return;
        if (streaming_) {
            streamDue(now, out);
            streamBase_ = streamSent_;
            streamStart_ = now;
        }
        rateCode_ = code;
        return;
    }
    case kFactoryCalibration:
        for (auto& ch : channels_) std::memcpy(ch.current, ch.factory, sizeof ch.current);
        return;
    case kSetName:
    case kPrepare:
        return;
    case kIdentify:
        out.push_back(identification());
        return;
    case kNameRequest: {
        if (!options_.answerNameRequest) return;
        char name[8];
        std::snprintf(name, sizeof name, "C%04d", std::clamp(typeId_ - 10000, 0, 9999));
        std::string text = std::string(name) + " " + kindName_;
        Bytes reply{kNameReply, static_cast<std::uint8_t>(2 + text.size())};
        reply.insert(reply.end(), text.begin(), text.end());
        out.push_back(std::move(reply));
        return;
    }
    case kSetClock: {
        if (tooShort(8)) return;
        const int year = 2000 + msg[2];
        if (!validCivil(year, msg[3], msg[4], msg[5], msg[6], msg[7])) {
            ++garbage_;
            return;
        }
        clockBase_ = toSeconds(QuivoCivilTime{year, msg[3], msg[4], msg[5], msg[6], msg[7]});
        clockSetAt_ = now;
        return;
    }
    case kList:
        for (const auto& e : experiments_)
            out.push_back(Bytes{kListEntry, 13, static_cast<std::uint8_t>(e.index), clampByte(e.start.year - 2000),
                                static_cast<std::uint8_t>(e.start.month), static_cast<std::uint8_t>(e.start.day),
                                static_cast<std::uint8_t>(e.start.hour), static_cast<std::uint8_t>(e.start.minute),
                                static_cast<std::uint8_t>(e.start.second), clampByte(e.durationHours),
                                clampByte(e.durationMinutes), clampByte(e.durationSeconds),
                                static_cast<std::uint8_t>(e.rateCode)});
        return;
    case kRead:
        if (tooShort(3)) return;
        startOfflineRead(msg[2], out);
        return;
    case kScheduledInfo: {
        Bytes reply(12, 0);
        reply[0] = kScheduledReply;
        reply[1] = 12;
        // Only an experiment with a start time is told here; one without
        // answers an unknown rate, and the host asks C5 for its duration.
        if (scheduled_ && scheduledHasStart_) {
            const auto& e = *scheduled_;
            reply[2] = clampByte(e.start.year - 2000);
            reply[3] = static_cast<std::uint8_t>(e.start.month);
            reply[4] = static_cast<std::uint8_t>(e.start.day);
            reply[5] = static_cast<std::uint8_t>(e.start.hour);
            reply[6] = static_cast<std::uint8_t>(e.start.minute);
            reply[7] = static_cast<std::uint8_t>(e.start.second);
            reply[8] = clampByte(e.durationHours);
            reply[9] = clampByte(e.durationMinutes);
            reply[10] = clampByte(e.durationSeconds);
            reply[11] = static_cast<std::uint8_t>(e.rateCode);
        }
        out.push_back(std::move(reply));
        return;
    }
    case kScheduledDuration: {
        Bytes reply{kDurationReply, 6, 0, 0, 0, 0};
        if (scheduled_) {
            reply[2] = clampByte(scheduled_->durationHours);
            reply[3] = clampByte(scheduled_->durationMinutes);
            reply[4] = clampByte(scheduled_->durationSeconds);
            reply[5] = static_cast<std::uint8_t>(scheduled_->rateCode);
        }
        out.push_back(std::move(reply));
        return;
    }
    case kCreate:
        if (tooShort(12)) return;
        createExperiment(msg, out);
        return;
    case kDelete: {
        if (tooShort(3)) return;
        const int index = msg[2];
        auto it = std::find_if(experiments_.begin(), experiments_.end(), [&](const auto& e) { return e.index == index; });
        const bool found = it != experiments_.end();
        if (found) {
            if (offlineRead_ && offlineRead_->index == index) offlineRead_.reset();
            experiments_.erase(it);
        }
        out.push_back(Bytes{kDeleteReply, 3, found ? kDeleted : kNotFound});
        return;
    }
    default:
        // Well-formed but unknown: taken and ignored (it is in the command log).
        return;
    }
}

CSimulatedQuivoSensor::Channel* CSimulatedQuivoSensor::findChannel(int number) {
    for (auto& ch : channels_)
        if (ch.number == number) return &ch;
    return nullptr;
}

CSimulatedQuivoSensor::Bytes CSimulatedQuivoSensor::channelInfo(const Channel& channel) const {
    return Bytes(channel.current, channel.current + sizeof channel.current);
}

CSimulatedQuivoSensor::Bytes CSimulatedQuivoSensor::identification() const {
    Bytes reply{kIdentReply, 0};
    reply.insert(reply.end(), serial_, serial_ + 6);
    // Bytes 8 to 15: type code, hardware revision, type id (big-endian), reserved.
    reply.insert(reply.end(), {typeCode_, 0x02, static_cast<std::uint8_t>(typeId_ >> 8),
                               static_cast<std::uint8_t>(typeId_ & 0xFF), 0, 0, 0, 0});
    reply.insert(reply.end(), {0x01, 0x04, 0x00, 0x07});  // software 01040007
    reply.push_back(100);                                 // battery
    std::size_t used = 0;
    for (const auto& e : experiments_) used += e.samples.empty() ? 0 : e.samples.front().size();
    const std::size_t capacity = options_.maxExperiments * options_.maxOfflineSamples;
    reply.push_back(static_cast<std::uint8_t>(capacity ? std::min<std::size_t>(100, used * 100 / capacity) : 0));
    for (int code : rateCodes_) reply.push_back(static_cast<std::uint8_t>(code));
    reply[1] = static_cast<std::uint8_t>(reply.size());
    return reply;
}

CSimulatedQuivoSensor::Bytes CSimulatedQuivoSensor::idleValues(const std::vector<int>& channels, Clock::time_point now) const {
    const double t = std::chrono::duration<double>(now - epoch_).count();
    Bytes reply{kIdleReply, 0, static_cast<std::uint8_t>(channels.size())};
    for (int ch : channels) reply.push_back(static_cast<std::uint8_t>(ch));
    for (int ch : channels) {
        const std::uint16_t raw = encodeRaw(ch, signal(ch, t));
        reply.insert(reply.end(), {kSampleType, 2, static_cast<std::uint8_t>(raw & 0xFF), static_cast<std::uint8_t>(raw >> 8)});
    }
    reply[1] = static_cast<std::uint8_t>(reply.size());
    return reply;
}

double CSimulatedQuivoSensor::signal(int channel, double seconds) const {
    const SimulatedQuivoChannel& c = kind_->channels.at(static_cast<std::size_t>(channel - 1));
    return c.base + c.amplitude * std::sin(2 * kPi * seconds / c.periodSeconds) +
           c.amplitude * 0.02 * std::sin(2 * kPi * seconds * 7.3);
}

std::uint16_t CSimulatedQuivoSensor::encodeRaw(int channel, double value) const {
    const SimulatedQuivoChannel& c = kind_->channels.at(static_cast<std::size_t>(channel - 1));
    const long r = std::lround(std::clamp(value * c.scale, -32000.0, 32000.0));
    if (r >= 0) return static_cast<std::uint16_t>(r);
    return static_cast<std::uint16_t>((c.temperatureCoding ? 65535 : 65536) + r);
}

std::uint16_t CSimulatedQuivoSensor::rawValue(int channel, Clock::time_point t) const {
    if (channel < 1 || channel > channelCount()) return 0;
    return encodeRaw(channel, physicalValue(channel, t));
}

double CSimulatedQuivoSensor::physicalValue(int channel, Clock::time_point t) const {
    if (channel < 1 || channel > channelCount()) return 0;
    return signal(channel, std::chrono::duration<double>(t - epoch_).count());
}

void CSimulatedQuivoSensor::tick() {
    std::vector<Bytes> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = clock_();
        if (streaming_) streamDue(now, out);
        if (offlineRead_) offlineDue(out);
        if (behaviour_) {
            CQuivoKindAccess access(*this);
            behaviour_->onTick(access, now, out);
        }
    }
    deliver(std::move(out));
}

void CSimulatedQuivoSensor::endLink() {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = false;
    offlineRead_.reset();
    if (behaviour_) behaviour_->onLinkEnded();
}

void CSimulatedQuivoSensor::powerOff() {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = false;
    streamChannels_.clear();
    offlineRead_.reset();
    if (behaviour_) behaviour_->onLinkEnded();
    rateCode_ = defaultRateCode();
    droppedBytes_ += static_cast<long long>(outboxBytes_);
    outbox_.clear();
    outboxBytes_ = 0;
}

int CSimulatedQuivoSensor::defaultRateCode() const {
    return std::find(rateCodes_.begin(), rateCodes_.end(), 9) != rateCodes_.end() ? 9 : rateCodes_.front();
}

void CSimulatedQuivoSensor::streamDue(Clock::time_point now, std::vector<Bytes>& out) {
    const double hz = rateHz(rateCode_);
    if (hz <= 0 || now < streamStart_) return;
    const double elapsed = std::chrono::duration<double>(now - streamStart_).count();
    const long long due = streamBase_ + static_cast<long long>(std::floor(elapsed * hz + 1e-6));
    long long count = due - streamSent_;
    if (count <= 0) return;
    if (count > options_.maxSetsPerTick) {
        const long long skip = count - options_.maxSetsPerTick;
        streamSent_ += skip;
        skippedSets_ += skip;
        count = options_.maxSetsPerTick;
    }
    const long long first = streamSent_;
    streamSent_ += count;
    setsStreamed_ += count;
    const std::size_t before = out.size();
    CQuivoKindAccess access(*this);
    if (behaviour_ && behaviour_->onStream(access, first, count, out)) {
        framesStreamed_ += static_cast<long long>(out.size() - before);
        return;
    }
    const double start = std::chrono::duration<double>(streamStart_ - epoch_).count();
    std::vector<std::vector<std::uint16_t>> samples(streamChannels_.size());
    for (auto& list : samples) list.reserve(static_cast<std::size_t>(count));
    for (long long k = 0; k < count; ++k) {
        const double t = start + static_cast<double>(first + k - streamBase_ + 1) / hz;
        for (std::size_t j = 0; j < streamChannels_.size(); ++j)
            samples[j].push_back(encodeRaw(streamChannels_[j], signal(streamChannels_[j], t)));
    }
    appendFrames(kData, streamChannels_, samples, out);
    framesStreamed_ += static_cast<long long>(out.size() - before);
}

void CSimulatedQuivoSensor::appendFrames(std::uint8_t code, const std::vector<int>& channels,
                                         const std::vector<std::vector<std::uint16_t>>& samples,
                                         std::vector<Bytes>& out) {
    const int n = static_cast<int>(channels.size());
    if (n == 0 || samples.empty()) return;
    // L = 3 + n + n * (2 + 2k) + 4 <= 255.
    const int fit = (kMaxMessage - 7 - 3 * n) / (2 * n);
    const std::size_t perFrame = static_cast<std::size_t>(std::max(1, std::min(options_.samplesPerFrame, fit)));
    const std::size_t total = samples.front().size();
    for (std::size_t first = 0; first < total; first += perFrame) {
        const std::size_t k = std::min(perFrame, total - first);
        Bytes frame{code, 0, static_cast<std::uint8_t>(n)};
        for (int ch : channels) frame.push_back(static_cast<std::uint8_t>(ch));
        for (int j = 0; j < n; ++j) {
            frame.push_back(kSampleType);
            frame.push_back(static_cast<std::uint8_t>(2 * k));
            for (std::size_t i = first; i < first + k; ++i) {
                const std::uint16_t v = samples[static_cast<std::size_t>(j)][i];
                frame.push_back(static_cast<std::uint8_t>(v & 0xFF));
                frame.push_back(static_cast<std::uint8_t>(v >> 8));
            }
        }
        const std::uint32_t counter = frameCounter_++;
        frame.insert(frame.end(), {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
                                   static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)});
        frame[1] = static_cast<std::uint8_t>(frame.size());
        out.push_back(std::move(frame));
    }
}

void CSimulatedQuivoSensor::createExperiment(const Bytes& msg, std::vector<Bytes>& out) {
    auto refuse = [&] { out.push_back(Bytes{kCreateReply, 3, kCreateRefused}); };
    const bool hasStart = !std::all_of(msg.begin() + 2, msg.begin() + 8, [](std::uint8_t b) { return b == 0xFF; });
    const int hours = msg[8], minutes = msg[9], seconds = msg[10], code = msg[11];
    if (std::find(rateCodes_.begin(), rateCodes_.end(), code) == rateCodes_.end() || minutes > 59 || seconds > 59 ||
        hours * 3600 + minutes * 60 + seconds == 0 || experiments_.size() >= options_.maxExperiments) {
        refuse();
        return;
    }
    OfflineExperiment e;
    if (hasStart) {
        const int year = 2000 + msg[2];
        if (!validCivil(year, msg[3], msg[4], msg[5], msg[6], msg[7])) {
            refuse();
            return;
        }
        e.start = QuivoCivilTime{year, msg[3], msg[4], msg[5], msg[6], msg[7]};
    } else {
        e.start = fromSeconds(sensorSeconds(clock_()));
    }
    e.durationHours = hours;
    e.durationMinutes = minutes;
    e.durationSeconds = seconds;
    e.rateCode = code;
    scheduled_ = e;
    scheduledHasStart_ = hasStart;
    // The sensor has recorded it by the time the host looks: it is stored at once.
    if (storeExperiment(std::move(e)) < 0) {
        refuse();
        return;
    }
    out.push_back(Bytes{kCreateReply, 3, kCreateAccepted});
}

int CSimulatedQuivoSensor::addExperiment(OfflineExperiment experiment) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (experiments_.size() >= options_.maxExperiments) return -1;
    return storeExperiment(std::move(experiment));
}

int CSimulatedQuivoSensor::storeExperiment(OfflineExperiment e) {
    int index = 1;
    while (index <= 255 &&
           std::any_of(experiments_.begin(), experiments_.end(), [&](const auto& x) { return x.index == index; }))
        ++index;
    if (index > 255) return -1;
    e.index = index;
    if (e.name.empty()) e.name = "Offline " + std::to_string(index);
    const double hz = rateHz(e.rateCode);
    const std::size_t n = channels_.size();
    if (e.samples.empty() && hz > 0) {
        const double total = (e.durationHours * 3600.0 + e.durationMinutes * 60.0 + e.durationSeconds) * hz;
        const auto count = static_cast<std::size_t>(std::min<double>(std::floor(total + 1e-6), static_cast<double>(options_.maxOfflineSamples)));
        const double start = static_cast<double>(toSeconds(e.start) % 86400);
        e.samples.assign(n, {});
        for (std::size_t j = 0; j < n; ++j) {
            e.samples[j].reserve(count);
            for (std::size_t k = 0; k < count; ++k)
                e.samples[j].push_back(encodeRaw(static_cast<int>(j + 1), signal(static_cast<int>(j + 1), start + static_cast<double>(k) / hz)));
        }
    }
    // Every channel list as long as the shortest, and no longer than the bound.
    e.samples.resize(n);
    std::size_t rows = options_.maxOfflineSamples;
    for (const auto& list : e.samples) rows = std::min(rows, list.size());
    for (auto& list : e.samples) list.resize(rows);
    experiments_.push_back(std::move(e));
    return index;
}

void CSimulatedQuivoSensor::startOfflineRead(int index, std::vector<Bytes>& out) {
    auto it = std::find_if(experiments_.begin(), experiments_.end(), [&](const auto& e) { return e.index == index; });
    if (it == experiments_.end()) {
        offlineRead_.reset();
        out.push_back(Bytes{kEvent, 4, kRead, 0});
        return;
    }
    for (const auto& ch : channels_) out.push_back(channelInfo(ch));
    const std::uint32_t rows = it->samples.empty() ? 0 : static_cast<std::uint32_t>(it->samples.front().size());
    out.push_back(Bytes{kEvent, 8, kRead, 1, static_cast<std::uint8_t>(rows), static_cast<std::uint8_t>(rows >> 8),
                        static_cast<std::uint8_t>(rows >> 16), static_cast<std::uint8_t>(rows >> 24)});
    offlineRead_ = OfflineRead{index, 0};
    if (options_.offlineFramesPerTick == 0) offlineDue(out);
}

void CSimulatedQuivoSensor::offlineDue(std::vector<Bytes>& out) {
    auto it = std::find_if(experiments_.begin(), experiments_.end(),
                           [&](const auto& e) { return e.index == offlineRead_->index; });
    if (it == experiments_.end()) {
        offlineRead_.reset();
        out.push_back(Bytes{kEvent, 4, kRead, 0});
        return;
    }
    const std::size_t rows = it->samples.empty() ? 0 : it->samples.front().size();
    const int n = static_cast<int>(channels_.size());
    const std::size_t perFrame = static_cast<std::size_t>(
        std::max(1, std::min(options_.samplesPerFrame, (kMaxMessage - 7 - 3 * n) / (2 * n))));
    std::size_t end = rows;
    if (options_.offlineFramesPerTick > 0)
        end = std::min(rows, offlineRead_->next + perFrame * static_cast<std::size_t>(options_.offlineFramesPerTick));
    if (end > offlineRead_->next) {
        std::vector<int> numbers;
        std::vector<std::vector<std::uint16_t>> slice;
        for (std::size_t j = 0; j < channels_.size(); ++j) {
            numbers.push_back(channels_[j].number);
            slice.emplace_back(it->samples[j].begin() + static_cast<std::ptrdiff_t>(offlineRead_->next),
                               it->samples[j].begin() + static_cast<std::ptrdiff_t>(end));
        }
        appendFrames(kOfflineData, numbers, slice, out);
        offlineRead_->next = end;
    }
    if (offlineRead_->next >= rows) {
        offlineRead_.reset();
        out.push_back(Bytes{kEvent, 4, kRead, 0});
    }
}

std::int64_t CSimulatedQuivoSensor::sensorSeconds(Clock::time_point now) const {
    return clockBase_ + std::chrono::duration_cast<std::chrono::seconds>(now - clockSetAt_).count();
}

void CSimulatedQuivoSensor::deliver(std::vector<Bytes> messages) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!messages.empty()) {
        const Delivery d = options_.delivery;
        auto push = [&](const std::uint8_t* data, std::size_t size) {
            for (std::size_t at = 0; at < size; at += d.packetSize) {
                const std::size_t n = std::min(d.packetSize, size - at);
                if (!sink_ || outboxBytes_ + n > kMaxOutboxBytes) {
                    droppedBytes_ += static_cast<long long>(n);
                    continue;
                }
                outbox_.emplace_back(data + at, data + at + n);
                outboxBytes_ += n;
            }
        };
        if (d.joined) {
            Bytes all;
            for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
            push(all.data(), all.size());
        } else {
            for (const auto& m : messages) push(m.data(), m.size());
        }
    }
    // One thread delivers at a time, in order; a sink that calls back into
    // the sensor only queues, and the loop below hands its replies on.
    if (delivering_) return;
    delivering_ = true;
    while (!outbox_.empty()) {
        std::deque<Bytes> batch;
        batch.swap(outbox_);
        outboxBytes_ = 0;
        Sink sink = sink_;
        lock.unlock();
        for (auto& packet : batch) {
            if (!sink) break;
            try {
                sink(std::move(packet));
            } catch (...) {
                // The host's failure is not the sensor's: the packet is lost.
            }
        }
        lock.lock();
    }
    delivering_ = false;
}

std::vector<CSimulatedQuivoSensor::Command> CSimulatedQuivoSensor::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {commands_.begin(), commands_.end()};
}

std::size_t CSimulatedQuivoSensor::commandCount(std::uint8_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(commands_.begin(), commands_.end(), [&](const auto& c) { return c.code == code; }));
}

void CSimulatedQuivoSensor::clearCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

long long CSimulatedQuivoSensor::garbageCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return garbage_;
}

bool CSimulatedQuivoSensor::isStreaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
}

int CSimulatedQuivoSensor::rateCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rateCode_;
}

int CSimulatedQuivoSensor::channelCount() const { return static_cast<int>(channels_.size()); }

long long CSimulatedQuivoSensor::setsStreamed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setsStreamed_;
}

long long CSimulatedQuivoSensor::framesStreamed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesStreamed_;
}

long long CSimulatedQuivoSensor::skippedSets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skippedSets_;
}

long long CSimulatedQuivoSensor::droppedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedBytes_;
}

QuivoCivilTime CSimulatedQuivoSensor::sensorTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fromSeconds(sensorSeconds(clock_()));
}

std::vector<CSimulatedQuivoSensor::OfflineExperiment> CSimulatedQuivoSensor::experiments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return experiments_;
}

void CSimulatedQuivoSensor::inspectKind(const std::function<void(CQuivoKindBehaviour*)>& look) const {
    std::lock_guard<std::mutex> lock(mutex_);
    look(behaviour_.get());
}

int CQuivoKindAccess::typeId() const { return sensor_.typeId_; }
CQuivoKindAccess::Clock::time_point CQuivoKindAccess::now() const { return sensor_.clock_(); }
double CQuivoKindAccess::secondsAt(Clock::time_point t) const {
    return std::chrono::duration<double>(t - sensor_.epoch_).count();
}
bool CQuivoKindAccess::streaming() const { return sensor_.streaming_; }
const std::vector<int>& CQuivoKindAccess::streamChannels() const { return sensor_.streamChannels_; }
int CQuivoKindAccess::rateCode() const { return sensor_.rateCode_; }
double CQuivoKindAccess::rateHz() const { return sim::rateHz(sensor_.rateCode_); }
double CQuivoKindAccess::setSeconds(long long index) const {
    const double hz = sim::rateHz(sensor_.rateCode_);
    const double start = std::chrono::duration<double>(sensor_.streamStart_ - sensor_.epoch_).count();
    return hz > 0 ? start + static_cast<double>(index - sensor_.streamBase_ + 1) / hz : start;
}
void CQuivoKindAccess::countGarbage() { ++sensor_.garbage_; }
std::uint16_t CQuivoKindAccess::raw(int channel, double seconds) const {
    if (channel < 1 || channel > sensor_.channelCount()) return 0;
    return sensor_.encodeRaw(channel, sensor_.signal(channel, seconds));
}
std::uint8_t* CQuivoKindAccess::channelRecord(int number) {
    auto* ch = sensor_.findChannel(number);
    return ch ? ch->current : nullptr;
}
int CQuivoKindAccess::channelCount() const { return sensor_.channelCount(); }
void CQuivoKindAccess::appendFrames(std::uint8_t code, const std::vector<int>& channels,
                                    const std::vector<std::vector<std::uint16_t>>& samples, std::vector<Bytes>& out) {
    sensor_.appendFrames(code, channels, samples, out);
}
void CQuivoKindAccess::common(const Bytes& msg, std::vector<Bytes>& out) { sensor_.handleMessage(msg, out); }

bool CSimulatedQuivoSensor::offlineReadRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offlineRead_.has_value();
}

}  // namespace sim
