// Calculated channels of a session: the descriptions the front end keeps in
// the project settings, and the containers that compute them from the
// session's device channels.
#include "core/containers/CalculatedChannel.h"
#include "database/ProjectSettings.h"
#include "mathcore/DataSetDescriptor.h"
#include "session/ZelDIMSessionInfo.h"

#include <stdexcept>

// On first use the list is loaded from the first project file of the settings type that casts to
// CProjectSettings; any later files are ignored. When no such file exists, the empty list is
// cached, so no further search happens until setVirtualChannelList replaces it.
VirtualChannelList& CZelDIMSessionInfo::getVirtualChannelList()
{
    if (!m_virtualChannels) {
        m_virtualChannels = std::make_unique<VirtualChannelList>();
        for (const auto& file : m_project.getFilesByType(database::kFileSettings))
            if (auto settings = std::dynamic_pointer_cast<database::CProjectSettings>(file)) {
                *m_virtualChannels = virtualChannelsFromTree(settings->getVirtualChannels());
                break;
            }
    }
    return *m_virtualChannels;
}

void CZelDIMSessionInfo::setVirtualChannelList(VirtualChannelList list)
{
    // Replaces the cached list outright, so getVirtualChannelList returns it from now on without
    // reading the project settings.
    m_virtualChannels = std::make_unique<VirtualChannelList>(std::move(list));
}

std::shared_ptr<core::CContainer> CZelDIMSessionInfo::createCalculatedChannel(const std::string& optid,
                                                                              const std::string& name, int userId)
{
    auto container = m_measurementManager.createCalculatedChannel(name);
    // The manager's container is taken as a CCalculatedChannel without a check;
    // buildCalculatedChannel then casts again and returns nullptr if it is not one.
    auto* calculated = static_cast<core::CCalculatedChannel*>(container.get());
    calculated->setChannelId(optid);
    // Set before the build, so that a formula that cannot be used is reported.
    calculated->setDataListener(this);
    return buildCalculatedChannel(container, userId);
}

// Returns nullptr when the container is no calculated channel, when its id has no description, or
// when a source can be neither found nor locked. Otherwise it returns the container itself, after
// its descriptor, bindings and formula are set.
std::shared_ptr<core::CContainer> CZelDIMSessionInfo::buildCalculatedChannel(
    const std::shared_ptr<core::CContainer>& container, int userId)
{
    auto calculated = std::dynamic_pointer_cast<core::CCalculatedChannel>(container);
    if (!calculated)
        return nullptr;
    const std::string name = calculated->getName();
    const std::size_t prefixLength = std::string(kCalculatedPrefix).size();
    if (name.size() < prefixLength)
        throw std::invalid_argument("\"" + name + "\" is no calculated channel name");
    // The id is the rest of the name after the first prefixLength characters; a name exactly as
    // long as the prefix gives an empty id.
    const std::string id = name.substr(prefixLength);

    const auto& list = getVirtualChannelList();
    auto description = std::find_if(list.begin(), list.end(), [&id](const auto& d) { return d.id == id; });
    if (description == list.end()) {
        onError(-10, "error virtual container");
        return nullptr;
    }

    // Each source that is newly bound below is set to this rate, the same one the descriptor
    // carries.
    const float rate = m_measurementManager.getMeasuringRateInHz();
    mathcore::DataSetDescriptor descriptor(0, mathcore::DataSetDescriptor::kUnitSeconds, 1, 0, -1, rate, -1, -1, 256,
                                           300);
    descriptor.setSensorTypeText(description->symbol);
    descriptor.setName(description->einheit);
    descriptor.setUnitText(description->name);
    calculated->setDataSetDescriptor(descriptor);

    core::CContainer::RangeCallback rangeCallback;
    for (const auto& reference : description->devices) {
        // A reference with serial "software" is fed by the session's time container, and any other
        // reference by its device channel container; for example, sensor 2 with serial "A17" gives
        // "channel2A17".
        const std::string source = reference.serial == "software"
                                       ? "time" + std::to_string(m_sessionNumber)
                                       : "channel" + std::to_string(reference.sensor) + reference.serial;
        auto feeding = m_measurementManager.findContainer(source, true, false);
        // A source not yet in the manager is created by locking its device. If that fails, the
        // whole build stops with nullptr, and bindings already made for earlier sources stay in
        // place.
        if (!feeding)
            feeding = lockDevice(reference.sensor, reference.serial, source);
        if (!feeding)
            return nullptr;
        // Only a newly bound source gets a queue and the rate. For a source that is already bound,
        // rangeCallback keeps the value from the last new binding in this loop, or stays empty.
        if (calculated->addChannelBinding(source, reference, feeding.get())) {
            rangeCallback = calculated->createSourceQueue(source);
            feeding->setRate(rate);
        }
        auto valueCallback = calculated->getStateCallback(source, reference.channel);
        // The feeding container's state is switched to 3 only for the addConsumer call, then
        // restored to whatever it was before.
        const int saved = feeding->getState();
        feeding->setState(3);
        feeding->addConsumer(container, rangeCallback, valueCallback, reference.channel, userId);
        feeding->setState(saved);
    }
    // The formula is set only after every source is bound; an early return above leaves it unset.
    calculated->setFormula(description->formula);
    return container;
}

int CZelDIMSessionInfo::refreshCalculatedChannel(const std::string& name, int userId)
{
    auto container = m_measurementManager.findContainer(name, true, false);
    // Returns -1 when nothing has that name or it is no calculated channel. Otherwise it returns
    // 1, even when the rebuild returns nullptr.
    if (!std::dynamic_pointer_cast<core::CCalculatedChannel>(container))
        return -1;
    buildCalculatedChannel(container, userId);
    return 1;
}
