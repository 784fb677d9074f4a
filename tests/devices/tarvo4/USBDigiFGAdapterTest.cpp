// The function generator's adapter against its simulated interface, on a
// clock that moves only with the adapter's sleeps.
#include "devices/tarvo4/USBDigiFGAdapter.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace {

using core::CUSBDigiFGAdapter;
using core::IDigiFGAdapter;
using Write = sim::CSimulatedTarvo4::Write;

constexpr int kGenerator = 0x0100;
constexpr int kRatePort = 0x0101;

// Logs the code of every frame the adapter writes; with shortReads, every
// read hands over one byte less than asked for; with garbled, the bytes read
// are scrambled; with deaf, nothing goes through.
class FrameLog : public ProbeWrapper {
public:
    // Logs the third byte of each frame as its code, under the mutex because codes() and clear()
    // run on the test thread while the adapter writes. With deaf, the frame is still logged but
    // reported as a failed write (-1) and never reaches the simulated bus.
    int write(const std::uint8_t* bytes, int count) override
    {
        {
            std::lock_guard lock(m_mutex);
            // Frames of two bytes or fewer have no code byte, so they are not logged.
            if (count > 2)
                m_codes.push_back(bytes[2]);
        }
        return deaf ? -1 : ProbeWrapper::write(bytes, count);
    }
    // With deaf, the read returns no bytes and leaves the bus alone. With shortReads, a 12-byte
    // read asks the bus for 11, so a reply is never complete; a one-byte read is left whole.
    int read(std::uint8_t* buffer, int count) override
    {
        if (deaf)
            return 0;
        const int got = ProbeWrapper::read(buffer, shortReads && count > 1 ? count - 1 : count);
        // With garbled, byte b at index i becomes b*37+i, truncated to 8 bits; for example, byte 2
        // at index 1 becomes 75.
        for (int i = 0; garbled && i < got; ++i)
            buffer[i] = static_cast<std::uint8_t>(buffer[i] * 37 + i);
        return got;
    }
    std::vector<int> codes() const
    {
        // Copies the list under the lock, so the caller gets a snapshot while the adapter goes on
        // writing.
        std::lock_guard lock(m_mutex);
        return m_codes;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_codes.clear();
    }

    // The flags are atomic because the test thread flips them while the adapter's own calls, and
    // its record thread, read them.
    std::atomic<bool> shortReads{false};
    std::atomic<bool> garbled{false};
    std::atomic<bool> deaf{false};

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_codes;
};

// Opens the adapter over a FrameLog on the fake clock against a simulated generator "FG01" with
// sensor id 254. The generator is added before open() so that open finds it.
class DigiFGAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = scope.bus->add({"Function Generator 40817.55", "FG01", 254});
        auto wrapper = std::make_unique<FrameLog>();
        // The FrameLog's ownership moves into the adapter, so this raw pointer stays valid only as
        // long as the adapter lives.
        log = wrapper.get();
        adapter = std::make_shared<CUSBDigiFGAdapter>(std::move(wrapper), clock.timing());
        adapter->setSerial("FG01");
        adapter->open();
        ASSERT_TRUE(adapter->isIdentified());
    }

    // Keeps only the simulated device's recorded writes that carry the given command code, in the
    // order they were written.
    std::vector<Write> writesOf(int command) const
    {
        std::vector<Write> found;
        for (const Write& w : device->writes())
            if (w.command == command)
                found.push_back(w);
        return found;
    }

    // The clock is declared before the scope that is built from it. Members are destroyed in
    // reverse order, so the adapter goes first and the clock last.
    FakeClock clock;
    SimulatedBusScope scope{clock};
    std::shared_ptr<sim::CSimulatedTarvo4> device;
    FrameLog* log = nullptr;  // owned by the adapter
    std::shared_ptr<CUSBDigiFGAdapter> adapter;
};

TEST(DigiFGAdapterChoice, TheProductNameGetsTheGeneratorAdapter)
{
    auto adapter = core::CUSBZelvoDevicesController::makeAdapter("Function Generator 40817.55");
    EXPECT_NE(dynamic_cast<CUSBDigiFGAdapter*>(adapter.get()), nullptr);
}

