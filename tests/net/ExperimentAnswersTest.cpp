// Reading the experiment server's answers within bounds.
#include "net/ExperimentAnswers.h"

#include "database/DBProjectFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using experiments::readAnswerXml;

namespace {

// Each case records whether readAnswerXml returned or threw AnswerError. Any other exception type
// is not caught here, so it would fail the whole test instead of counting as a refusal.
TEST(ExperimentAnswersTest, DeclarationsAndDeepOrBrokenXmlAreRefused)
{
    struct Case {
        std::string text;
        bool read;
    };
    // nested(n) gives n opening a tags and then n closing ones. The table reads nested(64) and
    // refuses nested(65), which pins the depth limit at exactly 64.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "<a>";
        for (int i = 0; i < depth; ++i)
            text += "</a>";
        return text;
    };
    // Declaration text is refused only where it is markup: inside a comment or a CDATA section it
    // reads. A DOCTYPE in either letter case, or an entity declaration in the body, throws.
    const std::vector<Case> cases = {
        {"<r>  x  </r>", true},
        {"<!-- <!DOCTYPE x> --><r/>", true},
        {"<r><![CDATA[<!ENTITY e \"x\">]]></r>", true},
        {nested(64), true},
        {nested(65), false},
        {"<!DOCTYPE r><r/>", false},
        {"<!doctype r><r/>", false},
        {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>", false},
        {"<r><!ENTITY e \"x\"></r>", false},
        {"<r>", false},
        {"", true},  // an empty tree, in which the readers find nothing
        {"{\"r\": 1}", false},
    };
    for (const auto& c : cases) {
        bool read = true;
        try {
            readAnswerXml(c.text);
        } catch (const experiments::AnswerError&) {
            read = false;
        }
        // Only the first 80 characters of a case are printed, so the long nested cases stay
        // readable when they fail.
        EXPECT_EQ(read, c.read) << c.text.substr(0, 80);
    }
    EXPECT_EQ(readAnswerXml("<r>\n  x  \n</r>").get<std::string>("r"), "x");  // whitespace trimmed
}

// A product number is expected as a capital P and 1 to 32 ASCII digits, so P with 33 nines fails.
// Language codes may mix letters, digits, hyphen and underscore, and 17 characters are refused.
TEST(ExperimentAnswersTest, ProductNumbersAndCodesThatMayGoIntoAPath)
{
    for (const std::string& ok : std::vector<std::string>{"P1", "P0123456789", "P" + std::string(32, '9')})
        EXPECT_TRUE(experiments::isProductNumber(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "P", "p1", "P1a", "P-1", "P1/..", " P1", "P" + std::string(33, '9'), "１"})
        EXPECT_FALSE(experiments::isProductNumber(bad)) << bad;
    for (const std::string& ok : std::vector<std::string>{"DEU", "ENU", "de", "zh-CN", "x_1"})
        EXPECT_TRUE(experiments::isLanguageCode(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "D/EU", "..", "de?x", "DE U", std::string(17, 'a')})
        EXPECT_FALSE(experiments::isLanguageCode(bad)) << bad;
}

// With no projects the body is the XML declaration, a newline and an empty Files element, and the
// language does not appear in it.
TEST(ExperimentAnswersTest, AnUpdateRequestWithoutProjectsHasAnEmptyFilesElement)
{
    EXPECT_EQ(experiments::askUpdatesBody({}, "DEU"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<versucheladenRequest><Files/></versucheladenRequest>");
    EXPECT_EQ(experiments::utcTimestamp(0), "1970-01-01T00:00:00Z");
}

// A missing programVersions, or an entry without date and filename, throws ptree_bad_path rather
// than giving an empty result.
TEST(ExperimentAnswersTest, VersionAnswerWithoutProgramVersionsOrARequiredChildFails)
{
    EXPECT_THROW(experiments::readProgramVersion(readAnswerXml("<versucheladenResponse/>")),
                 boost::property_tree::ptree_bad_path);
    EXPECT_THROW(experiments::readProgramVersion(readAnswerXml(
                     "<versucheladenResponse><programVersions><e><os>Mac</os><version>1</version>"
                     "</e></programVersions></versucheladenResponse>")),
                 boost::property_tree::ptree_bad_path);
    // A text with a control character is no version.
    EXPECT_TRUE(experiments::readProgramVersion(
                    readAnswerXml("<versucheladenResponse><programVersions><e><os>Mac</os><version>1&#1;</version>"
                                  "<date>d</date><filename>f</filename></e></programVersions></versucheladenResponse>"))
                    .empty());
}

}  // namespace
