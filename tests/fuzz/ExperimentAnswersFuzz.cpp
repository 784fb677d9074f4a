// Answers of the experiment server as its client reads them: the XML reader
// with its bounds, and the update, directory and version readers.
#include "net/ExperimentAnswers.h"

#include <boost/property_tree/json_parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using boost::property_tree::ptree;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "ExperimentAnswersFuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ptree answer;
    try {
        answer = experiments::readAnswerXml(text);
    } catch (const experiments::AnswerError&) {
        return 0;
    }
    for (const auto& entry : experiments::readUpdateEntries(answer))
        if (!experiments::isProductNumber(entry.productNumber) || !experiments::isLanguageCode(entry.language))
            fail("an update entry that may not go into a path");
    if (const auto files = experiments::readDirectoryFiles(answer))
        if (files->find("newerFiles") == files->not_found())
            fail("a directory without newerFiles");
    try {
        const ptree version = experiments::readProgramVersion(answer);
        // The version reaches the front end as JSON: it must come back unchanged.
        std::stringstream json;
        boost::property_tree::write_json(json, version);
        ptree back;
        boost::property_tree::read_json(json, back);
        if (!(back == version))
            fail("the version changed on its way through JSON");
    } catch (const boost::property_tree::ptree_error&) {
    }
    return 0;
}
