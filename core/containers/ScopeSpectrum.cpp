/*
 * Turns windows of samples into amplitude spectra and simple statistics: the strongest frequency,
 * mean, RMS and peak-to-peak. addWindow transforms the mean-free samples at a power-of-two length
 * from transformSize and stores one record in m_records and one spectrum in m_spectra. A report
 * comes only once more than a second has passed since m_start and at least six records exist. The
 * report holds averaged values and the spectrum as JSON-like text, after which both lists are
 * cleared and the clock restarts.
 */
#include "core/containers/ScopeSpectrum.h"

#include "mathcore/Fft.h"

#include <cmath>
#include <iostream>
#include <sstream>

namespace core {

// Doubles from 1 while the next power still fits in n, so n = 1000 gives 512 and n = 1 gives 1;
// the 524288 cap stops the doubling.
int CScopeSpectrum::transformSize(int n)
{
    if (n <= 0)
        return 1;
    int size = 1;
    while (size * 2 <= n && size < 524288)
        size *= 2;
    return size;
}

std::optional<CScopeSpectrum::Report> CScopeSpectrum::addWindow(const float* y, int n, float rate,
                                                                 Clock::time_point now)
{
    const int size = transformSize(n);
    std::unique_ptr<mathcore::Fft> fft;
    if (size >= mathcore::Fft::minSize())
        fft = mathcore::Fft::create(size);
    if (!fft) {
        std::cerr << "Error: transformation length " << n << " is not decomposable into small prime factors. "
                  << "Next valid transform size is: " << mathcore::Fft::nearestValidSize(n)
                  << "; next power of 2 is: " << mathcore::Fft::nextPowerOfTwo(n) << std::endl;
        return std::nullopt;
    }

    // Seeds the extremes from y[0], so the window must hold at least one value.
    float maximum = y[0], minimum = y[0];
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < n; ++i) {  // the first sample counts too
        maximum = std::max(maximum, y[i]);
        minimum = std::min(minimum, y[i]);
        sum += y[i];
        squares += static_cast<double>(y[i]) * y[i];
    }
    // The statistics cover all n values and are raw, so the RMS keeps the offset: {1, 3} gives
    // offset 2, RMS about 2.236 and peak-to-peak 2.
    const float offset = static_cast<float>(sum / n);
    const float rms = static_cast<float>(std::sqrt(squares / n));
    const float peakPeak = maximum - minimum;

    // Only the first size values are transformed, with the mean removed so bin 0 stays near zero.
    std::vector<float> input(size), output(size);
    for (int i = 0; i < size; ++i)
        input[i] = y[i] - offset;
    fft->forward(input.data(), output.data());

    // Ordered real output: out[0] = F(0), out[1] = F(N/2), then Re/Im pairs.
    std::vector<std::pair<float, float>> spectrum;
    spectrum.reserve(size / 2);
    float peakMagnitude = -1.0f, peakFrequency = 0.0f;
    // Bins are spaced rate/size apart: at 1000 Hz and 512 points that is about 1.953 Hz, and the
    // size/2 bins reach up to half the rate.
    const float step = rate * 0.5f / (size / 2.0f);
    for (int i = 0; i < size / 2; ++i) {
        const float re = i == 0 ? output[0] : output[2 * i];
        const float im = i == 0 ? 0.0f : output[2 * i + 1];
        const float magnitude = std::hypot(re, im);
        const float frequency = static_cast<float>(i) * step;
        if (magnitude > peakMagnitude) {
            peakMagnitude = magnitude;
            peakFrequency = frequency;
        }
        spectrum.emplace_back(magnitude, frequency);
    }
    m_spectra.push_back(std::move(spectrum));

    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    // While collecting, the window's statistics are kept with the zero field left at 0, and
    // nothing is reported.
    if (elapsed <= 1.0 || m_records.size() < 6) {
        m_records.push_back({peakFrequency, 0.0f, peakPeak, rms, offset});
        return std::nullopt;
    }

    float frequencySum = peakFrequency, peakPeakSum = peakPeak, rmsSum = rms, offsetSum = offset;
    for (std::size_t r = 0; r + 1 < m_records.size(); ++r) {
        frequencySum += m_records[r].peakFrequency;
        peakPeakSum += m_records[r].peakPeak;
        rmsSum += m_records[r].rms;
        offsetSum += m_records[r].offset;
    }
    const float count = static_cast<float>(m_records.size());
    const std::size_t points = static_cast<std::size_t>(size / 2);
    std::vector<std::pair<float, float>> average(points, {0.0f, 0.0f});
    float averagePeak = 0.0f;
    for (const auto& earlier : m_spectra)
        for (std::size_t i = 0; i < points && i < earlier.size(); ++i) {
            average[i].first += earlier[i].first / static_cast<float>(m_spectra.size());
            average[i].second = earlier[i].second;
            averagePeak = std::max(averagePeak, earlier[i].first);
        }
    const float averageFrequency = frequencySum / count;

    std::ostringstream text;
    text << "[";
    for (std::size_t i = 0; i < points; ++i) {
        // The bin lying exactly at the averaged peak frequency shows the largest magnitude seen in
        // any collected spectrum. When that frequency falls strictly between two bins, an extra
        // point carrying it is written after the lower bin.
        const float magnitude = average[i].second == averageFrequency ? averagePeak : average[i].first;
        text << "{\"y\":" << magnitude << ",\"x\":" << average[i].second << "},";
        if (i + 1 < points && averageFrequency > average[i].second && averageFrequency < average[i + 1].second)
            text << "{\"y\":" << averagePeak << ",\"x\":" << averageFrequency << "},";
    }
    std::string spectrumText = text.str();
    // Replaces the trailing comma with the closing bracket; with no points only "[" was written,
    // so the bracket is appended.
    if (spectrumText.size() > 1)
        spectrumText.back() = ']';
    else
        spectrumText += "]";

    Report report;
    report.spectrumText = spectrumText;
    report.frequency = averageFrequency;
    // A zero frequency gives a zero period instead of a division by zero.
    report.period = averageFrequency != 0.0f ? 1.0f / averageFrequency : 0.0f;
    report.peakPeak = peakPeakSum / count;
    report.rms = rmsSum / count;
    report.offset = offsetSum / count;
    // A new collection starts: both lists are emptied and the second is counted again from now.
    m_records.clear();
    m_spectra.clear();
    m_start = now;
    return report;
}

}  // namespace core
