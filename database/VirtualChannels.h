#pragma once

#include "database/DBFile.h"
#include "database/VisualElementBindings.h"

#include <string>
#include <vector>

namespace database {

// The project's list of device channels its virtual devices refer to (file
// type 12). The list lives only in memory; the data block is a JSON text of
// its own that getData normalises, and the document has no meta.
//
// The list takes no lock and never marks the document modified; callers keep
// one document to one thread at a time.
class CVirtualChannels : public DBFile {
public:
    CVirtualChannels();
    // The base part as DBFile copies it, then the list binding by binding.
    CVirtualChannels(const CVirtualChannels& other);
    ~CVirtualChannels() override;

    using DBFile::setData;

    DBFile* clone() const override;
    // Stores the block as indented JSON (an empty block counts as an empty
    // tree) and returns it, leaving the modified flag as it was; a missing
    // block is first stored as empty text, which marks the document modified.
    // A block that is not JSON raises the parse error and stays as it was.
    const char* getData() override;
    bool setData(const boost::property_tree::ptree& tree) override;
    // The indented JSON and the XML forms of an empty tree.
    std::string getMetaData() override;
    std::string getMetaDataXML() override;
    // Parses the text (raising the parse error on bad text) and ignores it.
    void setMetaData(const std::string& json) override;
    void setMetaTree(const boost::property_tree::ptree& tree) override;
    // "device": row id; "options.virtualchannels": one "virtualchannel" per
    // binding with its colour, axis and axis-id texts.
    boost::property_tree::ptree getInfoTree() override;

    void addVirtualChannel(int sensorId, int channel, int duplicateIndex);
    void addVirtualChannel(const VEVirtualChannel& binding);
    std::vector<VEVirtualChannel> getVirtualChannels() const { return m_virtualChannels; }

private:
    std::vector<VEVirtualChannel> m_virtualChannels;
};

// The first binding of the list with that channel number and name (its axis
// label); null when there is none.
const VEVirtualChannel* findVirtualChannel(const std::vector<VEVirtualChannel>& list, int channel,
                                           const std::string& name);

}  // namespace database
