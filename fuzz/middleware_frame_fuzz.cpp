// Fuzz target of the middleware's frame and message decoders.
//
// The input is a stream of frames as a peer would send them; each body is
// decoded as the message its type byte names (answers chained with their
// row frames, requests written back after reading). Bad input must end in
// the middleware's protocol error; anything else (another exception, an
// assertion, a sanitizer report, a hang, a huge allocation) is a finding.
#include <cstddef>
#include <cstdint>

#include "zkllStartup.h"
#include "zkmwProtocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkFoundationStartup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkmwDecodeForFuzz(data, size);
  return 0;
}
