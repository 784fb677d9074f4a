#pragma once

#include "database/ChartForms.h"
#include "database/VisualElement.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace database {

// The analog (visual type 0) and digital (visual type 1) scale displays of a
// project page: one value of a bound device channel or data file, with the
// number of decimal places and scale intervals. Adding a data-file binding
// replaces every channel and data-file binding, so a stored file is the
// display's single source. No lock of its own.
class CDigitalAnalogScale : public CVisualElement {
public:
    static constexpr int kDefaultDecimalPlaces = 1;
    static constexpr int kDefaultIntervals = 3;

    CDigitalAnalogScale();
    // The visual-element part as CVisualElement's copy; the display settings
    // start at their defaults, also when the element is a scale.
    explicit CDigitalAnalogScale(const CVisualElement& element);
    CDigitalAnalogScale(const CDigitalAnalogScale& other);
    ~CDigitalAnalogScale() override;

    using CVisualElement::setData;

    DBFile* clone() const override;
    const char* getData() override;
    // Reads the display settings, updates or adds the listed channel
    // bindings (none is removed) and makes the last data-file entry the only
    // source. False when a channel entry without a channel number (-1) ended
    // the reading; what was read before it stays.
    bool setData(const boost::property_tree::ptree& tree) override;
    // Removes every channel and data-file binding, then appends the binding.
    void addDataset(const VEDataset& dataset) override;

    // The element as XML text with only the channel bindings of the listed
    // serials and the data-file bindings of the listed ids.
    virtual std::string toXml(std::vector<int> fileIds, std::vector<std::string> serials);

    int getDecimalPlaces() const { return m_decimalPlaces; }
    void setDecimalPlaces(int places);
    int getIntervals() const { return m_intervals; }
    void setIntervals(int intervals);

private:
    boost::property_tree::ptree buildFrontendTree(bool xmlShaped) const override;
    // A channel entry of the data block or the XML text: fixed keys, the
    // decimal places, then the keys of `tail`.
    boost::property_tree::ptree storedChannel(const VEChannel& binding,
                                              const chartforms::EntryForm<VEChannel>& tail) const;

    int m_decimalPlaces = kDefaultDecimalPlaces;
    int m_intervals = kDefaultIntervals;
};

}  // namespace database
