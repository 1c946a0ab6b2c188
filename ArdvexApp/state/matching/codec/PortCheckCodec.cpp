/*
 * Decodes a port-check answer into either a response or an error text: AnswerReader parses the
 * body and checks each member's type, and one failed() test at the end decides which of the two is
 * returned.
 */
#include "ArdvexApp/state/matching/codec/PortCheckCodec.h"

#include "ArdvexApp/state/matching/codec/AnswerReader.h"

namespace ardvex::app {

PortCheckCodec::Decoded PortCheckCodec::decode(std::string_view body) {
  std::string problem;
  auto parsed = AnswerReader::parse(body, kMaxAnswerBytes, problem);
  if (!parsed) return {std::nullopt, kDecodeFailurePrefix + problem};
  AnswerReader reader;
  PortCheckResponse out;
  if (reader.requireObject(*parsed)) {
    auto ok = reader.boolean(*parsed, "ok", true);
    out.durationMs = reader.integer(*parsed, "durationMs", false);
    out.publicHost = reader.string(*parsed, "publicHost", false);
    out.publicPort = reader.integer(*parsed, "publicPort", false);
    out.error = reader.string(*parsed, "error", false);
    // Without a readable "ok" the reader has already failed, and `out` is dropped below.
    if (ok) out.ok = *ok;
  }
  if (reader.failed()) return {std::nullopt, kDecodeFailurePrefix + reader.problem()};
  return {out, {}};
}

}  // namespace ardvex::app
