// The catalogue commands: what the front end's editors may offer.
#include "app/Request.h"

#include "common/ptreeExtension.h"
#include "session/ZelDIMSessionInfo.h"

namespace {

// The tool groups and tools the front end may offer, one XML text without line breaks.
const char* const kFeatureCatalogue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
    "<functions>"
    "\t<category id=\"ct1\" name=\"Mathematische Funktionen\" value=\"1\" show=\"1\">"
    "\t\t<item id=\"mt1\" name=\"Smoothing\" value=\"1\" show=\"1\"/>"
    "\t\t<item id=\"mt2\" name=\"Regression\" value=\"1\" show=\"1\"/>"
    "\t\t<item id=\"mt3\" name=\"Peak Analyse\" value=\"1\" show=\"0\"/>"
    "\t\t<item id=\"mt4\" name=\"Kurven Analyse\" value=\"1\" show=\"0\"/>"
    "\t\t<item id=\"mt5\" name=\"Durchschnitt\" value=\"1\" show=\"0\" script=\"diagram/Average.js\" class=\"Average\"/>"
    "\t\t<item id=\"mt6\" name=\"Steigung\" value=\"1\" show=\"0\"/>"
    "\t\t<item id=\"mt7\" name=\"Integral\" value=\"1\" show=\"0\"/>"
    "\t\t<item id=\"mt8\" name=\"Extrema\" value=\"1\" show=\"0\"/>"
    "\t\t<item id=\"mt9\" name=\"Equivalenz\" value=\"1\" show=\"0\"/>"
    "\t</category>"
    "\t<category id=\"ct2\" name=\"Data Sharing\" value=\"0\" show=\"1\">"
    "\t</category>"
    "\t<category id=\"ct3\" name=\"Messen\" value=\"1\" show=\"1\">"
    "\t\t<item id=\"me1\" name=\"Tastendruck\" value=\"0\" show=\"1\"/>"
    "\t\t<item id=\"me2\" name=\"Abtastrate\" value=\"0\" show=\"1\" max=\"\" min=\"\"/>"
    "\t\t<item id=\"me3\" name=\"Start\" value=\"0\" show=\"1\"/>"
    "\t\t<item id=\"me4\" name=\"Stop\" value=\"0\" show=\"1\"/>"
    "\t</category>"
    "\t<category id=\"ct7\" name=\"Diagram Tools\" value=\"1\" show=\"1\">"
    "\t\t<item id=\"dt1\" name=\"Fit View\" value=\"1\" show=\"1\" script=\"diagram/FitView.js\" class=\"FitView\"/>"
    "\t\t<item id=\"dt1\" name=\"Draw Line\" value=\"1\" show=\"1\" script=\"diagram/DrawLine.js\" class=\"DrawLine\"/>"
    "\t</category>"
    "\t<category id=\"ct4\" name=\"Mouse Tools\" value=\"1\" show=\"1\">"
    "\t\t<item id=\"to1\" name=\"Zoom in\" value=\"1\" show=\"1\" script=\"diagram/ClickZoomIn.js\" class=\"ClickZoomIn\"/>"
    "\t\t<item id=\"to2\" name=\"Zoom out\" value=\"1\" show=\"1\" script=\"diagram/ClickZoomOut.js\" class=\"ClickZoomOut\"/>"
    "\t\t<item id=\"to3\" name=\"Select Zoom\" value=\"1\" show=\"1\" script=\"diagram/SelectZoom.js\" class=\"SelectZoom\"/>"
    "\t\t<item id=\"to4\" name=\"Markieren\" value=\"1\" show=\"1\" script=\"diagram/Markieren.js\" class=\"Markieren\"/>"
    "\t\t<item id=\"to5\" name=\"Normal\" value=\"1\" show=\"1\" script=\"diagram/NormalMouse.js\" class=\"NormalMouse\"/>"
    "\t</category>"
    "\t<category id=\"ct5\" name=\"Devices\" value=\"1\" show=\"1\">"
    "\t\t<item id=\"dev1\" name=\"Virtual Channels\" value=\"1\" show=\"0\" script=\"diagram/VirtualChannel.js\" class=\"VirtualChannel\"/>"
    "\t\t<item id=\"dev2\" name=\"T4 Energy\" value=\"0\" show=\"1\"/>"
    "\t\t<item id=\"dev3\" name=\"T4 WM\" value=\"0\" show=\"0\"/>"
    "\t\t<item id=\"dev4\" name=\"T4 WL\" value=\"0\" show=\"1\"/>"
    "\t\t<item id=\"dev5\" name=\"Digital Funktionsgenerator\" value=\"0\" show=\"0\"/>"
    "\t\t<item id=\"dev6\" name=\"VQ 4.0 Prime\" value=\"0\" show=\"0\"/>"
    "\t</category>"
    "\t<category id=\"ct6\" name=\"FlightSimulator\" value=\"0\" show=\"0\">"
    "\t\t<item id=\"fs1\" name=\"Airport\" value=\"0\" show=\"1\"/>"
    "\t\t<item id=\"fs2\" name=\"City\" value=\"1\" show=\"1\"/>"
    "\t</category>"
    "</functions>";

}  // namespace

// Only the option "implementedFunctions" yields the session class's function catalogue; any other
// option, or none, gets an empty tree as a normal reply rather than an error, so the front end
// cannot tell an unknown option from an empty catalogue.
CFrontendMessage CRequest::getImplementedFunctions(const ptree& context)
{
    if (ptreeExtension::getString(context, "option") == "implementedFunctions")
        return CFrontendMessage::fromTreeDefault(CZelDIMSessionInfo::getImplementedFunctions());
    // An empty tree is still a successful reply, not an error code.
    return CFrontendMessage::fromTreeDefault(ptree());
}

// The context is ignored: every logged-in session gets the same fixed XML text, so changing what
// the editors offer means editing kFeatureCatalogue and nothing here.
CFrontendMessage CRequest::getFeatureCatalogue(const ptree&)
{
    // The login check comes first, so a tab that has not logged in gets error 1 and never sees the
    // catalogue.
    if (!m_session->isLoggedIn())
        return CFrontendMessage::fromError(1, "Not Logged In");
    // The text goes out unparsed as a string reply, with 5 passed on to fromString as it stands.
    // The adjacent literals join with nothing between them, so their tabs stay in the sent text,
    // and a lost quote or bracket in any one literal breaks the whole document.
    return CFrontendMessage::fromString(kFeatureCatalogue, 5);
}