// Only the first five codes are checked, and in order: the two 0x12 frames are the hardware and
// the software version reads that fill "3.0" and "1.5".
TEST_F(DigiFGAdapterTest, OpenStopsLocksAndReadsTheVersions)
{
    // 0x52 and the stop frame come before the lock; then the version reads.
    const std::vector<int> codes = log->codes();
    ASSERT_GE(codes.size(), 5u);
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 5), (std::vector<int>{0x52, 0x32, 0x4D, 0x12, 0x12}));
    EXPECT_EQ(adapter->getDeviceType(), 12);
    EXPECT_EQ(adapter->getHardwareInfo(), "3.0");
    EXPECT_EQ(adapter->getSoftwareInfo(), "1.5");

    log->clear();
    adapter->close();
    // The log was cleared before close(), so 0x4E is the only frame that close sends.
    EXPECT_EQ(log->codes(), std::vector<int>{0x4E});
}

// Each setLocked(true) sends the lock frame, even when the adapter is already locked, which is why
// two 0x4D codes appear.
TEST_F(DigiFGAdapterTest, LockingSendsTheLockCommandAndTheStateIsKept)
{
    log->clear();
    adapter->setLocked(true);
    adapter->setLocked(true);
    EXPECT_TRUE(adapter->isLocked());
    auto info = adapter->getDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->locked);

    adapter->setLocked(false);
    EXPECT_FALSE(adapter->isLocked());
    EXPECT_EQ(log->codes(), (std::vector<int>{0x4D, 0x4D}));  // unlocking sends nothing

    info = adapter->getDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->deviceType, 12);
    EXPECT_EQ(info->serial, "FG01");
    // The generator reports device number -2 and no ports, and its sensor id is the 254 given to
    // the bus.
    EXPECT_EQ(info->deviceNumber, -2);
    EXPECT_EQ(info->sensorId, 254);
    EXPECT_FALSE(info->locked);
    EXPECT_TRUE(info->ports.empty());
}

// How signed values are kept. A ones' complement offset stores -5 as 65535-5 = 0xFFFA and -32767
// as 0x8000. Two's complement ramp voltages store -1000 as 65536-1000 = 64536. The offset
// frequency stores -1 as 0xFFFF, and the pause time as a 32-bit 0xFFFFFFFF.
TEST_F(DigiFGAdapterTest, ParametersKeepTheGeneratorsEncodingAndReadBackAsWritten)
{
    const struct {
        int id;
        std::int64_t value;
        std::uint32_t kept;  // what the generator receives
    } cases[] = {
        {IDigiFGAdapter::kOffset, -5, 0xFFFA},  // negative offsets as ones' complement
        {IDigiFGAdapter::kOffset, 5, 5},
        {IDigiFGAdapter::kOffset, -1500, 64035},
        {IDigiFGAdapter::kOffset, -32767, 0x8000},
        {IDigiFGAdapter::kStartVolt, -1000, 64536},  // ramp voltages in two's complement
        {IDigiFGAdapter::kStopVolt, -32768, 0x8000},
        {IDigiFGAdapter::kOffsetFreq, -1, 0xFFFF},
        {IDigiFGAdapter::kFreq, 10005, 10005},
        {IDigiFGAdapter::kPauseTimeFreq, -1, 0xFFFFFFFF},
        {IDigiFGAdapter::kSignal, 4, 4},
        {IDigiFGAdapter::kAmpl, 65535, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " value " << c.value);
        // Each accepted write must be the last 0x11 frame at the generator's port, and reading it
        // back must decode it to the signed value given.
        ASSERT_EQ(adapter->writeGeneratorParameter(c.id, c.value), 1);
        const Write last = device->writes().back();
        EXPECT_EQ(last.command, 0x11);
        EXPECT_EQ(last.port, kGenerator);
        EXPECT_EQ(last.id, c.id);
        EXPECT_EQ(last.value, c.kept);
        EXPECT_EQ(adapter->readGeneratorParameter(c.id), c.value);
    }

    // Values the parameter cannot hold are not sent.
    const std::size_t before = device->writes().size();
    // These values are rejected. The offset's ones' complement form holds only -32767..32767, so
    // 32768 and -32768 fail. The signal takes 4 but not 256 or -1. The frequency cannot hold 2^32.
    // Id 2 is no known parameter.
    for (const auto& [id, value] : {std::pair<int, std::int64_t>{IDigiFGAdapter::kOffset, 32768},
                                    {IDigiFGAdapter::kOffset, -32768},
                                    {IDigiFGAdapter::kSignal, 256},
                                    {IDigiFGAdapter::kSignal, -1},
                                    {IDigiFGAdapter::kFreq, std::int64_t{1} << 32},
                                    {2, 1}}) {
        EXPECT_EQ(adapter->writeGeneratorParameter(id, value), -1) << id << " " << value;
        EXPECT_FALSE(adapter->fitsGeneratorParameter(id, value));
    }
    // Nothing was written for the rejected values, and reading the unknown id 2 yields no value.
    EXPECT_EQ(device->writes().size(), before);
    EXPECT_FALSE(adapter->readGeneratorParameter(2));

    // The named accessors: offset and frequency as floats, signed.
    EXPECT_EQ(adapter->setOffset(-5), 1);
    // The named getters return floats, so the offset written as -5 reads back as -5.0f.
    EXPECT_EQ(adapter->getOffset(), -5.0f);
    EXPECT_EQ(adapter->setFreq(12345), 1);
    EXPECT_EQ(adapter->getFreq(), 12345.0f);
    EXPECT_EQ(adapter->setOffsetFreq(-1000), 1);
    EXPECT_EQ(adapter->getOffsetFreq(), -1000);
}

