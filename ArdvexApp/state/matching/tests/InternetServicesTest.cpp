/*
 * Checks how service settings are read from JSON and laid over one another. The first test applies
 * one file's text to a fixed starting set and looks at the three settings and the number of notes.
 * The second writes real files to a temporary directory and lets InternetServices::layered read
 * them in order. In both, a setting that a file does not name keeps the value it had before.
 */
#include "ArdvexApp/state/matching/InternetServices.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace ardvex::app::test {
namespace {

namespace fs = std::filesystem;
using Servers = std::vector<std::pair<std::string, uint16_t>>;

// The values in place before a file is applied. They differ from every value the files name, so an
// expectation that repeats them shows the setting was left alone.
InternetServices base() {
  InternetServices services;
  services.udpMatchServerURL = "https://base.example";
  services.stunServers = {{"stun.base.example", 3478}};
  services.portCheckBackendURL = "https://check.base.example";
  return services;
}

// A refused URL keeps the earlier value and adds one note, whereas an empty or blank one is a
// valid choice that clears the setting without a note.
TEST(InternetServicesTest, EachValueIsCheckedAndAnEmptySTUNPlaceKeepsTheOthersPorts) {
  struct Case {
    const char* what;
    std::string file;
    std::string server;
    Servers stun;
    std::string portCheck;
    size_t notes;
  };
  const InternetServices b = base();
  const std::vector<Case> cases{
      {"nothing named", "{}", b.udpMatchServerURL, b.stunServers, b.portCheckBackendURL, 0},
      {"not JSON", "{", b.udpMatchServerURL, b.stunServers, b.portCheckBackendURL, 1},
      {"not an object", "[]", b.udpMatchServerURL, b.stunServers, b.portCheckBackendURL, 1},
      {"https server, trimmed", R"({"udpMatchServerURL":" https://m.example "})", "https://m.example", b.stunServers,
       b.portCheckBackendURL, 0},
      {"empty turns a service off", R"({"udpMatchServerURL":"","portCheckBackendURL":" "})", "", b.stunServers, "", 0},
      {"http refused", R"({"udpMatchServerURL":"http://m.example"})", b.udpMatchServerURL, b.stunServers,
       b.portCheckBackendURL, 1},
      {"user info refused", R"({"portCheckBackendURL":"https://u:p@c.example"})", b.udpMatchServerURL, b.stunServers,
       b.portCheckBackendURL, 1},
      {"no host refused", R"({"portCheckBackendURL":"https:/c"})", b.udpMatchServerURL, b.stunServers,
       b.portCheckBackendURL, 1},
      {"not a text", R"({"udpMatchServerURL":7})", b.udpMatchServerURL, b.stunServers, b.portCheckBackendURL, 1},
      {"three STUN places", R"({"stunServers":["a.example","b.example","c.example"]})", b.udpMatchServerURL,
       {{"a.example", 3478}, {"b.example", 19302}, {"c.example", 19302}}, b.portCheckBackendURL, 0},
      {"first place empty", R"({"stunServers":["","b.example"]})", b.udpMatchServerURL, {{"b.example", 19302}},
       b.portCheckBackendURL, 0},
      {"middle place empty", R"({"stunServers":["a.example"," ","c.example"]})", b.udpMatchServerURL,
       {{"a.example", 3478}, {"c.example", 19302}}, b.portCheckBackendURL, 0},
      {"a bad name leaves its place", R"({"stunServers":["a b","https://x","192.0.2.1"]})", b.udpMatchServerURL,
       {{"192.0.2.1", 19302}}, b.portCheckBackendURL, 2},
      {"a non-text entry leaves its place", R"({"stunServers":[1,"b.example"]})", b.udpMatchServerURL,
       {{"b.example", 19302}}, b.portCheckBackendURL, 1},
      {"a fourth is not asked", R"({"stunServers":["a.example","b.example","c.example","d.example"]})",
       b.udpMatchServerURL, {{"a.example", 3478}, {"b.example", 19302}, {"c.example", 19302}}, b.portCheckBackendURL,
       1},
      {"an empty list turns STUN off", R"({"stunServers":[]})", b.udpMatchServerURL, {}, b.portCheckBackendURL, 0},
      {"not a list", R"({"stunServers":"a.example"})", b.udpMatchServerURL, b.stunServers, b.portCheckBackendURL, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, because apply changes the set in place and one case's values
    // would leak into the next.
    InternetServices services = base();
    std::vector<std::string> notes;
    InternetServices::apply(c.file, "f", services, notes);
    EXPECT_EQ(services.udpMatchServerURL, c.server);
    EXPECT_EQ(services.stunServers, c.stun);
    EXPECT_EQ(services.portCheckBackendURL, c.portCheck);
    EXPECT_EQ(notes.size(), c.notes);
    // The second argument of apply is the label that starts each note, which lets a reader tell
    // which file a complaint is about.
    for (const auto& note : notes) EXPECT_TRUE(note.starts_with("f: ")) << note;
  }
}

// The site's files (least important first), then the user's, each naming
// only what it changes; a missing file is no error.
TEST(InternetServicesTest, TheUsersFileOverTheSitesOverTheBuild) {
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and not
  // a literal.
  char pattern[] = "/tmp/ardvex-services-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const auto write = [&root](const std::string& name, const std::string& text) {
    // An ofstream creates the file but not the directories above it.
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
    return root / name;
  };
  // The only file that names STUN servers; its list has to survive the two later files, while its
  // server URL is overridden by the next one.
  const fs::path lesser = write("lesser/services.json", R"({"udpMatchServerURL":"https://lesser.example",
      "stunServers":["s1.example","s2.example"]})");
  const fs::path site = write("site/services.json", R"({"udpMatchServerURL":"https://site.example",
      "portCheckBackendURL":"https://check.site.example"})");
  // An empty text is a value like any other here: it switches off the port check that the site's
  // file had set.
  const fs::path user = write("user/services.json", R"({"portCheckBackendURL":""})");
  std::vector<std::string> notes;
  // The order of the list is the precedence, with later files winning. The absent one sits in the
  // middle to show that the files after it are still read.
  const InternetServices services =
      InternetServices::layered(base(), {lesser, site, root / "absent/services.json", user}, notes);
  EXPECT_EQ(services.udpMatchServerURL, "https://site.example");
  EXPECT_EQ(services.stunServers, (Servers{{"s1.example", 3478}, {"s2.example", 19302}}));
  EXPECT_EQ(services.portCheckBackendURL, "");
  // One note for each file that was read, in reading order, and none for the absent one.
  EXPECT_EQ(notes, (std::vector<std::string>{"Services read from " + lesser.string(),
                                             "Services read from " + site.string(),
                                             "Services read from " + user.string()}));
  // Reached even when an EXPECT above has failed, since those do not end the test.
  fs::remove_all(root);
}

}  // namespace
}  // namespace ardvex::app::test
