/*
 * Puts together the internet services in use, starting from the build's settings and laying JSON
 * files over them. built gives the base, layered reads the files in order and passes each text to
 * apply, which changes the fields in place, so a later file wins. Every key is judged by itself: a
 * refused value adds a note and leaves what the earlier layers set, without holding back the
 * file's other keys.
 */
#include "ArdvexApp/state/matching/InternetServices.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ArdvexApp/state/matching/UDPMatchDeployment.h"
#include "ArdvexApp/state/matching/codec/TrimmedText.h"
#include "ArdvexApp/state/model/ConnectConfiguration.h"
#include "ArdvexApp/state/model/UrlAuthority.h"

namespace ardvex::app {
namespace {

// A host name or an address literal: letters, digits, ".", "-" and ":",
// nothing that could carry a scheme, a path, a port of its own or a
// credential.
bool isHostName(const std::string& text) {
  // 253 characters is the longest a DNS name can be in text form.
  if (text.empty() || text.size() > 253) return false;
  // Plain ASCII ranges keep the test independent of the locale. A name with other letters is
  // refused unless written in its ASCII form.
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// A URL key: an https service, or empty for none.
void applyURL(const nlohmann::json& file, const char* key, const std::string& source, std::string& target,
              std::vector<std::string>& notes) {
  const auto value = file.find(key);
  // A missing key keeps the earlier layer's value, unlike an empty text, which skips the URL check
  // below and clears it.
  if (value == file.end()) return;
  if (!value->is_string()) {
    notes.push_back(source + ": \"" + key + "\" is not a text; ignored");
    return;
  }
  const std::string text = trimmedText(value->get<std::string>());
  if (!text.empty() && !isHttpsServiceURL(text)) {
    notes.push_back(source + ": \"" + key + "\" is not an https address with a host and no user info; ignored");
    return;
  }
  target = text;
}

// The list replaces the earlier one as a whole, but a bad entry only empties its own place. Since
// the place decides the port, dropping the entry would shift those after it: "a.example", "b/c",
// "d.example" becomes "a.example", "", "d.example", and the last keeps the third place.
void applySTUN(const nlohmann::json& file, const std::string& source, InternetServices& services,
               std::vector<std::string>& notes) {
  const auto value = file.find("stunServers");
  if (value == file.end()) return;
  if (!value->is_array()) {
    notes.push_back(source + ": \"stunServers\" is not a list; ignored");
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : *value) {
    // An entry that is no text becomes empty here, passes over the host check and so gets the
    // second note instead of the first.
    std::string name = entry.is_string() ? trimmedText(entry.get<std::string>()) : std::string();
    if (!name.empty() && !isHostName(name)) {
      notes.push_back(source + ": STUN server \"" + name + "\" is no host name; its place stays empty");
      name.clear();
    } else if (!entry.is_string()) {
      notes.push_back(source + ": a STUN server entry is not a text; its place stays empty");
    }
    names.push_back(std::move(name));
  }
  if (names.size() > InternetServices::kSTUNPlaces) {
    notes.push_back(source + ": only the first three STUN servers are asked");
  }
  services.stunServers = UDPMatchDeployment::stunServersByPlace(names);
}

}  // namespace

InternetServices InternetServices::built() {
  InternetServices services;
  services.udpMatchServerURL = trimmedText(UDPMatchDeployment::serverBaseURL());
  services.stunServers = UDPMatchDeployment::stunServers();
  services.portCheckBackendURL = trimmedText(builtInPortCheckBackendURL());
  return services;
}

void InternetServices::apply(const std::string& text, const std::string& source, InternetServices& services,
                             std::vector<std::string>& notes) {
  // With exceptions turned off, text that does not parse comes back as a discarded value, which
  // the next line tests.
  const nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    notes.push_back(source + ": not a JSON object; ignored");
    return;
  }
  applyURL(file, "udpMatchServerURL", source, services.udpMatchServerURL, notes);
  applySTUN(file, source, services, notes);
  applyURL(file, "portCheckBackendURL", source, services.portCheckBackendURL, notes);
}

InternetServices InternetServices::layered(InternetServices base, const std::vector<std::filesystem::path>& files,
                                           std::vector<std::string>& notes) {
  for (const auto& path : files) {
    std::error_code error;
    // With the error_code overload a missing or unreachable path gives false instead of throwing,
    // and is passed over without a note.
    if (!std::filesystem::is_regular_file(path, error)) continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that failed to open shows up here. An empty file does not: inserting nothing marks
    // the output stream, not the input, so its empty text goes on to apply and is refused there as
    // no JSON object.
    if (!in) {
      notes.push_back("Services file " + path.string() + " could not be read; ignored");
      continue;
    }
    notes.push_back("Services read from " + path.string());
    apply(text.str(), "Services file " + path.string(), base, notes);
  }
  return base;
}

}  // namespace ardvex::app
