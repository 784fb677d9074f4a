#include "devices/tarvo4/USBDigiFGAdapter.h"

#include "devices/tarvo4/InterfaceParsers.h"

#include <iostream>
#include <limits>
#include <type_traits>

namespace core {

namespace {

using namespace std::chrono_literals;

constexpr int kLockCommand = 0x4D;
constexpr int kReleaseCommand = 0x4E;
constexpr int kStartCommand = 0x51;
constexpr int kStopCommand = 0x52;

// How the generator keeps a parameter's value in its bytes.
enum class Encoding {
    plain,           // the width bytes, unsigned; 4 bytes as a signed 32-bit value
    onesComplement,  // 16 bits, a negative value v kept as v - 1
    twosComplement,  // 16 bits
};

struct GeneratorParameter {
    int id;
    int width;
    Encoding encoding;
};

constexpr GeneratorParameter kParameters[] = {
    {IDigiFGAdapter::kOutput, 1, Encoding::plain},
    {IDigiFGAdapter::kSignal, 1, Encoding::plain},
    {IDigiFGAdapter::kFreq, 4, Encoding::plain},
    {IDigiFGAdapter::kAmpl, 2, Encoding::plain},
    {IDigiFGAdapter::kOffset, 2, Encoding::onesComplement},
    {IDigiFGAdapter::kStartFreq, 4, Encoding::plain},
    {IDigiFGAdapter::kStopFreq, 4, Encoding::plain},
    {IDigiFGAdapter::kPauseTimeFreq, 4, Encoding::plain},
    {IDigiFGAdapter::kIncrementFreq, 4, Encoding::plain},
    {IDigiFGAdapter::kSubSignal, 1, Encoding::plain},
    {IDigiFGAdapter::kStartVolt, 2, Encoding::twosComplement},
    {IDigiFGAdapter::kStopVolt, 2, Encoding::twosComplement},
    {IDigiFGAdapter::kPauseTimeVolt, 4, Encoding::plain},
    {IDigiFGAdapter::kIncrementVolt, 2, Encoding::plain},
    {IDigiFGAdapter::kAutoRampFreq, 1, Encoding::plain},
    {IDigiFGAdapter::kAutoRampVolt, 1, Encoding::plain},
    {IDigiFGAdapter::kOutScale, 1, Encoding::plain},
    {IDigiFGAdapter::kSweep, 2, Encoding::plain},
    {IDigiFGAdapter::kUf, 1, Encoding::plain},
    {IDigiFGAdapter::kAmplFreq, 2, Encoding::plain},
    {IDigiFGAdapter::kOffsetFreq, 2, Encoding::twosComplement},
};

const GeneratorParameter* parameterOf(int id)
{
    for (const auto& parameter : kParameters)
        if (parameter.id == id)
            return &parameter;
    return nullptr;
}

bool fits(const GeneratorParameter& p, std::int64_t value)
{
    switch (p.encoding) {
    case Encoding::onesComplement: return value >= -32767 && value <= 32767;
    case Encoding::twosComplement: return value >= -32768 && value <= 32767;
    case Encoding::plain: break;
    }
    if (p.width == 4)
        return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
    return value >= 0 && value < (std::int64_t{1} << (8 * p.width));
}

std::uint32_t encode(const GeneratorParameter& p, std::int64_t value)
{
    if (p.encoding == Encoding::onesComplement && value < 0)
        value -= 1;
    return static_cast<std::uint32_t>(value);
}

std::int64_t decode(const GeneratorParameter& p, std::int64_t raw)
{
    switch (p.encoding) {
    case Encoding::onesComplement: return raw < 32768 ? raw : raw - 65535;
    case Encoding::twosComplement: return raw < 32768 ? raw : raw - 65536;
    case Encoding::plain: break;
    }
    return p.width == 4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)) : raw;
}

}  // namespace

CUSBDigiFGAdapter::CUSBDigiFGAdapter() : CUSBDigiFGAdapter(createFTDIWrapper()) {}

