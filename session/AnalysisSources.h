#pragma once

// What the analyses of SessionAnalysis.cpp and SessionSpectrum.cpp share: the
// request's ids and interval ends, and the containers behind one data set of
// a visual element.
#include "core/containers/AnalysisTypes.h"
#include "database/VisualElementBindings.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace core {
class CDataContainer;
class CXAxisFilter;
}  // namespace core

namespace database {
class CVisualElement;
class DBProjectFile;
}  // namespace database

namespace analysis {

// The push code and kind of the analyses' notices.
constexpr int kNoticeCode = 7;
constexpr int kNoticeKind = 5;

// The data set `id` as the element shows it. An id that is no data set of
// the project, or that the element does not bind, gives a binding with file
// id -1 and no containers.
struct Source {
    database::VEDataset binding;
    std::shared_ptr<core::CDataContainer> data;  // the binding's container, when a data container
    std::shared_ptr<core::CXAxisFilter> filter;  // the filter of the id's first virtual channel
};
Source sourceOf(database::DBProjectFile& project, database::CVisualElement& element, int id);

// "fileIDs" read in order as unsigned numbers, up to the first entry that is
// none; a number above the int range names nothing (-1). More than
// CZelDIMSessionInfo::kMaxAnalysisIds entries are refused.
std::vector<int> readFileIds(const boost::property_tree::ptree& request);

// key.first and key.second as floats, NaN where missing.
core::IntervalPoint readFloatPair(const boost::property_tree::ptree& request, const std::string& key);

}  // namespace analysis
