/*
 * Gives a plain virtual container its behaviour. It offers no data slices, and sendData sends a
 * fixed text frame. createDataFiles turns each described store channel into a data pool file, then
 * empties the store.
 */
#include "core/containers/VirtualDeviceContainer.h"

#include "core/DataListener.h"
#include "database/DataPool.h"
#include "mathcore/MultiChannelDataBuffer.h"

#include <ctime>

namespace core {

CVirtualDeviceContainer::CVirtualDeviceContainer(const std::string& name)
{
    m_name = name;
}

CVirtualDeviceContainer::~CVirtualDeviceContainer() = default;

void CVirtualDeviceContainer::setRate(float rateHz)
{
    // Any rate is accepted here, zero and negative included.
    m_timeClass = timeClassOf(rateHz);
    m_rate = rateHz;
}

std::string CVirtualDeviceContainer::getDataSlice(int, const std::shared_ptr<database::CVisualElement>&, float, float,
                                                  float, float, float)
{
    return kNoSliceText;
}

void CVirtualDeviceContainer::sendData()
{
    // Sent with element id -1, position 0 and x 0.
    if (IDataListener* listener = m_dataListener.load())
        listener->onDataFrame(m_name, -1, kDataText, 0, 0.0f);
}

void CVirtualDeviceContainer::createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files)
{
    const std::time_t now = std::time(nullptr);
    const auto descriptors = m_store->getDataSetDescriptors();
    const int channels = m_store->getDescriptorCount();
    // Bounded by both the descriptor count and the list's size; null entries are skipped.
    for (int i = 0; i < channels && static_cast<std::size_t>(i) < descriptors.size(); ++i) {
        const mathcore::DataSetDescriptor* d = descriptors[static_cast<std::size_t>(i)];
        if (!d)
            continue;
        auto file = std::make_shared<database::DataPool>();
        file->setFileType(database::kFileDataPool);
        // Named after the descriptor's name text id: id 7 gives "/t{7}".
        file->setName("/t{" + std::to_string(d->getNameTextId()) + "}");
        file->setCreationDate(now);
        file->setModifyDate(now);
        file->setXSensorType(d->getXSensorType());
        file->setXSensorChannelIndex(d->getXSensorChannelIndex());
        file->setXSensorMode(d->getXSensorMode());
        file->setXUnit(d->getXUnit());
        file->setSensorType(d->getSensorType());
        file->setSensorMode(d->getSensorMode());
        file->setSensorChannelIndex(d->getSensorChannelIndex());
        file->setYUnit(d->getUnit());
        file->setSampleRate(d->getSampleRate());
        // Every held sample, from the start of the pre-trigger window on.
        mathcore::SingleChannelDataRange slice;
        m_store->getChannelSlice(0, m_store->getCount(), i, slice, true, false);
        file->setSamples(slice.x, slice.y, slice.count);
        files.push_back(std::move(file));
    }
    // The store is emptied only after every file is built, because the loop reads descriptors and
    // samples from it.
    m_store->reset();
    m_descriptors.clear();
}

}  // namespace core
