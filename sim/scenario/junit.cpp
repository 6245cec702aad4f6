#include "scenario/junit.hpp"

#include <cstdio>

#include "text/xml.hpp"
#include "version/version.hpp"

namespace scenario {

using sim::text::xml_escape;

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases) {
  int failures = 0;
  int errors = 0;
  double total = 0;
  for (const JunitCase& c : cases) {
    failures += c.result == JunitCase::Result::kFailure ? 1 : 0;
    errors += c.result == JunitCase::Result::kError ? 1 : 0;
    total += c.seconds;
  }
  char buf[160];
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::snprintf(buf, sizeof buf, "\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n",
                cases.size(), failures, errors, total);
  xml += "<testsuites>\n<testsuite name=\"" + xml_escape(suite) + buf;
  xml += "  <properties><property name=\"trivane_version\" value=\"" + xml_escape(sim::version()) +
         "\"/></properties>\n";
  for (const JunitCase& c : cases) {
    std::snprintf(buf, sizeof buf, "\" time=\"%.3f\">\n", c.seconds);
    xml += "  <testcase name=\"" + xml_escape(c.name) + "\" classname=\"" +
           xml_escape(c.classname) + buf;
    std::snprintf(buf, sizeof buf, "%.6f", c.virtual_seconds);
    xml +=
        "    <properties><property name=\"virtual_seconds\" value=\"" + std::string(buf) + "\"/>";
    std::string output = c.output;
    for (const std::string& file : c.attachments) {
      xml += "<property name=\"attachment\" value=\"" + xml_escape(file) + "\"/>";
      output += "[[ATTACHMENT|" + file + "]]\n";
    }
    xml += "</properties>\n";
    if (c.result != JunitCase::Result::kPassed) {
      const char* tag = c.result == JunitCase::Result::kFailure ? "failure" : "error";
      xml += std::string("    <") + tag + " message=\"" + xml_escape(c.message) + "\">" +
             xml_escape(c.details) + "</" + tag + ">\n";
    }
    if (!output.empty()) {
      xml += "    <system-out>" + xml_escape(output) + "</system-out>\n";
    }
    xml += "  </testcase>\n";
  }
  xml += "</testsuite>\n</testsuites>\n";
  return xml;
}

}  // namespace scenario