TEST_F(DigiFGAdapterTest, TheDeviceKeepsTheLastValuesRead)
{
    // Until update() runs, the device's copies hold their initial values, such as signal -1.
    // Afterwards, signal 0 and stopvolt 1000 come from the simulated generator's defaults.
    core::CUSBDigiFG generator(adapter);
    EXPECT_EQ(generator.getType(), 12);
    EXPECT_EQ(generator.signal, -1);
    adapter->setFreq(2505);
    adapter->setOffset(-250);
    adapter->setAutoRampVolt(1);
    generator.update();
    EXPECT_EQ(generator.freq, 2505.0f);
    EXPECT_EQ(generator.offset, -250.0f);
    EXPECT_EQ(generator.signal, 0);
    EXPECT_EQ(generator.stopvolt, 1000);
    EXPECT_TRUE(generator.autorampvolt);
    EXPECT_FALSE(generator.autorampfreq);

    // Failed reads leave the copies as they were.
    device->setLinkDown(true);
    generator.update();
    EXPECT_EQ(generator.freq, 2505.0f);
    EXPECT_EQ(generator.signal, 0);
}

TEST_F(DigiFGAdapterTest, ShortOrGarbledRepliesAreFailures)
{
    adapter->setFreq(1234);
    int value = -7;
    // Before any fault, the generator's port reads back the frequency set just above.
    EXPECT_EQ(adapter->getChannelsValue(kGenerator, &value, 1), 1);
    EXPECT_EQ(value, 1234);

    // Each fault is applied in turn, then cleared. Every read or command reports failure and
    // leaves value at -7, and getFreq falls back to -1.0f; getDeviceInfo still returns a record.
    for (std::atomic<bool>* fault : {&log->shortReads, &log->garbled}) {
        *fault = true;
        value = -7;
        EXPECT_EQ(adapter->getChannelsValue(kGenerator, &value, 1), -1);
        EXPECT_EQ(adapter->getSingleValues(kGenerator, 1, &value), -1);
        EXPECT_EQ(value, -7);
        EXPECT_FALSE(adapter->readGeneratorParameter(IDigiFGAdapter::kFreq));
        EXPECT_EQ(adapter->getFreq(), -1.0f);
        EXPECT_EQ(adapter->sendGeneratorCommand(0x4D), -1);
        EXPECT_TRUE(adapter->getDeviceInfo());
        *fault = false;
    }

    // Once the faults are cleared, the lock command is acknowledged again.
    EXPECT_EQ(adapter->sendGeneratorCommand(0x4D), 1);
    EXPECT_EQ(adapter->sendGeneratorCommand(0x4E), -1);  // never acknowledged as the lock is
}

