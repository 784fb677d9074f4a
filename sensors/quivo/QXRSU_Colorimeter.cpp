/*
 * Drives a colorimeter whose channel set depends on the measuring mode the sensor reports. All
 * twelve channels are created on the first activation and owned by m_byId, while m_channels only
 * lists, without owning, those of the sensor's latest announcement. The adapter's channel callback
 * sends every channel reply to channelForId. setSensorMode therefore only marks the unit busy and
 * sends the request; learnMode sets the mode when an announcement's first reply arrives, clears
 * the busy flag and reports the mode. Idle readings are refused while a change is pending.
 */
#include "sensors/quivo/QXRSU_Colorimeter.h"

#include "common/ptreeExtension.h"
#include "devices/quivo/QxrBleColorimeterAdapter.h"

#include <algorithm>
#include <cstdlib>

namespace pt = boost::property_tree;

namespace core {

namespace {

// One colour per colour index, given to both the transmittance and the absorbance channel of that
// index.
const char* const kColours[] = {"#ff0000", "#ffa500", "#008000", "#0000ff", "#ee82ee"};

template <std::size_t N>
bool among(const std::array<int, N>& ids, int id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A text as the inside of a JSON string.
std::string jsonText(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Quotes and backslashes get a leading backslash, so a"b becomes a\"b.
        if (c == '"' || c == '\\')
            out += '\\';
        // Control characters become spaces, so the result can sit between JSON quotes. The
        // unsigned cast keeps bytes of 0x80 and above unchanged.
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return out;
}

}  // namespace

CQXRSU_Colorimeter::CQXRSU_Colorimeter(std::shared_ptr<CAdapter> adapter) : CQxrSensor(std::move(adapter))
{
    m_sensorType = kTypeId;
    m_maxRate = kMaxRate;
    // The callback captures this, which is why the destructor clears it before anything else.
    if (auto* color = colorAdapter())
        color->setChannelCallback([this](int id, int index) { return channelForId(id, index); });
}

CQXRSU_Colorimeter::~CQXRSU_Colorimeter()
{
    // Cleared first so no reply can reach channelForId of a unit being destroyed. The list is then
    // emptied so the listing pointers do not free channels that m_byId owns.
    if (auto adapter = m_adapter.lock())
        if (auto* color = dynamic_cast<CQxrBleColorimeterAdapter*>(adapter.get()))
            color->setChannelCallback({});
    std::lock_guard lock(m_channelLock);
    unlistChannels();
}

CQxrBleColorimeterAdapter* CQXRSU_Colorimeter::colorAdapter() const
{
    return dynamic_cast<CQxrBleColorimeterAdapter*>(m_adapter.get());
}

void CQXRSU_Colorimeter::unlistChannels()
{
    // Releasing instead of resetting leaves each channel to m_byId. Clearing m_channels while it
    // still owned them would free them a second time.
    for (auto& channel : m_channels)
        (void)channel.release();
    m_channels.clear();
}

void CQXRSU_Colorimeter::activate(bool on)
{
    if (!on) {
        // Replies wait until the channels are gone; taken before the channel lock.
        std::unique_lock<std::mutex> hold;
        if (auto* color = colorAdapter())
            hold = color->holdChannelCallback();
        CQxrSensor::activate(false);
        m_idleValuesEnabled = true;
        return;
    }
    CQxrSensor::activate(true);
    {
        std::lock_guard lock(m_channelLock);
        // Channels are made only on the first activation, so later activations reuse them.
        if (m_byId.empty()) {
            using namespace su_qxr_Colorimeter;
            for (int i = 0; i < 5; ++i) {
                auto transmittance = std::make_unique<CQXRChannel_Transmitance>(m_adapter, i + 1);
                transmittance->setColor(kColours[i]);
                m_byId[kTransmittanceIds[i]] = std::move(transmittance);
            }
            for (int i = 0; i < 5; ++i) {
                auto absorbance = std::make_unique<CQXRChannel_Absorbance>(m_adapter, i + 1);
                absorbance->setColor(kColours[i]);
                m_byId[kAbsorbanceIds[i]] = std::move(absorbance);
            }
            // Each turbidity id gets its own channel, and both are numbered 1.
            for (int id : kTurbidityIds)
                m_byId[id] = std::make_unique<CQXRChannel_Turbidity>(m_adapter, 1);
        }
    }
    // Mask 31 selects the five colour channels. Mode 0 is then requested, which does nothing if
    // the unit is already in mode 0.
    setChannelMask(0, kColourMask);
    m_idleValuesEnabled = true;
    setSensorMode(0);
}

bool CQXRSU_Colorimeter::setSensorMode(int mode)
{
    // Read by channelForId to decide whether a turbidity announcement counts as the mode. It is
    // reset to -1, meaning no request is pending, once the requests are sent.
    m_requestedMode = mode;
    if (mode == getSensorMode()) {
        m_requestedMode = -1;
        return false;
    }
    // No unit lock across the sends: the sensor's replies reach
    // channelForId on the receive path meanwhile.
    m_modeChangeBusy = true;
    // m_modeChangeBusy stays set until learnMode runs, so readCurrentValues returns -1 until the
    // announcement arrives. applySensorMode gets the mode the unit holds after the first send.
    if (auto* color = colorAdapter())
        color->sensorModeChanged(1, 0, mode);
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->applySensorMode(1, 0, getSensorMode());
    m_requestedMode = -1;
    return true;
}

bool CQXRSU_Colorimeter::setSensorModeByName(const std::string& name)
{
    // A non-numeric name gives 0 through atoi, which is transmittance.
    return setSensorMode(std::atoi(name.c_str()));
}

void CQXRSU_Colorimeter::applySettingsDiff(const pt::ptree& diff)
{
    // The mode outside the channel lock (see setSensorMode), the rest as any unit.
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") == -1) {
        // Example: a diff with additional.mode 1 first requests absorbance. The rest goes on with
        // mode -1, so the common handling does not set the mode again.
        const int mode = ptreeExtension::getInt(diff, "additional.mode");
        if (mode != -1) {
            setSensorMode(mode);
            pt::ptree rest = diff;
            rest.put("additional.mode", -1);
            CQxrSensor::applySettingsDiff(rest);
            return;
        }
    }
    CQxrSensor::applySettingsDiff(diff);
}

void CQXRSU_Colorimeter::learnMode(int mode)
{
    // Calls the base class so the mode is set without this class's override, which would ask the
    // sensor again.
    CSensor::setSensorMode(mode);
    m_modeChangeBusy = false;
    if (auto adapter = m_adapter.lock())
        adapter->reportError("{\"mode\": " + std::to_string(mode) + ", \"serial\": \"" +
                                 jsonText(adapter->getSerial()) + "\"}",
                             kModeReportCode);
}

CQxrChannel* CQXRSU_Colorimeter::channelForId(int id, int index)
{
    std::lock_guard lock(m_channelLock);
    const auto found = m_byId.find(id);
    if (found == m_byId.end() || !m_active)
        return nullptr;
    CQxrChannel* channel = found->second.get();
    if (index == 0) {
        unlistChannels();
        const int requested = m_requestedMode;
        // A turbidity announcement counts as mode 2 only when turbidity was requested or no
        // request is pending. During a request for another mode, its channel is still listed but
        // the mode is not learnt.
        if (among(kTurbidityIds, id) && (requested == 2 || requested == -1)) {
            // The mask is saved only on entering turbidity, so a repeated turbidity announcement
            // does not save the narrowed mask 1.
            if (getSensorMode() != 2)
                if (IQXRAdapter* adapter = quivoAdapter())
                    m_savedChannelMask = adapter->getChannelMask();
            learnMode(2);
            setChannelMask(0, 1);
        } else if (among(kAbsorbanceIds, id) || among(kTransmittanceIds, id)) {
            learnMode(among(kAbsorbanceIds, id) ? 1 : 0);
            // Example: with mask 31 in mode 0, a turbidity announcement saves 31 and narrows the
            // mask to 1. The next colour announcement sets 31 again and resets the saved mask to
            // -1. A saved 1, or no saved mask, is not restored.
            if (m_savedChannelMask >= 2) {
                setChannelMask(0, m_savedChannelMask);
                m_savedChannelMask = -1;
            }
        }
    }
    // Each channel is listed once, in the order of its first reply.
    if (std::none_of(m_channels.begin(), m_channels.end(), [&](const auto& listed) { return listed.get() == channel; }))
        m_channels.emplace_back(channel);
    return channel;
}

int CQXRSU_Colorimeter::readCurrentValues()
{
    m_status = 0;
    int n;
    {
        std::lock_guard lock(m_channelLock);
        n = std::min(getChannelCount(0), kSingleValueCount);
        const int listed = static_cast<int>(
            std::count_if(m_activeChannels.begin(), m_activeChannels.end(), [](int index) { return index >= 0; }));
        // Refused when fewer channels are listed than there are active entries (for example
        // mid-announcement), during a mode change, while inactive, with idle values off, or
        // without an adapter. The conversion runs after the lock is released.
        if (n < listed || m_modeChangeBusy || !m_active || !m_idleValuesEnabled || !m_adapter)
            return -1;
    }
    return convertIdleValues(n);
}

void CQXRSU_Colorimeter::clearChannels()
{
    std::lock_guard lock(m_channelLock);
    // Unlisted first so that clearing m_byId frees each channel exactly once.
    unlistChannels();
    m_byId.clear();
    m_retiredChannels.clear();
}

}  // namespace core
