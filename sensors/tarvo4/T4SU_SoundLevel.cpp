/*
 * Drives the sound level sensor's one channel: raw readings come in tenths of a dB and are scaled
 * to dB, and a chosen mode is stored and then sent as a range for all channels.
 */
#include "sensors/tarvo4/T4SU_SoundLevel.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace core {

namespace sound {

namespace {

constexpr int kDecibel = 40;

}  // namespace

void CT4ValCalSound::convertRaw(float& value)
{
    value /= 10.0f;
}

CT4Channel_Sound::CT4Channel_Sound(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kDecibel);
    requestCalibration();
}

void CT4Channel_Sound::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalSound>(kDecibel, 1, record));
}

}  // namespace sound

namespace {

constexpr int kAllChannels = 255;

}  // namespace

bool CT4SU_SoundLevel::setSensorMode(int mode)
{
    if (!storeMode(mode))
        return false;
    m_rangeFlag = 1;
    // Mode 3 goes out as range 2 × 3 + 1 = 7; a return of -1 from sendRange counts as refused,
    // though the mode stays stored.
    return sendRange(kAllChannels, 2 * mode + m_rangeFlag) != -1;
}

bool CT4SU_SoundLevel::setSensorModeByName(const std::string& text)
{
    // errno is cleared first so that only this call's overflow shows as ERANGE; text with no
    // leading digits parses as 0.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (errno == ERANGE || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return false;
    return setSensorMode(static_cast<int>(number));
}

void CT4SU_SoundLevel::buildChannels()
{
    addChannel<sound::CT4Channel_Sound>(m_adapter, 1);
}

}  // namespace core
