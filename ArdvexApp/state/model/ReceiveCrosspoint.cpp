/*
 * Reads, writes, compares and hashes one receive patch. The JSON overload only wraps its object in
 * a member lookup, so patches from either source are decoded by the same code. Equality and hash
 * both treat the connection's text by its canonical form and have to change together, or equal
 * patches would hash apart.
 */
#include "ArdvexApp/state/model/ReceiveCrosspoint.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "ArdvexApp/state/model/JSONFields.h"
#include "ArdvexApp/state/model/UnicodeEquality.h"

namespace ardvex::app {

// Connection "default" with receive channel 1 and output channel 2 gives "default:1->2".
std::string ReceiveCrosspoint::id() const {
  return connectionID + ":" + std::to_string(receiveChannel) + "->" + std::to_string(outputChannel);
}

bool ReceiveCrosspoint::operator==(const ReceiveCrosspoint& other) const {
  return canonicallyEqual(connectionID, other.connectionID) && receiveChannel == other.receiveChannel &&
         outputChannel == other.outputChannel && mixValue == other.mixValue;
}

ReceiveCrosspoint decodeReceiveCrosspoint(const nlohmann::json& j) {
  requireObject(j, "receive crosspoint");
  return decodeReceiveCrosspoint([&](std::string_view key) { return presentMember(j, key); });
}

ReceiveCrosspoint decodeReceiveCrosspoint(const std::function<const nlohmann::json*(std::string_view)>& member) {
  ReceiveCrosspoint c;
  if (const auto* v = member("connectionID")) c.connectionID = readText(*v, "connectionID");
  const auto* receive = member("receiveChannel");
  // The older key is looked up only when the newer one is absent or null; when both have values,
  // "receiveChannel" wins.
  if (!receive) receive = member("remoteChannel");
  if (receive) c.receiveChannel = readInt64(*receive, "receiveChannel");
  if (const auto* v = member("outputChannel")) c.outputChannel = readInt64(*v, "outputChannel");
  if (const auto* v = member("mixValue")) c.mixValue = readDouble(*v, "mixValue");
  return c;
}

void appendJSON(std::string& out, const ReceiveCrosspoint& c, bool* nonFinite) {
  // The member names need no escaping: written as they stand, since a large
  // session writes this record tens of thousands of times in one save.
  out += R"({"connectionID":)";
  appendJSONString(out, c.connectionID);
  out += R"(,"receiveChannel":)";
  appendJSONInteger(out, c.receiveChannel);
  out += R"(,"outputChannel":)";
  appendJSONInteger(out, c.outputChannel);
  out += R"(,"mixValue":)";
  bool finite = std::isfinite(c.mixValue);
  // Only ever set, not cleared, so one flag can collect the result over many records. The caller
  // has to start it at false.
  if (!finite && nonFinite) *nonFinite = true;
  appendJSONNumber(out, finite ? c.mixValue : ReceiveCrosspoint{}.mixValue);
  out += '}';
}

}  // namespace ardvex::app

size_t std::hash<ardvex::app::ReceiveCrosspoint>::operator()(const ardvex::app::ReceiveCrosspoint& c) const noexcept {
  // The canonical hash, not one of the raw bytes, because operator== accepts different spellings
  // of the same connection text.
  size_t h = ardvex::app::canonicalHash(c.connectionID);
  h = h * 31 + std::hash<int64_t>{}(c.receiveChannel);
  h = h * 31 + std::hash<int64_t>{}(c.outputChannel);
  // +0.0 and -0.0 compare equal, so hash them alike.
  h = h * 31 + std::hash<double>{}(c.mixValue == 0 ? 0.0 : c.mixValue);
  return h;
}
