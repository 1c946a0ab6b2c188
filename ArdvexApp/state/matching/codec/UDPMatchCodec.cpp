/*
 * Turns match requests into JSON text and the service's answers into records. The three decoders
 * share decodeAnswer(), which parses the body, hands the value to a reading lambda and makes the
 * reader's first problem the error text. The register and poll lambdas read their members first
 * and test failed() before they dereference the required ones. A nested value gets a reader of its
 * own, whose problem the parent adopts, so a fault deep in the answer rejects the whole of it.
 */
#include "ArdvexApp/state/matching/codec/UDPMatchCodec.h"

#include <nlohmann/json.hpp>

#include "ArdvexApp/state/matching/codec/AnswerReader.h"

namespace ardvex::app {
namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json endpointJSON(const std::string& host, int64_t port) {
  ordered_json out = ordered_json::object();
  out["host"] = host;
  out["port"] = port;
  return out;
}

// The -1 keeps the text on one line without indentation, and `false` leaves non-ASCII characters
// as UTF-8 instead of escaping them.
std::string dump(const ordered_json& value) {
  // A text that is not UTF-8 must not throw on the GUI thread: replaced.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<UDPMatchEndpoint> readEndpoint(const nlohmann::json& value, AnswerReader& reader) {
  if (!reader.requireObject(value)) return std::nullopt;
  auto host = reader.string(value, "host", true);
  auto port = reader.integer(value, "port", true);
  if (reader.failed()) return std::nullopt;
  // Both are set here: a required member that could not be read leaves the reader failed.
  return UDPMatchEndpoint{*host, *port};
}

// All or nothing: one bad candidate rejects the list. The index is part of the path, so a third
// candidate of a polled peer that lacks its port is reported as "peer.candidates.2.port" is
// missing.
std::optional<std::vector<UDPMatchCandidate>> readCandidates(const nlohmann::json& value, AnswerReader& reader) {
  if (!value.is_array()) {
    reader.fail("", "is not an array");
    return std::nullopt;
  }
  std::vector<UDPMatchCandidate> out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    AnswerReader item = reader.nested(std::to_string(i));
    if (!item.requireObject(value[i])) {
      reader.adopt(item);
      return std::nullopt;
    }
    auto host = item.string(value[i], "host", true);
    auto port = item.integer(value[i], "port", true);
    auto kind = item.string(value[i], "kind", false);
    if (!reader.adopt(item)) return std::nullopt;
    out.push_back(UDPMatchCandidate{*host, *port, kind});
  }
  return out;
}

std::optional<UDPMatchPeer> readPeer(const nlohmann::json& value, AnswerReader& reader) {
  if (!reader.requireObject(value)) return std::nullopt;
  UDPMatchPeer peer;
  auto name = reader.string(value, "name", true);
  // member() returns null once the reader has failed, so after a bad name the endpoint is not
  // looked at and the name stays the reported problem.
  if (const auto* endpoint = reader.member(value, "publicEndpoint", true)) {
    AnswerReader nested = reader.nested("publicEndpoint");
    auto decoded = readEndpoint(*endpoint, nested);
    // Safe to dereference only after adopt() says yes, as readEndpoint() returns nothing only
    // along with a problem in `nested`.
    if (reader.adopt(nested)) peer.publicEndpoint = *decoded;
  }
  // An absent or null list leaves peer.candidates unset, whereas an empty array sets it to an
  // empty list.
  if (const auto* candidates = reader.member(value, "candidates", false)) {
    AnswerReader nested = reader.nested("candidates");
    auto decoded = readCandidates(*candidates, nested);
    if (reader.adopt(nested)) peer.candidates = std::move(decoded);
  }
  peer.punchAtUnixMs = reader.integer(value, "punchAtUnixMs", false);
  if (reader.failed()) return std::nullopt;
  peer.name = *name;
  return peer;
}

// `read` should either return a value or leave a problem in the reader. Nothing without a problem
// still counts as a failure and is reported as "unreadable".
template <class T, class Read>
UDPMatchCodec::Decoded<T> decodeAnswer(std::string_view body, Read read) {
  std::string problem;
  auto parsed = AnswerReader::parse(body, UDPMatchCodec::kMaxAnswerBytes, problem);
  if (!parsed) return {std::nullopt, UDPMatchCodec::kDecodeFailurePrefix + problem};
  AnswerReader reader;
  auto value = read(*parsed, reader);
  if (reader.failed() || !value) {
    return {std::nullopt, UDPMatchCodec::kDecodeFailurePrefix + (reader.failed() ? reader.problem() : "unreadable")};
  }
  return {std::move(value), {}};
}

}  // namespace