TEST_F(DigiFGAdapterTest, RecordingStreamsTheFrequencyAndEndsWithTheGeneratorCommands)
{
    // The rate and channel-mask setup must put ids 26, 9 and 20 at the rate port, not at the
    // generator's port.
    ASSERT_EQ(adapter->setSensorChannelMask(1, 1), 1);
    ASSERT_EQ(adapter->setMeasuringRateInHz(1, 100.0f, 1), 1);
    for (int id : {26, 9, 20}) {
        bool atRatePort = false;
        for (const Write& w : writesOf(0x11))
            atRatePort |= w.id == id && w.port == kRatePort;
        EXPECT_TRUE(atRatePort) << id;
    }
    ASSERT_EQ(adapter->setFreq(4321), 1);

    log->clear();
    ASSERT_EQ(adapter->startRecording(), 1);
    const std::vector<int> started = log->codes();
    EXPECT_EQ(started, (std::vector<int>{0x51, 0x31}));

    std::vector<int> samples;
    std::vector<int> buffer(1000);
    // Up to 20000 rounds are allowed because readMeasuredValues returns nonzero while no set is
    // ready, and the fake clock moves only with the adapter's sleeps. Each sample must equal the
    // frequency 4321 set before the start.
    for (int round = 0; round < 20000 && samples.size() < 50; ++round) {
        int first = 0;
        int perSet = 1;
        int count = static_cast<int>(buffer.size());
        if (adapter->readMeasuredValues(&first, &perSet, buffer.data(), &count) == 0)
            samples.insert(samples.end(), buffer.begin(), buffer.begin() + count);
    }
    ASSERT_GE(samples.size(), 50u);
    for (int sample : samples)
        ASSERT_EQ(sample, 4321);

    log->clear();
    // The stop begins with 0x52 then 0x32, the same two codes that open() sends before it locks.
    EXPECT_EQ(adapter->stopRecording(), 1);
    const std::vector<int> stopped = log->codes();
    ASSERT_GE(stopped.size(), 2u);
    EXPECT_EQ(stopped[0], 0x52);
    EXPECT_EQ(stopped[1], 0x32);
    EXPECT_FALSE(device->isMeasuring());

    // Every set streamed reaches the reader.
    for (int round = 0; round < 1000; ++round) {
        int first = 0;
        int perSet = 1;
        int count = static_cast<int>(buffer.size());
        const int answer = adapter->readMeasuredValues(&first, &perSet, buffer.data(), &count);
        if (answer == 0)
            samples.insert(samples.end(), buffer.begin(), buffer.begin() + count);
        else if (answer == -2)
            break;
    }
    EXPECT_EQ(static_cast<long long>(samples.size()), device->setsStreamed());
}

TEST_F(DigiFGAdapterTest, AnOpenOfAGeneratorThatDoesNotAnswerEndsSoon)
{
    adapter->close();
    log->deaf = true;
    // On a deaf link every write fails and every read is empty, so identification fails, both
    // versions stay "-1", and the open stays under 20 s of fake time.
    const auto start = clock.now();
    adapter->open();
    EXPECT_FALSE(adapter->isIdentified());
    EXPECT_EQ(adapter->getHardwareInfo(), "-1");
    EXPECT_EQ(adapter->getSoftwareInfo(), "-1");
    // Every exchange fails after its retries (about 2 s each); the version
    // reads give up after a few of them instead of five each.
    EXPECT_LT(clock.now() - start, std::chrono::seconds(20));
}

}  // namespace