CUSBDigiFGAdapter::CUSBDigiFGAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
    setParser(std::make_unique<CDigiFGProtParser>());
}

CUSBDigiFGAdapter::~CUSBDigiFGAdapter() = default;

CDigiFGProtParser& CUSBDigiFGAdapter::generatorParser()
{
    return static_cast<CDigiFGProtParser&>(parser());
}

void CUSBDigiFGAdapter::open()
{
    setIdentified(false);
    const std::string key = getSerial();
    if (transport().openPort(key) != 1)
        return;
    if (transport().resetDevice() != 1 ||
        transport().configurePort(kBaudRate, 8, 0, 0, 0, kTimeoutMs, kTimeoutMs) != 1)
        return;
    try {
        stopRecording();
        {
            std::lock_guard io(ioLock());
            transport().purge(true, true);
        }
        const bool locked = sendGeneratorCommand(kLockCommand) == 1;
        determineDeviceType();
        readHardwareInfo();
        readSoftwareInfo();
        setIdentified(locked || getHardwareInfo() != "-1" || getSoftwareInfo() != "-1");
    } catch (const std::exception& e) {
        std::cout << "Function generator " << key << ": open failed: " << e.what() << std::endl;
    }
}

void CUSBDigiFGAdapter::close()
{
    sendGeneratorCommand(kReleaseCommand);
    CUSBT4Adapter::close();
}

int CUSBDigiFGAdapter::sendGeneratorCommand(int code)
{
    std::uint8_t request[16];
    const int length = generatorParser().buildGeneratorCommand(code, request);
    std::uint8_t reply[16] = {};
    if (transact(request, length, reply, 6) != 6)
        return -1;
    return generatorParser().checkGeneratorReply(reply, 6, code);
}

int CUSBDigiFGAdapter::startRecording()
{
    sendGeneratorCommand(kStartCommand);
    sleepFor(100);
    return CUSBT4Adapter::startRecording();
}

int CUSBDigiFGAdapter::stopRecording()
{
    sendGeneratorCommand(kStopCommand);
    sleepFor(100);
    try {
        return CUSBT4Adapter::stopRecording();
    } catch (const std::exception& e) {
        std::cout << "Function generator " << getSerial() << ": " << e.what() << std::endl;
        return -1;
    }
}

int CUSBDigiFGAdapter::setMeasuringRateInHz(int, float rateHz, int channelCount)
{
    return CUSBT4Adapter::setMeasuringRateInHz(kRatePort, rateHz, channelCount);
}

void CUSBDigiFGAdapter::setLocked(bool locked)
{
    if (locked)
        sendGeneratorCommand(kLockCommand);
    CUSBT4Adapter::setLocked(locked);
}

std::optional<DeviceInfo> CUSBDigiFGAdapter::getDeviceInfo()
{
    return builtInUnitInfo(kSensorId);
}

int CUSBDigiFGAdapter::getChannelsValue(int port, int* values, int)
{
    if (values == nullptr)
        return -1;
    std::uint8_t request[16];
    const int length = parser().buildReadChannelValues(port, request);
    std::uint8_t reply[16] = {};
    if (transact(request, length, reply, 11) != 11)
        return -1;
    std::int32_t value = 0;
    if (parser().parseChannelValuesReply(reply, 11, &value, 1) != 1)
        return -1;
    values[0] = value;
    return 1;
}

int CUSBDigiFGAdapter::replyCodeOf(const std::uint8_t* request, int length) const
{
    return request[2] == 0x01 ? 0x0B : CUSBT4Adapter::replyCodeOf(request, length);
}

std::int64_t CUSBDigiFGAdapter::readSensorParameter(int, int id, int size)
{
    return CUSBT4Adapter::readSensorParameter(kRatePort, id, size);
}

int CUSBDigiFGAdapter::determineDeviceType()
{
    m_deviceType = kDeviceType;
    CAdapter::m_deviceType = kDeviceType;
    return kDeviceType;
}

