#include <gtest/gtest.h>

#include "GXLocationManager/Location/GXTemplate.hpp"

namespace gx {
namespace {

TEST(LocationTemplateTest, ScannerTable) {
  const GXTemplate::Data data = {{"latitude", "45.5"}, {"uuid", "AB"}, {"", "EMPTY"}};
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<%=latitude%>", "45.5"},
      {"{\"lat\":<%= latitude %>}", "{\"lat\":45.5}"},
      {"<%=\n latitude \n%>", "45.5"},
      {"<%=\t\r\nlatitude\n%>,<%=uuid%>", "45.5,AB"},
      {"a<%=latitude%>b<%=latitude%>c", "a45.5b45.5c"},
      {"<%= latitude", "<%= latitude"},                // no tail: the rest as it stands
      {"x <%=uuid%> <%= tail", "x AB <%= tail"},       //
      {"<%=  %>", "EMPTY"},                            // an empty key is looked up too
      {"%> <% = latitude %>", "%> <% = latitude %>"},  // no head marker
      {"<%=Latitude%>", std::nullopt},                 // case-sensitive
      {"<%= missing %>", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GXTemplate().scan(c.text, data), c.expected) << c.text;
  }
}

TEST(LocationTemplateTest, UnknownKeyError) {
  platform::Error error;
  EXPECT_FALSE(GXTemplate().scan("{\"a\": <%= \n nope \t%>}", {}, &error));
  EXPECT_EQ(error.code, 3840);
  EXPECT_EQ(error.message, "Unknown template variable 'nope'");
  EXPECT_FALSE(GXTemplate::templateFromDict("<%=nope%>", {}));
}

TEST(LocationTemplateTest, OtherMarkersAndEmptyMarkers) {
  GXTemplate t("{{", "}}");
  EXPECT_EQ(t.scan("[{{ a }}, <%=a%>]", {{"a", "1"}}), "[1, <%=a%>]");
  // With an empty marker nothing can be found: the text is copied whole.
  t.setHead("");
  EXPECT_EQ(t.scan("<%=a%>{{a}}", {{"a", "1"}}), "<%=a%>{{a}}");
  GXTemplate u;
  u.setTail("");
  EXPECT_EQ(u.scan("<%=a%>", {{"a", "1"}}), "<%=a%>");
}

}  // namespace
}  // namespace gx
