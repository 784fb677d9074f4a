// Cost of the measuring model's per-sample work: converting raw readings of
// a unit's channels, and evaluating the trigger.
#include "core/QxrChannel.h"
#include "core/T4Sensor.h"
#include "core/Trigger.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <benchmark/benchmark.h>

namespace {

// Eight channels match the eight low bits set in maxMask below, and each read supplies kRows
// values for every channel, 8000 in all.
constexpr int kChannels = 8;
constexpr int kRows = 1000;

class EightChannels : public core::CT4Sensor {
public:
    explicit EightChannels(std::shared_ptr<core::CAdapter> adapter) : CT4Sensor(std::move(adapter)) {}

protected:
    void buildChannels() override
    {
        // Channel numbers run from 1 to kChannels, the same keys the benchmark fills in the
        // adapter's calibration map.
        for (int number = 1; number <= kChannels; ++number) {
            auto* channel = addChannel<core::CT4Channel>(m_adapter, number);
            channel->requestCalibration();
        }
    }
};

// ns per converted sample: 8 channels, 1000 rows per read.
void BM_Tarvo4Conversion(benchmark::State& state)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    adapter->maxMask = 0xFF;
    for (int number = 1; number <= kChannels; ++number)
        adapter->calibration[number] = {0.5f, 0.01f, 0.0f, 1.0f, 0.0f};
    auto* unit = core::attachSensor<EightChannels>(adapter);
    unit->activate(true);
    std::deque<int> rows;
    // The values run from 0 to 7999, so the modulo by 65536 never wraps them here.
    for (int i = 0; i < kChannels * kRows; ++i)
        rows.push_back(i % 65536);
    for (auto _ : state) {
        // The 8000-value queue is copied back into pending outside the timing on every iteration,
        // so only readValues is measured.
        state.PauseTiming();
        adapter->pending = rows;
        state.ResumeTiming();
        benchmark::DoNotOptimize(unit->readValues());
    }
    // Each iteration counts 8 × 1000 = 8000 items, so the reported rate is per converted sample.
    state.SetItemsProcessed(state.iterations() * kChannels * kRows);
}
BENCHMARK(BM_Tarvo4Conversion);

// ns per converted sample of a Quivo channel with a calibration record.
void BM_QuivoConversion(benchmark::State& state)
{
    // The channel is built without an adapter and is used only through setCalibration and
    // calculateValue.
    core::CQxrChannel channel(nullptr, 1);
    QxrCalibrationRecord record;
    record.rawPoint2 = 1000;
    record.valuePoint2 = 500;
    record.decimals = 1;
    record.channelNumber = 1;
    channel.setCalibration(record);
    float raw = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(channel.calculateValue(raw));
        // Raw sweeps 0, 1, …, 65535 and then returns to 0, so every call converts a different
        // value in the 16-bit range.
        raw = raw < 65535.0f ? raw + 1.0f : 0.0f;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuivoConversion);

// ns per evaluate call with 1 and 8 conditions on the container.
void BM_TriggerEvaluate(benchmark::State& state)
{
    CTrigger trigger;
    for (int channel = 0; channel < state.range(0); ++channel) {
        TriggerCondition condition;
        condition.listen = true;
        condition.command = true;
        condition.triggertype = 1;
        condition.channel = channel;
        condition.triggerslope_start = SLOPE_RISING;
        condition.value_start = 1e9f;  // never fires, so every test runs
        condition.triggerslope_stop = SLOPE_FALLING;
        // Every condition goes under the same container name with its own channel index, from 0 to
        // range(0) − 1.
        trigger.updateCondition("channel3SIM", condition);
    }
    trigger.reset();
    float time = 0.0f;
    for (auto _ : state) {
        bool fired = false, stopped = false;
        trigger.evaluate("channel3SIM", 0, &fired, nullptr, &stopped, time, time);
        // Each call advances both time arguments by 1 ms.
        time += 0.001f;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TriggerEvaluate)->Arg(1)->Arg(8);

}  // namespace
