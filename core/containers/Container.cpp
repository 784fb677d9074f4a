/*
 * Holds the state every container kind shares: a sample store reached through store(), which first
 * lets a subclass complete it through completeStore; weak references to the visual elements that
 * show the data, guarded by m_elementsMutex; and the consumers fed from this container. Each
 * consumer entry names a slot that indexes two parallel vectors, a list of channels and a list of
 * value callbacks in matching order, so removing a slot must renumber the later entries. mergeData
 * and importChannel rebuild the store's contents, and m_descriptors keeps alive the descriptors
 * the store lists.
 */
#include "core/containers/Container.h"

#include "mathcore/MultiChannelDataBuffer.h"

#include <algorithm>
#include <limits>

namespace core {

// Example: 44100 Hz fails the MHz test and passes the kHz test, giving 3; exactly 1000 Hz gives 4
// because every test is strict.
int timeClassOf(float rateHz)
{
    // Strict comparisons: a NaN rate falls through to seconds.
    if (rateHz > 1000000.0f)
        return 2;
    if (rateHz > 1000.0f)
        return 3;
    if (rateHz > 1.0f)
        return 4;
    return 5;
}

// Each container starts with its own empty store; store() dereferences m_store without a null
// check.
CContainer::CContainer() : m_store(std::make_unique<mathcore::MultiChannelDataBuffer>()) {}

// Members are destroyed in reverse declaration order, which would free m_descriptors before
// m_store; resetting the store first keeps it from outliving the descriptors it points to.
CContainer::~CContainer()
{
    // The store goes before the descriptors it lists.
    m_store.reset();
}

bool CContainer::isSorted() const
{
    return store().isSorted();
}

// Strong references let the caller use the elements after the mutex is released; expired entries
// are skipped but stay in the vector until pruned.
std::vector<std::shared_ptr<database::CVisualElement>> CContainer::liveVisualElements() const
{
    std::lock_guard lock(m_elementsMutex);
    std::vector<std::shared_ptr<database::CVisualElement>> live;
    for (const auto& weak : m_visualElements)
        if (auto element = weak.lock())
            live.push_back(std::move(element));
    return live;
}

// A duplicate is detected only among elements still alive; expired entries neither match nor get
// removed here.
void CContainer::addVisualElement(const std::shared_ptr<database::CVisualElement>& element)
{
    std::lock_guard lock(m_elementsMutex);
    for (const auto& weak : m_visualElements) {
        auto live = weak.lock();
        if (live && live == element)
            return;
    }
    m_visualElements.push_back(element);
}

// An expired entry yields a null pointer, so the result has one entry per stored reference, in
// stored order.
std::vector<database::CVisualElement*> CContainer::getVisualElements() const
{
    std::lock_guard lock(m_elementsMutex);
    std::vector<database::CVisualElement*> elements;
    elements.reserve(m_visualElements.size());
    for (const auto& weak : m_visualElements)
        elements.push_back(weak.lock().get());
    return elements;
}

// Removes every entry for the element; a null argument instead removes the expired entries, since
// a live entry never equals null.
void CContainer::removeVisualElement(const std::shared_ptr<database::CVisualElement>& element)
{
    std::lock_guard lock(m_elementsMutex);
    m_visualElements.erase(std::remove_if(m_visualElements.begin(), m_visualElements.end(),
                                          [&element](const std::weak_ptr<database::CVisualElement>& weak) {
                                              auto live = weak.lock();
                                              return live ? live == element : element == nullptr;
                                          }),
                           m_visualElements.end());
}

void CContainer::pruneVisualElements()
{
    std::lock_guard lock(m_elementsMutex);
    m_visualElements.erase(std::remove_if(m_visualElements.begin(), m_visualElements.end(),
                                          [](const auto& weak) { return weak.expired(); }),
                           m_visualElements.end());
}

std::vector<mathcore::Dataset> CContainer::getAllDatasets()
{
    return store().getAllDatasets();
}

mathcore::DataSetDescriptor* CContainer::getDataSetDescriptorList(int channel)
{
    return store().getDataSetDescriptorList(channel);
}

void CContainer::copyAllData(mathcore::MultiChannelDataRange& range)
{
    store().copyRange(0, store().getCount(), range);
}

// A consumer already listed keeps its slot and its range callback: only the channel and its value
// callback are appended, at matching positions, and the new range callback is dropped. The same
// channel can be appended twice, and the trailing int is ignored.
void CContainer::addConsumer(const std::shared_ptr<CContainer>& consumer, RangeCallback rangeCallback,
                             ValueCallback valueCallback, int channel, int)
{
    for (auto& entry : m_consumers) {
        if (entry.consumer == consumer) {
            m_consumerChannels[entry.slot].push_back(channel);
            m_consumerCallbacks[entry.slot].push_back(std::move(valueCallback));
            return;
        }
    }
    ConsumerEntry entry;
    entry.consumer = consumer;
    // The slot is the next index of the parallel vectors, which the two push_back calls below
    // create.
    entry.slot = static_cast<int>(m_consumerChannels.size());
    entry.rangeCallback = std::move(rangeCallback);
    m_consumers.push_back(std::move(entry));
    m_consumerChannels.push_back({channel});
    m_consumerCallbacks.push_back({std::move(valueCallback)});
}

// The pointer stays valid while the entry is in the list, since std::list does not move its
// elements; removing that consumer's last channel invalidates it.
ConsumerEntry* CContainer::findConsumer(const std::shared_ptr<CContainer>& consumer)
{
    auto entry = std::find_if(m_consumers.begin(), m_consumers.end(),
                              [&consumer](const ConsumerEntry& e) { return e.consumer == consumer; });
    return entry == m_consumers.end() ? nullptr : &*entry;
}

// The slot must be a valid index. Only the channel list grows; the slot's callback list is left
// unchanged.
bool CContainer::addConsumerChannelOnce(int slot, int channel)
{
    auto& channels = m_consumerChannels[slot];
    if (std::find(channels.begin(), channels.end(), channel) != channels.end())
        return false;
    channels.push_back(channel);
    return true;
}

// Removes the first matching channel together with the callback at the same position. When the
// slot's last channel goes, the slot's vectors and the entry go too, and every later slot drops by
// one: with slots 0, 1 and 2, removing slot 1 turns the former slot 2 into slot 1.
bool CContainer::removeConsumerChannel(const std::shared_ptr<CContainer>& consumer, int channel)
{
    auto entry = std::find_if(m_consumers.begin(), m_consumers.end(),
                              [&consumer](const ConsumerEntry& e) { return e.consumer == consumer; });
    if (entry == m_consumers.end())
        return false;
    auto& channels = m_consumerChannels[entry->slot];
    auto& callbacks = m_consumerCallbacks[entry->slot];
    auto found = std::find(channels.begin(), channels.end(), channel);
    if (found == channels.end())
        return false;
    // The callback goes first because its position is taken from found, which erasing the channel
    // would invalidate.
    callbacks.erase(callbacks.begin() + (found - channels.begin()));
    channels.erase(found);
    if (!channels.empty())
        return true;
    // The slot is copied before erasing the entry, whose iterator is then invalid.
    const int slot = entry->slot;
    m_consumerChannels.erase(m_consumerChannels.begin() + slot);
    m_consumerCallbacks.erase(m_consumerCallbacks.begin() + slot);
    m_consumers.erase(entry);
    for (auto& other : m_consumers)
        if (other.slot > slot)
            --other.slot;
    return true;
}

std::list<ConsumerEntry> CContainer::getConsumers() const
{
    return m_consumers;
}

std::vector<std::vector<int>> CContainer::getConsumerChannelLists() const
{
    return m_consumerChannels;
}

mathcore::DataBoundaries CContainer::getBoundaries()
{
    return store().getBoundaries(false);
}

mathcore::DataBoundaries CContainer::getPairBoundaries(int xChannel, int yChannel)
{
    return store().getPairBoundaries(xChannel, yChannel);
}

unsigned CContainer::getCount() const
{
    return store().getCount();
}

bool CContainer::isXAscending() const
{
    return store().isXAscending(0);
}

}  // namespace core