std::string UDPMatchCodec::encode(const UDPMatchRegisterRequest& request) {
  // ordered_json keeps members as they are added, so the order of these statements is the order in
  // the text; nlohmann::json would sort them by name.
  ordered_json out = ordered_json::object();
  if (request.clientID) out["clientID"] = *request.clientID;
  out["localName"] = request.localName;
  out["peerName"] = request.peerName;
  if (request.passwordHash) out["passwordHash"] = *request.passwordHash;
  out["listenPort"] = request.listenPort;
  // Written even when there are none, as an empty array, unlike the optional members.
  ordered_json candidates = ordered_json::array();
  for (const auto& c : request.candidates) {
    ordered_json candidate = endpointJSON(c.host, c.port);
    if (c.kind) candidate["kind"] = *c.kind;
    candidates.push_back(std::move(candidate));
  }
  out["candidates"] = std::move(candidates);
  if (request.publicEndpoint) out["publicEndpoint"] = endpointJSON(request.publicEndpoint->host, request.publicEndpoint->port);
  return dump(out);
}

std::string UDPMatchCodec::encode(const UDPMatchCloseRequest& request) {
  ordered_json out = ordered_json::object();
  out["clientID"] = request.clientID;
  return dump(out);
}

// An answer whose "ok" is false still decodes: the service's own error text travels inside the
// value, while Decoded::error speaks only of a body that could not be read.
UDPMatchCodec::Decoded<UDPMatchRegisterResponse> UDPMatchCodec::decodeRegisterResponse(std::string_view body) {
  return decodeAnswer<UDPMatchRegisterResponse>(
      body, [](const nlohmann::json& value, AnswerReader& reader) -> std::optional<UDPMatchRegisterResponse> {
        if (!reader.requireObject(value)) return std::nullopt;
        auto ok = reader.boolean(value, "ok", true);
        auto clientID = reader.string(value, "clientID", false);
        auto error = reader.string(value, "error", false);
        if (reader.failed()) return std::nullopt;
        return UDPMatchRegisterResponse{*ok, clientID, error};
      });
}

UDPMatchCodec::Decoded<UDPMatchPollResponse> UDPMatchCodec::decodePollResponse(std::string_view body) {
  return decodeAnswer<UDPMatchPollResponse>(
      body, [](const nlohmann::json& value, AnswerReader& reader) -> std::optional<UDPMatchPollResponse> {
        if (!reader.requireObject(value)) return std::nullopt;
        UDPMatchPollResponse out;
        auto ok = reader.boolean(value, "ok", true);
        auto matched = reader.boolean(value, "matched", true);
        // The peer is optional whatever "matched" says; the codec does not compare the two, so a
        // caller has to test for the peer itself.
        if (const auto* peer = reader.member(value, "peer", false)) {
          AnswerReader nested = reader.nested("peer");
          out.peer = readPeer(*peer, nested);
          // The result is not needed here, because an adopted problem makes the failed() test
          // below reject the answer.
          reader.adopt(nested);
        }
        out.error = reader.string(value, "error", false);
        if (reader.failed()) return std::nullopt;
        out.ok = *ok;
        out.matched = *matched;
        return out;
      });
}

UDPMatchCodec::Decoded<UDPMatchCodec::CloseResponse> UDPMatchCodec::decodeCloseResponse(std::string_view body) {
  return decodeAnswer<CloseResponse>(
      body, [](const nlohmann::json& value, AnswerReader& reader) -> std::optional<CloseResponse> {
        // The outer optional is set and the inner one empty, so decodeAnswer() takes a null answer
        // as a success; std::nullopt here would be reported as "unreadable".
        if (value.is_null()) return CloseResponse{};
        if (!reader.requireObject(value)) return std::nullopt;
        std::map<std::string, bool> out;
        for (const auto& [key, member] : value.items()) {
          if (!member.is_boolean()) {
            // The key is left out of the problem because it is itself text from the body.
            reader.fail("", "has a member that is not a boolean");
            return std::nullopt;
          }
          out[key] = member.get<bool>();
        }
        return CloseResponse{std::move(out)};
      });
}

}  // namespace ardvex::app
