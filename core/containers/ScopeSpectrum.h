#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core {

// Spectrum analysis of one oscilloscope channel: each window's amplitude
// spectrum and statistics are collected; once a channel has run for more
// than a second with at least six records, the averages are reported and
// the collection starts again.
class CScopeSpectrum {
public:
    using Clock = std::chrono::steady_clock;

    struct Statistics {
        float peakFrequency = 0.0f;
        float zero = 0.0f;
        float peakPeak = 0.0f;
        float rms = 0.0f;
        float offset = 0.0f;
    };
    struct Report {
        std::string spectrumText;
        float frequency = 0.0f;
        float period = 0.0f;
        float peakPeak = 0.0f;
        float rms = 0.0f;
        float offset = 0.0f;
    };

    explicit CScopeSpectrum(Clock::time_point start = Clock::now()) : m_start(start) {}

    // Analyses one window of n values at the given rate. The report when the
    // averages are due; nothing while collecting or when the window cannot be
    // transformed (the reason is written to standard error).
    std::optional<Report> addWindow(const float* values, int n, float rate, Clock::time_point now = Clock::now());

    // Largest power of two not above n, at most 524288; 1 for 0.
    static int transformSize(int n);

private:
    std::vector<Statistics> m_records;
    std::vector<std::vector<std::pair<float, float>>> m_spectra;  // {magnitude, frequency}
    Clock::time_point m_start;
};

}  // namespace core