#include "database/VisualElement.h"

namespace core {

// The elements are collected under m_elementsMutex but walked after it is released, so each
// element's binding lock is taken without holding the container's. Every channel bound to this
// container loses its reference to it.
void CContainer::detachFromVisualElements()
{
    for (const auto& element : liveVisualElements()) {
        const auto bindings = element->lockBindings();
        for (auto& binding : element->getChannels())
            if (binding.container.get() == this)
                binding.container.reset();
    }
}

// Expired entries are dropped as well, since !live holds for them.
void CContainer::removeVisualElementsById(int id)
{
    std::lock_guard lock(m_elementsMutex);
    m_visualElements.erase(std::remove_if(m_visualElements.begin(), m_visualElements.end(),
                                          [id](const std::weak_ptr<database::CVisualElement>& weak) {
                                              auto live = weak.lock();
                                              return !live || live->getId() == id;
                                          }),
                           m_visualElements.end());
}

}  // namespace core

#include "mathcore/DataSetDescriptor.h"

namespace core {

// The x buffer index follows the first range that has an x channel, checking first before second;
// with neither, the descriptor keeps its own. Only as many rows are merged as the shorter range
// holds. The descriptor is listed by address. Flag 1 sorts and merges duplicates and overrides
// flag 2, so flags 3 only sort.
void CContainer::mergeData(const mathcore::MultiChannelDataRange& first, const mathcore::MultiChannelDataRange& second,
                           mathcore::DataSetDescriptor& descriptor, unsigned flags)
{
    if (first.xChannel >= 0)
        descriptor.setXBufferIndex(0);
    else if (second.xChannel >= 0)
        descriptor.setXBufferIndex(1);
    store().mergePair(first, second, static_cast<int>(std::min(first.count, second.count)), (flags & 4u) != 0);
    store().addDataSetDescriptor(&descriptor);
    if (flags & 1u)
        store().sortAndMergeDuplicates();
    else if (flags & 2u)
        store().truncateAtFirstDecrease();
}

// Appends the slice as one more channel, merged with the stored rows by x. The store's descriptors
// are copied and the new one is added last. Each step emits the smaller current x with the current
// row of both sides, and equal x values advance both. An index at its side's last sample stays
// there while the other side advances.
void CContainer::importChannel(const mathcore::SingleChannelDataRange& slice,
                               const mathcore::DataSetDescriptor& descriptor)
{
    mathcore::MultiChannelDataRange rows;
    store().copyRange(0, store().getCount(), rows);
    std::vector<std::unique_ptr<mathcore::DataSetDescriptor>> descriptors;
    for (auto* existing : store().getDataSetDescriptors())
        descriptors.push_back(std::make_unique<mathcore::DataSetDescriptor>(*existing));
    descriptors.push_back(std::make_unique<mathcore::DataSetDescriptor>(descriptor));

    std::vector<float> x;
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(rows.channelCount) + 1);
    // Both sides need at least one sample and comparable x values to be merged.
    const bool mergeable = rows.count > 0 && slice.count > 0 && rows.x && slice.x && slice.y;
    if (mergeable) {
        std::uint32_t i = 0, j = 0;
        const std::uint32_t lastI = rows.count - 1, lastJ = slice.count - 1;
        auto emit = [&](float rowX) {
            x.push_back(rowX);
            for (int c = 0; c < rows.channelCount; ++c)
                channels[c].push_back(rows.y[c] ? rows.y[c][i] : std::numeric_limits<float>::quiet_NaN());
            channels.back().push_back(slice.y[j]);
        };
        // The guard bounds the walk to one more step than both sides hold together; atEnd ends it
        // after the step that began with both indexes on their last samples.
        for (std::size_t guard = 0; guard <= static_cast<std::size_t>(rows.count) + slice.count; ++guard) {
            const bool atEnd = i == lastI && j == lastJ;
            const float xi = rows.x[i], xj = slice.x[j];
            if (xi == xj) {
                emit(xi);
                if (i < lastI)
                    ++i;
                if (j < lastJ)
                    ++j;
            } else if (xi > xj) {
                emit(xj);
                if (j < lastJ)
                    ++j;
                else if (i < lastI)
                    ++i;
            } else {
                emit(xi);
                if (i < lastI)
                    ++i;
                else if (j < lastJ)
                    ++j;
            }
            if (atEnd)
                break;
        }
    } else {
        // Without a merge only the stored rows are copied back; the new channel gets no values.
        for (std::uint32_t r = 0; rows.x && r < rows.count; ++r) {
            x.push_back(rows.x[r]);
            for (int c = 0; c < rows.channelCount; ++c)
                channels[c].push_back(rows.y[c] ? rows.y[c][r] : std::numeric_limits<float>::quiet_NaN());
        }
    }
    std::vector<mathcore::DataSetDescriptor*> listed;
    for (auto& d : descriptors)
        listed.push_back(d.get());
    store().assign(x, channels, listed);
    m_descriptors.swap(descriptors);  // the old descriptors go after the store stopped listing them
}

}  // namespace core
