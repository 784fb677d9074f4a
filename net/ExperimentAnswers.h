#pragma once

// The experiment server's XML answers and the update request: reading them
// within bounds, and the checks on what goes from them into request paths.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace database {
class DBProjectFile;
}

namespace experiments {

using boost::property_tree::ptree;

// An experiment of which the server has a newer version.
struct UpdateEntry {
    std::string fileVersion;
    std::string language;
    std::string productNumber;
    bool operator==(const UpdateEntry& other) const
    {
        return fileVersion == other.fileVersion && language == other.language && productNumber == other.productNumber;
    }
};

// Most update entries kept from one answer (and in all).
constexpr std::size_t kMaxUpdateEntries = 10000;

// An answer that is no XML document the client reads.
class AnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads an answer body as XML (whitespace trimmed) within the nesting and
// node bounds of the input limits. Refuses document type declarations and
// entity declarations (anything "<!" but comments and CDATA) before parsing.
// Throws AnswerError.
ptree readAnswerXml(const std::string& text);

// "P" followed by 1 to 32 digits.
bool isProductNumber(const std::string& text);
// A catalogue language code or user language: 1 to 16 ASCII letters,
// digits, "-" or "_".
bool isLanguageCode(const std::string& text);

// The entries of "versucheladenResponse.Files" of an update answer, in
// document order. Entries whose product number or language fails the checks
// above, or whose file version is no short text, are left out; at most
// kMaxUpdateEntries.
std::vector<UpdateEntry> readUpdateEntries(const ptree& answer);

// The "versucheladenResponse.Files" element of a directory answer when it
// holds at least one "newerFiles" element; none otherwise.
std::optional<ptree> readDirectoryFiles(const ptree& answer);

// The program version for the operating system matching `os`: "version",
// "date", "os" and "filename" of the last child of
// "versucheladenResponse.programVersions" whose "os" contains it. Each of the
// four is required in every child (ptree_bad_path otherwise), and must be a
// short text without control characters (a child with another is skipped).
// Throws boost::property_tree::ptree_bad_path when programVersions is missing.
ptree readProgramVersion(const ptree& answer, const std::string& os = "Mac");

// The update request: one requestedFile per project (its template project id,
// which is the product number, its modify time in UTC marked "Z", the code,
// its file version), written as XML without indentation.
std::string askUpdatesBody(const std::vector<database::DBProjectFile>& projects, const std::string& code);

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string utcTimestamp(std::time_t time);

}  // namespace experiments
