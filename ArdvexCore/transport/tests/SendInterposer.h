#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ardvex::transport::testing {

// The test program's own sendto and sendmmsg (SendInterposer.cpp) stand in
// front of the C library's, so that a test can make sends fail on command
// (a real socket cannot be made to fail once and then succeed) and see the
// order in which datagrams reach the kernel, whichever socket they go to.
//
// Failures: while armed, datagrams addressed to `port` pass `skip` at a time,
// then the next `count` fail with `error` without reaching the kernel.
void failSendsTo(int port, int count, int error, int skip = 0);
void stopFailingSends();

// While recording, the destination port of every datagram handed to the
// kernel, in order (failed ones are not recorded).
void startRecordingSends();
std::vector<uint16_t> stopRecordingSends();
// Of those, how many left as part of a segmented (UDP_SEGMENT) message.
size_t segmentedSendsRecorded();

}  // namespace ardvex::transport::testing