void CUSBDigiFGAdapter::readHardwareInfo()
{
    const auto start = timing().now();
    std::string text = "-1";
    for (int attempt = 0; attempt < 5 && text == "-1" && timing().now() - start < kVersionReadLimit; ++attempt) {
        text = hardwareVersionText(readParameter(kGeneratorPort, 0, 1));
        sleepFor(500);
    }
    setHardwareInfo(text);
}

void CUSBDigiFGAdapter::readSoftwareInfo()
{
    const auto start = timing().now();
    std::string text = "-1";
    for (int attempt = 0; attempt < 5 && text == "-1" && timing().now() - start < kVersionReadLimit; ++attempt) {
        const std::int64_t value = readParameter(kGeneratorPort, 1, 2);
        if (value >= 0)
            text = std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
        sleepFor(500);
    }
    setSoftwareInfo(text);
}

std::optional<std::int64_t> CUSBDigiFGAdapter::readGeneratorParameter(int id)
{
    const GeneratorParameter* p = parameterOf(id);
    if (!p)
        return std::nullopt;
    const std::int64_t raw = readParameter(kGeneratorPort, id, p->width);
    if (raw < 0)
        return std::nullopt;
    return decode(*p, raw);
}

int CUSBDigiFGAdapter::writeGeneratorParameter(int id, std::int64_t value)
{
    const GeneratorParameter* p = parameterOf(id);
    if (!p || !fits(*p, value))
        return -1;
    return writeParameter(kGeneratorPort, id, p->width, encode(*p, value));
}

bool CUSBDigiFGAdapter::fitsGeneratorParameter(int id, std::int64_t value) const
{
    const GeneratorParameter* p = parameterOf(id);
    return p && fits(*p, value);
}

void CUSBDigiFGAdapter::pauseAfterChange(std::chrono::milliseconds pause)
{
    timing().sleep(pause);
}

int CUSBDigiFGAdapter::getInt(int id)
{
    const auto value = readGeneratorParameter(id);
    return value ? static_cast<int>(*value) : -1;
}

// ---------------------------------------------------------------- CUSBDigiFG

CUSBDigiFG::CUSBDigiFG(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter))
{
    setType(CUSBDigiFGAdapter::kDeviceType);
}

CUSBDigiFG::~CUSBDigiFG() = default;

void CUSBDigiFG::update()
{
    CDeviceWithT4Sensor::update();
    auto* generator = dynamic_cast<CUSBDigiFGAdapter*>(m_adapter.get());
    if (!generator)
        return;
    const auto read = [generator](int id, auto& field) {
        if (const auto value = generator->readGeneratorParameter(id))
            field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
    };
    read(IDigiFGAdapter::kSignal, signal);
    read(IDigiFGAdapter::kOutput, output);
    read(IDigiFGAdapter::kOutScale, outscale);
    read(IDigiFGAdapter::kUf, uf);
    read(IDigiFGAdapter::kFreq, freq);
    read(IDigiFGAdapter::kStartFreq, startfreq);
    read(IDigiFGAdapter::kStopFreq, stopfreq);
    read(IDigiFGAdapter::kStartVolt, startvolt);
    read(IDigiFGAdapter::kStopVolt, stopvolt);
    read(IDigiFGAdapter::kAmpl, ampl);
    read(IDigiFGAdapter::kAmplFreq, amplfreq);
    read(IDigiFGAdapter::kOffsetFreq, offsetfreq);
    read(IDigiFGAdapter::kOffset, offset);
    read(IDigiFGAdapter::kSubSignal, subsignal);
    read(IDigiFGAdapter::kSweep, sweep);
    read(IDigiFGAdapter::kPauseTimeFreq, pausetimefreq);
    read(IDigiFGAdapter::kIncrementFreq, incrementfreq);
    read(IDigiFGAdapter::kPauseTimeVolt, pausetimevolt);
    read(IDigiFGAdapter::kIncrementVolt, incrementvolt);
    read(IDigiFGAdapter::kAutoRampFreq, autorampfreq);
    read(IDigiFGAdapter::kAutoRampVolt, autorampvolt);
}

}  // namespace core
