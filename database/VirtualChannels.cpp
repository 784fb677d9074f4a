/*
 * Keeps the project's virtual-channel bindings in a vector that addVirtualChannel fills and
 * getInfoTree reports. The data block is handled by DBFile and only reformatted by getData.
 */
#include "database/VirtualChannels.h"

namespace pt = boost::property_tree;

namespace database {

CVirtualChannels::CVirtualChannels()
{
    m_fileType = kFileVirtualChannels;
}

CVirtualChannels::CVirtualChannels(const CVirtualChannels& other)
    : DBFile(other), m_virtualChannels(other.m_virtualChannels)
{
}

CVirtualChannels::~CVirtualChannels() = default;

DBFile* CVirtualChannels::clone() const
{
    return new CVirtualChannels(*this);
}

const char* CVirtualChannels::getData()
{
    const char* block = DBFile::getData();
    if (!block) {
        // With no block yet, empty text is stored so that one exists; the second read may still be
        // null, and the next line treats null as empty.
        DBFile::setData("", -1);
        block = DBFile::getData();
    }
    const std::string stored = block ? block : "";
    const pt::ptree tree = stored.empty() ? pt::ptree() : readJson(stored);
    // Normalising the stored text is no change of the document.
    return renderData(writeJson(tree));
}

bool CVirtualChannels::setData(const pt::ptree& tree)
{
    return DBFile::setData(pt::ptree(tree));
}

std::string CVirtualChannels::getMetaData()
{
    return writeJson(pt::ptree());
}

std::string CVirtualChannels::getMetaDataXML()
{
    return writeXml(pt::ptree());
}

void CVirtualChannels::setMetaData(const std::string& json)
{
    setMetaTree(readJson(json));
}

// The meta is discarded, so getMetaData always reports an empty tree.
void CVirtualChannels::setMetaTree(const pt::ptree&) {}

pt::ptree CVirtualChannels::getInfoTree()
{
    pt::ptree tree;
    tree.put("device", getId());
    pt::ptree list;
    for (const auto& binding : m_virtualChannels) {
        pt::ptree entry;
        // Each entry carries the attribute array=true; the list is added under
        // options.virtualchannels even when it is empty.
        entry.put("<xmlattr>.array", "true");
        entry.put("color", binding.color);
        entry.put("axis.label", binding.axis.label);
        entry.put("axis.einheit", binding.axis.unit);
        entry.put("axis.messgroesse", binding.axis.quantity);
        entry.put("axis.min", binding.axis.min);
        entry.put("axis.max", binding.axis.max);
        entry.put("yaxisid", binding.getYAxisIds());
        entry.put("xaxisid", binding.getXAxisIds());
        list.add_child("virtualchannel", entry);
    }
    tree.add_child("options.virtualchannels", list);
    return tree;
}

void CVirtualChannels::addVirtualChannel(int sensorId, int channel, int duplicateIndex)
{
    // Only the identity is set; colour and axis keep the defaults of VEVirtualChannel.
    VEVirtualChannel binding;
    binding.sensorId = sensorId;
    binding.channel = channel;
    binding.duplicateIndex = duplicateIndex;
    m_virtualChannels.push_back(binding);
}

void CVirtualChannels::addVirtualChannel(const VEVirtualChannel& binding)
{
    m_virtualChannels.push_back(binding);
}

const VEVirtualChannel* findVirtualChannel(const std::vector<VEVirtualChannel>& list, int channel,
                                           const std::string& name)
{
    // The pointer refers into the list, so it stays valid only while the list is neither changed
    // nor destroyed.
    for (const auto& binding : list)
        if (binding.channel == channel && binding.axis.label == name)
            return &binding;
    return nullptr;
}

}  // namespace database
