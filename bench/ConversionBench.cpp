// Cost of one converted value in the heaviest sensor-unit conversions (the
// type K table of the thermocouple unit, the CO2 unit's cubic, the energy
// unit's sign-magnitude words and work sum) against the plain PT100
// conversion. Each unit converts through its own readValues, as a recording
// reads it, from a batch of raw rows that vary as a real measurement does.
#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SU_2T.h"
#include "sensors/tarvo4/T4SU_CO2.h"
#include "sensors/tarvo4/T4SU_Energy.h"
#include "sensors/tarvo4/T4SU_PT100.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 500;  // rows per read
constexpr double kPi = 3.14159265358979323846;
constexpr core::CalibrationCoefficients kPlain{0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

// A scripted interface whose every read hands over the same raw rows.
class BatchAdapter : public ScriptedT4Adapter {
public:
    int readMeasuredValues(int* firstSampleIndex, int* valuesPerRow, int* buffer, int* count) override
    {
        const int n = std::min(static_cast<int>(batch.size()), *count);
        std::copy_n(batch.data(), n, buffer);
        *count = n;
        *valuesPerRow = perRow;
        *firstSampleIndex = 0;
        return 0;
    }

    std::vector<int> batch;
    int perRow = 1;
};

// base + amplitude × a slow sine with a faster ripple, at row r.
double swing(int r, double base, double amplitude, double phase = 0.0)
{
    const double t = 2.0 * kPi * r / kRows + phase;
    return base + amplitude * (0.9 * std::sin(t) + 0.1 * std::sin(17.0 * t));
}

// A 16-bit word of a signed reading: two's complement below zero.
int twosComplement16(double steps)
{
    return static_cast<int>(std::lround(steps)) & 0xFFFF;
}

// Bit 15 the sign, bits 0 to 14 the magnitude.
int signMagnitude(double steps)
{
    const long magnitude = std::min(std::lround(std::fabs(steps)), 0x7FFFL);
    return static_cast<int>(steps < 0.0 ? 0x8000 | magnitude : magnitude);
}

// One unit on its interface, reading the batch.
struct Road {
    std::string name;
    std::shared_ptr<BatchAdapter> adapter = std::make_shared<BatchAdapter>();
    core::CT4Sensor* unit = nullptr;

    // Converted values of one read.
    int read()
    {
        unit->readValues();
        const auto [count, values] = unit->getSamples();
        benchmark::DoNotOptimize(values);
        benchmark::ClobberMemory();
        return count;
    }
};

template <class Unit>
Road attached(const std::string& name, int blocks, int perRow)
{
    Road road;
    road.name = name;
    for (int block = 1; block <= blocks; ++block)
        road.adapter->calibration[block] = kPlain;
    road.adapter->perRow = perRow;
    road.unit = core::attachSensor<Unit>(road.adapter);
    road.unit->activate(true);
    return road;
}

// -20 to 80 °C in 1/32 °C steps, 14-bit two's complement.
Road pt100()
{
    Road road = attached<core::CT4SU_PT100>("pt100", 1, 1);
    road.unit->setChannelMask(1, 0b1);
    for (int r = 0; r < kRows; ++r)
        road.adapter->batch.push_back(static_cast<int>(std::lround(swing(r, 960, 1600))) & 0x3FFF);
    return road;
}

// Cold junction about 22 °C; two thermocouples from about -70 °C to 950 °C,
// through most segments of the table (156/65535 mV steps).
Road thermocouples()
{
    Road road = attached<core::CT4SU_2T>("thermocouple", 3, 3);
    road.unit->setChannelMask(1, 0b11);
    for (int r = 0; r < kRows; ++r) {
        road.adapter->batch.push_back(twosComplement16(swing(r, 4621, 15)));
        for (int couple = 0; couple < 2; ++couple) {
            const double millivolts = swing(r, 18.5, 21.0, couple * 1.7);
            road.adapter->batch.push_back(twosComplement16(millivolts / 156.0 * 65535.0));
        }
    }
    return road;
}

// Two words per sample: the reading from about 300 to 3500 ppm, then the
// unused word.
Road co2()
{
    Road road = attached<core::CT4SU_CO2>("co2", 1, 2);
    for (int r = 0; r < kRows; ++r) {
        road.adapter->batch.push_back(static_cast<int>(std::lround(swing(r, 3150, 450))));
        road.adapter->batch.push_back(static_cast<int>(std::lround(swing(r, 100, 10))));
    }
    return road;
}

// dc while recording at 4 Hz: voltage and current words of both signs, the
// power word, the work word the power takes over.
Road energy()
{
    Road road = attached<core::CT4SU_Energy>("energy", 4, 4);
    road.adapter->rates = {{4.0f, 4}};
    road.unit->setChannelMask(1, 0b1111);
    road.unit->onRecordingStarted();
    for (int r = 0; r < kRows; ++r) {
        road.adapter->batch.push_back(signMagnitude(swing(r, 0, 9000)));
        road.adapter->batch.push_back(signMagnitude(swing(r, 0, 3000, 0.4)));
        road.adapter->batch.push_back(static_cast<int>(std::lround(swing(r, 1200, 900))));
        road.adapter->batch.push_back(0);
    }
    return road;
}

using RoadMaker = Road (*)();

void BM_UnitConversion(benchmark::State& state, RoadMaker make)
{
    Road road = make();
    if (road.read() <= 0) {
        state.SkipWithError("the unit converted nothing");
        return;
    }
    std::int64_t values = 0;
    for (auto _ : state)
        values += road.read();
    // Shown as a time: CPU time per converted value.
    state.counters["per_value"] =
        benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_UnitConversion, pt100, &pt100);
BENCHMARK_CAPTURE(BM_UnitConversion, thermocouple, &thermocouples);
BENCHMARK_CAPTURE(BM_UnitConversion, co2, &co2);
BENCHMARK_CAPTURE(BM_UnitConversion, energy, &energy);

// The four reads taken in turn within each iteration, so that all see the
// same machine; each unit's time per value as a ratio to the PT100's.
void BM_UnitConversionRatioToPt100(benchmark::State& state)
{
    std::array<Road, 4> roads = {pt100(), thermocouples(), co2(), energy()};
    std::array<double, 4> seconds{};
    std::array<std::int64_t, 4> values{};
    for (auto _ : state) {
        for (std::size_t i = 0; i < roads.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            values[i] += roads[i].read();
            const auto t1 = std::chrono::steady_clock::now();
            seconds[i] += std::chrono::duration<double>(t1 - t0).count();
        }
    }
    if (values[0] == 0 || seconds[0] <= 0.0)
        return;
    const double pt100PerValue = seconds[0] / static_cast<double>(values[0]);
    state.counters["pt100_ns"] = pt100PerValue * 1e9;
    for (std::size_t i = 1; i < roads.size(); ++i)
        if (values[i] > 0)
            state.counters[roads[i].name + "/pt100"] =
                seconds[i] / static_cast<double>(values[i]) / pt100PerValue;
}
BENCHMARK(BM_UnitConversionRatioToPt100);

}  // namespace
